# Within-group correlation structures for fit_gls() and fit_gnls(). A constructor records
# the structure and its starting value; prepare_correlation() binds it to the data: the row
# order that makes the groups contiguous, the group description the core reads, and the
# functions that whiten a matrix or give the group matrices at unconstrained parameters.

new_correlation <- function(kind, form, start, ...) {
  parts <- split_conditioning(form, "form")
  structure(list(kind = kind, form = form, covariates = parts$covariates,
                 groups = parts$groups, start = start, ...),
            class = c(paste0("quor_cor_", kind), "quor_cor"))
}

check_coefficient <- function(value, name, lower = -1, upper = 1) {
  if (!is.numeric(value) || any(!is.finite(value)) || any(value <= lower | value >= upper))
    stop(sprintf("'%s' must lie strictly between %g and %g", name, lower, upper), call. = FALSE)
}

cor_ar1 <- function(form = ~ 1, value = 0) {
  check_coefficient(value, "value")
  new_correlation("ar1", form, value)
}

cor_car1 <- function(form = ~ 1, value = 0.2) {
  check_coefficient(value, "value", 0, 1)
  new_correlation("car1", form, value)
}

cor_arma <- function(form = ~ 1, p = 0, q = 0, value = NULL) {
  if (!is.numeric(p) || !is.numeric(q) || length(p) != 1 || length(q) != 1 || !is.finite(p) || !is.finite(q) ||
      p < 0 || q < 0 || p != round(p) || q != round(q) || p + q == 0)
    stop("'p' and 'q' must be non-negative whole numbers, not both zero", call. = FALSE)
  if (p + q > .Machine$integer.max) stop("'p' and 'q' are far larger than any series can support", call. = FALSE)
  if (!is.null(value)) {
    if (length(value) != p + q) stop("'value' must hold p + q coefficients", call. = FALSE)
    check_coefficient(value, "value")
  }
  # Zero coefficients by default, made once the groups show that the order fits them.
  new_correlation("arma", form, value, p = as.integer(p), q = as.integer(q))
}

cor_exchangeable <- function(form = ~ 1, value = 0) {
  check_coefficient(value, "value")
  new_correlation("exchangeable", form, value)
}

cor_unstructured <- function(form = ~ 1, parametrisation = c("spherical", "natural")) {
  new_correlation("unstructured", form, NULL, parametrisation = match.arg(parametrisation))
}

cor_spatial <- function(form = ~ 1, kernel = c("exponential", "gaussian", "spherical", "linear", "rational"),
                        nugget = FALSE, range = NULL, nugget_value = 0.1) {
  kernel <- match.arg(kernel)
  if (!is.logical(nugget) || length(nugget) != 1 || is.na(nugget)) stop("'nugget' must be TRUE or FALSE", call. = FALSE)
  if (!is.null(range) && (!is.numeric(range) || length(range) != 1 || !(range > 0)))
    stop("'range' must be a positive number", call. = FALSE)
  if (nugget) check_coefficient(nugget_value, "nugget_value", 0, 1)
  new_correlation("spatial", form, range, kernel = kernel, nugget = nugget, nugget_value = nugget_value)
}

spatial_codes <- c(spherical = 1L, exponential = 2L, gaussian = 3L, linear = 4L, rational = 5L)

print.quor_cor <- function(x, ...) {
  cat("Correlation structure:", x$kind, "\n  form: ", deparse(x$form), "\n", sep = "")
  invisible(x)
}

