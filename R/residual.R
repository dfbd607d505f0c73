# The residual model every fit shares: known weights w, a variance function g and a
# within-group correlation R, so that the errors have covariance sigma^2 G R G with
# G = diag(g / sqrt(w)). A fit's rows are scaled by sqrt(w) / g and then whitened group by
# group; the log-likelihood gains the log-determinant of that transformation.

# The weights argument of a fit: known weights (a numeric vector) go with the rows of the
# model frame, a variance function is prepared on them.
known_weights <- function(weights) if (!inherits(weights, "quor_var")) weights
variance_function <- function(weights) if (inherits(weights, "quor_var")) weights

# Refuses a `weights` or `correlation` that no fit takes.
check_correlation_and_weights <- function(correlation, weights, data) {
  if (!is.null(correlation) && !inherits(correlation, "quor_cor"))
    stop("'correlation' must come from one of the cor_* constructors", call. = FALSE)
  if (is.null(weights) || inherits(weights, "quor_var")) return(invisible())
  if (!is.numeric(weights))
    stop("'weights' must be a numeric vector of known weights or a variance function such as var_power()",
         call. = FALSE)
  if (length(weights) != nrow(data)) stop("'weights' must have one value per row of 'data'", call. = FALSE)
}

# The formulas whose variables the residual model reads.
residual_formulas <- function(correlation, weights) {
  list(if (!is.null(correlation)) correlation$form, variance_variables(variance_function(weights)))
}

# The residual model on the fit's rows (the model frame `data`). `within`, for the mixed fits,
# holds the finest grouping (`groups`, a factor, and its `name`): the correlation groups must
# lie within its groups and default to them. Returns NULL when the errors are independent with
# equal variances; otherwise the parameters (npar, start, and where the correlation has them
# start_from and surrogate, see maximize_residual()), the row order that makes the correlation
# groups contiguous, and
#   weights(theta, fitted)            variance weights w / g^2 (data order; NULL: undefined),
#   scaling(theta, fitted, rows)      the multipliers sqrt(w) of the rows M (NULL: none) and
#                                     their log-determinant term (NULL where undefined),
#   transform(M, theta, fitted, rows) the rows M (data rows `rows`, by default `order`)
#                                     scaled and whitened, with the log-determinant
#                                     (list(X, logdet); NULL where undefined),
#   factor_list(theta)                the correlation's factors for the nonlinear fits,
#   correlation(theta), variance(theta)  the parameters by name (fixed variance parameters too),
#   estimated(theta), scale           the estimated ones and their interval scale.
# `fitted` (data order) is read only by a variance function of the fitted values.
residual_model <- function(correlation, weights, data, within = NULL) {
  known <- check_weights(stats::model.weights(data), nrow(data))
  variance <- variance_function(weights)
  if (is.null(correlation) && is.null(variance) && is.null(known)) return(NULL)
  cor <- if (!is.null(correlation)) prepare_correlation(correlation, data, within)
  var <- if (!is.null(variance)) prepare_variance(variance, data)
  model <- combined_residual(cor, var, known, nrow(data))
  if (!is.null(cor$surrogate)) {
    # The surrogate parametrises the same structure on the same groups.
    structure <- utils::modifyList(cor$surrogate$structure, cor[c("order", "sizes", "groups")])
    surrogate <- combined_residual(structure, var, known, nrow(data))
    model$surrogate <- list(structure = surrogate, convert = function(theta) {
      parts <- model$split(theta)
      c(cor$surrogate$convert(parts$cor), parts$var)
    })
  }
  model
}

