# Predictions of the linear fits with their uncertainty, and the prediction errors of the random
# effects.
#
# Within a block i of a mixed fit (an outermost group, with all its inner groups), with V_i its
# rows' marginal covariance, Z_i and D_i the design and covariance of all the block's random
# effects b_i and Phi the covariance of beta-hat, the predictions b_i-hat = D Z' V^-1 (y - X
# beta-hat) have the prediction errors (Henderson)
#   Var(b-hat - b)              = D - D Z' V^-1 Z D + D Z' V^-1 X Phi X' V^-1 Z D,
#   Cov(beta-hat - beta, b-hat - b) = -Phi X' V^-1 Z D,
# so that a prediction x' beta-hat + z' b-hat errs by the variance [x z]' (these) [x z]. A
# group the fit did not see has no prediction of its own: its effects are 0, and their
# variance z' D z is added.

# The marginal model of the rows `rows` (positions in blocks$order, one block's or within
# one): their covariance V = Z D Z' + sigma^2 S C S, and Z, D and, per column group of Z,
# its level, group key and width (a column group per level's group among the rows).
block_covariance <- function(object, blocks, rows, keys = NULL) {
  n <- length(rows)
  residual <- blocks$residual
  s <- residual$s[rows]
  R <- diag(s^2, n)
  if (!is.null(residual$C)) {
    starts <- residual$starts
    offsets <- cumsum(c(0, diff(starts)^2))
    for (g in which(starts[-length(starts)] + 1L >= min(rows) & starts[-1] <= max(rows))) {
      at <- (starts[g] + 1L):starts[g + 1L]
      local <- match(at, rows)
      m <- length(at)
      R[local, local] <- matrix(residual$C[offsets[g] + seq_len(m^2)], m) * outer(s[local], s[local])
    }
  }
  parts <- lapply(seq_along(blocks$levels), function(l) {
    level <- blocks$levels[[l]]
    q <- object$q[[l]]
    first <- level$starts[-length(level$starts)]
    inside <- which(first + 1L >= min(rows) & first + 1L <= max(rows))
    Z <- matrix(0, n, q * length(inside))
    for (j in seq_along(inside)) {
      at <- match((level$starts[inside[j]] + 1L):level$starts[inside[j] + 1L], rows)
      Z[at, (j - 1L) * q + seq_len(q)] <- level$Z[rows[at], , drop = FALSE]
    }
    list(Z = Z, D = kronecker(diag(length(inside)), matrix(level$D, q)), level = rep(l, length(inside)),
         key = if (!is.null(keys)) keys[[l]][first[inside] + 1L], q = rep(q, length(inside)))
  })
  Z <- do.call(cbind, c(list(matrix(0, n, 0)), lapply(parts, `[[`, "Z")))
  D <- block_diagonal_of(lapply(parts, `[[`, "D"))
  list(V = tcrossprod(Z %*% D, Z) + object$sigma^2 * R, Z = Z, D = D,
       level = unlist(lapply(parts, `[[`, "level")), key = unlist(lapply(parts, `[[`, "key")),
       width = unlist(lapply(parts, `[[`, "q")))
}

block_diagonal_of <- function(blocks) {
  n <- vapply(blocks, nrow, 0L)
  out <- matrix(0, sum(n), sum(n))
  at <- cumsum(c(0L, n))
  for (i in seq_along(blocks)) if (n[i]) out[at[i] + seq_len(n[i]), at[i] + seq_len(n[i])] <- blocks[[i]]
  out
}

# The prediction-error variance of each row's prediction at `level`: x'Phi x + z'B z + 2 x'C z
# with B and C of the row's block (Henderson's, computed block by block in compiled code), a
# group the fit did not see adding its level's z'D z instead. x: the rows' fixed-effects
# design; Z and keys: per level, the rows' designs and group keys.
prediction_variance <- function(object, level, x, Z, keys) {
  if (level == 0) return(rowSums((x %*% object$vcov) * x))
  needs_rows(object, "standard errors and intervals of predictions at the groups (level > 0; level = 0 has them)")
  blocks <- marginal_blocks(object, derivatives = FALSE)
  inner <- seq_len(level)
  groups <- lapply(inner, function(l) fit_group_index(object, blocks, l, keys[[l]]))
  variance <- effect_errors(object, blocks, list(double_design(x), lapply(Z[inner], double_design), groups))
  stats::setNames(variance, rownames(x))
}

