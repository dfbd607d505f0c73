# Profile likelihoods of the variance parameters of the linear fits (the standard deviations
# and correlations of the random effects, the residual model's parameters, sigma).
#
# A parameter psi_j's profile is l_p(v) = max of the log-likelihood (restricted under REML) over
# the other parameters with psi_j = v, taken on the parameter's interval scale (log standard
# deviations, Fisher's z of correlations, ...), where every value is admissible; its signed
# root zeta(v) = sign(v - psi_j-hat) sqrt(2 (l-hat - l_p(v))) is a straight line where the
# profile is quadratic, and the interval at level 1 - alpha is where |zeta| stays below
# the normal quantile. A standard deviation estimated at zero has the interval from 0 to
# where the profile has dropped by as much.

# The correlation that stands for one of +-1 in a boundary fit's interior parametrisation.
boundary_correlation <- 1 - 1e-10

# The profiled parameters of a fit: variance_parameters() with, for each reported row, its
# entry of the search point phi, which must map to the row's scale value alone (NA: a row at
# the boundary). A boundary mixed fit takes the interior parametrisation, its vanishing
# standard deviations put at 1e-6 of sigma and its correlations of +-1 at +-(1 - 1e-10) (where
# the log-likelihood, even in the factor's vanishing entry, is its maximum to rounding), and
# the correlations of a vanishing term, which no value there identifies, at 0.
profiled_parameters <- function(object) {
  if (!inherits(object, c("quor_lmm", "quor_gls")))
    stop("profile intervals are for the linear fits (fit_lmm(), fit_gls())", call. = FALSE)
  boundary <- is_mixed(object) && !is.null(object$boundary)
  parameters <- if (boundary) mixed_variance_parameters(object, interior = TRUE)
                else variance_parameters(object)
  phi <- parameters$phi
  correlation <- startsWith(parameters$names[match(seq_along(phi), parameters$rows)], "cor(") %in% TRUE
  # A correlation of a singular factor is +-1 up to rounding, which Fisher's z does not take
  # as infinite.
  at_bound <- !is.nan(phi) & (is.infinite(phi) | (correlation & abs(phi) >= atanh(boundary_correlation)))
  undefined <- is.nan(phi)
  phi[at_bound & !correlation] <- log(1e-6 * object$sigma)
  phi[at_bound & correlation] <- sign(phi[at_bound & correlation]) * atanh(boundary_correlation)
  phi[undefined] <- 0
  parameters$phi <- phi
  parameters$at_bound <- at_bound
  J <- numeric_jacobian(parameters$scale, phi)
  entries <- vapply(seq_along(parameters$rows), function(j) {
    row <- parameters$rows[j]
    if (!boundary && !is.finite(parameters$scale(phi)[row])) return(NA_integer_)
    depends <- which(abs(J[row, ]) > 1e-8 * max(abs(J[row, ])))
    if (length(depends) != 1) return(-1L)
    if (at_bound[depends] || undefined[depends]) NA_integer_ else depends
  }, 0L)
  if (any(entries < 0, na.rm = TRUE))
    stop(sprintf("the profiles of %s are not available: their scale mixes the search's parameters",
                 paste(parameters$names[which(entries < 0)], collapse = ", ")), call. = FALSE)
  c(parameters, list(entries = entries, search = new.env()))
}

# Wald standard errors of phi's profiled entries (the others, on the boundary, have none: NA).
# The profiles' searches take the scales 1 / sqrt(-H_jj) of the entries from the same
# Hessian H (into parameters$search$parscale), so that their quasi-Newton steps start at the
# size of the curvature.
profile_steps <- function(parameters) {
  keep <- seq_along(parameters$phi) %in% parameters$entries
  se <- rep(NA_real_, length(parameters$phi))
  H <- central_hessian(parameters$loglik, parameters$phi)$hessian
  if (any(keep)) se[keep] <- sqrt(pmax(diag(solve(-H[keep, keep, drop = FALSE])), 1e-8))
  curvature <- -diag(H)
  curved <- is.finite(curvature) & curvature > 0
  parameters$search$parscale <- replace(rep(1, length(curvature)), curved, 1 / sqrt(curvature[curved]))
  se
}

