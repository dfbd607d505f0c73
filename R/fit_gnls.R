# Generalized nonlinear least squares: the fit, its correlation factors and its methods.

fit_gnls <- function(model, data, start, fixed = NULL, correlation = NULL, weights = NULL, control = list(),
                     subset = NULL, na.action = na.omit) {
  check_data(data)
  if (!inherits(model, "formula") || length(model) != 3L)
    stop("'model' must be a two-sided formula such as y ~ a * x / (b + x)", call. = FALSE)
  supplied <- self_start_parameters(model)
  if (missing(start) && is.null(supplied))
    stop("'start' is needed: the model is not a self-starting one (such as SSlogis)", call. = FALSE)
  if (!missing(start) && (!is.numeric(start) || is.null(names(start)) || any(!is.finite(start))))
    stop("'start' must be a named numeric vector of starting values", call. = FALSE)
  check_correlation_and_weights(correlation, weights, data)
  control <- nonlinear_control(control)
  predictors <- parameter_predictors(if (!is.null(fixed)) fixed else if (!missing(start)) names(start) else supplied)
  parameters <- predictors$parameters
  check_parameters_used(model, parameters)
  data <- fit_frame(c(list(model), residual_formulas(correlation, weights), predictors$formulas), data,
                    substitute(subset), known_weights(weights), na.action, environment(model), exclude = parameters)
  design <- predictor_designs(predictors, data)
  start <- coefficient_start(if (missing(start)) initial_values(model, data, parameters) else start, design,
                             parameters)
  N <- nrow(data)
  p <- length(start)
  if (N <= p) stop(sprintf("too few observations (%d) for %d parameters", N, p), call. = FALSE)
  residual <- residual_model(correlation, weights, data)
  order <- if (is.null(residual)) seq_len(N) else residual$order
  data <- data[order, , drop = FALSE]
  sorted <- reorder_design(design, order)
  y <- eval(model[[2L]], data, environment(model))
  if (!is.numeric(y) || length(y) != N || any(!is.finite(y))) stop("the response must be finite numbers", call. = FALSE)
  model_at <- model_curve(model, parameters, data, supplied)
  curve <- function(theta) {
    f <- model_at(predictor_values(sorted, theta))
    list(value = f$value, gradient = coefficient_gradient(sorted, f$gradient))
  }
  check_start_values(curve(start))
  unsort <- order(order)
  fitter <- gnls_fitter(curve, y, order, residual, control, start, design$names)
  least_squares <- fitter$least_squares
  fit_at <- function(fitted, theta) {
    # The residuals of the uncorrelated fit are computed only for a start that reads them.
    maximum <- maximize_residual(residual, function(structure, t) {
      r <- least_squares(t, structure, fitted)
      if (is.finite(r$loglik)) r$loglik else -Inf
    }, least_squares(NULL, NULL)$residuals, theta)
    res <- least_squares(maximum$theta, residual, fitted)
    if (is.null(res$pars)) stop("the residual model is undefined at its estimates", call. = FALSE)
    res$theta <- maximum$theta
    res$maximum_status <- maximum$status
    res$boundary <- maximum$boundary
    res$fitted <- (y - res$residuals)[unsort]
    res
  }
  res <- fit_to_fitted(residual, fit_at, curve(start)$value[unsort])
  theta <- res$theta
  estimates <- stats::setNames(res$pars, design$names)
  # No residual variation: its variance would be zero and its log-likelihood infinite.
  if (no_residual_variation(res$residuals, y))
    stop("the model fits the response exactly: there is no residual variation", call. = FALSE)
  covariance <- gnls_covariance(fitter$evaluated_at(estimates), res, N, p, design$names)
  residuals <- res$residuals[unsort]
  status <- if (!is.null(res$status)) warn_unless_converged(res$status, "fit_gnls")
            else fit_status(res$settings[4], fitter$nonfinite, res$maximum_status, "fit_gnls")
  variance_fitted <- res$variance_fitted
  structure(c(list(coefficients = estimates, vcov = covariance$vcov, sigma = covariance$sigma, logLik = res$loglik,
                   df = p + length(theta) + 1L, nobs = N, p = p, method = "ML",
                   profile = function(theta) {
                     r <- least_squares(theta, residual, variance_fitted, res$pars)
                     list(loglik = r$loglik, s2 = if (is.null(r$settings)) NA_real_ else r$settings[6] / (N - p))
                   },
                   status = status, boundary = res$boundary, iterations = res$settings[5], fitted = res$fitted,
                   residuals = residuals,
                   model = model, formula = model, predictors = predictors, xlevels = design$xlevels,
                   na.action = attr(data, "na.action"), frame_recipe = attr(data, "recipe"),
                   call = match.call()),
              residual_record(residual, theta, variance_fitted)),
            class = c("quor_gnls", "quor_fit"))
}

