# Methods of the fitted models: the usual accessors of R's model objects.

# Every fit (classes quor_lmm, quor_gls, quor_gnls, quor_nlmm, each also "quor_fit") keeps
# its coefficients, their covariance, fitted values, residuals and log-likelihood.
coef.quor_fit <- function(object, ...) {
  refuse_arguments(list(...), "coef")
  object$coefficients
}
vcov.quor_fit <- function(object, ...) object$vcov
nobs.quor_fit <- function(object, ...) object$nobs
sigma.quor_fit <- function(object, ...) object$sigma
df.residual.quor_fit <- function(object, ...) object$nobs - object$p
formula.quor_fit <- function(x, ...) x$formula

# A linear mixed fit's coefficients at grouping `level`: 0, the fixed effects; k, per group of
# the k-th level (a row each) the fixed effects plus the random effects of the group and of
# its enclosing groups (a random term without a fixed effect gets a column of its own).
coef.quor_lmm <- function(object, level = 0, ...) {
  refuse_arguments(list(...), "coef")
  check_level(level, length(object$levels))
  if (level == 0) return(object$coefficients)
  needs_rows(object, "coef() at a grouping level")
  keys <- lapply(seq_len(level), function(k) group_key(object$groups, k))
  groups <- unique(keys[[level]])
  first <- match(groups, keys[[level]])
  terms <- unique(c(names(object$coefficients), unlist(lapply(object$random_effects[seq_len(level)], colnames))))
  table <- matrix(0, length(groups), length(terms), dimnames = list(groups, terms))
  table[, names(object$coefficients)] <- rep(object$coefficients, each = length(groups))
  for (k in seq_len(level)) {
    b <- object$random_effects[[k]][keys[[k]][first], , drop = FALSE]
    table[, colnames(b)] <- table[, colnames(b)] + b
  }
  as.data.frame(table, check.names = FALSE)
}

# The model frame of the fit, built again from its call's data as the fit built it.
model.frame.quor_fit <- function(formula, ...) {
  refuse_arguments(list(...), "model.frame")
  needs_rows(formula, "model.frame()")
  call <- formula$call
  env <- environment(formula$formula)
  data <- eval(call$data, env)
  weights <- if (!is.null(call$weights)) eval(call$weights, env)
  na.action <- if (!is.null(call$na.action)) eval(call$na.action, env) else stats::na.omit
  suppressMessages(fit_frame(formula$frame_recipe$formulas, data, call$subset, known_weights(weights), na.action,
                             env, formula$frame_recipe$exclude))
}

# The rows' weights w (known weights times a variance function's 1 / g^2), with the fit's
# missing rows as na.action has them; NULL for a fit without.
weights.quor_fit <- function(object, ...) {
  refuse_arguments(list(...), "weights")
  if (is.null(object$weights)) return(NULL)
  stats::napredict(object$na.action, object$weights)
}

# -2 log-likelihood: under REML the REML criterion, -2 times the restricted log-likelihood.
deviance.quor_fit <- function(object, ...) {
  refuse_arguments(list(...), "deviance")
  -2 * object$logLik
}

# The marginal covariance of the observations of `group` (a group of the outermost level, by
# its label): Z D Z' + sigma^2 S C S over its rows, in data order.
marginal_covariance <- function(fit, group) {
  if (!inherits(fit, c("quor_lmm", "quor_gls")))
    stop("'fit' must be a fit from fit_lmm() or fit_gls()", call. = FALSE)
  blocks <- marginal_blocks(fit, derivatives = FALSE)
  labels <- if (inherits(fit, "quor_lmm")) group_key(fit$groups, 1) else correlation_labels(fit)
  if (!is.character(group) && !is.numeric(group) || length(group) != 1 || !as.character(group) %in% labels)
    stop("'group' must name one group of the fit's outermost grouping (or correlation groups)", call. = FALSE)
  rows <- which(labels[blocks$order] == as.character(group))
  V <- block_covariance(fit, blocks, rows)$V
  data_rows <- blocks$order[rows]
  dimnames(V) <- list(data_rows, data_rows)
  V[order(data_rows), order(data_rows), drop = FALSE]
}

# Each row's correlation group of a GLS fit (its rows, without groups of its own; each row
# without a correlation), as the correlation's grouping names it.
correlation_labels <- function(fit) {
  cor <- fit$residual$cor
  if (is.null(cor)) return(as.character(seq_len(fit$nobs)))
  if (!length(cor$cor$groups)) return(rep("1", fit$nobs))
  as.character(combined_groups(grouping_factors(cor$cor$groups, stats::model.frame(fit))))
}