# The profile of phi's entry i over `values`: for each, the maximum over the other entries
# and its log-likelihood (-Inf where the model is undefined at every point the search tried).
# Each maximum starts where the line through the two nearest maxima found so far for the entry
# (in parameters$search; the fit's estimates among them) puts it.
profile_entry <- function(parameters, i, values) {
  phi <- parameters$phi
  k <- length(phi)
  key <- as.character(i)
  search <- parameters$search
  if (is.null(search[[key]])) search[[key]] <- list(at = phi[i], rest = list(phi[-i]))
  parscale <- if (!is.null(search$parscale)) search$parscale[-i] else rep(1, k - 1L)
  vapply(values, function(v) {
    solved <- search[[key]]
    at <- function(rest) {
      x <- phi
      x[i] <- v
      x[-i] <- rest
      x
    }
    if (k == 1) return(parameters$loglik(at(numeric())))
    f <- function(rest) {
      value <- parameters$loglik(at(rest))
      if (is.finite(value)) -value else 1e300
    }
    # The line's point, or where the model is undefined there (the line can carry a
    # correlation past +-1 to rounding), the nearest point found.
    start <- extrapolated_start(solved$at, solved$rest, v)
    if (f(start) >= 1e300) start <- solved$rest[[which.min(abs(solved$at - v))]]
    gradient <- if (!is.null(parameters$gradient)) function(rest) {
      g <- parameters$gradient(at(rest))
      if (is.null(g) || !all(is.finite(g))) numeric(k - 1L) else -g[-i]
    }
    best <- quasi_newton(f, start, gradient, control = list(maxit = 200, reltol = 1e-12, parscale = parscale))
    if (best$value >= 1e300) return(-Inf)
    search[[key]] <- list(at = c(solved$at, v), rest = c(solved$rest, list(best$par)))
    -best$value
  }, 0)
}

# The others' values at entry value v on the line through the two solved points nearest to it
# (at: the entry's values, rest: the others' there), or at the one solved point there is.
extrapolated_start <- function(at, rest, v) {
  nearest <- order(abs(at - v))[seq_len(min(2L, length(at)))]
  if (length(nearest) < 2L || at[nearest[1]] == at[nearest[2]]) return(rest[[nearest[1]]])
  a <- nearest[1]
  b <- nearest[2]
  rest[[a]] + (v - at[a]) * (rest[[a]] - rest[[b]]) / (at[a] - at[b])
}

# The limit of entry i on one side (direction -1 or 1): where 2 (l-hat - l_p) reaches the
# chi-squared quantile `cut`, bracketed by steps of the Wald standard error `se` doubling
# outward and solved by uniroot(); direction * Inf where the profile stays above it (a limit
# at the end of the scale: a standard deviation of 0, a correlation of +-1) within 2^10 steps
# or as far as the model is defined in that direction (where its covariance vanishes to
# rounding).
profile_limit <- function(parameters, i, direction, cut, se, best) {
  # The signed root of the drop, nearly linear in v, where the drop itself is nearly quadratic.
  drop <- function(v) sqrt(max(2 * (best - profile_entry(parameters, i, v)), 0)) - sqrt(cut)
  centre <- parameters$phi[i]
  inner <- centre
  for (m in 2^(0:10)) {
    outer <- centre + direction * m * se
    d <- drop(outer)
    if (!is.finite(d) || d > 0) {
      if (!is.finite(d)) {
        outer <- last_defined(drop, inner, outer)
        if (drop(outer) <= 0) return(direction * Inf)
      }
      return(stats::uniroot(drop, sort(c(inner, outer)), tol = 1e-8 * max(1, abs(centre)))$root)
    }
    inner <- outer
  }
  direction * Inf
}

# The point between `inner`, where f is finite, and `outer`, where it is not, nearest to outer
# at which f is finite (to bisection's precision, on inner's side of the edge).
last_defined <- function(f, inner, outer) {
  for (step in 1:30) {
    middle <- (inner + outer) / 2
    if (is.finite(f(middle))) inner <- middle else outer <- middle
  }
  inner
}

# The profile intervals at `level` of the variance parameters among `wanted` (profiled_parameters()
# `parameters`), back on their own scales: a row per parameter, NA for those not wanted.
profile_intervals <- function(parameters, wanted, level) {
  cut <- stats::qchisq(level, 1)
  best <- parameters$loglik(parameters$phi)
  se <- profile_steps(parameters)
  table <- matrix(NA_real_, length(parameters$names), 2)
  limits <- list()
  unprofiled <- character()
  profiled <- which(parameters$names %in% wanted)
  progress <- progress_bar(length(profiled), "quor: profile intervals", " parameters")
  on.exit(progress$done())
  for (j in profiled) {
    progress$step(as.integer(j != profiled[1]))  # the parameters done before this one
    i <- parameters$entries[j]
    if (is.na(i)) {
      table[j, ] <- boundary_interval(parameters, j, cut, best)
      if (anyNA(table[j, ])) unprofiled <- c(unprofiled, parameters$names[j])
      next
    }
    key <- as.character(i)
    if (is.null(limits[[key]]))
      limits[[key]] <- c(profile_limit(parameters, i, -1, cut, se[i], best),
                         profile_limit(parameters, i, 1, cut, se[i], best))
    values <- vapply(limits[[key]], function(v) {
      phi <- parameters$phi
      phi[i] <- v
      value <- parameters$inverse(parameters$scale(phi))[parameters$rows[j]]
      if (is.nan(value)) NA_real_ else value
    }, 0)
    table[j, ] <- sort(values, na.last = TRUE)
  }
  progress$step()
  if (length(unprofiled))
    warning(sprintf("%s lie at the boundary of the parameter space: no profile interval",
                    paste(unprofiled, collapse = ", ")), call. = FALSE)
  table
}