# The structure bound to the variables the fit uses. Rows are ordered by group and, where the
# structure has one covariate (a time or a position), by the covariate within each group.
# `within` (a mixed fit's finest grouping: list(groups, name)) orders the groups by its own
# and must contain each of them; without groups of its own the structure takes its groups.
prepare_correlation <- function(cor, data, within = NULL) {
  N <- nrow(data)
  g <- if (length(cor$groups)) combined_groups(grouping_factors(cor$groups, data))
       else if (!is.null(within)) within$groups else structure(rep(1L, N), levels = "1", class = "factor")
  if (!is.null(within) && length(cor$groups)) {
    nested <- nested_groups(within$groups, g)
    if (nlevels(nested) != nlevels(g))
      stop(sprintf(paste("the correlation groups of %s cross the grouping of the random effects: each must lie",
                         "within one group of %s"), deparse(cor$form), within$name), call. = FALSE)
    g <- nested
  }
  covariates <- if (length(all.vars(cor$covariates)))
    unname(stats::model.matrix(stats::update(cor$covariates, ~ . - 1), data))
  codes <- as.integer(g)
  # (Rows already in order, the usual case of one series or of data sorted by group, keep it.)
  order <- if (!is.null(covariates) && ncol(covariates) == 1L) order(codes, covariates[, 1], method = "radix")
           else if (is.unsorted(codes)) order(codes, method = "radix") else seq_len(N)
  sizes <- tabulate(g, nlevels(g))
  sizes <- sizes[sizes > 0]
  covariate <- function() if (is.null(covariates)) NULL else covariates[order, , drop = FALSE]
  kind <- correlation_kinds[[cor$kind]]
  if (kind$needs_pairs && max(sizes) < 2)
    stop(sprintf("every group of %s has one observation: its correlation cannot be estimated",
                 deparse(cor$form)), call. = FALSE)
  groups <- correlation_groups(sizes)
  run <- rep(seq_along(sizes), sizes)
  prep <- kind$prepare(cor, groups, covariate(), run)
  prep$order <- order
  prep$sizes <- sizes
  # What a group's matrix depends on besides its size, row by row in `order`: the codes of
  # the rows' positions or times (NULL: the size alone). Structures whose matrices depend on
  # more (the distances of spatial ones, the times' median step of a continuous AR(1)) have
  # none to give.
  prep$shapes_apply <- kind$shapes_apply
  if (prep$shapes_apply && !is.null(covariates))
    prep$shape_codes <- match(covariates[order, 1], unique(covariates[, 1]))
  prep$groups <- groups
  prep$cor <- cor
  prep
}

# The core's description of contiguous groups of the given sizes: N, the number of groups, two
# unused codes, the sizes, then each group's first row.
correlation_groups <- function(sizes) {
  as.integer(c(sum(sizes), length(sizes), 0L, 0L, sizes, cumsum(c(0L, sizes))[seq_along(sizes)]))
}

# The core's evaluation of the structure `kind` of its registry on rows in the groups `groups`
# (the routines' group description), with the kind's own integers and reals (all four kept as
# the core takes them): whiten(X, theta) gives the whitened matrix and the log-determinant
# term, values(theta) the group matrices' entries, group after group.
core_correlation <- function(kind, groups, integers = integer(), reals = double()) {
  integers <- as.integer(integers)
  reals <- as.double(reals)
  list(kind = kind, groups = groups, integers = integers, reals = reals,
       whiten = function(X, theta) .Call(C_quor_correlation_whiten, kind, X, groups, as.double(theta), integers, reals),
       values = function(theta) .Call(C_quor_correlation_matrices, kind, groups, as.double(theta), integers, reals))
}

# Shapes of the prepared structures: npar, start (unconstrained), recalc(X, theta) giving the
# whitened matrix and the log-determinant term (core: the core's evaluation, which whitens
# where defined(theta)), natural(theta), matrices(theta), the group
# matrices (from the core's values(theta), the groups of the given sizes), matrix_values(theta),
# their entries, and scale: link and inverse, elementwise maps between the natural parameters
# and a scale on which every value is admissible (for their intervals). Where the structure is
# undefined at theta (an error of the core, a matrix that is not positive definite) recalc and
# matrices return NULL: for a fit that is a failed trial point, never the end of the fit. scan:
# values of the first parameter spread over its whole range, which a search tries before it
# goes local (the likelihood of one correlation parameter can have several maxima).
serial_structure <- function(npar, start, core, sizes, natural, scale, defined = function(theta) TRUE,
                             scan = NULL) {
  recalc <- core$whiten
  values <- core$values
  undefined <- function(e) NULL
  matrix_values <- function(theta) if (defined(theta)) tryCatch(values(theta), error = undefined)
  list(npar = npar, start = start, natural = natural, scale = scale, scan = scan, core = core, defined = defined,
       recalc = function(X, theta) {
         if (!defined(theta)) return(NULL)
         res <- tryCatch(recalc(X, theta), error = undefined)
         if (is.null(res) || !is.finite(res$logdet)) return(NULL)
         list(X = if (is.matrix(res$X)) res$X else matrix(res$X, nrow(X)), logdet = res$logdet)
       },
       matrix_values = matrix_values,
       matrices = function(theta) {
         v <- matrix_values(theta)
         if (!is.null(v)) block_list(v, sizes)
       })
}