# The linear fits' terms and fixed-effects design; nonlinear fits have neither.
terms.quor_fit <- function(x, ...) {
  if (is.null(x$terms)) stop("a nonlinear model has no terms; formula() gives its formula", call. = FALSE)
  x$terms
}
model.matrix.quor_fit <- function(object, ...) {
  needs_rows(object, "model.matrix()")
  if (is.null(object$X)) stop("a nonlinear model has no model matrix", call. = FALSE)
  object$X
}

# The coefficient table of a summary.
coef.summary.quor_fit <- function(object, ...) object$fixed

# Refuses arguments that a method does not implement, rather than ignoring them.
refuse_arguments <- function(dots, what) {
  if (!length(dots)) return(invisible())
  names <- names(dots)
  names[is.null(names) | !nzchar(names)] <- "unnamed arguments"
  stop(sprintf("%s() for these fits does not offer %s", what, paste(sQuote(unique(names), FALSE), collapse = ", ")),
       call. = FALSE)
}

# The log-likelihood with its degrees of freedom; under REML R's convention of N - p
# observations.
logLik.quor_fit <- function(object, ...) {
  structure(object$logLik, df = object$df,
            nobs = object$nobs - if (object$method == "REML") object$p else 0L, class = "logLik")
}

# The predicted random effects of a mixed fit, one data frame per grouping level; with `se`
# per level a list of the effects and the standard deviations of their prediction errors (see
# effect_deviations(); a nonlinear fit's are those of its final linearization).
random_effects <- function(object, ...) UseMethod("random_effects")
random_effects.default <- function(object, ...)
  stop("'object' must be a fit from fit_lmm() or fit_nlmm()", call. = FALSE)
random_effects.quor_lmm <- function(object, se = FALSE, ...) {
  refuse_arguments(list(...), "random_effects")
  if (!is.logical(se) || length(se) != 1 || is.na(se)) stop("'se' must be TRUE or FALSE", call. = FALSE)
  effects <- lapply(object$random_effects, as.data.frame)
  if (!se) return(effects)
  needs_rows(object, "random_effects(se = TRUE)")
  blocks <- marginal_blocks(object, derivatives = FALSE)
  lapply(stats::setNames(seq_along(effects), names(effects)), function(l) {
    list(effects = effects[[l]], se = effect_deviations(object, blocks, l, effects[[l]]))
  })
}

# The standard deviations of the prediction errors of level l's effects (a data frame of
# groups x effects): the prediction variance of z = each unit vector at the group.
effect_deviations <- function(object, blocks, l, effects) {
  groups <- nrow(effects)
  q <- ncol(effects)
  rows <- groups * q
  index <- rep(fit_group_index(object, blocks, l, rownames(effects)), times = q)
  Z <- lapply(seq_len(l), function(k) matrix(0, rows, object$q[[k]]))
  Z[[l]][cbind(seq_len(rows), rep(seq_len(q), each = groups))] <- 1
  group <- lapply(seq_len(l), function(k) if (k == l) index else rep(-1L, rows))
  variance <- effect_errors(object, blocks, list(matrix(0, rows, ncol(blocks$X)), Z, group))
  as.data.frame(matrix(sqrt(pmax(variance, 0)), groups, q, dimnames = dimnames(effects)))
}

random_effects.quor_nlmm <- function(object, se = FALSE, ...) {
  refuse_arguments(list(...), "random_effects")
  if (!is.logical(se) || length(se) != 1 || is.na(se)) stop("'se' must be TRUE or FALSE", call. = FALSE)
  if (se) return(random_effects.quor_lmm(linearized_fit(object), se = TRUE))
  lapply(object$random_effects, as.data.frame)
}

# Standard deviations, correlations and covariances of the random effects per grouping
# level, and the residual standard deviation.
variance_components <- function(object, ...) UseMethod("variance_components")
variance_components.default <- random_effects.default
variance_components.quor_lmm <- function(object, ...) {
  rows <- lapply(stats::setNames(object$levels, object$levels), function(level)
    level_variance(object$relative_covariance[[level]], object$sigma, colnames(object$random_effects[[level]])))
  rows$Residual <- list(sd = c(Residual = object$sigma))
  rows
}
variance_components.quor_nlmm <- variance_components.quor_lmm