# The profile interval of a parameter at its bound, row j (its entry of phi put near the
# bound): from the bound to where twice the drop of the profile from the fit's maximum `best`
# reaches `cut`. A standard deviation estimated at zero runs from 0, its log stepped up from
# 1e-6 of sigma; a correlation of +-1 from +-1, Fisher's z stepped towards the other sign. NA
# for the correlations of a vanishing term.
boundary_interval <- function(parameters, j, cut, best) {
  i <- parameters$rows[j]
  if (!isTRUE(parameters$at_bound[i])) return(c(NA, NA))
  excess <- function(v) 2 * (best - profile_entry(parameters, i, v)) - cut
  inner <- parameters$phi[i]
  correlation <- startsWith(parameters$names[j], "cor(")
  steps <- if (correlation) sign(inner) * seq(6, -6, by = -0.5)
           else parameters$phi[length(parameters$phi)] + seq(-5, 5)
  bound <- if (correlation) sign(inner) else 0
  for (outer in steps) {
    if (excess(outer) > 0) {
      limit <- stats::uniroot(excess, sort(c(inner, outer)), tol = 1e-8)$root
      return(sort(c(bound, if (correlation) tanh(limit) else exp(limit))))
    }
    inner <- outer
  }
  if (bound > 0) c(NA, bound) else c(bound, NA)
}

# profile(): each variance parameter's signed root zeta over a grid of its interval scale
# reaching |zeta| = 3 either side (or the last point where the model is defined), on the
# parameter's own scale, for plot().
profile.quor_fit <- function(fitted, which = NULL, points = 12, ...) {
  refuse_arguments(list(...), "profile")
  needs_rows(fitted, "profile()")
  if (!is.numeric(points) || length(points) != 1 || !is.finite(points) || points < 2 || points != round(points))
    stop("'points' must be a whole number of at least 2", call. = FALSE)
  parameters <- profiled_parameters(fitted)
  names <- parameters$names
  if (!is.null(which)) names <- select_parameters(which, names)
  best <- parameters$loglik(parameters$phi)
  se <- profile_steps(parameters)
  cut <- 9
  curves <- list()
  progress <- progress_bar(length(names), "quor: profiles", " parameters")
  on.exit(progress$done())
  for (name in names) {
    progress$step(as.integer(name != names[1]))  # the parameters done before this one
    j <- match(name, parameters$names)
    i <- parameters$entries[j]
    if (is.na(i)) next
    ends <- c(profile_limit(parameters, i, -1, cut, se[i], best), profile_limit(parameters, i, 1, cut, se[i], best))
    open <- !is.finite(ends)
    ends[open] <- parameters$phi[i] + c(-1, 1)[open] * 4 * se[i]
    grid <- sort(c(seq(ends[1], ends[2], length.out = points), parameters$phi[i]))
    l <- profile_entry(parameters, i, grid)
    zeta <- sign(grid - parameters$phi[i]) * sqrt(pmax(2 * (best - l), 0))
    value <- vapply(grid, function(v) {
      phi <- parameters$phi
      phi[i] <- v
      parameters$inverse(parameters$scale(phi))[parameters$rows[j]]
    }, 0)
    curves[[name]] <- data.frame(value = value, zeta = zeta)
  }
  progress$step()
  structure(curves, class = "quor_profile")
}

# The profiles' zeta against each parameter's value, with the normal quantiles of 95% and 99%
# intervals: curves bending away from a straight line are where Wald intervals fail.
plot.quor_profile <- function(x, ...) {
  refuse_arguments(list(...), "plot")
  n <- length(x)
  if (!n) stop("no profiles to plot (every parameter lies at its boundary)", call. = FALSE)
  old <- graphics::par(mfrow = grDevices::n2mfrow(n))
  on.exit(graphics::par(old))
  for (name in names(x)) {
    curve <- x[[name]]
    graphics::plot(curve$value, curve$zeta, type = "b", pch = 20, xlab = name, ylab = expression(zeta),
                   main = paste("Profile of", name))
    graphics::abline(h = c(-1, 1) * stats::qnorm(0.975), lty = 2, col = "grey40")
    graphics::abline(h = c(-1, 1) * stats::qnorm(0.995), lty = 3, col = "grey60")
    graphics::abline(h = 0, col = "grey80")
  }
  invisible(x)
}
