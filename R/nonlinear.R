# Nonlinear models: the model function handed to the core, generalized nonlinear least
# squares, nonlinear mixed effects, and one-compartment pharmacokinetic predictions.

# The core's termination codes 0 to 3.
status_words <- c("converged", "step factor reduced below the minimum", "iteration limit reached",
                  "stopped: the optimizer of the random-effects factors refused its problem")

# The status of a nonlinear fit from the core's termination code (a fit that could not step
# on says where the model failed) and, where a residual model (a correlation, a variance
# function) was estimated, the status of its maximum; a status other than "converged" is also
# a warning from `fit`.
fit_status <- function(code, nonfinite, residual, fit) {
  words <- status_words[code + 1]
  if (code == 1) words <- nonfinite$explain(words)
  if (code == 0 && residual != "converged") words <- paste("residual model", residual)
  warn_unless_converged(words, fit)
}

# The control settings of the nonlinear fits: `defaults` adds settings of one fit.
nonlinear_control <- function(control, defaults = list()) {
  defaults <- c(list(max_iterations = 50, min_factor = 1 / 1024, tolerance = 1e-6), defaults)
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown)) stop(sprintf("unknown control setting %s", paste(sQuote(unknown, FALSE), collapse = ", ")),
                            call. = FALSE)
  control <- utils::modifyList(defaults, control)
  number <- function(x) is.numeric(x) && length(x) == 1 && is.finite(x)
  with(control, {
    if (!number(max_iterations) || max_iterations < 0 || max_iterations != round(max_iterations))
      stop("'max_iterations' must be a non-negative whole number", call. = FALSE)
    if (!number(min_factor) || !(min_factor > 0)) stop("'min_factor' must be positive", call. = FALSE)
    if (!number(tolerance) || tolerance < 0) stop("'tolerance' must be a non-negative number", call. = FALSE)
  })
  if (!is.null(control$estimate_tolerance) && (!number(control$estimate_tolerance) || control$estimate_tolerance < 0))
    stop("'estimate_tolerance' must be a non-negative number", call. = FALSE)
  control
}

# Remembers the last parameters at which a model gave values that are not finite, so that a
# fit that stopped there can say so: record(theta, values) after each evaluation; explain(words)
# adds the parameters to a status or message.
nonfinite_tracker <- function(names) {
  at <- NULL
  list(
    record = function(theta, values) if (any(!is.finite(values))) at <<- stats::setNames(theta, names),
    explain = function(words) {
      if (is.null(at)) return(words)
      sprintf("%s (the model gave values that are not finite at %s)", words,
              paste(sprintf("%s = %s", names(at), vapply(at, format, "", digits = 6)), collapse = ", "))
    })
}

# Refuses parameters that the model does not use (their derivatives would be zero).
check_parameters_used <- function(model, parameters) {
  unused <- setdiff(parameters, all.vars(model[[3L]]))
  if (length(unused)) stop(sprintf("parameter%s %s not used by the model", if (length(unused) > 1) "s" else "",
                                   paste(sQuote(unused, FALSE), collapse = ", ")), call. = FALSE)
}

# The model and its derivatives must be numbers at the starting values.
check_start_values <- function(f) {
  if (any(!is.finite(f$value)) || any(!is.finite(f$gradient)))
    stop("the model or its derivatives are not finite at the starting values", call. = FALSE)
}

# The parameters of a self-starting model (a call of a selfStart function such as SSlogis on
# the right of `model`) as the call names them, in the order of the gradient its values
# carry; NULL for other models.
self_start_parameters <- function(model) {
  rhs <- model[[3L]]
  if (!is.call(rhs) || !is.name(rhs[[1L]])) return(NULL)
  f <- tryCatch(eval(rhs[[1L]], environment(model)), error = function(e) NULL)
  if (!inherits(f, "selfStart")) return(NULL)
  call <- match.call(f, rhs)
  names <- vapply(attr(f, "pnames"), function(p) if (is.name(call[[p]])) as.character(call[[p]]) else "", "")
  if (any(!nzchar(names)))
    stop("the parameters of a self-starting model must be given as names", call. = FALSE)
  unname(names)
}

# The starting values of a self-starting model, by R's getInitial(), on the rows to fit.
initial_values <- function(model, data, parameters) {
  refused <- function(e)
    stop(sprintf("the self-starting model cannot compute starting values (%s): give 'start'", conditionMessage(e)),
         call. = FALSE)
  start <- tryCatch(stats::getInitial(model, data), error = refused)
  if (!is.numeric(start) || !all(parameters %in% names(start)) || any(!is.finite(start[parameters])))
    stop("the self-starting model gave no finite starting values: give 'start'", call. = FALSE)
  start[parameters]
}