# The covariance sigma^2 R of a level's random effects from its relative covariance R (for the
# factor D of the relative precision, R = (D'D)^-1), with the standard deviations and
# correlations.
level_variance <- function(R, sigma, names) {
  Psi <- sigma^2 * R
  dimnames(Psi) <- list(names, names)
  sd <- sqrt(diag(Psi))
  # A term without variance (a boundary fit) has no correlations: NaN.
  correlation <- Psi / (sd %o% sd)
  diag(correlation) <- 1
  list(sd = sd, correlation = correlation, covariance = Psi)
}

# Refuses a prediction level outside 0 (population) .. Q (the finest grouping).
check_level <- function(level, Q) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level < 0 || level > Q || level != round(level))
    stop(sprintf("'level' must be a whole number from 0 to %d", Q), call. = FALSE)
}

# The labels that name each row's group at grouping level k (1 = outermost): the values of
# the k outermost grouping factors joined by "/", as the fits name their groups.
group_key <- function(groups, k) do.call(paste, c(lapply(groups[seq_len(k)], as.character), sep = "/"))

# Predictions at grouping `level` (0: the population; several levels: a column each), with
# se.fit their standard errors and with `interval` confidence or prediction intervals (see
# prediction_variance()). Rows of groups the fit did not see take the population's values at
# the levels they are new to (new_groups = "population": their effects' variance joins the
# errors) or are refused ("error").
predict.quor_lmm <- function(object, newdata = NULL, level = length(object$levels), se.fit = FALSE,
                             interval = c("none", "confidence", "prediction"), conf.level = 0.95,
                             new_groups = c("population", "error"), ...) {
  refuse_arguments(list(...), "predict")
  interval <- match.arg(interval)
  new_groups <- match.arg(new_groups)
  check_interval_arguments(se.fit, conf.level)
  Q <- length(object$levels)
  if (!is.numeric(level) || !length(level)) check_level(level, Q)
  if (length(level) > 1)
    return(level_columns(level, Q, se.fit || interval != "none",
                         function(l) predict.quor_lmm(object, newdata, l, new_groups = new_groups)))
  check_level(level, Q)
  if (is.null(newdata)) {
    needs_rows(object, "predict() without 'newdata'")
    value <- lmm_fitted(object, level)
    if (!se.fit && interval == "none") return(stats::napredict(object$na.action, value))
    rows <- list(x = object$X, Z = object$Z, keys = lapply(seq_len(level), function(k) group_key(object$groups, k)))
  } else {
    if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
    fixed <- new_fixed_part(object, newdata)
    # A prediction at level k reads the k outermost levels' groups and designs only.
    inner <- seq_len(level)
    Z <- new_random_designs(object$random_covariates[inner], newdata)
    groups <- new_group_values(object$random_groups[inner], newdata, environment(object$terms))
    keys <- lapply(seq_len(level), function(k) group_key(groups, k))
    unseen <- vapply(seq_len(level), function(k) any(!keys[[k]] %in% rownames(object$random_effects[[k]])), FALSE)
    if (any(unseen) && new_groups == "error")
      stop(sprintf("'newdata' has groups of %s that the fit did not see (new_groups = \"population\" predicts them)",
                   paste(object$levels[seq_len(level)][unseen], collapse = ", ")), call. = FALSE)
    value <- if (level == 0) fixed$value else lmm_fitted(object, level, fixed$value, Z, groups, population = TRUE)
    if (!se.fit && interval == "none") return(value)
    rows <- list(x = fixed$X, Z = Z, keys = keys)
  }
  variance <- prediction_variance(object, level, rows$x, rows$Z, rows$keys)
  df <- if (level == 0 && interval == "confidence")
    apply(rows$x, 1, function(x) combination_df(object, NULL, x))
  prediction_result(value, variance, se.fit, interval, conf.level, df, if (is.null(newdata)) object$na.action,
                    prediction_residual(object, newdata, interval))
}

# Predictions at several grouping levels, predict_at(level) each: a column per level.
level_columns <- function(levels, Q, uncertain, predict_at) {
  if (uncertain) stop("standard errors and intervals are for one level at a time", call. = FALSE)
  for (l in levels) check_level(l, Q)
  structure(do.call(cbind, lapply(levels, function(l) unname(predict_at(l)))),
            dimnames = list(NULL, paste("level", levels)))
}