combined_residual <- function(cor, var, known, N) {
  ncor <- if (is.null(cor)) 0L else cor$npar
  nvar <- if (is.null(var)) 0L else var$npar
  split <- function(theta) list(cor = theta[seq_len(ncor)], var = theta[ncor + seq_len(nvar)])
  order <- if (is.null(cor)) seq_len(N) else cor$order
  weighted <- !is.null(var) || !is.null(known)
  weights <- function(theta, fitted = NULL) {
    w <- if (is.null(known)) 1 else known
    if (is.null(var)) return(rep_len(w, N))
    g <- var$weights(split(theta)$var, fitted)
    if (is.null(g)) NULL else w * g
  }
  scaling <- function(theta, fitted = NULL, rows = order) {
    if (!weighted) return(list(multipliers = NULL, logdet = 0))
    w <- weights(theta, fitted)
    if (is.null(w)) return(NULL)
    # (Rows in the data's order, strictly increasing over all N, are all of them as they are.)
    list(multipliers = sqrt(if (length(rows) == N && !is.unsorted(rows, strictly = TRUE)) w else w[rows]),
         logdet = sum(log(w)) / 2)
  }
  transform <- function(M, theta, fitted = NULL, rows = order) {
    scaled <- scaling(theta, fitted, rows)
    if (is.null(scaled)) return(NULL)
    if (!is.null(scaled$multipliers)) M <- M * scaled$multipliers
    if (is.null(cor)) return(list(X = M, logdet = scaled$logdet))
    white <- cor$recalc(M, split(theta)$cor)
    if (is.null(white)) return(NULL)
    white$logdet <- white$logdet + scaled$logdet
    white
  }
  model <- list(
    npar = ncor + nvar, ncor = ncor, start = c(if (ncor) cor$start, if (nvar) var$start),
    order = order, cor = cor, var = var, weighted = weighted, split = split,
    uses_fitted = !is.null(var) && var$uses_fitted, weights = weights, scaling = scaling, transform = transform,
    factor_list = function(theta) if (is.null(cor)) list(factors = 0, logdet = 0)
                                  else fit_factors(cor, cor$groups, split(theta)$cor),
    correlation = function(theta) if (!is.null(cor)) cor$natural(split(theta)$cor),
    variance = function(theta) if (!is.null(var)) var$natural(split(theta)$var),
    estimated = function(theta) {
      parts <- split(theta)
      c(if (ncor) cor$natural(parts$cor), if (nvar) var$natural(parts$var)[var$free])
    },
    scale = list(
      link = function(v) c(if (ncor) cor$scale$link(v[seq_len(ncor)]),
                           if (nvar) var$scale$link(v[ncor + seq_len(nvar)])),
      inverse = function(s) c(if (ncor) cor$scale$inverse(s[seq_len(ncor)]),
                              if (nvar) var$scale$inverse(s[ncor + seq_len(nvar)]))))
  if (!is.null(cor$start_from))
    model$start_from <- function(residuals) c(cor$start_from(residuals), if (nvar) var$start)
  if (!is.null(cor$starts_from))
    model$starts_from <- function(residuals) lapply(cor$starts_from(residuals), function(s) c(s, if (nvar) var$start))
  if (!is.null(cor$moment_start) && !nvar) model$moment_start <- cor$moment_start
  model
}

# The nonlinear cores' weighting under the residual model `structure` at theta (a NULL
# structure: none), the variance covariate at `fitted`, the core's rows being data rows
# `rows`: the correlation factors and their log-determinant, the variance weights w (data
# order) and the rows' multipliers sqrt(w), the correlation groups, and the core's two
# switches; NULL where the model is undefined at theta.
core_weighting <- function(structure, theta, fitted, rows) {
  if (is.null(structure))
    return(list(factors = 0, logdet = 0, w = NULL, multipliers = 0, groups = 0L, correlated = 0L, weighted = 0L))
  w <- if (structure$weighted) structure$weights(theta, fitted)
  white <- structure$factor_list(theta)
  if (is.null(white) || (structure$weighted && is.null(w))) return(NULL)
  correlated <- !is.null(structure$cor)
  list(factors = as.double(white$factors), logdet = white$logdet, w = w,
       multipliers = if (is.null(w)) 0 else sqrt(w[rows]), groups = if (correlated) structure$cor$groups else 0L,
       correlated = as.integer(correlated), weighted = as.integer(!is.null(w)))
}

# Fits again with a variance function of the fitted values at the last fit's fitted values
# until the two agree: fit_at(fitted, theta) fits with the covariate at `fitted` from the
# residual parameters theta (NULL: their start) and returns the fit with its `fitted` and
# `theta`; the first fit takes `fitted` as given. Without such a function, one fit.
fit_to_fitted <- function(model, fit_at, fitted, iterations = 50L, tolerance = 1e-8) {
  if (is.null(model) || !model$uses_fitted) return(fit_at(NULL, NULL))
  theta <- NULL
  for (k in seq_len(iterations)) {
    fit <- fit_at(fitted, theta)
    change <- max(abs(fit$fitted - fitted)) / max(abs(fitted))
    fit$variance_fitted <- fitted
    if (change <= tolerance) return(fit)
    fitted <- fit$fitted
    theta <- fit$theta
  }
  fit$status <- sprintf("not converged: the fitted values of the variance function still change (by %.2g)", change)
  fit
}

# What a fit keeps of its residual model at the estimates theta: the model, theta, the fitted
# values a variance function read, the parameters by name and the variance weights (the
# normalized residuals are formed from these when asked for).
residual_record <- function(residual, theta, variance_fitted) {
  weights <- if (!is.null(residual) && residual$weighted) residual$weights(theta, variance_fitted)
  list(residual = residual, theta = theta, variance_fitted = variance_fitted,
       correlation = if (!is.null(residual)) residual$correlation(theta),
       variance = if (!is.null(residual)) residual$variance(theta), weights = weights)
}
