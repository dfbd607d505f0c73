# Nonlinear mixed effects: the alternating fit (the core's penalized Gauss-Newton steps, and
# the linear step on the linearization, the linear mixed fit's objective and search), and its
# methods.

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
  if (N <= p) stop("too few observations for the fixed effects", call. = FALSE)
  curve <- model_curve(model, parameters, data, supplied)
  check_start_values(curve(predictor_values(sorted, start)))
  kinds <- rep(pd_kinds[[covariance]], Q)
  alternation <- nlmm_alternation(curve, sorted, y, outer, layout, q, p, lapply(random_f, match, parameters), kinds,
                                  control, design$names)
  fit <- if (is.null(residual)) settled_fit(alternation, start, layout, q, p, kinds, control)
         else residual_fit(alternation, start, residual, layout, q, p, kinds, control)
  structure(c(nlmm_result(fit, alternation, design, outer, layout, q, kinds, level_names, random_f), list(
    covariance = covariance, model = model, formula = model, na.action = attr(data, "na.action"),
    predictors = predictors, xlevels = design$xlevels, group_exprs = group_exprs, frame_recipe = attr(data, "recipe"),
    call = match.call()), residual_record(residual, fit$maximum$residual_theta, fit$fitted)),
    class = c("quor_nlmm", "quor_fit"))
}

# The alternating fit of a nonlinear mixed model over its rows in the engine's order (sorted:
# the predictors' designs; y the response; q and random_index, each level's random effects and
# their parameters, finest first): core(pars, DmHalf, iterations, tolerance) runs the core's
# outer iterations (0: evaluates the model at pars) under the residual weighting that
# weight(residual, theta, fitted) sets (none at first); linearization(res) the linear mixed
# model at a result; fitted(res) and population(res) the fitted values at the groups and of
# the population, in the data's order; effects(res) each level's random effects.
nlmm_alternation <- function(curve, sorted, y, outer, layout, q, p, random_index, kinds, control, names) {
  N <- length(y)
  Q <- length(q)
  d <- mixed_dims_list(layout$dims)
  member <- lapply(seq_len(Q), function(i) rep(seq_along(layout$lengths[[i]]), layout$lengths[[i]]))
  offsets <- cumsum(c(0, q * d$ngrp[seq_len(Q)]))
  K <- offsets[Q + 1L] + p
  fixed_at <- K - p + seq_len(p)
  ZXcols <- sum(q) + p + 1
  unsort <- order(layout$order)
  effects <- function(pars) lapply(seq_len(Q), function(i)
    matrix(pars[offsets[i] + seq_len(q[i] * d$ngrp[i])], ncol = q[i], byrow = TRUE))
  # Per-observation parameters: the predictors at the fixed effects plus the random effects
  # of the row's groups.
  row_parameters <- function(theta) {
    values <- predictor_values(sorted, theta[fixed_at])
    b <- effects(theta)
    for (i in seq_len(Q)) for (k in seq_len(q[i]))
      values[[random_index[[i]][k]]] <- values[[random_index[[i]][k]]] + b[[i]][member[[i]], k]
    values
  }
  nonfinite <- nonfinite_tracker(names)
  # The core's last accepted evaluation: a fit that goes on from its result starts there, and
  # is given those values instead of asking the model again.
  accepted <- NULL
  evaluation <- function(theta) {
    if (!is.null(accepted) && identical(accepted$pars, theta)) return(accepted$evalOut)
    f <- curve(row_parameters(theta))
    nonfinite$record(theta[fixed_at], c(f$value, f$gradient))
    c(unlist(lapply(random_index, function(k) f$gradient[, k])), coefficient_gradient(sorted, f$gradient),
      y - f$value)
  }
  codes <- as.integer(vapply(rev(outer), function(g) as.integer(g)[layout$order], integer(N)))
  weighting <- core_weighting(NULL, NULL, NULL, layout$order)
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
  weight <- function(residual, theta, fitted) {
    weighting <<- core_weighting(residual, theta, fitted, layout$order)
    if (is.null(weighting)) stop("the residual model is undefined at its estimates", call. = FALSE)
  }
  # The final linearization at the core's result res: y* = residuals + X beta + Z b, as a
  # linear mixed model (the model's own rows, before weights and correlation).
  linearization <- function(res) {
    E <- matrix(res$evalOut, N)
    X <- E[, sum(q) + seq_len(p), drop = FALSE]
    ystar <- E[, ZXcols] + drop(X %*% res$pars[fixed_at])
    first <- cumsum(c(0, q))
    b <- effects(res$pars)
    for (i in seq_len(Q))
      ystar <- ystar + rowSums(E[, first[i] + seq_len(q[i]), drop = FALSE] * b[[i]][member[[i]], , drop = FALSE])
    cbind(E[, seq_len(sum(q) + p), drop = FALSE], ystar)
  }
  list(K = K, fixed_at = fixed_at, core = core, weight = weight, linearization = linearization,
       effects = function(res) effects(res$pars), nonfinite = nonfinite, unsort = unsort,
       # The fitted values at the core's result, from the residuals of its accepted evaluation.
       fitted = function(res) (y - res$evalOut[N * (ZXcols - 1) + seq_len(N)])[unsort],
       population = function(res) curve(row_parameters(replace(res$pars, seq_len(K - p), 0)))$value[unsort],
       response = y[unsort])
}