# A function of the parameters giving the model's values and their derivatives (an N x p
# matrix): those a self-starting model supplies (its parameters `supplied`, in the order of
# its gradient), else symbolically with deriv() where it can, otherwise by central
# differences.
model_curve <- function(expression, parameters, data, supplied = NULL) {
  env <- list2env(as.list(data), parent = environment(expression))
  rhs <- expression[[length(expression)]]
  N <- nrow(data)
  numbers <- function(value) {
    if (!(is.double(value) || is.integer(value)) || length(value) != N)
      stop(sprintf("the model must give one number per row (%d); it gave %d value%s of type %s", N, length(value),
                   if (length(value) == 1) "" else "s", typeof(value)), call. = FALSE)
    as.double(value)
  }
  if (!is.null(supplied)) {
    columns <- match(parameters, supplied)
    return(function(values) {
      for (k in seq_along(parameters)) assign(parameters[k], values[[k]], envir = env)
      value <- eval(rhs, env)
      gradient <- attr(value, "gradient")
      if (!is.numeric(gradient) || length(gradient) != length(value) * length(supplied))
        stop("the self-starting model gave no gradient of the expected size", call. = FALSE)
      gradient <- matrix(gradient, ncol = length(supplied))[, columns, drop = FALSE]
      list(value = numbers(as.vector(value)), gradient = gradient)
    })
  }
  symbolic <- tryCatch(stats::deriv(rhs, parameters), error = function(e) NULL)
  function(values) {
    for (k in seq_along(parameters)) assign(parameters[k], values[[k]], envir = env)
    if (!is.null(symbolic)) {
      value <- eval(symbolic, env)
      gradient <- attr(value, "gradient")
      return(list(value = numbers(as.vector(value)), gradient = matrix(gradient, ncol = length(parameters))))
    }
    value <- numbers(as.vector(eval(rhs, env)))
    gradient <- vapply(seq_along(parameters), function(k) {
      h <- 1e-6 * max(1, abs(values[[k]]))
      up <- values
      up[[k]] <- up[[k]] + h
      down <- values
      down[[k]] <- down[[k]] - h
      for (j in seq_along(parameters)) assign(parameters[j], up[[j]], envir = env)
      f_up <- numbers(as.vector(eval(rhs, env)))
      for (j in seq_along(parameters)) assign(parameters[j], down[[j]], envir = env)
      f_down <- numbers(as.vector(eval(rhs, env)))
      (f_up - f_down) / (2 * h)
    }, numeric(length(value)))
    list(value = value, gradient = matrix(gradient, ncol = length(parameters)))
  }
}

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
  nonfinite <- nonfinite_tracker(design$names)
  # The last finite evaluation is kept: the fit's last accepted step is mostly the last
  # evaluation, whose derivatives then need no new call of the model.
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
  unsort <- order(order)
  # The least-squares fit under the residual model `structure` at its parameters theta, the
  # variance covariate at `fitted` (data order), from the coefficients `from`.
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
  # Covariance of the estimates from the whitened derivatives at the estimates.
  # No residual variation: its variance would be zero and its log-likelihood infinite.
  if (no_residual_variation(res$residuals, y))
    stop("the model fits the response exactly: there is no residual variation", call. = FALSE)
  J <- matrix(evaluated_at(estimates)[seq_len(N * p)], N)
  weighting <- res$weighting
  if (weighting$weighted) J <- J * weighting$multipliers
  if (weighting$correlated) J <- matrix(.C(C_corStruct_recalc, X = J, weighting$groups, p, weighting$factors)$X, N)
  sigma <- sqrt(res$settings[6] / (N - p))
  if (any(!is.finite(J))) stop("the model's derivatives are not finite at the estimates", call. = FALSE)
  decomposition <- qr(J)
  if (decomposition$rank < p)
    stop("the model's derivatives are singular at the estimates: the parameters are not identified", call. = FALSE)
  vcov <- sigma^2 * chol2inv(qr.R(decomposition))
  dimnames(vcov) <- list(design$names, design$names)
  residuals <- res$residuals[unsort]
  status <- if (!is.null(res$status)) warn_unless_converged(res$status, "fit_gnls")
            else fit_status(res$settings[4], nonfinite, res$maximum_status, "fit_gnls")
  variance_fitted <- res$variance_fitted
  structure(c(list(coefficients = estimates, vcov = vcov, sigma = sigma, logLik = res$loglik,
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

# Refuses a newdata (NULL: the fit's own rows) that is no data frame, or lacks a variable of the
# model's curve or of its parameters' predictors.
check_curve_data <- function(object, newdata) {
  if (is.null(newdata)) return(invisible())
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  parameters <- object$predictors$parameters
  check_new_variables(setdiff(all.vars(object$model[[3L]]), parameters), newdata, environment(object$model),
                      "the model's curve")
  for (name in parameters)
    check_new_variables(object$predictors$formulas[[name]], newdata, environment(object$predictors$formulas[[name]]),
                        sprintf("the predictor of %s", name))
}

# The model's values on `data` at the parameters' values (a list, by parameter).
model_values <- function(model, data, parameters, values) {
  env <- list2env(as.list(data), parent = environment(model))
  for (k in seq_along(parameters)) assign(parameters[k], values[[k]], envir = env)
  as.vector(eval(model[[3L]], env))
}

# The design with its rows in the given order.
reorder_design <- function(design, order) {
  design$X <- lapply(design$X, function(x) x[order, , drop = FALSE])
  design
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

# The parameters with random effects at each grouping level (outermost first): one set for
# every level, as a formula `a + b ~ 1` or a character vector, or a list by level name.
random_parameters <- function(random, levels, parameters) {
  sets <- if (is.list(random) && !inherits(random, "formula")) {
    if (is.null(names(random)) || !setequal(names(random), levels))
      stop(sprintf("a list 'random' must give the random-effects parameters of each level by name: %s",
                   paste(sQuote(levels, FALSE), collapse = ", ")), call. = FALSE)
    lapply(random[levels], parameter_names, "random")
  } else rep(list(parameter_names(random, "random")), length(levels))
  for (set in sets)
    if (!all(set %in% parameters))
      stop(sprintf("every random-effects parameter must also be a fixed effect: %s is not",
                   sQuote(setdiff(set, parameters)[1], FALSE)), call. = FALSE)
  stats::setNames(sets, levels)
}

parameter_names <- function(x, what) {
  names <- if (inherits(x, "formula")) all.vars(x[[2L]]) else x
  if (!is.character(names) || !length(names)) stop(sprintf("'%s' must name parameters", what), call. = FALSE)
  names
}

fit_nlmm <- function(model, data, fixed, random, groups, start, covariance = "diagonal", correlation = NULL,
                     weights = NULL, control = list(), subset = NULL, na.action = na.omit) {
  check_data(data)
  if (!inherits(model, "formula") || length(model) != 3L)
    stop("'model' must be a two-sided formula", call. = FALSE)
  control <- nonlinear_control(control, list(estimate_tolerance = 1e-5))
  predictors <- parameter_predictors(fixed)
  parameters <- predictors$parameters
  supplied <- self_start_parameters(model)
  if (missing(start) && is.null(supplied))
    stop("'start' is needed: the model is not a self-starting one (such as SSfol)", call. = FALSE)
  if (!is.null(supplied) && !setequal(supplied, parameters))
    stop(sprintf("the self-starting model's parameters are %s: 'fixed' must name them all",
                 paste(sQuote(supplied, FALSE), collapse = ", ")), call. = FALSE)
  check_parameters_used(model, parameters)
  covariance <- match.arg(covariance, setdiff(names(pd_kinds), "compsymm"))
  if (!inherits(groups, "formula") || length(groups) != 2L)
    stop("'groups' must be a one-sided formula such as ~ g or ~ a/b", call. = FALSE)
  check_correlation_and_weights(correlation, weights, data)
  group_exprs <- nesting(groups[[2L]])
  level_names <- vapply(group_exprs, deparse, "")
  random <- random_parameters(random, level_names, parameters)
  data <- fit_frame(c(list(model, groups), predictors$formulas, residual_formulas(correlation, weights)), data,
                    substitute(subset), known_weights(weights), na.action, environment(model), exclude = parameters)
  design <- predictor_designs(predictors, data)
  # Self-starting values from all rows pooled, as for a fit without random effects.
  start <- coefficient_start(if (missing(start)) initial_values(model, data, parameters) else start, design,
                             parameters)
  outer <- grouping_factors(group_exprs, data)
  check_nested_levels(outer, level_names)
  Q <- length(outer)
  N <- nrow(data)
  p <- length(start)
  residual <- residual_model(correlation, weights, data,
                             list(groups = combined_groups(outer), name = level_names[Q]))
  # The levels finest first, as the engine takes them.
  random_f <- rev(random)
  q <- lengths(random_f)
  layout <- mixed_layout(outer, rev(q), p, if (is.null(residual)) seq_len(N) else residual$order)
  data <- data[layout$order, , drop = FALSE]
  sorted <- reorder_design(design, layout$order)
  y <- eval(model[[2L]], data, environment(model))
  if (!is.numeric(y) || length(y) != N || any(!is.finite(y))) stop("the response must be finite numbers", call. = FALSE)
  d <- mixed_dims_list(layout$dims)
  member <- lapply(seq_len(Q), function(i) rep(seq_along(layout$lengths[[i]]), layout$lengths[[i]]))
  K <- sum(q * d$ngrp[seq_len(Q)]) + p
  if (N <= p) stop("too few observations for the fixed effects", call. = FALSE)
  curve <- model_curve(model, parameters, data, supplied)
  check_start_values(curve(predictor_values(sorted, start)))
  random_index <- lapply(random_f, match, parameters)
  offsets <- cumsum(c(0, q * d$ngrp[seq_len(Q)]))

  # Per-observation parameters: the predictors at the fixed effects plus the random effects
  # of the row's groups.
  row_parameters <- function(theta) {
    values <- predictor_values(sorted, theta[K - p + seq_len(p)])
    for (i in seq_len(Q)) {
      b <- matrix(theta[offsets[i] + seq_len(q[i] * d$ngrp[i])], ncol = q[i], byrow = TRUE)
      for (k in seq_len(q[i])) values[[random_index[[i]][k]]] <- values[[random_index[[i]][k]]] + b[member[[i]], k]
    }
    values
  }
  nonfinite <- nonfinite_tracker(design$names)
  # The core's last accepted evaluation: a fit that goes on from its result starts there, and
  # is given those values instead of asking the model again.
  accepted <- NULL
  evaluation <- function(theta) {
    if (!is.null(accepted) && identical(accepted$pars, theta)) return(accepted$evalOut)
    f <- curve(row_parameters(theta))
    nonfinite$record(theta[K - p + seq_len(p)], c(f$value, f$gradient))
    c(unlist(lapply(random_index, function(k) f$gradient[, k])), coefficient_gradient(sorted, f$gradient),
      y - f$value)
  }
  kind <- pd_kinds[[covariance]]
  kinds <- rep(kind, Q)
  ZXcols <- sum(q) + p + 1
  codes <- as.integer(vapply(rev(outer), function(g) as.integer(g)[layout$order], integer(N)))
  weighting <- core_weighting(NULL, NULL, NULL, layout$order)  # the first fit is unweighted
  core <- function(pars, DmHalf, iterations, tolerance = control$tolerance) {
    res <- tryCatch(
      .C(C_fit_quor, pars = pars, DmHalf = DmHalf, codes, as.integer(layout$dims), kinds, weighting$factors,
         weighting$multipliers, weighting$groups,
         settings = as.double(c(iterations, control$min_factor, tolerance, 0, 0, 0)),
         evalOut = double(N * ZXcols), weighting$correlated, weighting$weighted, evaluation),
      error = function(e) stop(nonfinite$explain(conditionMessage(e)), call. = FALSE))
    accepted <<- res[c("pars", "evalOut")]
    res
  }
  fixed_at <- K - p + seq_len(p)
  # The alternation settled to the precision of its log-likelihood. The core's own factor step
  # is a short quasi-Newton search, which leaves the factors, and with them the fixed point,
  # short of the linearization's maximum by a few units in the sixth digit of the
  # log-likelihood, differently from every start. Each round here fits the factors of the
  # linearization to its maximum (from the last round's relative covariances), then takes one
  # core iteration from them (its factor step then starts at the maximum, and its penalized
  # Gauss-Newton step is held to a tight criterion); the rounds end where the linearization's
  # log-likelihood changes by less than 1e-9 of itself. Returns the core's result and the
  # rounds taken.
  settle <- function(res) {
    value <- NA_real_
    covariances <- NULL
    for (round in seq_len(settle_rounds)) {
      found <- linearized_maximum(linearization(res), layout, q, p, kinds, covariances = covariances)
      if (!is.finite(found$value)) break
      covariances <- lapply(found$lambda, tcrossprod)
      if (!is.na(value) && abs(found$value - value) <= 1e-9 * abs(found$value)) {
        res$settings[4] <- 0
        res$DmHalf <- precision_factors(found$lambda)
        return(list(res = res, rounds = round - 1L))
      }
      value <- found$value
      step <- core(res$pars, precision_factors(found$lambda), 1, tolerance = 1e-10)
      if (step$settings[4] == 1) return(list(res = res, rounds = round))
      # Half the step: the iterates overshoot the fixed point, each by nearly the last.
      res <- core((res$pars + step$pars) / 2, step$DmHalf, 0)
    }
    res$settings[4] <- 2
    list(res = res, rounds = round)
  }
  fitted_at <- function(theta) curve(row_parameters(theta))$value
  # The fitted values at the core's result, from the residuals of its accepted evaluation.
  fitted_of <- function(res) y - res$evalOut[N * (ZXcols - 1) + seq_len(N)]
  unsort <- order(layout$order)

  # The final linearization at the core's result res: y* = residuals + X beta + Z b, as a
  # linear mixed model (the model's own rows, before weights and correlation).
  linearization <- function(res) {
    E <- matrix(res$evalOut, N)
    X <- E[, sum(q) + seq_len(p), drop = FALSE]
    ystar <- E[, ZXcols] + drop(X %*% res$pars[fixed_at])
    first <- cumsum(c(0, q))
    for (i in seq_len(Q)) {
      b <- matrix(res$pars[offsets[i] + seq_len(q[i] * d$ngrp[i])], ncol = q[i], byrow = TRUE)
      ystar <- ystar + rowSums(E[, first[i] + seq_len(q[i]), drop = FALSE] * b[member[[i]], , drop = FALSE])
    }
    cbind(E[, seq_len(sum(q) + p), drop = FALSE], ystar)
  }
  res <- alternate(core, as.double(c(rep(0, K - p), start)), identity_factors(q), control, fixed_at)
  iterations <- res$settings[5]
  if (is.null(residual) && res$settings[4] == 0) {
    settled <- settle(res)
    res <- settled$res
    iterations <- iterations + settled$rounds
  }
  linear <- linearization(res)
  # Without a residual model the linearization's maximum at the core's result is the fit's;
  # with one, the rounds below set the maximum.
  if (is.null(residual)) maximum <- linearized_maximum(linear, layout, q, p, kinds)
  if (!is.null(residual)) {
    # The residual model's parameters and the factors are estimated on the linearization, the
    # core fits again under them, until neither changes.
    theta <- NULL
    fitted <- fitted_of(res)[unsort]
    for (round in seq_len(residual_rounds)) {
      maximum <- linearized_maximum(linear, layout, q, p, kinds, residual, fitted, theta)
      weighting <- core_weighting(residual, maximum$residual_theta, fitted, layout$order)
      if (is.null(weighting)) stop("the residual model is undefined at its estimates", call. = FALSE)
      before <- res$pars[fixed_at]
      res <- alternate(core, res$pars, precision_factors(maximum$lambda), control, fixed_at)
      # From a warm start the core's last halving can find no lower penalized sum of
      # squares (a model linear in its parameters is at its minimum after one step): the
      # round has settled there, and whether the fit has is for the rounds to tell.
      if (res$settings[4] == 1) res$settings[4] <- 0
      iterations <- iterations + res$settings[5]
      linear <- linearization(res)
      moved <- c(if (!is.null(theta)) abs(maximum$residual_theta - theta) / pmax(1, abs(theta)),
                 abs(res$pars[fixed_at] - before) / pmax(1, abs(before)))
      settled <- !is.null(theta) && max(moved) < control$estimate_tolerance
      theta <- maximum$residual_theta
      if (residual$uses_fitted) {
        new_fitted <- fitted_of(res)[unsort]
        settled <- settled && max(abs(new_fitted - fitted)) <= 1e-8 * max(abs(fitted))
        fitted <- new_fitted
      }
      if (settled) break
    }
    maximum <- linearized_maximum(linear, layout, q, p, kinds, residual, fitted, theta)
    if (!settled) maximum$status <- "not converged: the residual model's parameters still change between fits"
  }

  estimates <- maximum$estimates
  sigma <- exp(estimates$log_rss) / sqrt(N)
  fixed_inverse <- backsolve(estimates$fixed_factor, diag(p))
  labels <- group_labels(outer, layout)
  b <- lapply(seq_len(Q), function(i)
    matrix(res$pars[offsets[i] + seq_len(q[i] * d$ngrp[i])], ncol = q[i], byrow = TRUE))
  random_effects <- stats::setNames(rev(lapply(seq_len(Q), function(i)
    structure(b[[i]], dimnames = list(labels[[i]], random_f[[i]])))), level_names)
  factors <- stats::setNames(rev(maximum$lambda), level_names)
  population <- res$pars
  population[seq_len(K - p)] <- 0
  status <- if (res$settings[4] == 0 && maximum$status != "converged")
              warn_unless_converged(paste("residual model", maximum$status), "fit_nlmm")
            else fit_status(res$settings[4], nonfinite, "converged", "fit_nlmm")
  fit <- structure(c(list(
    coefficients = stats::setNames(res$pars[fixed_at], design$names),
    vcov = structure(sigma^2 * tcrossprod(fixed_inverse), dimnames = list(design$names, design$names)),
    sigma = sigma, logLik = estimates$logLik + loglik_constant_terms(N, p, 0L) + maximum$logdet,
    method = "ML", df = as.integer(p + length(maximum$theta) + length(maximum$residual_theta) + 1L), nobs = N, p = p,
    q = rev(q), levels = level_names,
    covariance = covariance,
    fixed_df = containment_df(structure(do.call(cbind, unname(design$X)), dimnames = list(NULL, design$names)),
                              outer, layout, N, design$intercept,
                              terms = unlist(lapply(design$X, attr, "assign")), predictors = design$parameter),
    factors = factors, random_effects = random_effects, kinds = kinds,
    relative_covariance = lapply(factors, tcrossprod), covariance_theta = maximum$theta,
    factor_scales = lapply(maximum$objective$maps, `[[`, "scale"),
    boundary = if (any(maximum$theta == maximum$objective$lower))
                 boundary_description(lapply(factors, tcrossprod), level_names, rev(random_f)),
    linearization = if (is.null(residual)) maximum$decomposed,
    linear_system = if (!is.null(residual)) list(zx = linear, layout = layout),
    status = status, iterations = iterations,
    fitted = fitted_of(res)[unsort], fitted_population = fitted_at(population)[unsort],
    model = model, formula = model, na.action = attr(data, "na.action"),
    predictors = predictors, xlevels = design$xlevels, group_exprs = group_exprs,
    groups = stats::setNames(outer, level_names),
    frame_recipe = attr(data, "recipe"), call = match.call()),
    residual_record(residual, maximum$residual_theta, if (!is.null(residual)) fitted)),
    class = c("quor_nlmm", "quor_fit"))
  fit$residuals <- y[unsort] - fit$fitted
  fit
}

# Rounds of the nonlinear mixed fit under a residual model, and of its settling without one.
residual_rounds <- 50L
settle_rounds <- 50L

# The maximum of the profiled log-likelihood (ML) of a linearization `linear` (the engine's
# model matrix in the order of `layout`; q and kinds finest first) over the levels' relative
# covariance factors, and under a residual model (its variance covariate at `fitted`) over its
# parameters too, from their values residual_start (NULL: the model's start); without one the
# factors start from the relative covariances `covariances` (a list, finest first) where
# given. Returns the factors (lambda, finest first), the residual parameters, the value, the
# status, the evaluation with the estimates at the maximum, the decomposed model and the
# residual transformation's log-determinant there.
linearized_maximum <- function(linear, layout, q, p, kinds, residual = NULL, fitted = NULL, residual_start = NULL,
                               covariances = NULL) {
  control <- mixed_control(list())
  if (is.null(residual)) {
    decomposed <- decomposed_model(linear, layout$dims)
    objective <- mixed_objective(decomposed, level_maps(linear, q, kinds), 0L)
    start <- if (!is.null(covariances)) map_start(objective$maps, covariances)
             else mixed_start(objective, decomposed, q, p, kinds, 0L, 0L)
    found <- maximize_mixed(objective, start, control)
    maximum <- list(theta = found$theta, residual_theta = numeric(), status = found$status, objective = objective,
                    logdet = 0, decomposed = decomposed)
  } else {
    least_squares <- qr.resid(qr(linear[, sum(q) + seq_len(p), drop = FALSE]), linear[, ncol(linear)])
    maximum <- maximize_joint(transformed_model(linear, layout$dims, layout$order, residual, fitted, q, kinds),
                              residual, least_squares, q, p, kinds, 0L, control, residual_start)
  }
  estimates <- maximum$objective$evaluate(maximum$theta, 2L)
  c(maximum, list(lambda = estimates$lambda, value = estimates$logLik + maximum$logdet, estimates = estimates))
}

# The core's precision factor blocks (Delta upper triangular, Delta'Delta = (Lambda Lambda')^-1),
# concatenated finest first, from the relative covariance factors (a list): a covariance at
# its boundary has its vanishing directions' precision at 1 / precision_floor of its largest
# variance (or of 1), where the core's penalty holds their effects at zero to rounding.
precision_factors <- function(lambda) {
  unlist(lapply(lambda, function(L) {
    e <- eigen(tcrossprod(L), symmetric = TRUE)
    values <- pmax(e$values, precision_floor * max(e$values, 1))
    chol(e$vectors %*% (t(e$vectors) / values))
  }))
}
precision_floor <- 1e-12

# Drives the core's alternating fit (the factors of the linearized model, then a penalized
# Gauss-Newton step) by pairs of outer iterations. Its iterates can oscillate about the fixed
# point, each overshooting the last (on Theoph with a general covariance by a factor of about
# -0.96 an iteration), which leaves the core's relative-offset criterion unmet for hundreds of
# iterations; the mean of two successive iterates cancels such an oscillation, and the next
# pair starts from it. The fit ends where the core's criterion is met, where a pair changes
# the fixed effects (positions `fixed` of pars) by less than the estimate tolerance (relative
# to max(1, |value|)), at a failed step, or at the iteration limit. The factors are left out
# of that test: one whose variance component heads for zero grows without bound while the
# fit is settled. core(pars, DmHalf, n) runs n outer iterations (0: evaluates the model at
# pars). Returns the core's last result, its settings[4] the termination code and
# settings[5] the outer iterations.
alternate <- function(core, pars, DmHalf, control, fixed) {
  used <- 0
  finish <- function(res, code) {
    res$settings[4] <- code
    res$settings[5] <- used
    res
  }
  repeat {
    pair <- list()
    for (k in 1:2) {
      if (used >= control$max_iterations) return(finish(core(pars, DmHalf, 0), 2))
      res <- core(pars, DmHalf, 1)
      used <- used + 1
      # The core's criterion met, or a step that failed: the fit ends there.
      if (res$settings[4] != 2) return(finish(res, res$settings[4]))
      pair[[k]] <- res
      pars <- res$pars
      DmHalf <- res$DmHalf
    }
    mean_pars <- (pair[[1]]$pars + pair[[2]]$pars) / 2
    mean_factors <- (pair[[1]]$DmHalf + pair[[2]]$DmHalf) / 2
    before <- pair[[1]]$pars[fixed]
    change <- max(abs(mean_pars[fixed] - before) / pmax(1, abs(before)))
    pars <- mean_pars
    DmHalf <- mean_factors
    if (change < control$estimate_tolerance) return(finish(core(pars, DmHalf, 0), 0))
  }
}

# Predictions at grouping `level` (0: the population), with se.fit their standard errors and
# with `interval` confidence or prediction intervals (see nonlinear_prediction() and
# nonlinear_level_prediction()). Rows of groups the fit did not see take the population's
# values at the levels they are new to (new_groups = "population") or are refused ("error").
predict.quor_nlmm <- function(object, newdata = NULL, level = length(object$levels), se.fit = FALSE,
                              interval = c("none", "confidence", "prediction"), conf.level = 0.95,
                              new_groups = c("population", "error"), ...) {
  refuse_arguments(list(...), "predict")
  Q <- length(object$levels)
  interval <- match.arg(interval)
  new_groups <- match.arg(new_groups)
  check_interval_arguments(se.fit, conf.level)
  if (is.numeric(level) && length(level) > 1)
    return(level_columns(level, Q, se.fit || interval != "none",
                         function(l) predict.quor_nlmm(object, newdata, l, new_groups = new_groups)))
  check_level(level, Q)
  check_curve_data(object, newdata)
  uncertain <- se.fit || interval != "none"
  if (!is.null(newdata) && level > 0 && new_groups == "error") {
    groups <- new_group_values(object$group_exprs[seq_len(level)], newdata, environment())
    unseen <- vapply(seq_len(level), function(k)
      any(!group_key(groups, k) %in% rownames(object$random_effects[[k]])), FALSE)
    if (any(unseen))
      stop(sprintf("'newdata' has groups of %s that the fit did not see (new_groups = \"population\" predicts them)",
                   paste(object$levels[seq_len(level)][unseen], collapse = ", ")), call. = FALSE)
  }
  if (uncertain && level == 0) return(nonlinear_prediction(object, newdata, se.fit, interval, conf.level, NULL))
  if (uncertain) return(nonlinear_level_prediction(object, newdata, level, se.fit, interval, conf.level))
  if (!is.null(newdata)) return(level_curve(object, newdata, level)$value)
  value <- if (level %in% c(0, Q)) mixed_fitted(object, level)
           else level_curve(object, stats::model.frame(object), level)$value
  stats::napredict(object$na.action, value)
}

summary.quor_nlmm <- function(object, ...) {
  variance <- lapply(stats::setNames(object$levels, object$levels), function(level)
    level_variance(object$relative_covariance[[level]], object$sigma, colnames(object$random_effects[[level]])))
  structure(list(call = object$call, fixed = fixed_table(object, "containment"), variance = variance,
                 sigma = object$sigma, status = object$status, boundary = object$boundary,
                 iterations = object$iterations,
                 criteria = information_criteria(object), nobs = object$nobs, covariance = object$covariance,
                 groups = vapply(object$random_effects, nrow, 0L), residual = residual_parameters(object)),
            class = c("summary.quor_nlmm", "summary.quor_fit"))
}

print.summary.quor_nlmm <- function(x, digits = 4, ...) {
  cat("Nonlinear mixed-effects model fit by maximum likelihood\n")
  cat("Log-likelihood of the final linearization", sprintf("%.4f, AIC %.4f, BIC %.4f\n", x$criteria[["logLik"]],
                                                           x$criteria[["AIC"]], x$criteria[["BIC"]]))
  cat(sprintf("Fit %s after %d iterations\n", x$status, x$iterations))
  if (!is.null(x$boundary)) cat(x$boundary, "\n", sep = "")
  cat("\nRandom effects:\n")
  for (level in names(x$groups)) {
    v <- x$variance[[level]]
    cat(sprintf(" %s (%d groups): standard deviations\n", level, x$groups[[level]]))
    print(signif(v$sd, digits))
    if (x$covariance %in% c("logchol", "matrixlog") && length(v$sd) > 1) {
      cat("  correlations\n")
      print(signif(v$correlation, digits))
      near <- which(abs(v$correlation) > 0.99 & upper.tri(v$correlation), arr.ind = TRUE)
      for (k in seq_len(nrow(near)))
        cat(sprintf("  the correlation of %s and %s is %s, near %s1: the covariance may be over-specified\n",
                    rownames(v$correlation)[near[k, 1]], colnames(v$correlation)[near[k, 2]],
                    format(signif(v$correlation[near[k, , drop = FALSE]], digits)),
                    if (v$correlation[near[k, , drop = FALSE]] > 0) "+" else "-"))
    }
  }
  cat(sprintf(" Residual standard deviation: %s\n", format(signif(x$sigma, digits))))
  print_residual_parameters(x$residual, digits, "\n")
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$fixed, digits = digits, has.Pvalue = TRUE, P.values = TRUE, cs.ind = 1:2, tst.ind = 4)
  cat(sprintf("\nObservations: %d\n", x$nobs))
  invisible(x)
}

print.quor_nlmm <- function(x, ...) {
  cat("Nonlinear mixed-effects model:", x$status, "\nFixed effects:\n")
  print(x$coefficients)
  print_residual_parameters(residual_parameters(x))
  invisible(x)
}

# Predicted concentrations of one-compartment models over the rows of `data`.
pk_predict <- function(data, model = c("bolus", "oral"), subject = "Subject", time = "Time",
                       dose = "Dose", interval = NULL, observed = NULL, V = "V", Cl = "Cl",
                       ka = "ka", ke = "ke") {
  model <- match.arg(model)
  check_data(data)
  columns <- if (model == "bolus") c(subject, time, dose, V, Cl) else c(subject, time, dose, V, ka, ke)
  missing <- setdiff(c(columns, interval, observed), names(data))
  if (length(missing)) stop(sprintf("column%s %s not found in 'data'", if (length(missing) > 1) "s" else "",
                                    paste(sQuote(missing, FALSE), collapse = ", ")), call. = FALSE)
  if (anyNA(data[[subject]])) stop("subjects must not be missing", call. = FALSE)
  code <- as.numeric(factor(data[[subject]], levels = unique(data[[subject]])))
  if (any(diff(code) < 0)) stop("each subject's rows must be contiguous", call. = FALSE)
  if (!is.numeric(data[[time]])) stop(sprintf("column '%s' must be numeric", time), call. = FALSE)
  t <- as.double(data[[time]])
  if (anyNA(t)) stop("times must not be missing", call. = FALSE)
  if (any(!is.finite(t))) stop("times must be finite", call. = FALSE)
  if (any(diff(t)[diff(code) == 0] < 0)) stop("times must be in order within each subject", call. = FALSE)
  numeric_column <- function(name) {
    x <- data[[name]]
    if (!is.numeric(x)) stop(sprintf("column '%s' must be numeric", name), call. = FALSE)
    as.double(x)
  }
  D <- numeric_column(dose)
  for (name in setdiff(columns, c(subject, time, dose))) {
    x <- numeric_column(name)
    if (anyNA(x)) stop(sprintf("column '%s' must not have missing values", name), call. = FALSE)
    if (any(!is.finite(x) | x <= 0)) stop(sprintf("column '%s' must hold positive finite values", name), call. = FALSE)
  }
  if (any(!is.na(D) & !is.finite(D))) stop(sprintf("column '%s' must hold finite doses", dose), call. = FALSE)
  n <- nrow(data)
  if (model == "bolus") {
    if (is.na(D[1]) || any(is.na(D[c(TRUE, diff(code) != 0)])))
      stop("the first row of every subject must be a dose", call. = FALSE)
    table <- cbind(code, t, D, numeric_column(V), numeric_column(Cl))
    return(.C(C_quor_one_comp_first, n, pred = double(n), as.double(table), NAOK = TRUE)$pred)
  }
  if (any(is.na(D[c(TRUE, diff(code) != 0)])))
    stop("the first row of every subject must be a dose", call. = FALSE)
  tau <- if (is.null(interval)) rep(NA_real_, n) else numeric_column(interval)
  if (any(!is.na(tau) & !(tau > 0 & is.finite(tau))))
    stop(sprintf("column '%s' must hold positive finite dosing intervals (NA for a single dose)", interval),
         call. = FALSE)
  obs <- if (is.null(observed)) ifelse(is.na(D), 1, NA_real_) else numeric_column(observed)
  table <- cbind(code, t, obs, D, tau, numeric_column(V), numeric_column(ka), numeric_column(ke))
  .C(C_quor_one_comp_open, n, pred = double(n), as.double(table), NAOK = TRUE)$pred
}

# The linear predictors of a nonlinear model's parameters. fixed: the parameters as a formula
# `a + b ~ 1` or a character vector (each a constant), or a list of formulas
# `a ~ covariates` and `a + b ~ covariates`, one for each parameter. Returns the parameters
# and each one's one-sided covariate formula.
parameter_predictors <- function(fixed, what = "fixed") {
  if (!is.list(fixed) || inherits(fixed, "formula")) {
    parameters <- parameter_names(fixed, what)
    return(list(parameters = parameters, formulas = stats::setNames(rep(list(~ 1), length(parameters)), parameters)))
  }
  formulas <- list()
  for (f in fixed) {
    if (!inherits(f, "formula") || length(f) != 3L)
      stop(sprintf("each element of '%s' must be a formula such as lCl ~ Wt", what), call. = FALSE)
    rhs <- stats::as.formula(call("~", f[[3L]]), env = environment(f))
    for (name in all.vars(f[[2L]])) {
      if (!is.null(formulas[[name]]))
        stop(sprintf("parameter '%s' has two formulas in '%s'", name, what), call. = FALSE)
      formulas[[name]] <- rhs
    }
  }
  list(parameters = names(formulas), formulas = formulas)
}

# The designs of the predictors on `data` (a model frame of the fit's variables): per
# parameter its model matrix, the coefficients' names (the parameter's own where it is a
# constant, `<parameter>.<term>` otherwise), for each coefficient its parameter, and whether
# it is its parameter's intercept. `xlevels`, from a fit, reads new data with the fit's levels.
predictor_designs <- function(predictors, data, xlevels = NULL) {
  X <- lapply(predictors$parameters, function(name) {
    f <- predictors$formulas[[name]]
    frame <- stats::model.frame(f, data, na.action = stats::na.pass, xlev = xlevels[[name]])
    X <- stats::model.matrix(f, frame)
    attr(X, "xlevels") <- stats::.getXlevels(stats::terms(frame), frame)
    X
  })
  names(X) <- predictors$parameters
  constant <- vapply(X, function(x) identical(colnames(x), "(Intercept)"), NA)
  coefficient_names <- unlist(lapply(predictors$parameters, function(name)
    if (constant[[name]]) name else paste(name, colnames(X[[name]]), sep = ".")))
  parameter <- rep(seq_along(X), vapply(X, ncol, 0L))
  list(X = X, names = coefficient_names, parameter = parameter, constant = constant,
       intercept = unlist(lapply(X, function(x) colnames(x) == "(Intercept)")),
       xlevels = lapply(X, attr, "xlevels"))
}

# The parameters' values at the coefficients gamma: a constant parameter one number, the
# others one per row.
predictor_values <- function(design, gamma) {
  lapply(seq_along(design$X), function(j) {
    g <- gamma[design$parameter == j]
    if (design$constant[[j]]) g else drop(design$X[[j]] %*% g)
  })
}

# The derivatives with respect to the coefficients from those with respect to the
# parameters (an N x parameters matrix): each coefficient's column is its parameter's
# column times the coefficient's covariate.
coefficient_gradient <- function(design, gradient) {
  columns <- lapply(seq_along(design$X), function(j) gradient[, j] * design$X[[j]])
  matrix(unlist(columns), nrow(gradient))
}

# Starting coefficients from `start`: one value per parameter by name (the intercepts; the
# other coefficients start at 0) or one per coefficient by name.
coefficient_start <- function(start, design, parameters) {
  if (!is.numeric(start) || is.null(names(start)) || any(!is.finite(start)))
    stop("'start' must be a named numeric vector of finite starting values", call. = FALSE)
  if (setequal(names(start), design$names)) return(start[design$names])
  if (!setequal(names(start), parameters))
    stop(sprintf("'start' must give a value for every parameter (%s) or every coefficient (%s), by name",
                 paste(parameters, collapse = ", "), paste(design$names, collapse = ", ")), call. = FALSE)
  values <- stats::setNames(numeric(length(design$names)), design$names)
  for (j in seq_along(parameters)) {
    at <- which(design$parameter == j)
    first <- if (any(design$intercept[at])) at[design$intercept[at]][1] else
      stop(sprintf("parameter '%s' has no intercept: give 'start' for every coefficient", parameters[j]),
           call. = FALSE)
    values[first] <- start[[parameters[j]]]
  }
  values
}
