# The searches of every fit: the optimizers they call (stats' nlminb(), optim() and
# optimize(), here alone), the least-squares fits' maximize(), the Newton steps that finish a
# search, and the tests of the point a search ends at.

# The optimizers, each minimizing `objective` (minimand() of a log-likelihood): the bounded
# quasi-Newton search of the PORT routines (nlminb()), optim()'s methods, and a line search
# within an interval (optimize()); the first two count their evaluations in a progress report
# (progress_bar()).
bounded_search <- function(objective, start, gradient, lower, scale, control) {
  progress <- progress_bar(NA, "quor: searching", " evaluations")
  on.exit(progress$done())
  stats::nlminb(start, counted(objective, progress), gradient, scale = scale, lower = lower, control = control)
}
quasi_newton <- function(objective, start, gradient = NULL, method = "BFGS", control = list()) {
  progress <- progress_bar(NA, "quor: searching", " evaluations")
  on.exit(progress$done())
  stats::optim(start, counted(objective, progress), gradient, method = method, control = control)
}
line_search <- function(objective, interval, tol) stats::optimize(objective, interval, tol = tol)

# The objective, each evaluation a step of the search's progress report.
counted <- function(objective, progress) {
  force(objective)
  function(theta) {
    progress$step()
    objective(theta)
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
    best <- line_search(objective, if (local) bracket(objective, start) else start + c(-25, 25),
                        tol = if (coarse) 1e-2 else 1e-10)
    if (coarse) return(best$minimum)
    # The bracketing search can stop at a local optimum; polish from its result.
    polished <- quasi_newton(objective, best$minimum, control = list(reltol = 1e-14))
    return(if (polished$value < best$objective) polished$par else best$minimum)
  }
  # A pass that fails (a difference that overflows next to the barrier) leaves the point before.
  pass <- function(par, method, reltol, maxit)
    tryCatch(quasi_newton(objective, par, if (method == "BFGS") slope, method,
                          control = list(reltol = reltol, maxit = maxit))$par,
             error = function(e) par)
  par <- pass(start, "BFGS", if (coarse) 1e-6 else 1e-12, iterations)
  if (coarse) return(par)
  # With a gradient, a second quasi-Newton pass; where no parameter's Newton step then gains
  # anything, that is a maximum and not a ridge of the barrier, and the simplex pass, thousands
  # of trials on many parameters, is not needed.
  if (!is.null(slope)) {
    par <- pass(par, "BFGS", 1e-14, 500)
    if (axis_status(f, par) == "converged") return(par)
  }
  par <- pass(par, "Nelder-Mead", 1e-14, 5000)
  pass(par, "BFGS", 1e-14, 500)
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

# The square roots of the curvatures along the parameters, each at least a millionth of the
# largest: the scale of a search.
curvature_scale <- function(curvature) {
  curvature <- abs(curvature)
  if (!all(is.finite(curvature)) || max(curvature) == 0) return(1)
  sqrt(pmax(curvature, 1e-12 * max(curvature)))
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

# The status of a point from which the log-likelihood still rises.
rising <- "not converged: the log-likelihood still rises from the estimates"

# The one test of the point a search ends at: "converged" where the derivatives d of the
# log-likelihood there (value, gradient, Hessian) show a maximum, otherwise what is wrong
# there. Along a direction of negligible curvature (a variance component at its boundary, a
# parameter heading for the end of its scale) the log-likelihood must be flat, its slope at
# most flat_slope; along the others concave, with a Newton gain of at most newton_gain. d$peak
# marks the parameters where no point a step away is higher (a maximum at a kink of a kernel
# that is piecewise in its range), whose slopes count as none.
flat_slope <- 1e-4
newton_gain <- 1e-6
convergence_status <- function(d) {
  g <- d$gradient
  H <- d$hessian
  if (!length(g)) return("converged")
  if (any(!is.finite(c(g, H)))) return("not converged: the log-likelihood is not finite around the estimates")
  if (!is.null(d$peak)) g[d$peak] <- 0
  e <- eigen(-H, symmetric = TRUE)
  slope <- as.vector(crossprod(e$vectors, g))
  flat <- abs(e$values) <= max(1e-4, 1e-6 * max(abs(e$values)))
  if (any(e$values < 0 & !flat))
    return("not converged: the estimates are not at a maximum (the log-likelihood curves upward in some direction)")
  if (any(abs(slope[flat]) > flat_slope) || sum(slope[!flat]^2 / e$values[!flat]) / 2 > newton_gain)
    return(rising)
  "converged"
}

# The maximum of f (a log-likelihood) by Newton steps uphill from theta on the derivatives
# derivatives(theta) (by default quadratic_differences() of f), each with step halving, and a
# last Newton step evaluated by last(theta) (the value, and what else the value's evaluation
# gives there, `estimated`; by default f). The steps end
# where the point is a maximum (convergence_status()) and a Newton step would gain less than
# `tolerance` relative to the value, where a step gained less than that, or where no step
# gains. Near a variance component's
# boundary the steps creep (the parameter heads for infinity), hence the generous limit.
# Returns theta, the value there and the status, from derivatives at that theta, with what else
# the derivatives gave there (`estimated`).
newton_polish <- function(theta, f, steps = 100L, tolerance = 1e-11,
                          derivatives = function(theta) quadratic_differences(f, theta),
                          last = function(theta) list(value = f(theta))) {
  if (!length(theta)) return(list(theta = theta, value = f(theta), status = "converged"))
  settled <- FALSE
  for (k in 0:steps) {
    d <- derivatives(theta)
    status <- convergence_status(d)
    value <- d$value
    g <- d$gradient
    if (k == steps || !is.finite(value) || any(!is.finite(c(g, d$hessian)))) break
    step <- tryCatch(-solve(d$hessian, g), error = function(e) NULL)
    if (is.null(step) || sum(step * g) <= 0) step <- g / max(1, sqrt(sum(g^2)))  # not a maximum: go uphill
    gain <- sum(step * g) / 2
    # A nearly flat direction gives a huge step; on these log scales 10 is already far.
    step <- step * min(1, 10 / sqrt(sum(step^2)))
    if (status == "converged" && (settled || gain < tolerance * max(1, abs(value)))) {
      # At the maximum a last Newton step, one evaluation, takes the parameters as far as the
      # derivatives tell them (a gain below the tolerance can be a sizeable step in the
      # parameters); the derivatives and what they gave stay those of the point before. The
      # step stands unless the value falls by more than its rounding: summed over many rows,
      # values this close to the maximum differ by a few units in the 14th digit either way.
      at <- last(theta + step)
      if (!is.null(at) && is.finite(at$value) && at$value >= value - 1e-13 * max(1, abs(value))) {
        theta <- theta + step
        value <- at$value
        d$estimated <- at$estimated
      }
      break
    }
    if (settled) break
    improved <- FALSE
    for (halving in 0:20) {
      trial <- theta + step / 2^halving
      trial_value <- f(trial)
      if (is.finite(trial_value) && trial_value > value) {
        improved <- TRUE
        break
      }
    }
    if (!improved) break
    settled <- trial_value - value < tolerance * max(1, abs(trial_value))
    theta <- trial
  }
  list(theta = theta, value = value, status = status, estimated = d$estimated)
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

# convergence_status() at theta of f from its central differences (those at theta where the
# caller has them, `d`): the curvature along each parameter alone, cross derivatives left out
# to keep the check to two evaluations per parameter (an unstructured correlation has many).
axis_status <- function(f, theta, d = NULL) {
  if (!length(theta)) return("converged")
  if (is.null(d)) d <- central_differences(f, theta)
  if (any(!is.finite(c(d$value, d$plus, d$minus))))
    return("not converged: the log-likelihood is not finite around the estimates")
  convergence_status(list(value = d$value, gradient = d$gradient,
                          hessian = diag((d$plus - 2 * d$value + d$minus) / d$h^2, length(theta)),
                          peak = d$plus <= d$value & d$minus <= d$value))
}