# Correlations in (-1, 1) take Fisher's z scale.
correlation_scale <- list(link = atanh, inverse = tanh)

block_list <- function(values, sizes) {
  ends <- cumsum(sizes^2)
  lapply(seq_along(sizes), function(i) matrix(values[ends[i] - sizes[i]^2 + seq_len(sizes[i]^2)], sizes[i]))
}

correlation_ar1 <- function(cor, groups, times, run) {
  sizes <- groups[4 + seq_len(groups[2])]
  if (!is.null(times)) {
    # The rows are in time order within each group; AR(1) takes neighbours as one step apart.
    if (ncol(times) != 1) stop("cor_ar1() takes one time covariate: ~ time | g", call. = FALSE)
    steps <- within_steps(as.vector(times), run)
    if (any(steps == 0)) stop("cor_ar1() needs distinct times within each group", call. = FALSE)
    if (length(steps) && any(abs(steps - steps[1]) > 1e-8 * abs(steps[1])))
      stop(paste("cor_ar1() needs equally spaced times; for uneven times use cor_car1(), or cor_arma(p = 1)",
                 "for whole-number times with gaps"), call. = FALSE)
  }
  structure <- serial_structure(1L, 2 * atanh(cor$start), core_correlation("ar1", groups), sizes,
    function(theta) c(Phi = tanh(theta / 2)), correlation_scale,
    scan = 2 * atanh(c(-0.9, -0.5, 0, 0.3, 0.6, 0.8, 0.9, 0.97)))
  structure$moment_start <- function(residuals) 2 * atanh(lag_correlation(residuals, groups))
  structure$lag_order <- 1L
  structure
}

# The steps between consecutive times of the same group (rows in groups `run`, in time order
# within each group).
within_steps <- function(times, run) {
  n <- length(times)
  diff(times)[run[-1] == run[-n]]
}

# The correlations at lags 1 to `lags` of residuals r (rows in `groups`, the routines' group
# description, in order within each group), kept within (-0.9, 0.9): a start for a serial
# structure's search.
lag_correlation <- function(r, groups, lags = 1L) {
  products <- .Call(C_quor_neighbour_products, as.double(r), groups, as.integer(lags))
  value <- products[-1] / products[1]
  value[!is.finite(value)] <- 0
  pmax(-0.9, pmin(0.9, value))
}

