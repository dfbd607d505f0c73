# The optimizer of the linear mixed fits: a bounded quasi-Newton search (the PORT routines of
# nlminb) on the objective of mixed_objective(), with its analytic gradient where the core
# gives one, from the engine's built-in start (after EM iterations where asked for); and the
# status of the point it ends at.

# The control settings of fit_lmm: EM iterations of the start, the search's most iterations
# and evaluations, and its relative tolerance on the log-likelihood.
mixed_control <- function(control) {
  defaults <- list(em_iterations = 0L, iterations = 300L, evaluations = 600L, tolerance = 1e-10)
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown)) stop(sprintf("unknown control setting %s", paste(sQuote(unknown, FALSE), collapse = ", ")),
                            call. = FALSE)
  control <- utils::modifyList(defaults, control)
  whole <- function(x, least) is.numeric(x) && length(x) == 1 && !is.na(x) && x >= least &&
    x <= .Machine$integer.max && x == round(x)
  for (name in c("em_iterations", "iterations", "evaluations"))
    if (!whole(control[[name]], if (name == "em_iterations") 0 else 1))
      stop(sprintf("'%s' must be a %s whole number", name, if (name == "em_iterations") "non-negative" else "positive"),
           call. = FALSE)
  control[c("em_iterations", "iterations", "evaluations")] <- lapply(control[c("em_iterations", "iterations", "evaluations")],
                                                                      as.integer)
  if (!is.numeric(control$tolerance) || length(control$tolerance) != 1 || !is.finite(control$tolerance) ||
      control$tolerance <= 0 || control$tolerance >= 1)
    stop("'tolerance' must be a number between 0 and 1", call. = FALSE)
  control
}

# The start of the search. A model of one level starts from the moment estimate of its
# relative covariance (moment_start()); otherwise, or where that is not determined, from the
# engine's built-in start. em_iterations EM iterations of the engine follow (decomposed: the
# decomposed model; q the levels' sizes and kinds their codes, finest first). The result is
# in the parameters of the objective's maps.
mixed_start <- function(objective, decomposed, q, p, kinds, reml, em_iterations) {
  moments <- moment_start(objective)
  if (!is.null(moments) && em_iterations == 0L) return(map_start(objective$maps, list(moments)))
  if (!is.null(moments) && kinds[1] != pd_kinds[["compsymm"]]) {
    factors <- .C(C_mixed_EM, decomposed$zx, decomposed$dims, DmHalf = as.vector(chol(solve(moments))), em_iterations,
                  kinds, reml, logLik = 0, double(q^2), 0)$DmHalf
  } else {
    factors <- engine_factors(decomposed, q, p, kinds, reml, em_iterations)
  }
  covariances <- tryCatch(lapply(factor_blocks(factors, q), relative_covariance), error = function(e) NULL)
  if (is.null(covariances) || !all(is.finite(unlist(covariances))))
    covariances <- lapply(factor_blocks(builtin_factors(decomposed, q), q), relative_covariance)
  map_start(objective$maps, covariances)
}

# The moment estimate of a model of one level's relative covariance (the core's), its
# eigenvalues kept at least a thousandth of the largest so that the search starts inside the
# parameters' bounds; NULL for a model of several levels, or where the estimate is not
# determined or has no positive eigenvalue (no variation between the groups to start from).
# The eigenvalues are those of the covariance of the effects of the design's columns scaled to
# unit root mean square (S D S, S their scales): in the columns' own units a covariate's
# effect may be 1e20 times another's, and the floor would then be the covariate's alone.
moment_start <- function(objective) {
  D <- .Call(C_quor_mixed_moments, objective$handle)
  if (is.null(D)) return(NULL)
  scale <- objective$maps[[1]]$scale
  e <- eigen((D + t(D)) / 2 * (scale %o% scale), symmetric = TRUE)
  if (!(e$values[1] > 0)) return(NULL)
  e$vectors %*% (pmax(e$values, 1e-3 * e$values[1]) * t(e$vectors)) / (scale %o% scale)
}

