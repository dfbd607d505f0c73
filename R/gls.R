# Generalized least squares with a residual model (known weights, a variance function, a
# within-group correlation), by maximizing the profiled log-likelihood over its parameters.

fit_gls <- function(model, data, correlation = NULL, weights = NULL, method = c("REML", "ML"),
                    subset = NULL, na.action = na.omit) {
  method <- match.arg(method)
  reml <- method == "REML"
  check_model_formula(model)
  if (inherits(data, "quor_source")) {
    check_source_arguments(correlation, weights, substitute(subset))
    call <- match.call()
    return(fit_from_source(data, function(source) source_gls(model, source, correlation, weights, method, na.action,
                                                              call)))
  }
  check_data(data)
  check_correlation_and_weights(correlation, weights, data)
  model <- expand_dot(model, data)
  data <- fit_frame(c(list(model), residual_formulas(correlation, weights)), data, substitute(subset),
                    known_weights(weights), na.action, environment(model))
  design <- fixed_design(model, data)
  N <- nrow(design$X)
  p <- ncol(design$X)
  residual <- residual_model(correlation, weights, data)
  order <- if (is.null(residual)) seq_len(N) else residual$order
  Xy <- cbind(design$X, design$y)
  if (is.unsorted(order)) Xy <- Xy[order, , drop = FALSE]
  dims <- as.integer(c(N, p, reml))
  constant <- loglik_constant_terms(N, p, reml)
  # The least-squares residuals (rows in the residual model's order), for the search's start.
  residuals_start <- design$y - drop(design$X %*% design$least_squares)
  if (is.unsorted(order)) residuals_start <- residuals_start[order]
  # The search evaluates on the groups' shapes or the lags of the rows where it can (see
  # row_reduction()).
  reduction <- row_reduction(Xy, p, residual, data, correlation)

  # The fit with a variance covariate of fitted values at `fitted`, from residual parameters
  # `start` (NULL: the model's own start).
  fit_at <- function(fitted, start) {
    profile <- gls_profile(Xy, residual, dims, constant, fitted)
    loglik <- function(structure, theta) {
      reduced <- if (!is.null(reduction)) reduction$loglik(structure, theta, reml, constant, fitted)
      if (!is.null(reduced)) return(reduced$loglik)
      gls_profile(Xy, structure, dims, constant, fitted)(theta)$loglik
    }
    gradient <- if (!is.null(reduction$gradient))
      function(structure, theta) reduction$gradient(structure, theta, reml, constant, fitted)
    maximum <- maximize_residual(residual, loglik, residuals_start, start, gradient = gradient)
    white <- whiten(Xy, residual, maximum$theta, fitted)
    if (is.null(white)) stop("the residual model is undefined at its estimates", call. = FALSE)
    est <- .C(C_gls_estimate, double_matrix(white$X), dims, beta = double(p), sigma = double(1),
              loglik = white$logdet, varBeta = double(p * p), rank = integer(1), pivot = integer(p + 1))
    if (est$rank != p + 1L) stop("the whitened model is singular", call. = FALSE)
    coefficients <- stats::setNames(est$beta, colnames(design$X))
    list(theta = maximum$theta, status = maximum$status, boundary = maximum$boundary, est = est,
         coefficients = coefficients,
         fitted = drop(design$X %*% coefficients) + design$offset, profile = profile)
  }
  fit <- fit_to_fitted(residual, fit_at, least_squares_fitted(design))
  warn_unless_converged(fit$status, "fit_gls")
  est <- fit$est
  theta <- fit$theta
  vcov <- est$sigma^2 * tcrossprod(matrix(est$varBeta, p, p))
  dimnames(vcov) <- list(names(fit$coefficients), names(fit$coefficients))
  residuals <- design$y + design$offset - fit$fitted
  structure(c(list(
    coefficients = fit$coefficients, vcov = vcov, sigma = est$sigma,
    logLik = est$loglik + constant, method = method, df = p + length(theta) + 1L,
    status = fit$status, fitted = fit$fitted, residuals = residuals, nobs = N, p = p,
    profile = fit$profile, boundary = fit$boundary, formula = model, na.action = attr(data, "na.action"),
    X = design$X,
    terms = design$terms, xlevels = design$xlevels, contrasts = design$contrasts,
    frame_recipe = attr(data, "recipe"), call = match.call()), residual_record(residual, theta, fit$variance_fitted)),
    class = c("quor_gls", "quor_fit"))
}


# The rows Xy (in the residual model's order) scaled and whitened by the residual model at
# theta, with the log-determinant term (without a model, as they are); NULL where the model
# is undefined.
whiten <- function(Xy, residual, theta, fitted = NULL) {
  if (is.null(residual)) list(X = Xy, logdet = 0) else residual$transform(Xy, theta, fitted)
}

# The profiled log-likelihood of the rows Xy (in the residual model's order) as a function of
# the residual model's parameters theta, with the variance estimate there (the residual sum
# of squares over N, or N - p under REML): list(loglik, s2). Where the model is undefined or
# the whitened design singular the log-likelihood is -Inf: a failed trial.
gls_profile <- function(Xy, residual, dims, constant, fitted = NULL) {
  force(Xy)
  force(residual)
  force(dims)
  force(constant)
  force(fitted)
  function(theta) {
    white <- whiten(Xy, residual, theta, fitted)
    if (is.null(white)) return(list(loglik = -Inf, s2 = NA_real_))
    res <- .C(C_gls_loglik, double_matrix(white$X), dims, loglik = white$logdet, lRSS = 0, NAOK = TRUE)
    if (!is.finite(res$loglik) || res$loglik == -.Machine$double.xmax) return(list(loglik = -Inf, s2 = NA_real_))
    list(loglik = res$loglik + constant, s2 = exp(2 * res$lRSS) / (dims[1] - dims[3] * dims[2]))
  }
}
