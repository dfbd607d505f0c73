# The search of the mixed fits: the bounded quasi-Newton search on the objective of
# mixed_objective(), with its analytic gradient where the core gives one, finished by Newton
# steps, and jointly over a residual model's parameters; the status of the point it ends at.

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
  search <- function(from) bounded_search(negated, from, slope, objective$lower, curvature_scale(curvatures(from)),
                                          list(iter.max = control$iterations, eval.max = control$evaluations,
                                               rel.tol = control$tolerance, x.tol = 1e-12))
  # A point where the log-likelihood curves upward is a saddle (on a bound, the search can
  # come to rest on one): the search goes on from the better side of its direction of most
  # upward curvature.
  from <- start
  for (attempt in 0:saddle_escapes) {
    found <- search(from)
    theta <- snap_to_bounds(found$par, objective$lower, function(t) at(t)$logLik)
    d <- mixed_derivatives(objective, theta, evaluate)
    status <- convergence_status(d)
    # The search stops where the log-likelihood changes by less than its tolerance relative
    # to its value, which on many rows can leave a gain that Newton steps still take.
    for (step in seq_len(newton_steps)) {
      if (status != rising) break
      stepped <- newton_finish(function(t) at(t)$logLik, theta, d, objective$lower, strict = TRUE)
      if (identical(stepped, theta)) break
      theta <- stepped
      d <- mixed_derivatives(objective, theta, evaluate)
      status <- convergence_status(d)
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

# The maximum over the covariance parameters and the residual model's parameters of the
# profiled log-likelihood of the transformed model at the residual parameters theta (its
# objective and log-determinant objective_at(theta): transformed_objectives() or
# decomposed_objectives()), from the residual parameters `start` (NULL: the model's start, or
# its start from the least-squares residuals `least_squares`, read only then) and the
# factors' maximum there (q and kinds: the levels', finest first). The covariance parameters
# live on the scale of the transformed design at each residual parameter (the maps of its
# decomposed columns), where the factors are relative to the transformed residual scale. A
# correlation with a scan is then profiled over its scan, and searched again from a better
# region where one is found. Returns the covariance parameters (theta), the residual
# parameters (residual_theta), the status, and at the maximum the objective of the
# transformed model and the transformation's log-determinant.
maximize_joint <- function(objective_at, residual, least_squares, q, kinds, control, start = NULL) {
  # The factors' maximum at the residual parameters theta from their parameters `from`
  # (NULL: the built-in start).
  inner <- function(theta, from = NULL) {
    at <- objective_at(theta)
    if (is.null(at)) return(NULL)
    if (is.null(from)) from <- mixed_start(at$objective, q, kinds, control$em_iterations)
    found <- maximize_mixed(at$objective, from, control)
    found$value <- found$value + at$logdet
    found
  }
  theta0 <- if (!is.null(start)) start else if (is.null(residual$start_from)) residual$start
            else residual$start_from(least_squares)
  first <- inner(theta0)
  if (is.null(first)) stop("the residual model is undefined at its starting values", call. = FALSE)
  # Known weights alone leave no residual parameters: the factors' maximum is the maximum.
  if (!length(theta0))
    return(list(theta = first$theta, residual_theta = as.double(theta0), status = first$status,
                objective = objective_at(theta0)$objective, logdet = objective_at(theta0)$logdet))
  n_pd <- length(first$theta)
  covariance <- seq_len(n_pd)
  lower <- c(objective_at(theta0)$objective$lower, rep(-Inf, length(theta0)))
  # The joint log-likelihood at par, with its gradient in the covariance parameters where
  # asked and the core gives one (a model of one level); the last one is kept, for the
  # search's gradient at the point it has just evaluated. The search's trial points take the
  # gradient (most become its iterates, where it asks for one); differences and scans take
  # the value alone, which is the same number.
  with_gradient <- objective_at(theta0)$objective$levels == 1L
  last <- new.env()
  joint_at <- function(par, gradient = with_gradient) {
    if (identical(par, last$par) && (!gradient || !is.null(last$at$gradient) || !is.finite(last$at$value)))
      return(last$at)
    at <- objective_at(par[-covariance])
    result <- if (!is.null(at))
      tryCatch(at$objective$evaluate(par[covariance], if (gradient) 1L else 0L), error = function(e) NULL)
    value <- if (!is.null(result) && is.finite(result$logLik)) result$logLik + at$logdet else -Inf
    last$par <- par
    last$at <- list(value = value, gradient = if (is.finite(value)) result$gradient)
    last$at
  }
  joint <- function(par) joint_at(par, FALSE)$value
  negated <- minimand(function(par) joint_at(par)$value)
  # The search's gradient: the core's in the covariance parameters, forward differences in the
  # residual ones (all of them by differences on several levels).
  slope <- if (!with_gradient) forward_gradient(negated) else {
    residual_differences <- forward_gradient(minimand(joint), -covariance)
    function(par) {
      gradient <- joint_at(par)$gradient
      if (is.null(gradient)) return(rep(NA_real_, length(par)))
      c(-gradient, residual_differences(par))
    }
  }
  # The search's differences of values leave the parameters short of the maximum: Newton
  # steps on the parameters off their bounds take them there (the few residual parameters
  # make the Hessian from values cheap).
  search <- function(par) {
    found <- bounded_search(negated, par, slope, lower, curvature_scale(value_curvatures(joint, par)),
                            list(iter.max = control$iterations, eval.max = 50L * control$evaluations,
                                 rel.tol = control$tolerance))
    par <- snap_to_bounds(found$par, lower, joint)
    free <- par != lower
    polished <- newton_polish(par[free], function(t) joint(replace(par, free, t)), steps = 20L)
    par[free] <- polished$theta
    list(par = c(map_canonical(objective_at(par[-seq_len(n_pd)])$objective, par[seq_len(n_pd)]), par[-seq_len(n_pd)]),
         found = found, status = polished$status)
  }
  best <- search(c(first$theta, theta0))
  if (is.null(start) && residual$ncor > 0 && !is.null(residual$cor$scan))
    best <- rescanned_maximum(best, n_pd, residual$cor$scan, joint, inner, search)
  if (!is.finite(joint(best$par))) stop("the residual model is undefined at its estimates", call. = FALSE)
  residual_theta <- best$par[-seq_len(n_pd)]
  at <- objective_at(residual_theta)
  status <- if (best$found$convergence != 0 && grepl("limit", best$found$message))
              "not converged: the search reached its iteration limit" else best$status
  list(theta = best$par[seq_len(n_pd)], residual_theta = residual_theta, status = status,
       objective = at$objective, logdet = at$logdet)
}

# The likelihood of a correlation can have several maxima: the joint log-likelihood joint(par)
# at the scan of the correlation's first parameter, the other residual parameters and the
# factors at the maximum found, best (whose first n_pd parameters are the factors'). A point
# of the scan above best lies in a better region: there the factors' maximum
# (inner(theta, from)) starts the joint search (search(par)), kept where it ends no lower
# than best.
rescanned_maximum <- function(best, n_pd, scan, joint, inner, search) {
  value <- joint(best$par)
  factors <- best$par[seq_len(n_pd)]
  trials <- lapply(scan, function(t) replace(best$par[-seq_len(n_pd)], 1L, t))
  values <- vapply(trials, function(t) joint(c(factors, t)), 0)
  k <- which.max(values)
  if (!length(k) || values[k] <= value + 1e-8 * abs(value)) return(best)
  found <- inner(trials[[k]], factors)
  searched <- search(c(found$theta, trials[[k]]))
  if (joint(searched$par) >= value) searched else best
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