# The fit without a residual model: the alternation from the start values and identity
# factors, settled (settle()) where it converged. Returns the core's result, the iterations,
# and the linearization's maximum there.
settled_fit <- function(alternation, start, layout, q, p, kinds, control) {
  res <- alternate(alternation$core, as.double(c(rep(0, alternation$K - p), start)), identity_factors(q), control,
                   alternation$fixed_at)
  iterations <- res$settings[5]
  if (res$settings[4] == 0) {
    settled <- settle(res, alternation, layout, q, p, kinds)
    res <- settled$res
    iterations <- iterations + settled$rounds
  }
  list(res = res, iterations = iterations,
       maximum = linearized_maximum(alternation$linearization(res), layout, q, p, kinds))
}

# The alternation settled to the precision of its log-likelihood. The core's own factor step
# is a short quasi-Newton search, which leaves the factors, and with them the fixed point,
# short of the linearization's maximum by a few units in the sixth digit of the
# log-likelihood, differently from every start. Each round here fits the factors of the
# linearization to its maximum (from the last round's relative covariances), then takes one
# core iteration from them (its factor step then starts at the maximum, and its penalized
# Gauss-Newton step is held to a tight criterion); the rounds end where the linearization's
# log-likelihood changes by less than 1e-9 of itself. Returns the core's result and the
# rounds taken.
settle <- function(res, alternation, layout, q, p, kinds) {
  value <- NA_real_
  covariances <- NULL
  for (round in seq_len(settle_rounds)) {
    found <- linearized_maximum(alternation$linearization(res), layout, q, p, kinds, covariances = covariances)
    if (!is.finite(found$value)) break
    covariances <- lapply(found$lambda, tcrossprod)
    if (!is.na(value) && abs(found$value - value) <= 1e-9 * abs(found$value)) {
      res$settings[4] <- 0
      res$DmHalf <- precision_factors(found$lambda)
      return(list(res = res, rounds = round - 1L))
    }
    value <- found$value
    step <- alternation$core(res$pars, precision_factors(found$lambda), 1, tolerance = 1e-10)
    if (step$settings[4] == 1) return(list(res = res, rounds = round))
    # Half the step: the iterates overshoot the fixed point, each by nearly the last.
    res <- alternation$core((res$pars + step$pars) / 2, step$DmHalf, 0)
  }
  res$settings[4] <- 2
  list(res = res, rounds = round)
}

# The fit under a residual model: the unweighted alternation, then rounds in which the
# residual model's parameters and the factors are estimated on the linearization and the core
# fits again under them, until neither changes. Returns the core's result, the iterations, the
# linearization's maximum, the fitted values of a variance covariate and the linearization.
residual_fit <- function(alternation, start, residual, layout, q, p, kinds, control) {
  fixed_at <- alternation$fixed_at
  res <- alternate(alternation$core, as.double(c(rep(0, alternation$K - p), start)), identity_factors(q), control,
                   fixed_at)
  iterations <- res$settings[5]
  linear <- alternation$linearization(res)
  theta <- NULL
  fitted <- alternation$fitted(res)
  for (round in seq_len(residual_rounds)) {
    maximum <- linearized_maximum(linear, layout, q, p, kinds, residual, fitted, theta)
    alternation$weight(residual, maximum$residual_theta, fitted)
    before <- res$pars[fixed_at]
    res <- alternate(alternation$core, res$pars, precision_factors(maximum$lambda), control, fixed_at)
    # From a warm start the core's last halving can find no lower penalized sum of squares (a
    # model linear in its parameters is at its minimum after one step): the round has settled
    # there, and whether the fit has is for the rounds to tell.
    if (res$settings[4] == 1) res$settings[4] <- 0
    iterations <- iterations + res$settings[5]
    linear <- alternation$linearization(res)
    moved <- c(if (!is.null(theta)) abs(maximum$residual_theta - theta) / pmax(1, abs(theta)),
               abs(res$pars[fixed_at] - before) / pmax(1, abs(before)))
    settled <- !is.null(theta) && max(moved) < control$estimate_tolerance
    theta <- maximum$residual_theta
    if (residual$uses_fitted) {
      new_fitted <- alternation$fitted(res)
      settled <- settled && max(abs(new_fitted - fitted)) <= 1e-8 * max(abs(fitted))
      fitted <- new_fitted
    }
    if (settled) break
  }
  maximum <- linearized_maximum(linear, layout, q, p, kinds, residual, fitted, theta)
  if (!settled) maximum$status <- "not converged: the residual model's parameters still change between fits"
  list(res = res, iterations = iterations, maximum = maximum, fitted = fitted, linear = linear)
}