# Predictions of a GLS fit, with se.fit their standard errors and with `interval` confidence or
# prediction intervals on the residual df, as lm()'s.
predict.quor_gls <- function(object, newdata = NULL, se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                             conf.level = 0.95, ...) {
  refuse_arguments(list(...), "predict")
  interval <- match.arg(interval)
  check_interval_arguments(se.fit, conf.level)
  if (is.null(newdata)) {
    needs_rows(object, "predict() without 'newdata'")
    value <- object$fitted
    x <- object$X
  } else {
    if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
    fixed <- new_fixed_part(object, newdata)
    value <- stats::setNames(fixed$value, rownames(fixed$X))
    x <- fixed$X
  }
  if (!se.fit && interval == "none")
    return(if (is.null(newdata)) stats::napredict(object$na.action, value) else value)
  variance <- rowSums((x %*% object$vcov) * x)
  df <- object$nobs - object$p
  prediction_result(value, variance, se.fit, interval, conf.level, df, if (is.null(newdata)) object$na.action,
                    prediction_residual(object, newdata, interval), list(df = df, residual.scale = object$sigma))
}

fixed_table <- function(object, method) {
  tests <- coefficient_tests(object, ddf_terms(object, method))
  t <- object$coefficients / tests$se
  cbind(Estimate = object$coefficients, "Std. Error" = tests$se, DF = tests$df, "t value" = t,
        "Pr(>|t|)" = 2 * stats::pt(-abs(t), tests$df))
}

information_criteria <- function(object) {
  ll <- logLik.quor_fit(object)
  c(logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll))
}

summary.quor_lmm <- function(object, ddf = NULL, ...) {
  refuse_arguments(list(...), "summary")
  ddf <- ddf_method(ddf, object)
  structure(list(call = object$call, method = object$method, covariance = object$covariance,
                 fixed = fixed_table(object, ddf), ddf = ddf, variance = variance_components(object),
                 criteria = information_criteria(object), nobs = object$nobs, status = object$status,
                 boundary = object$boundary, groups = vapply(object$random_effects, nrow, 0L),
                 residual = residual_parameters(object)),
            class = c("summary.quor_lmm", "summary.quor_fit"))
}

summary.quor_gls <- function(object, ddf = NULL, ...) {
  refuse_arguments(list(...), "summary")
  ddf <- ddf_method(ddf, object)
  structure(list(call = object$call, method = object$method,
                 fixed = fixed_table(object, ddf), ddf = ddf, sigma = object$sigma,
                 residual = residual_parameters(object), criteria = information_criteria(object),
                 nobs = object$nobs, status = object$status, boundary = object$boundary),
            class = c("summary.quor_gls", "summary.quor_fit"))
}

# The residual model's parameters of a fit, as print() and summary() show them.
residual_parameters <- function(object) {
  list(correlation = object$correlation, variance = object$variance, label = object$residual$var$label)
}
print_residual_parameters <- function(x, digits = 4, lead = "") {
  if (length(x$correlation)) {
    cat(lead, "Correlation parameters:\n", sep = "")
    print(signif(x$correlation, digits))
  }
  if (length(x$variance)) {
    cat(lead, "Variance function ", x$label, ":\n", sep = "")
    print(signif(x$variance, digits))
  }
}

print_criteria <- function(x) {
  cat(sprintf("Log-likelihood %.4f, AIC %.4f, BIC %.4f\n", x$criteria[["logLik"]], x$criteria[["AIC"]],
              x$criteria[["BIC"]]))
}

print.summary.quor_lmm <- function(x, digits = 4, ...) {
  cat("Linear mixed-effects model fit by", x$method, "\n")
  print_criteria(x)
  cat("Fit ", x$status, "\n", sep = "")
  if (!is.null(x$boundary)) cat(x$boundary, "\n", sep = "")
  cat("\nRandom effects (", x$covariance, " covariance):\n", sep = "")
  for (level in names(x$groups)) {
    v <- x$variance[[level]]
    cat(sprintf(" %s (%d groups): standard deviations\n", level, x$groups[[level]]))
    print(signif(v$sd, digits))
    if (length(v$sd) > 1) {
      cat("  correlations\n")
      print(signif(v$correlation, digits))
    }
  }
  cat(sprintf(" Residual standard deviation: %s\n", format(signif(x$variance$Residual$sd, digits))))
  print_residual_parameters(x$residual, digits, "\n")
  cat("\nFixed effects (", ddf_labels[[x$ddf]], " degrees of freedom):\n", sep = "")
  stats::printCoefmat(x$fixed, digits = digits, has.Pvalue = TRUE, P.values = TRUE, cs.ind = 1:2, tst.ind = 4)
  cat(sprintf("\nObservations: %d\n", x$nobs))
  invisible(x)
}