# The maximum of the objective from `start`: theta, the log-likelihood there, the search's
# iterations and the status. The search's end is put on the bounds it nearly reaches
# (snap_to_bounds()), verified by derivatives, left where it is a saddle, and finished by
# Newton steps; with_estimates: the evaluation with the estimates at the end (see below).
maximize_mixed <- function(objective, start, control, with_estimates = TRUE) {
  with_gradient <- objective$levels == 1L
  last <- new.env()
  at <- function(theta) {
    if (!identical(theta, last$theta)) {
      last$theta <- theta
      last$result <- tryCatch(objective$evaluate(theta, if (with_gradient) 1L else 0L),
                              error = function(e) list(logLik = -Inf, gradient = rep(NA_real_, length(theta))))
    }
    last$result
  }
  # The search's own evaluations, and the derivatives' at its end, share the last one.
  evaluate <- function(theta, what) if (with_gradient) at(theta) else objective$evaluate(theta, what)
  negated <- minimand(function(theta) at(theta)$logLik)
  slope <- if (with_gradient) function(theta) -at(theta)$gradient else forward_gradient(negated)
  # Each search is scaled by the curvatures along the parameters at its start, so that its
  # quasi-Newton model starts near the log-likelihood's: from differences of the gradient
  # where the core gives one, otherwise of the values.
  value_at <- function(theta) tryCatch(objective$evaluate(theta, 0L)$logLik, error = function(e) -Inf)
  curvatures <- if (with_gradient) function(theta) gradient_curvatures(function(t) at(t), theta)
                else function(theta) value_curvatures(value_at, theta)
  search <- function(from) stats::nlminb(from, negated, slope, scale = curvature_scale(curvatures(from)),
                                         lower = objective$lower,
                                         control = list(iter.max = control$iterations, eval.max = control$evaluations,
                                                        rel.tol = control$tolerance, x.tol = 1e-12))
  # A point where the log-likelihood curves upward is a saddle (on a bound, the search can
  # come to rest on one): the search goes on from the better side of its direction of most
  # upward curvature.
  from <- start
  for (attempt in 0:saddle_escapes) {
    found <- search(from)
    theta <- snap_to_bounds(found$par, objective$lower, function(t) at(t)$logLik)
    d <- mixed_derivatives(objective, theta, evaluate)
    status <- derivative_status(d)
    # The search stops where the log-likelihood changes by less than its tolerance relative
    # to its value, which on many rows can leave a gain that Newton steps still take.
    for (step in seq_len(newton_steps)) {
      if (status != rising) break
      stepped <- newton_finish(function(t) at(t)$logLik, theta, d, objective$lower, strict = TRUE)
      if (identical(stepped, theta)) break
      theta <- stepped
      d <- mixed_derivatives(objective, theta, evaluate)
      status <- derivative_status(d)
    }
    if (found$convergence != 0 && grepl("limit", found$message) && status != "converged")
      status <- "not converged: the search reached its iteration limit"
    from <- if (attempt < saddle_escapes) leave_saddle(objective, theta, d, function(t) at(t)$logLik)
    if (is.null(from)) break
  }
  # At a verified maximum the last Newton step's trial is evaluated with the estimates, which
  # the fit takes from there where the step is kept (a fit that keeps its search's memory
  # small makes them afterwards, when the search's own values are gone).
  estimates <- NULL
  if (status == "converged") {
    value <- if (!with_estimates) function(t) at(t)$logLik else function(t) {
      estimates <<- tryCatch(objective$evaluate(t, 2L), error = function(e) NULL)
      if (is.null(estimates)) -Inf else estimates$logLik
    }
    stepped <- newton_finish(value, theta, d, objective$lower)
    if (identical(stepped, theta)) estimates <- NULL
    theta <- stepped
  }
  list(theta = theta, value = if (is.null(estimates)) at(theta)$logLik else estimates$logLik,
       iterations = found$iterations, status = status, estimates = estimates)
}

# The square roots of the curvatures along the parameters, each at least a millionth of the
# largest: the scale of a search.
curvature_scale <- function(curvature) {
  curvature <- abs(curvature)
  if (!all(is.finite(curvature)) || max(curvature) == 0) return(1)
  sqrt(pmax(curvature, 1e-12 * max(curvature)))
}

# The second derivatives of f along each parameter at theta, by central differences of its
# values.
value_curvatures <- function(f, theta) {
  d <- central_differences(f, theta)
  (d$plus - 2 * d$value + d$minus) / d$h^2
}

# The curvatures along the parameters at theta, roughly: the change of the gradient one step
# up all of them at once, each entry over its own step, (H h)_i / h_i (H's diagonal where H is
# diagonal). A search's scale needs no more, and it costs one gradient (gradient(t): a list
# with the gradient at t; theta's own is taken last, for the search's first evaluation to find
# it kept).
gradient_curvatures <- function(gradient, theta) {
  h <- difference_steps(theta)
  up <- gradient(theta + h)$gradient
  (up - gradient(theta)$gradient) / h
}

# The gradient of f by forward differences of steps sqrt(eps) max(1, |theta|) from f at theta
# (which a search has just evaluated there: f should keep its last value, so that the
# gradient costs one evaluation per parameter).
forward_gradient <- function(f) {
  force(f)
  function(theta) {
    f0 <- f(theta)
    h <- sqrt(.Machine$double.eps) * pmax(1, abs(theta))
    vapply(seq_along(theta), function(i) (f(replace(theta, i, theta[i] + h[i])) - f0) / h[i], 0)
  }
}

# The searches that may follow the first from saddles, and the Newton steps that may follow a
# search.
saddle_escapes <- 3L
newton_steps <- 5L