# The parts of a nonlinear mixed fit's object that its fit (settled_fit(), residual_fit()),
# the alternation, the design and the layout give (q and random_f finest first).
nlmm_result <- function(fit, alternation, design, outer, layout, q, kinds, level_names, random_f) {
  res <- fit$res
  maximum <- fit$maximum
  estimates <- maximum$estimates
  N <- length(alternation$response)
  p <- length(design$names)
  sigma <- exp(estimates$log_rss) / sqrt(N)
  fixed_inverse <- backsolve(estimates$fixed_factor, diag(p))
  labels <- group_labels(outer, layout)
  b <- alternation$effects(res)
  random_effects <- stats::setNames(rev(lapply(seq_along(q), function(i)
    structure(b[[i]], dimnames = list(labels[[i]], random_f[[i]])))), level_names)
  factors <- stats::setNames(rev(maximum$lambda), level_names)
  relative <- lapply(factors, tcrossprod)
  status <- if (res$settings[4] == 0 && maximum$status != "converged")
              warn_unless_converged(paste("residual model", maximum$status), "fit_nlmm")
            else fit_status(res$settings[4], alternation$nonfinite, "converged", "fit_nlmm")
  fitted <- alternation$fitted(res)
  list(
    coefficients = stats::setNames(res$pars[alternation$fixed_at], design$names),
    vcov = structure(sigma^2 * tcrossprod(fixed_inverse), dimnames = list(design$names, design$names)),
    sigma = sigma, logLik = estimates$logLik + loglik_constant_terms(N, p, 0L) + maximum$logdet,
    method = "ML", df = as.integer(p + length(maximum$theta) + length(maximum$residual_theta) + 1L), nobs = N, p = p,
    q = rev(q), levels = level_names,
    fixed_df = containment_df(structure(do.call(cbind, unname(design$X)), dimnames = list(NULL, design$names)),
                              outer, layout, N, design$intercept,
                              terms = unlist(lapply(design$X, attr, "assign")), predictors = design$parameter),
    factors = factors, random_effects = random_effects, kinds = kinds,
    relative_covariance = relative, covariance_theta = maximum$theta,
    factor_scales = lapply(maximum$objective$maps, `[[`, "scale"),
    boundary = if (any(maximum$theta == maximum$objective$lower))
                 boundary_description(relative, level_names, rev(random_f)),
    linearization = if (is.null(fit$linear)) maximum$decomposed,
    linear_system = if (!is.null(fit$linear)) list(zx = fit$linear, layout = layout),
    status = status, iterations = fit$iterations, fitted = fitted, fitted_population = alternation$population(res),
    groups = stats::setNames(outer, level_names), residuals = alternation$response - fitted)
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
             else mixed_start(objective, q, kinds, 0L)
    found <- maximize_mixed(objective, start, control)
    maximum <- list(theta = found$theta, residual_theta = numeric(), status = found$status, objective = objective,
                    logdet = 0, decomposed = decomposed, estimates = found$estimates)
  } else {
    least_squares <- qr.resid(qr(linear[, sum(q) + seq_len(p), drop = FALSE]), linear[, ncol(linear)])
    transformed <- transformed_model(linear, layout$dims, layout$order, residual, fitted, 0L)
    maximum <- maximize_joint(transformed_objectives(transformed, q, kinds), residual, least_squares, q, kinds, control,
                              residual_start)
  }
  # The search's last step may have evaluated the estimates already.
  estimates <- if (!is.null(maximum$estimates)) maximum$estimates else maximum$objective$evaluate(maximum$theta, 2L)
  c(maximum[names(maximum) != "estimates"], list(lambda = estimates$lambda, value = estimates$logLik + maximum$logdet, estimates = estimates))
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