correlation_car1 <- function(cor, groups, times, run) {
  if (is.null(times) || ncol(times) != 1) stop("cor_car1() needs one time covariate: ~ time | g", call. = FALSE)
  times <- as.double(times)
  sizes <- groups[4 + seq_len(groups[2])]
  steps <- within_steps(times, run)
  if (any(steps == 0)) stop("cor_car1() needs distinct times within each group", call. = FALSE)
  # The fit reads the times in units of the median step: its parameter is the correlation at
  # that lag, Phi^unit, so that it does not depend on the times' units. Phi per unit of the
  # times is reported; where the units put it beyond what a double holds (within 1e-10 of 1,
  # or below the smallest double), the fit is refused.
  unit <- if (length(steps)) stats::median(steps) else 1
  scaled <- times / unit
  scan <- stats::qlogis(c(0.02, 0.2, 0.4, 0.6, 0.8, 0.9, 0.97))
  # At the edge of the range (a boundary fit, no correlation or all of it) Phi is 0 or 1.
  per_unit <- function(theta) {
    log_phi <- stats::plogis(theta, log.p = TRUE) / unit
    interior <- within_scan(theta, scan)
    if (interior && (log_phi > -1e-10 || log_phi < log(.Machine$double.xmin)))
      stop(sprintf(paste("cor_car1(): in these units (a median step of %g between times) the correlation per",
                         "unit of time is %s: rescale the times (divide them by %g)"),
                   unit, if (log_phi > -1e-10) "closer to 1 than a double can tell" else "below the smallest double",
                   unit), call. = FALSE)
    exp(log_phi)
  }
  start <- stats::qlogis(min(0.99, max(0.01, cor$start^unit)))
  structure <- serial_structure(1L, start, core_correlation("car1", groups, reals = scaled), sizes,
    function(theta) c(Phi = per_unit(theta)),
    list(link = function(phi) stats::qlogis(phi^unit), inverse = function(t) stats::plogis(t)^(1 / unit)),
    scan = scan)
  # The correlation at the median step, from the lag-one correlation at the mean step.
  step <- if (length(steps)) mean(steps) / unit else 1
  # The rows in time order within each group form a Markov chain: row i is correlated
  # Phi^step with the row before it, step its distance in median steps (0 for a group's first).
  structure$markov_steps <- c(0, abs(diff(scaled))) * c(0, run[-1] == run[-length(run)])
  structure$markov_log_correlation <- function(theta) stats::plogis(theta, log.p = TRUE)
  structure$moment_start <- function(residuals) {
    rho <- max(0.05, lag_correlation(residuals, groups))
    stats::qlogis(min(0.95, max(0.01, rho^(1 / step))))
  }
  structure
}

max_arma_lag <- 1e7

correlation_arma <- function(cor, groups, times, run) {
  sizes <- groups[4 + seq_len(groups[2])]
  times <- if (is.null(times)) sequence(sizes) else as.double(times)
  if (any(times != round(times))) stop("cor_arma() needs whole-number times", call. = FALSE)
  # The core tabulates the correlation at every lag up to the largest difference within a group.
  if (max(abs(times)) > max_arma_lag) stop(sprintf("cor_arma() needs times within +-%g", max_arma_lag), call. = FALSE)
  times <- as.integer(times)
  # The rows are in time order within each group: a repeated time is a step of 0, and a
  # group's span its last time less its first.
  if (any(within_steps(times, run) == 0)) stop("cor_arma() needs distinct times within each group", call. = FALSE)
  ends <- cumsum(sizes)
  lag <- max(0L, times[ends] - times[ends - sizes + 1L])
  p <- cor$p
  q <- cor$q
  if (p + q > lag)
    stop(sprintf("cor_arma() has p + q = %d coefficients, more than the largest time span within a group (%d)",
                 p + q, lag), call. = FALSE)
  value <- if (is.null(cor$start)) numeric(p + q) else cor$start
  start <- .C(C_ARMA_unconstCoef, p, q, pars = as.double(value))$pars
  names <- c(if (p) paste0("Phi", seq_len(p)), if (q) paste0("Theta", seq_len(q)))
  # Whitened by the Kalman filter of the process, in time linear in the rows.
  structure <- serial_structure(p + q, start, core_correlation("arma", groups, c(p, q, lag, times)), sizes,
    function(theta) stats::setNames(.C(C_ARMA_constCoef, p, q, pars = as.double(theta))$pars, names),
    # The stationary and invertible coefficients do not form a box: their own scale it is.
    list(link = identity, inverse = identity))
  # An autoregression on consecutive times: each row after the first p is whitened by the
  # same p + 1 coefficients.
  consecutive <- all(within_steps(times, run) == 1)
  if (q == 0 && consecutive) structure$lag_order <- p
  # A start from the residuals: the Yule-Walker coefficients of their correlations at lags 1
  # to p (times that far apart within a group), no moving average; none where those do not
  # make a stationary autoregression.
  structure$moment_start <- function(residuals) {
    zero <- numeric(p + q)
    if (p == 0) return(zero)
    rho <- c(1, if (consecutive) lag_correlation(residuals, groups, p)
                else vapply(seq_len(p), function(h) time_lag_correlation(residuals, times, run, h), 0))
    coefficients <- tryCatch(solve(stats::toeplitz(rho[seq_len(p)]), rho[-1]), error = function(e) NULL)
    if (is.null(coefficients)) return(zero)
    tryCatch(.C(C_ARMA_unconstCoef, p, q, pars = as.double(c(coefficients, numeric(q))))$pars,
             error = function(e) zero)
  }
  structure
}

