# The search over a residual model's parameters (a correlation structure's and a variance
# function's) of the least-squares fits: from the model's start, its starts from the data or
# a surrogate parametrisation of the same matrices, with the scan of a correlation's first
# parameter, and the status of the point found.

# Maximizes loglik(structure, theta) over the parameters of a residual model (see
# residual_model()), from `start` (an earlier maximum's parameters) or else its start or,
# where it has one, its start from the least-squares residuals. A first search (no `start`)
# of a model whose correlation's first parameter has a scan tries the scan's values first,
# the others at their start, and goes on from the best: the likelihood of a correlation can
# have several maxima, and a local search finds the one nearest its start. A model with a
# surrogate (another parametrisation of the same matrices) is searched in the surrogate's
# parameters first, and its maximum is checked there, away from the boundary the model's own
# parameters have. Returns the parameters and the status of the maximum (with `coarse`, see
# maximize(), no status: the caller polishes).
maximize_residual <- function(model, loglik, residuals, start = NULL, coarse = FALSE, gradient = NULL) {
  if (is.null(model) || !model$npar) return(list(theta = numeric(), status = "converged"))
  f <- function(t) loglik(model, t)
  g <- if (!is.null(gradient)) function(t) gradient(model, t)
  status <- function(f, theta, d = NULL) if (!coarse) axis_status(f, theta, d)
  start_of <- function(m) if (!is.null(start)) start else if (is.null(m$start_from)) m$start
                          else m$start_from(residuals)
  # A structure with several starts from the data is searched from each (a first search).
  starts_of <- function(m) if (is.null(start) && !is.null(m$starts_from)) m$starts_from(residuals)
                           else list(start_of(m))
  scan <- if (is.null(start) && model$ncor > 0) model$cor$scan
  if (!is.null(scan)) {
    theta0 <- start_of(model)
    if (model$npar == 1L) {
      theta <- maximize_scanned(f, scan, if (!is.null(model$moment_start)) model$moment_start(residuals), coarse)
      return(list(theta = theta$x, status = status(f, theta$x, theta$differences),
                  boundary = if (!coarse) scan_boundary(model, theta$x, scan)))
    }
    # The best of the scan starts the search of all the parameters.
    values <- vapply(scan, function(t) f(replace(theta0, 1L, t)), 0)
    if (any(is.finite(values)) && max(values, na.rm = TRUE) > f(theta0))
      start <- replace(theta0, 1L, scan[which.max(values)])
  }
  # Newton steps reach the maximum in a few evaluations from the residuals' moment estimate
  # of a serial structure, and from the start of a variance function alone (its own, or an
  # earlier maximum's); where they do not, the search below.
  newton_start <- if (!is.null(model$moment_start) && is.null(start)) model$moment_start(residuals)
                  else if (model$ncor == 0 && !coarse) start_of(model)
  if (!is.null(newton_start)) {
    found <- newton_maximum(f, newton_start)
    if (!is.null(found)) return(list(theta = found$theta, status = status(f, found$theta, found$differences)))
  }
  surrogate <- model$surrogate
  # A variance parameter alone is searched near its start: its far values are extreme. So is
  # a coarse search, whose trials are costly and which a polish follows.
  local <- model$ncor == 0 || coarse
  # A start from an earlier maximum lies near this one, away from the boundary.
  if (is.null(surrogate) || !is.null(start)) {
    theta <- maximize_from(f, starts_of(model), local, coarse, g)
    if (!coarse) theta <- newton_finished(f, theta)
    return(list(theta = theta, status = status(f, theta)))
  }
  f_surrogate <- function(t) loglik(surrogate$structure, t)
  g_surrogate <- if (!is.null(gradient)) function(t) gradient(surrogate$structure, t)
  found <- maximize_from(f_surrogate, starts_of(surrogate$structure), coarse = coarse, gradient = g_surrogate)
  theta <- maximize(f, surrogate$convert(found), local, coarse, gradient = g)
  list(theta = if (coarse) theta else newton_finished(f, theta), status = status(f_surrogate, found))
}