# Where the Hessian in d at theta has a direction of upward curvature, the best point found
# along it (steps of 1, 1/4, 1/16 ... 1/4^5 to either side, made canonical), where the
# log-likelihood f rises above its value at theta; otherwise NULL.
leave_saddle <- function(objective, theta, d, f) {
  if (!all(is.finite(d$hessian))) return(NULL)
  e <- eigen(d$hessian, symmetric = TRUE)
  if (e$values[1] <= max(1e-4, 1e-6 * max(abs(e$values)))) return(NULL)
  v <- e$vectors[, 1]
  for (t in 4^-(0:5)) {
    trials <- lapply(c(t, -t), function(s) map_canonical(objective, theta + s * v))
    values <- vapply(trials, f, 0)
    k <- which.max(values)
    if (is.finite(values[k]) && values[k] > d$value) return(trials[[k]])
  }
  NULL
}

# At theta (derivatives d, list(value, gradient, hessian)), one Newton step within the bounds:
# the parameters on their bounds stay there, those whose step would cross a bound are put on
# it, and the others take the Newton step of the quadratic model with those held (an active
# set, grown until no step crosses). The step is kept where the value f there does not fall
# by more than its rounding (strict: where it rises): at a maximum the search stops where the
# log-likelihood is flat to its tolerance, which can leave the parameters short by the square
# root of it, and near a bound short of the bound.
newton_finish <- function(f, theta, d, lower, strict = FALSE) {
  held <- theta == lower
  repeat {
    free <- !held
    if (!any(free)) return(theta)
    shift <- ifelse(held, lower - theta, 0)
    rhs <- d$gradient[free] + d$hessian[free, held, drop = FALSE] %*% shift[held]
    step <- tryCatch(-solve(d$hessian[free, free, drop = FALSE], rhs), error = function(e) NULL)
    if (is.null(step) || any(!is.finite(step))) return(theta)
    trial <- theta + shift
    trial[free] <- theta[free] + step
    crossing <- free & trial < lower
    if (!any(crossing)) break
    held <- held | crossing
  }
  value <- f(trial)
  kept <- if (strict) value > d$value else value >= d$value - 1e-13 * max(1, abs(d$value))
  if (is.finite(value) && kept) trial else theta
}

# Parameters this close to zero or to their bound (on the design's scale, where they are of
# order one) are tried there.
snap_distance <- 1e-4

# theta with each parameter within snap_distance of its bound or of zero put there, one at a
# time, where the log-likelihood f stays within its rounding: a singular covariance is then
# exactly singular, and the entries of a factor's vanishing columns exactly zero.
snap_to_bounds <- function(theta, lower, f) {
  value <- f(theta)
  target <- ifelse(is.finite(lower), lower, 0)
  for (i in which(abs(theta - target) < snap_distance & theta != target)) {
    trial <- replace(theta, i, target[i])
    trial_value <- f(trial)
    if (is.finite(trial_value) && trial_value >= value - 1e-12 * max(1, abs(value))) {
      theta <- trial
      value <- max(value, trial_value)
    }
  }
  theta
}

# The value, gradient and Hessian of the objective at theta (evaluated by evaluate(theta,
# what), as the objective's own evaluate()): from its analytic gradient where the core gives
# one, otherwise from values. Differences step across a bound, where the log-likelihood is as
# smooth as within.
mixed_derivatives <- function(objective, theta, evaluate = objective$evaluate) {
  if (objective$levels == 1L) {
    gradient_differences(function(t) {
      r <- tryCatch(evaluate(t, 1L), error = function(e) NULL)
      if (!is.null(r) && is.finite(r$logLik)) list(value = r$logLik, gradient = r$gradient)
    }, theta)
  } else {
    quadratic_differences(function(t) tryCatch(evaluate(t, 0L)$logLik, error = function(e) -Inf), theta)
  }
}

# The estimates of a linear mixed fit at the maximum theta of its objective: coefficients,
# their covariance, sigma, each level's relative covariance factor and predicted random
# effects (levels outermost first), and the profiled log-likelihood without its constant.
# N: the rows; labels: each level's group labels (finest first, in the decomposed model's
# order); shapes: the designs' column names (design_shapes()); q outermost first; at: the
# objective's evaluation with the estimates at theta, where the search made it.
mixed_estimates <- function(objective, theta, N, labels, shapes, q, level_names, reml, at = NULL) {
  Q <- length(q)
  fixed_names <- shapes$X$dimnames[[2]]
  p <- length(fixed_names)
  if (is.null(at)) at <- objective$evaluate(theta, 2L)
  sigma <- exp(at$log_rss) / sqrt(N - reml * p)
  inverse <- backsolve(at$fixed_factor, diag(p))
  # Finest first in the core; users see the levels outermost first.
  random_effects <- stats::setNames(rev(lapply(seq_len(Q), function(i) {
    # b' = (Lambda u)' = u' Lambda', formed as one product.
    b <- crossprod(at$u[[i]], t(at$lambda[[i]]))
    dimnames(b) <- list(labels[[i]], shapes$Z[[Q - i + 1L]]$dimnames[[2]])
    b
  })), level_names)
  list(coefficients = stats::setNames(at$beta, fixed_names),
       vcov = structure(sigma^2 * tcrossprod(inverse), dimnames = list(fixed_names, fixed_names)),
       sigma = sigma, logLik = at$logLik,
       factors = stats::setNames(rev(at$lambda), level_names), random_effects = random_effects)
}