# The correlation of residuals r at rows whose whole-number times lie h apart within a group
# (rows in groups `run`, times increasing within each), kept within (-0.9, 0.9).
time_lag_correlation <- function(r, times, run, h) {
  n <- length(r)
  total <- 0
  for (m in seq_len(min(h, n - 1))) {
    pairs <- which(run[-seq_len(m)] == run[seq_len(n - m)] & times[-seq_len(m)] - times[seq_len(n - m)] == h)
    total <- total + sum(r[pairs] * r[pairs + m])
  }
  value <- total / sum(r^2)
  if (!is.finite(value)) value <- 0
  max(-0.9, min(0.9, value))
}

correlation_exchangeable <- function(cor, groups, times, run) {
  sizes <- groups[4 + seq_len(groups[2])]
  # Correlations above -1/(n - 1) keep every group's matrix positive definite.
  lower <- if (max(sizes) > 1) -1 / (max(sizes) - 1) else -1
  if (cor$start <= lower) stop(sprintf("'value' must be above %g for these groups", lower), call. = FALSE)
  # Whitened in closed form, in time linear in the rows.
  serial_structure(1L, compsymm_theta(cor$start, lower), core_correlation("exchangeable", groups, reals = lower), sizes,
    function(theta) c(Rho = compsymm_rho(theta, lower)),
    list(link = function(rho) compsymm_theta(rho, lower), inverse = function(t) compsymm_rho(t, lower)),
    scan = compsymm_theta(lower + (1 - lower) * c(0.03, 0.15, 0.3, 0.5, 0.7, 0.85, 0.97), lower))
}