# The least-squares fits of a nonlinear model over its rows in the residual model's order
# (curve(theta): the model's values and derivatives in the coefficients; y the response):
# least_squares(theta, structure, fitted, from), the core's fit under the residual model
# `structure` at its parameters theta, the variance covariate at `fitted` (data order), from
# the coefficients `from`, with its log-likelihood; evaluated_at(theta), the model's
# derivatives and residuals at theta (the last finite evaluation kept: the fit's last accepted
# step is mostly the last evaluation, whose derivatives then need no new call of the model);
# and the record of non-finite values.
gnls_fitter <- function(curve, y, order, residual, control, start, names) {
  N <- length(y)
  p <- length(start)
  nonfinite <- nonfinite_tracker(names)
  last <- NULL
  evaluation <- function(theta) {
    f <- curve(theta)
    nonfinite$record(theta, c(f$value, f$gradient))
    value <- c(f$gradient, y - f$value)
    if (all_finite(value)) last <<- list(theta = theta, value = value)
    value
  }
  evaluated_at <- function(theta) {
    if (!is.null(last) && identical(unname(last$theta), unname(theta))) last$value else evaluation(theta)
  }
  least_squares <- function(theta, structure = residual, fitted = NULL, from = start) {
    weighting <- core_weighting(structure, theta, fitted, order)
    if (is.null(weighting)) return(list(loglik = -Inf))  # a failed trial: the residual model is undefined there
    res <- tryCatch(
      .C(C_fit_gnls, pars = as.double(from), as.integer(c(p, N)), weighting$factors, weighting$multipliers,
         weighting$groups, settings = as.double(c(control$max_iterations, control$min_factor, control$tolerance, 0, 0, 0)),
         residuals = double(N), weighting$correlated, weighting$weighted, evaluation, NAOK = TRUE),
      error = function(e) stop(nonfinite$explain(conditionMessage(e)), call. = FALSE))
    rss <- res$settings[6]
    res$loglik <- -N / 2 * (log(2 * pi) + 1 - log(N) + log(rss)) + weighting$logdet +
      if (is.null(weighting$w)) 0 else sum(log(weighting$w)) / 2
    res$weighting <- weighting
    res
  }
  list(least_squares = least_squares, evaluated_at = evaluated_at, nonfinite = nonfinite)
}

# The covariance of a nonlinear least-squares fit's estimates and sigma, from the whitened
# derivatives at the estimates (evaluated: the model's derivatives and residuals there; res
# the core's fit, with its weighting).
gnls_covariance <- function(evaluated, res, N, p, names) {
  J <- matrix(evaluated[seq_len(N * p)], N)
  weighting <- res$weighting
  if (weighting$weighted) J <- J * weighting$multipliers
  if (weighting$correlated) J <- matrix(.C(C_corStruct_recalc, X = J, weighting$groups, p, weighting$factors)$X, N)
  if (any(!is.finite(J))) stop("the model's derivatives are not finite at the estimates", call. = FALSE)
  decomposition <- qr(J)
  if (decomposition$rank < p)
    stop("the model's derivatives are singular at the estimates: the parameters are not identified", call. = FALSE)
  sigma <- sqrt(res$settings[6] / (N - p))
  vcov <- sigma^2 * chol2inv(qr.R(decomposition))
  dimnames(vcov) <- list(names, names)
  list(vcov = vcov, sigma = sigma)
}

# The groups' factor list and log-determinant term of the structure at theta; NULL where the
# structure is undefined (its matrices cannot be factored).
fit_factors <- function(cor_model, groups, theta) {
  matrices <- cor_model$matrices(theta)
  if (is.null(matrices)) return(NULL)
  matrices <- unlist(matrices)
  res <- tryCatch(.C(C_corStruct_factList, matrices, groups, factors = double(length(matrices)), logdet = 0,
                     NAOK = TRUE), error = function(e) NULL)
  if (is.null(res) || !is.finite(res$logdet) || any(!is.finite(res$factors))) NULL else res
}

predict.quor_gnls <- function(object, newdata = NULL, se.fit = FALSE, interval = c("none", "confidence", "prediction"),
                              conf.level = 0.95, ...) {
  refuse_arguments(list(...), "predict")
  interval <- match.arg(interval)
  check_interval_arguments(se.fit, conf.level)
  check_curve_data(object, newdata)
  if (!se.fit && interval == "none") {
    if (is.null(newdata)) return(stats::napredict(object$na.action, object$fitted))
    return(population_curve(object, newdata, object$coefficients))
  }
  nonlinear_prediction(object, newdata, se.fit, interval, conf.level, object$nobs - object$p)
}

summary.quor_gnls <- function(object, ...) {
  structure(list(call = object$call, fixed = fixed_table(object, "containment"),
                 sigma = object$sigma, status = object$status, boundary = object$boundary,
                 iterations = object$iterations,
                 residual = residual_parameters(object), criteria = information_criteria(object),
                 nobs = object$nobs),
            class = c("summary.quor_gnls", "summary.quor_fit"))
}

print.summary.quor_gnls <- function(x, digits = 4, ...) {
  cat("Generalized nonlinear least squares\n")
  print_criteria(x)
  cat(sprintf("Fit %s after %d iterations\n", x$status, x$iterations))
  if (!is.null(x$boundary)) cat(x$boundary, "\n", sep = "")
  print_residual_parameters(x$residual, digits, "\n")
  cat("\nParameters:\n")
  stats::printCoefmat(x$fixed, digits = digits, has.Pvalue = TRUE, P.values = TRUE, cs.ind = 1:2, tst.ind = 4)
  cat(sprintf("\nResidual standard error: %s on %d degrees of freedom\n", format(signif(x$sigma, digits)),
              x$nobs - nrow(x$fixed)))
  invisible(x)
}

print.quor_gnls <- function(x, ...) {
  cat("Generalized nonlinear least squares:", x$status, "\n")
  if (!is.null(x$boundary)) cat(x$boundary, "\n", sep = "")
  cat("Parameters:\n")
  print(x$coefficients)
  print_residual_parameters(residual_parameters(x))
  cat(sprintf("Residual standard error: %.4g\n", x$sigma))
  invisible(x)
}
