# Generalized least squares with a within-group correlation structure and known variance
# weights, by maximizing the profiled log-likelihood over the structure's parameters.

fit_gls <- function(model, data, correlation = NULL, weights = NULL, method = c("REML", "ML"),
                    subset = NULL, na.action = na.omit) {
  method <- match.arg(method)
  reml <- method == "REML"
  check_data(data)
  check_model_formula(model)
  check_correlation_and_weights(correlation, weights, data)
  model <- expand_dot(model, data)
  data <- fit_frame(list(model, if (!is.null(correlation)) correlation$form), data, substitute(subset), weights,
                    na.action, environment(model))
  design <- fixed_design(model, data)
  N <- nrow(design$X)
  p <- ncol(design$X)
  w <- check_weights(stats::model.weights(data), N)
  half_log_weights <- if (is.null(w)) 0 else sum(log(w)) / 2

  cor_model <- if (is.null(correlation)) NULL else prepare_correlation(correlation, data)
  order <- if (is.null(cor_model)) seq_len(N) else cor_model$order
  Xy <- cbind(design$X, design$y)[order, , drop = FALSE]
  if (!is.null(w)) Xy <- Xy * sqrt(w[order])
  dims <- as.integer(c(N, p, reml))
  constant <- loglik_constant_terms(N, p, reml) + half_log_weights

  loglik <- function(structure, theta) gls_profile(Xy, structure, dims, constant)(theta)$loglik
  maximum <- if (is.null(cor_model)) list(theta = numeric(), status = "converged") else
    maximize_correlation(cor_model, loglik, qr.resid(qr(Xy[, seq_len(p), drop = FALSE]), Xy[, p + 1]))
  theta <- maximum$theta
  warn_unless_converged(maximum$status, "fit_gls")

  white <- whiten(Xy, cor_model, theta)
  if (is.null(white)) stop("the correlation structure is undefined at its estimates", call. = FALSE)
  est <- .C(C_gls_estimate, as.double(white$X), dims, beta = double(p), sigma = double(1),
            loglik = white$logdet, varBeta = double(p * p), rank = integer(1), pivot = integer(p + 1))
  if (est$rank != p + 1L) stop("the whitened model is singular", call. = FALSE)
  coefficients <- stats::setNames(est$beta, colnames(design$X))
  vcov <- est$sigma^2 * tcrossprod(matrix(est$varBeta, p, p))
  dimnames(vcov) <- list(names(coefficients), names(coefficients))
  fitted <- as.vector(design$X %*% coefficients) + design$offset
  residuals <- design$y + design$offset - fitted
  structure(list(
    coefficients = coefficients, vcov = vcov, sigma = est$sigma,
    logLik = est$loglik + constant, method = method, df = p + length(theta) + 1L,
    correlation = if (is.null(cor_model)) NULL else cor_model$natural(theta),
    correlation_structure = correlation, theta = theta, status = maximum$status,
    fitted = fitted, residuals = residuals, nobs = N, p = p, weights = w,
    normalized = normalized_residuals(residuals, w, est$sigma, cor_model, theta),
    cor_model = cor_model, profile = gls_profile(Xy, cor_model, dims, constant),
    formula = model, na.action = attr(data, "na.action"), X = design$X, terms = design$terms,
    xlevels = design$xlevels, contrasts = design$contrasts,
    call = match.call()), class = c("quor_gls", "quor_fit"))
}

# The rows Xy whitened by the structure at theta, with the log-determinant term (without a
# structure, as they are); NULL where the structure is undefined.
whiten <- function(Xy, structure, theta) {
  if (is.null(structure)) list(X = Xy, logdet = 0) else structure$recalc(Xy, theta)
}

# The profiled log-likelihood of the rows Xy (weighted, in the structure's order) as a
# function of the structure's parameters theta, with the variance estimate there (the residual
# sum of squares over N, or N - p under REML): list(loglik, s2). Where the structure is
# undefined or the whitened design singular the log-likelihood is -Inf: a failed trial.
gls_profile <- function(Xy, structure, dims, constant) {
  force(Xy)
  force(structure)
  force(dims)
  force(constant)
  function(theta) {
    white <- whiten(Xy, structure, theta)
    if (is.null(white)) return(list(loglik = -Inf, s2 = NA_real_))
    res <- .C(C_gls_loglik, as.double(white$X), dims, loglik = white$logdet, lRSS = 0, NAOK = TRUE)
    if (!is.finite(res$loglik) || res$loglik == -.Machine$double.xmax) return(list(loglik = -Inf, s2 = NA_real_))
    list(loglik = res$loglik + constant, s2 = exp(2 * res$lRSS) / (dims[1] - dims[3] * dims[2]))
  }
}

# Maximizes f from start: one parameter by a bracketing search around it, several by BFGS
# followed by a simplex pass and a last BFGS polish. A point where f is not finite (a
# structure that is undefined there) is a failed trial: it gets the value 1e300, far worse
# than any log-likelihood, since optim() refuses non-finite values. BFGS alone can stop on a
# ridge of that barrier; the simplex pass, which needs no derivatives, moves along it, and the
# final BFGS pass restores the precision the simplex lacks.
maximize <- function(f, start) {
  objective <- function(theta) {
    value <- f(theta)
    if (is.finite(value)) -value else 1e300
  }
  if (length(start) == 1L) {
    best <- stats::optimize(objective, start + c(-25, 25), tol = 1e-10)
    # The bracketing search can stop at a local optimum; polish from its result.
    polished <- stats::optim(best$minimum, objective, method = "BFGS", control = list(reltol = 1e-14))
    return(if (polished$value < best$objective) polished$par else best$minimum)
  }
  fit <- stats::optim(start, objective, method = "BFGS", control = list(reltol = 1e-12, maxit = 500))
  fit <- stats::optim(fit$par, objective, method = "Nelder-Mead", control = list(reltol = 1e-14, maxit = 5000))
  fit <- stats::optim(fit$par, objective, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  fit$par
}