# The end theta of a search of a few parameters (two or three) taken on by Newton steps where
# they raise f: a quasi-Newton search on a flat likelihood stops short of the maximum, by more
# than the rounding of f's values allows. (The steps' differences cost about 2 n^2
# evaluations: more parameters keep the search's end.)
newton_finished <- function(f, theta) {
  if (length(theta) < 2L || length(theta) > 3L) return(theta)
  polished <- newton_polish(theta, f, steps = 10L)
  if (is.finite(polished$value) && polished$value >= f(theta)) polished$theta else theta
}

# The maximum of f by Newton steps from x (newton_search() for one parameter, newton_polish()
# for several): list(theta, differences at theta where the steps give them), or NULL where
# the steps do not reach a maximum.
newton_maximum <- function(f, x) {
  if (length(x) == 1L) {
    found <- newton_search(f, x)
    return(if (!is.null(found)) list(theta = found$x, differences = found$differences))
  }
  found <- newton_polish(x, f, steps = 30L)
  if (found$status == "converged" && is.finite(found$value)) list(theta = found$theta)
}

# maximize() from the best of short coarse searches (20 quasi-Newton iterations, enough to
# tell the basins apart) from each of the starts.
maximize_from <- function(f, starts, local = FALSE, coarse = FALSE, gradient = NULL) {
  if (length(starts) == 1L) return(maximize(f, starts[[1]], local, coarse, gradient = gradient))
  found <- lapply(starts, maximize, f = f, local = local, coarse = TRUE, iterations = 20L, gradient = gradient)
  values <- vapply(found, function(theta) {
    value <- f(theta)
    if (is.finite(value)) value else -Inf
  }, 0)
  best <- found[[which.max(values)]]
  if (coarse) best else maximize(f, best, local, gradient = gradient)
}

# Whether a one-parameter correlation's theta lies within its scan's range or no further than 5
# beyond it on its unconstrained scale; further out lies the edge of its range.
within_scan <- function(theta, scan) theta > min(scan) - 5 && theta < max(scan) + 5

# Where the maximum of a one-parameter correlation lies far beyond the ends of its scan (the
# likelihood still rising, ever more slowly, toward the edge of the range: no correlation, or
# a correlation of one), what lies there, for the fit to say; otherwise NULL.
scan_boundary <- function(model, theta, scan) {
  if (within_scan(theta, scan)) return(NULL)
  value <- tryCatch(model$correlation(theta), error = function(e) NULL)
  sprintf("boundary fit: the correlation's %s lies at the edge of its range, where the likelihood no longer changes",
          if (is.null(value)) "parameter" else paste(names(value), "=", format(signif(value, 4)), collapse = ", "))
}

# The maximum of f of one parameter over its whole range: f at the scan's values (sorted) and,
# where given, Newton steps from `moment` (see newton_search()); then the best point is
# bracketed by its neighbours in the scan (beyond its ends, see outward()), searched there and
# polished by Newton steps. Returns list(x, differences at x where the Newton steps give them).
maximize_scanned <- function(f, scan, moment = NULL, coarse = FALSE) {
  scan <- sort(scan)
  values <- vapply(scan, f, 0)
  values[!is.finite(values)] <- -Inf
  local <- if (!is.null(moment) && !coarse) newton_search(f, moment)
  k <- which.max(values)
  if (!is.null(local) && local$differences$value >= values[k]) return(local)
  objective <- minimand(f)
  # A best point at an end of the scan: out from it in steps that double, while f rises, up to
  # where the parameter's scale ends in effect (its exponential under- or overflows).
  outward <- function(direction) {
    at <- scan[k]
    value <- values[k]
    step <- 10
    repeat {
      next_value <- f(at + direction * step)
      if (!is.finite(next_value) || next_value <= value || step > 640) return(at + direction * step)
      at <- at + direction * step
      value <- next_value
      step <- 2 * step
    }
  }
  lower <- if (k > 1) scan[k - 1] else outward(-1)
  upper <- if (k < length(scan)) scan[k + 1] else outward(1)
  best <- line_search(objective, c(lower, upper), tol = if (coarse) 1e-2 else 1e-10)
  # The bracket's search can stop at a lesser maximum within it: the scan's best stands then.
  if (-best$objective < values[k]) best <- list(minimum = scan[k], objective = -values[k])
  if (coarse) return(list(x = best$minimum))
  polished <- newton_search(f, best$minimum)
  if (!is.null(polished) && polished$differences$value >= -best$objective) return(polished)
  list(x = best$minimum)
}
