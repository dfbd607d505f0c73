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

# Maximizes f from start: one parameter by a search within start +- 25 (a correlation
# parameter's unconstrained scale ends there in effect) or, with `local`, within bracket(), several by BFGS
# followed by a simplex pass and a last BFGS polish. A point where f is not finite (a
# structure that is undefined there) is a failed trial: it gets the value 1e300, far worse
# than any log-likelihood, since optim() refuses non-finite values. BFGS alone can stop on a
# ridge of that barrier; the simplex pass, which needs no derivatives, moves along it, and the
# final BFGS pass restores the precision the simplex lacks. With `coarse` the search stops
# early (one optimize() to 1e-2, or one BFGS pass to 1e-6 of at most `iterations`), for a caller
# that polishes the result.
maximize <- function(f, start, local = FALSE, coarse = FALSE, iterations = 500L, gradient = NULL) {
  objective <- minimand(f)
  # The quasi-Newton passes take f's gradient where given (where it gives none, central
  # differences of f).
  slope <- if (!is.null(gradient)) function(theta) {
    value <- gradient(theta)
    if (is.null(value) || any(!is.finite(value))) value <- central_differences(f, theta)$gradient
    -value
  }
  if (length(start) == 1L) {
    best <- stats::optimize(objective, if (local) bracket(objective, start) else start + c(-25, 25),
                            tol = if (coarse) 1e-2 else 1e-10)
    if (coarse) return(best$minimum)
    # The bracketing search can stop at a local optimum; polish from its result.
    polished <- stats::optim(best$minimum, objective, method = "BFGS", control = list(reltol = 1e-14))
    return(if (polished$value < best$objective) polished$par else best$minimum)
  }
  # A pass that fails (a difference that overflows next to the barrier) leaves the point before.
  pass <- function(par, method, reltol, maxit)
    tryCatch(stats::optim(par, objective, if (method == "BFGS") slope, method = method,
                          control = list(reltol = reltol, maxit = maxit))$par,
             error = function(e) par)
  par <- pass(start, "BFGS", if (coarse) 1e-6 else 1e-12, iterations)
  if (coarse) return(par)
  # With a gradient, a second quasi-Newton pass; where no parameter's Newton step then gains
  # anything, that is a maximum and not a ridge of the barrier, and the simplex pass, thousands
  # of trials on many parameters, is not needed.
  if (!is.null(slope)) {
    par <- pass(par, "BFGS", 1e-14, 500)
    if (nothing_to_gain(f, par)) return(par)
  }
  par <- pass(par, "Nelder-Mead", 1e-14, 5000)
  pass(par, "BFGS", 1e-14, 500)
}

# Whether f curves downward along each parameter at theta and a Newton step along any one of
# them gains less than 1e-7 (central differences: two trials per parameter).
nothing_to_gain <- function(f, theta) {
  d <- central_differences(f, theta)
  if (!all(is.finite(c(d$value, d$plus, d$minus)))) return(FALSE)
  curvature <- -(d$plus - 2 * d$value + d$minus) / d$h^2
  all(curvature > 0) && all(d$gradient^2 / (2 * curvature) < 1e-7)
}

# The function that optimize() and optim() minimize for maximizing f: -f, and 1e300 (a failed
# trial) where f is not finite, which they refuse.
minimand <- function(f) {
  force(f)
  function(theta) {
    value <- f(theta)
    if (is.finite(value)) -value else 1e300
  }
}

# An interval around start that holds a minimum of the objective (for one that has a single
# one): on each side the first of the points start +- 1, 2, 4, 8, 16, 25 where the objective
# is worse than at the point before. The steps grow from small ones because far points can be
# extreme: a variance power of 25 scales the rows by the fitted values' 25th powers.
bracket <- function(objective, start) {
  f0 <- objective(start)
  edge <- function(direction) {
    best <- f0
    for (step in c(1, 2, 4, 8, 16, 25)) {
      x <- start + direction * step
      value <- objective(x)
      if (value > best) break
      best <- value
    }
    x
  }
  c(edge(-1), edge(1))
}

# The maximum of a smooth function f of one parameter by Newton steps from x on central
# differences (those of central_differences()), each step at most 2 long and halved until f
# does not decrease: list(x, differences at x); NULL where f is not concave or not finite on
# the way, or the steps do not settle within `iterations` (the caller then searches
# otherwise).
newton_search <- function(f, x, iterations = 20L) {
  value <- f(x)
  if (!is.finite(value)) return(NULL)
  for (k in seq_len(iterations)) {
    h <- 1e-4 * max(1, abs(x))
    up <- f(x + h)
    down <- f(x - h)
    slope <- (up - down) / (2 * h)
    curvature <- (up - 2 * value + down) / h^2
    if (!is.finite(slope) || !is.finite(curvature) || curvature >= 0) return(NULL)
    step <- -slope / curvature
    step <- sign(step) * min(abs(step), 2)
    here <- list(x = x, differences = list(h = h, value = value, plus = up, minus = down, gradient = slope))
    # What a step could still gain, against the rounding of f's values.
    gain <- slope^2 / (2 * abs(curvature))
    if (gain <= 1e-12 * max(1, abs(value)) || abs(step) <= 1e-8 * max(1, abs(x))) return(here)
    accepted <- FALSE
    for (halving in 0:10) {
      trial <- x + step / 2^halving
      trial_value <- f(trial)
      if (is.finite(trial_value) && trial_value >= value) {
        accepted <- TRUE
        break
      }
    }
    if (!accepted) return(if (gain <= 1e-9 * max(1, abs(value))) here)
    x <- trial
    value <- trial_value
  }
  NULL
}