# The compiled prediction errors of `rows` (x, Z and groups as fit_group_index() gives them)
# in the fit's marginal model `blocks` (marginal_blocks()).
effect_errors <- function(object, blocks, rows) {
  levels <- lapply(blocks$levels, function(level) replace(level, "basis", list(double())))
  Phi <- object$vcov
  storage.mode(Phi) <- "double"
  .Call(C_quor_prediction_variance, blocks$X, blocks$blocks, blocks$residual, levels, Phi, rows)
}

# The 0-based positions of the groups `keys` among the fit's groups at level l in the order of
# `blocks` (marginal_blocks()), -1 for a group the fit did not see.
fit_group_index <- function(object, blocks, l, keys) {
  first <- blocks$levels[[l]]$starts
  known <- group_key(object$groups, l)[blocks$order][first[-length(first)] + 1L]
  index <- match(keys, known) - 1L
  index[is.na(index)] <- -1L
  index
}

# Checks predict()'s interval arguments.
check_interval_arguments <- function(se.fit, conf.level) {
  if (!is.logical(se.fit) || length(se.fit) != 1 || is.na(se.fit)) stop("'se.fit' must be TRUE or FALSE", call. = FALSE)
  if (!is.numeric(conf.level) || length(conf.level) != 1 || !is.finite(conf.level) || conf.level <= 0 ||
      conf.level >= 1)
    stop("'conf.level' must be a number between 0 and 1", call. = FALSE)
}

# The rows' residual variances sigma^2 / w, for a prediction interval: the fit's own rows, or
# new rows of a fit without weights.
residual_variance <- function(object, newdata) {
  weighted <- !is.null(object$residual) && object$residual$weighted
  if (!weighted) return(object$sigma^2)
  if (!is.null(newdata))
    stop(paste("prediction intervals for new rows need their variance weights, which a fit with weights or a",
               "variance function does not give: predict the fit's own rows (no 'newdata')"), call. = FALSE)
  object$sigma^2 / object$weights
}

# What a prediction interval adds to the means' variance: the rows' residual variances.
prediction_residual <- function(object, newdata, interval) {
  if (interval == "prediction") residual_variance(object, newdata) else 0
}

# The predictions with standard errors and intervals, as predict.lm() returns them: the values;
# with se.fit a list of fit and se.fit (the standard errors of the fitted means, whatever the
# interval) and `scale`'s entries (a GLS fit's df and residual.scale); with an interval a matrix
# of fit, lwr and upr (the quantiles of t on df, or where df is NULL of the normal) about the
# means' `variance` plus `residual` (prediction_residual(): the rows' residual variances for
# prediction intervals, 0 otherwise).
prediction_result <- function(value, variance, se.fit, interval, conf.level, df, na.action = NULL,
                              residual = 0, scale = NULL) {
  pad <- function(v) if (is.null(na.action)) v else stats::napredict(na.action, v)
  fit <- if (interval == "none") pad(value) else {
    a <- (1 - conf.level) / 2
    quantile <- if (is.null(df)) stats::qnorm(1 - a) else stats::qt(1 - a, df)
    width <- quantile * sqrt(variance + residual)
    cbind(fit = pad(value), lwr = pad(value - width), upr = pad(value + width))
  }
  if (!se.fit) return(fit)
  c(list(fit = fit, se.fit = pad(sqrt(variance))), scale)
}

# A nonlinear model's curve at the coefficients beta over the rows of `data`.
population_curve <- function(object, data, beta) {
  values <- predictor_values(predictor_designs(object$predictors, data, object$xlevels), beta)
  model_values(object$model, data, object$predictors$parameters, values)
}