correlation_unstructured <- function(cor, groups, positions, run) {
  if (is.null(positions) || ncol(positions) != 1)
    stop("cor_unstructured() needs one position covariate: ~ position | g", call. = FALSE)
  levels <- sort(unique(as.vector(positions)))
  index <- match(as.vector(positions), levels) - 1L
  # The rows are in position order within each group: a repeated position is a step of 0.
  if (any(within_steps(index, run) == 0))
    stop("cor_unstructured() needs distinct positions within each group", call. = FALSE)
  K <- length(levels)
  npar <- K * (K - 1) / 2
  sizes <- groups[4 + seq_len(groups[2])]
  check_pairs_observed(levels, index, run, sizes)
  pairs <- which(upper.tri(diag(K)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  names <- sprintf("cor(%s,%s)", levels[pairs[, 1]], levels[pairs[, 2]])
  natural <- cor$parametrisation == "natural"
  # Zero correlations: 0 for the natural map; angles of pi/2 (parameter 0) for the spherical one.
  full <- function(theta) {
    if (natural) .C(C_nat_fullCorr, theta, K, crr = double(npar))$crr
    else .C(C_symm_fullCorr, theta, K, crr = double(npar))$crr
  }
  # The natural map does not keep the matrix positive definite; where it is not, the
  # structure is undefined.
  positive_definite <- function(theta) {
    C <- diag(K)
    C[lower.tri(C)] <- full(theta)  # pairs (a, b) row by row above = column by column below
    C[upper.tri(C)] <- t(C)[upper.tri(C)]
    !inherits(tryCatch(chol(C), error = function(e) e), "error")
  }
  parameters_of <- function(C) if (natural) 2 * atanh(C[pairs]) else spherical_parameters(C)
  moment_correlations <- function(residuals) position_correlations(residuals, run, index, K)
  # A start from the data: the moment correlations, in the parametrisation's terms.
  start_from <- function(residuals) parameters_of(moment_correlations(residuals))
  # Starts for a search that may have several maxima: the moment correlations, the AR(1) and
  # the exchangeable matrices nearest them (their mean correlation at neighbouring positions,
  # and overall, within (0.05, 0.9)), and no correlation.
  starts_from <- function(residuals) {
    C <- moment_correlations(residuals)
    lag <- abs(outer(seq_len(K), seq_len(K), "-"))
    neighbour <- min(0.9, max(0.05, mean(C[lag == 1])))
    overall <- min(0.9, max(0.05, mean(C[lag > 0])))
    list(parameters_of(C), parameters_of(neighbour^lag), parameters_of(overall + (1 - overall) * diag(K)),
         parameters_of(diag(K)))
  }
  structure <- serial_structure(npar, numeric(npar), core_correlation("unstructured", groups, c(K, natural, index)),
    sizes,
    function(theta) stats::setNames(full(theta), names), correlation_scale,
    defined = if (natural) positive_definite else function(theta) TRUE)
  structure$start_from <- start_from
  structure$starts_from <- starts_from
  if (natural) {
    # The natural map leaves the positive-definite matrices at its boundary, where a search
    # stalls. The spherical map spans the same matrices without a boundary: the search runs
    # there and is polished here.
    spherical <- correlation_unstructured(utils::modifyList(cor, list(parametrisation = "spherical")), groups,
                                          positions, run)
    structure$surrogate <- list(structure = spherical,
                                convert = function(theta) 2 * atanh(unname(spherical$natural(theta))))
  }
  structure
}

# The moment correlations of least-squares residuals (rows of groups `run`, at the 0-based
# positions `index` of K) at each pair of positions, moved toward the identity until positive
# definite.
position_correlations <- function(residuals, run, index, K) {
  # A group to a row, a position to a column (0 where the group lacks it).
  at <- cbind(run, index + 1L)
  R <- matrix(0, max(run), K)
  R[at] <- residuals
  observed <- matrix(0, max(run), K)
  observed[at] <- 1
  C <- stats::cov2cor(crossprod(R) / crossprod(observed))
  e <- eigen(C, symmetric = TRUE)
  stats::cov2cor(e$vectors %*% (pmax(e$values, 0.05) * t(e$vectors)))
}

# The spherical parameters of a correlation matrix C: the rows of L = t(chol(C)) have unit
# length, row i being (cos a1, sin a1 cos a2, ..., sin a1 ... sin a_i) for angles a in (0, pi),
# each angle pi * plogis(parameter); parameters row by row.
spherical_parameters <- function(C) {
  L <- t(chol(C))
  K <- nrow(C)
  unlist(lapply(seq_len(K)[-1], function(i) {
    remaining <- 1
    vapply(seq_len(i - 1), function(j) {
      cosine <- max(-1, min(1, L[i, j] / remaining))
      angle <- acos(cosine)
      remaining <<- remaining * sin(angle)
      stats::qlogis(angle / pi)
    }, 0)
  }))
}

# Refuses positions whose correlation no group can show: each pair of positions must occur
# together in some group. Counted before any K x K table is made, so that a covariate with
# many values (a continuous one) is refused at once.
check_pairs_observed <- function(levels, index, run, sizes) {
  K <- length(levels)
  if (K < 2) stop("cor_unstructured() needs at least two positions", call. = FALSE)
  if (K * (K - 1) / 2 > sum(sizes * (sizes - 1) / 2))
    stop(sprintf(paste("cor_unstructured() has %d positions, %g correlations, more than the groups' pairs of",
                       "observations (%g): use fewer positions or a structured correlation"),
                 K, K * (K - 1) / 2, sum(sizes * (sizes - 1) / 2)), call. = FALSE)
  incidence <- matrix(0, length(sizes), K)
  incidence[cbind(run, index + 1L)] <- 1
  together <- crossprod(incidence)
  missing <- which(together == 0 & upper.tri(together), arr.ind = TRUE)
  if (nrow(missing))
    stop(sprintf("positions %s and %s never occur in the same group: their correlation cannot be estimated",
                 levels[missing[1, 1]], levels[missing[1, 2]]), call. = FALSE)
}

correlation_spatial <- function(cor, groups, coords, run) {
  sizes <- groups[4 + seq_len(groups[2])]
  if (is.null(coords)) stop("cor_spatial() needs coordinates: ~ x + y | g", call. = FALSE)
  distances <- unlist(lapply(split(seq_len(nrow(coords)), run), function(rows) {
    d <- as.matrix(stats::dist(coords[rows, , drop = FALSE]))
    d[lower.tri(d)]
  }), use.names = FALSE)
  if (length(distances) && any(distances == 0))
    stop("cor_spatial() needs distinct coordinates within each group", call. = FALSE)
  offsets <- sizes * (sizes - 1) / 2
  groups <- as.integer(c(sum(sizes), length(sizes), spatial_codes[[cor$kernel]], 0L, sizes,
                         cumsum(c(0, offsets))[seq_along(sizes)]))
  minD <- if (length(distances)) min(distances) else 0
  shifted <- cor$kernel %in% c("spherical", "linear")
  range <- if (is.null(cor$start)) {
    if (length(distances)) 0.75 * max(distances) else 1
  } else cor$start
  base_range <- if (shifted) range - minD else range
  if (!(base_range > 0)) stop("'range' must exceed the smallest distance for this kernel", call. = FALSE)
  # The fit reads the distances in units of their median, so that it does not depend on the
  # coordinates' units: its parameter is the log of the range (less the smallest distance for
  # the kernels shifted by it) in those units.
  unit <- if (length(distances)) stats::median(distances) else 1
  scaled <- distances / unit
  scaled_min <- minD / unit
  start <- c(log(base_range / unit), if (cor$nugget) stats::qlogis(cor$nugget_value))
  nug <- as.integer(cor$nugget)
  shift <- if (shifted) minD else 0
  serial_structure(length(start), start, core_correlation("spatial", groups, nug, c(scaled_min, scaled)), sizes,
    function(theta) c(range = exp(theta[1]) * unit + shift, if (cor$nugget) c(nugget = stats::plogis(theta[2]))),
    list(link = function(v) c(log((v[1] - shift) / unit), if (cor$nugget) stats::qlogis(v[2])),
         inverse = function(s) c(exp(s[1]) * unit + shift, if (cor$nugget) stats::plogis(s[2]))),
    scan = log(c(0.05, 0.2, 0.5, 1, 2, 5, 20)))
}

# The registry of the structures: each constructor's kind, with the function that binds it to
# the data (prepare(cor, groups, covariate, run): the routines' group description of the
# ordered rows, their covariate matrix or NULL, each row's group), whether it needs groups of
# two rows or more (needs_pairs), whether a group's matrix is fixed by its size and the codes of
# its rows' covariate (shapes_apply), whether its correlations are linear in its reported
# parameters (linear: no second derivatives for the small-sample terms), and whether, without
# a covariate, they follow the rows' order within a group (row_order).
correlation_kinds <- list(
  ar1 = list(prepare = correlation_ar1, needs_pairs = TRUE, shapes_apply = TRUE, linear = FALSE, row_order = TRUE),
  car1 = list(prepare = correlation_car1, needs_pairs = TRUE, shapes_apply = FALSE, linear = FALSE, row_order = FALSE),
  arma = list(prepare = correlation_arma, needs_pairs = FALSE, shapes_apply = TRUE, linear = FALSE, row_order = TRUE),
  exchangeable = list(prepare = correlation_exchangeable, needs_pairs = TRUE, shapes_apply = TRUE, linear = TRUE,
                      row_order = FALSE),
  unstructured = list(prepare = correlation_unstructured, needs_pairs = FALSE, shapes_apply = TRUE, linear = TRUE,
                      row_order = FALSE),
  spatial = list(prepare = correlation_spatial, needs_pairs = FALSE, shapes_apply = FALSE, linear = FALSE,
                 row_order = FALSE))