print.summary.quor_gls <- function(x, digits = 4, ...) {
  cat("Generalized least squares fit by", x$method, "\n")
  print_criteria(x)
  cat("Fit ", x$status, "\n", sep = "")
  if (!is.null(x$boundary)) cat(x$boundary, "\n", sep = "")
  print_residual_parameters(x$residual, digits, "\n")
  cat("\nCoefficients (", if (x$ddf == "containment") "residual" else ddf_labels[[x$ddf]],
      " degrees of freedom):\n", sep = "")
  stats::printCoefmat(x$fixed, digits = digits, has.Pvalue = TRUE, P.values = TRUE, cs.ind = 1:2, tst.ind = 4)
  cat(sprintf("\nResidual standard error: %s on %d observations\n", format(signif(x$sigma, digits)), x$nobs))
  invisible(x)
}

print.quor_lmm <- function(x, ...) {
  cat("Linear mixed-effects model fit by ", x$method, ": ", x$status, "\n", sep = "")
  if (!is.null(x$boundary)) cat(x$boundary, "\n", sep = "")
  cat(sprintf("Log-likelihood: %.4f\nFixed effects:\n", x$logLik))
  print(x$coefficients)
  cat("Random effects' standard deviations:\n")
  components <- variance_components(x)
  for (level in x$levels)
    cat(sprintf("  %s: %s\n", level, paste(sprintf("%s %.4g", names(components[[level]]$sd), components[[level]]$sd),
                                          collapse = ", ")))
  cat(sprintf("Residual standard deviation: %.4g; groups: %s\n", x$sigma,
              paste(sprintf("%s %d", names(x$random_effects), vapply(x$random_effects, nrow, 0L)), collapse = ", ")))
  print_residual_parameters(residual_parameters(x))
  invisible(x)
}

print.quor_gls <- function(x, ...) {
  cat("Generalized least squares fit by ", x$method, ": ", x$status, "\n", sep = "")
  if (!is.null(x$boundary)) cat(x$boundary, "\n", sep = "")
  cat(sprintf("Log-likelihood: %.4f\nCoefficients:\n", x$logLik))
  print(x$coefficients)
  print_residual_parameters(residual_parameters(x))
  cat(sprintf("Residual standard error: %.4g\n", x$sigma))
  invisible(x)
}

# update() as R's model functions offer it: the fit's call with its model formula updated by
# formula. (`.` standing for the fit's own parts) and any other argument replaced, evaluated
# again. For a linear mixed fit `random` may use `.` too, for its terms and its groups.
update.quor_fit <- function(object, formula., ..., evaluate = TRUE) {
  call <- stats::getCall(object)
  main <- if (inherits(object, "quor_lmm")) "fixed" else "model"
  if (!missing(formula.)) call[[main]] <- stats::update.formula(stats::formula(object), formula.)
  extras <- match.call(expand.dots = FALSE)$...
  if (inherits(object, "quor_lmm") && !is.null(extras$random)) {
    call$random <- update_random(object$random, eval(extras$random, parent.frame()))
    extras$random <- NULL
  }
  for (name in names(extras)) call[[name]] <- extras[[name]]
  if (evaluate) eval(call, parent.frame()) else call
}

# The random-effects formula `~ terms | groups` updated by `new`: a `.` among the new terms
# stands for the old terms, one among the new groups for the old groups; without a bar the new
# formula updates the terms and keeps the groups.
update_random <- function(old, new) {
  # A list of per-level formulas is replaced whole.
  if (!inherits(new, "formula") || !inherits(old, "formula")) return(new)
  is_bar <- function(e) is.call(e) && identical(e[[1L]], as.name("|"))
  before <- old[[2L]]
  after <- new[[2L]]
  if (!is_bar(before)) return(stats::update.formula(old, new))
  if (!is_bar(after)) after <- call("|", after, as.name("."))
  terms <- stats::update.formula(stats::as.formula(call("~", before[[2L]]), env = environment(old)),
                                 stats::as.formula(call("~", after[[2L]])))[[2L]]
  groups <- do.call(substitute, list(after[[3L]], list(. = before[[3L]])))
  stats::as.formula(call("~", call("|", terms, groups)), env = environment(old))
}

# Whether a fit's variance parameters lie at their boundary: a linear mixed fit's covariance
# parameters on their bounds (a singular covariance of random effects), or a least-squares
# fit's one correlation parameter at the edge of its range (scan_boundary()).
is_boundary <- function(fit) {
  if (!inherits(fit, "quor_fit")) stop("'fit' must be a fit of quor's models", call. = FALSE)
  !is.null(fit$boundary)
}