# Predictions of a nonlinear fit's curve at its coefficients (for a mixed fit, the
# population's) with the delta method's standard errors: G Var(beta) G', G the curve's
# derivatives in the coefficients by central differences.
nonlinear_prediction <- function(object, newdata, se.fit, interval, conf.level, df) {
  data <- if (is.null(newdata)) stats::model.frame(object) else newdata
  beta <- object$coefficients
  value <- population_curve(object, data, beta)
  h <- 1e-6 * pmax(1, abs(beta))
  G <- vapply(seq_along(beta), function(j) {
    step <- replace(numeric(length(beta)), j, h[j])
    (population_curve(object, data, beta + step) - population_curve(object, data, beta - step)) / (2 * h[j])
  }, value)
  G <- matrix(G, ncol = length(beta))
  variance <- rowSums((G %*% object$vcov) * G)
  prediction_result(value, variance, se.fit, interval, conf.level, df, if (is.null(newdata)) object$na.action,
                    prediction_residual(object, newdata, interval),
                    if (!is.null(df)) list(df = df, residual.scale = object$sigma))
}

# A nonlinear mixed fit's curve over the rows of `data` at grouping `level`: the parameters are
# the fixed effects' predictors plus the random effects of the `level` outermost levels (0 for a
# group the fit did not see). Returns the values, the rows' group keys per level and the
# parameters' values per row.
level_curve <- function(object, data, level) {
  parameters <- object$predictors$parameters
  design <- predictor_designs(object$predictors, data, object$xlevels)
  values <- lapply(predictor_values(design, object$coefficients), rep_len, nrow(data))
  groups <- new_group_values(object$group_exprs[seq_len(level)], data, environment())
  keys <- lapply(seq_len(level), function(k) group_key(groups, k))
  for (k in seq_len(level)) {
    b <- object$random_effects[[k]][match(keys[[k]], rownames(object$random_effects[[k]])), , drop = FALSE]
    b[is.na(b)] <- 0
    for (name in colnames(b)) values[[match(name, parameters)]] <- values[[match(name, parameters)]] + b[, name]
  }
  list(value = model_values(object$model, data, parameters, values), keys = keys, values = values, design = design)
}

# The curve's derivatives at `curve` (level_curve()'s) by central differences in each row's
# parameters: x in the fixed effects, and per level up to `level` Z in its random effects.
curve_derivatives <- function(object, data, curve, level) {
  parameters <- object$predictors$parameters
  values <- curve$values
  G <- vapply(seq_along(parameters), function(j) {
    h <- 1e-6 * pmax(1, abs(values[[j]]))
    up <- down <- values
    up[[j]] <- values[[j]] + h
    down[[j]] <- values[[j]] - h
    (model_values(object$model, data, parameters, up) - model_values(object$model, data, parameters, down)) / (2 * h)
  }, numeric(nrow(data)))
  G <- matrix(G, nrow(data))
  list(x = coefficient_gradient(curve$design, G),
       Z = lapply(seq_len(level), function(k)
         G[, match(colnames(object$random_effects[[k]]), parameters), drop = FALSE]))
}

# A nonlinear mixed fit's final linearization as a linear mixed fit over the fit's rows: the
# curve's derivatives at the conditional modes as the designs X and Z, the fit's covariances,
# residual model and Var(beta-hat). Its prediction errors are those of the linearized model.
linearized_fit <- function(object) {
  data <- stats::model.frame(object)
  Q <- length(object$levels)
  derivatives <- curve_derivatives(object, data, level_curve(object, data, Q), Q)
  structure(c(object[setdiff(names(object), c("X", "Z", "q"))],
              list(X = derivatives$x, Z = derivatives$Z, q = vapply(derivatives$Z, ncol, 0L))),
            class = c("quor_lmm", "quor_fit"))
}

# Predictions of a nonlinear mixed fit at an inner `level` with the prediction errors of its
# linearization (the delta method on the fixed and the random effects jointly, as for a
# linear fit): rows of `data` (NULL: the fit's own), new groups at their population values
# with their effects' variance added.
nonlinear_level_prediction <- function(object, newdata, level, se.fit, interval, conf.level) {
  data <- if (is.null(newdata)) stats::model.frame(object) else newdata
  curve <- level_curve(object, data, level)
  rows <- curve_derivatives(object, data, curve, level)
  variance <- prediction_variance(linearized_fit(object), level, rows$x, rows$Z, curve$keys)
  prediction_result(curve$value, variance, se.fit, interval, conf.level, NULL,
                    if (is.null(newdata)) object$na.action, prediction_residual(object, newdata, interval))
}
