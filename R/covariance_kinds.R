# The covariance kinds of the random effects, in one table: each kind's code, the map from a
# level's bounded parameters to its relative covariance factor Lambda (Var(b) = sigma^2 Lambda
# Lambda'), with the derivative, the start and the canonical form of the parameters, the
# parameters a fit reports with their scales, and the basis of the small-sample terms. The
# engine's built-in start is its own (builtin_factors()).
#
# The log-likelihood depends on Lambda through Lambda Lambda' only, and is smooth in Lambda
# everywhere: a parameter at its bound (a singular covariance) is an ordinary point, where
# differences may step to either side, and a point beyond the bounds has its equivalent within
# them (`canonical`: flipping the sign of a column of Lambda leaves Lambda Lambda' as it is).

# Compound symmetry's correlation rho, which must lie above lower = -1 / (n - 1) for blocks of
# n, and its unconstrained parameter t = log((rho - lower) / (1 - rho)), both ways: the map of
# the engine's compound-symmetry factors and correlation structure.
compsymm_theta <- function(rho, lower) log((rho - lower) / (1 - rho))
compsymm_rho <- function(t, lower) (lower + exp(t)) / (1 + exp(t))

# The maps of the kinds, S = diag(scale), s the mean scale:
#   diagonal:  Lambda = S^-1 diag(theta), theta >= 0
diagonal_map <- function(q, scale)
  list(count = q, lower = rep(0, q),
       lambda = function(theta) diag(theta / scale, q),
       gradient = function(G) diag(G) / scale,
       start = function(D) sqrt(pmax(diag(D), 0)) * scale, canonical = abs)

#   identity:  Lambda = theta I / s, theta >= 0
identity_map <- function(q, scale) {
  s <- mean(scale)
  list(count = 1L, lower = 0,
       lambda = function(theta) diag(theta / s, q),
       gradient = function(G) sum(diag(G)) / s,
       start = function(D) sqrt(max(mean(diag(D)), 0)) * s, canonical = abs)
}

#   compsymm:  Lambda = (theta_1 (I - J / q) + theta_2 J / q) / s, both >= 0: the relative
#              covariance theta_1^2 (I - J / q) + theta_2^2 J / q has variance
#              (theta_2^2 + (q - 1) theta_1^2) / q and correlation from -1 / (q - 1)
#              (theta_2 = 0) to 1 (theta_1 = 0)
compsymm_map <- function(q, scale) {
  s <- mean(scale)
  J <- matrix(1 / q, q, q)
  E <- diag(q) - J
  list(count = 2L, lower = c(0, 0),
       lambda = function(theta) (theta[1] * E + theta[2] * J) / s,
       gradient = function(G) c(sum(G * E), sum(G * J)) / s,
       start = function(D) sqrt(pmax(c(sum(D * E) / max(q - 1, 1), sum(D * J)), 0)) * s, canonical = abs)
}

#   general:   Lambda = S^-1 T, T lower triangular with a diagonal >= 0 (theta: T's lower
#              triangle by columns)
general_map <- function(q, scale) {
  lower_entries <- lower.tri(diag(q), diag = TRUE)
  triangle <- function(theta) {
    T <- matrix(0, q, q)
    T[lower_entries] <- theta
    T
  }
  # The diagonal's entries are bounded below by 0, the others free.
  lower <- rep(-Inf, q * (q + 1L) / 2L)
  lower[which(lower_entries) %in% ((seq_len(q) - 1L) * (q + 1L) + 1L)] <- 0
  list(count = q * (q + 1L) / 2L, lower = lower,
       lambda = function(theta) triangle(theta) / scale,
       gradient = function(G) (G / scale)[lower_entries],
       start = function(D) {
         T <- tryCatch(t(chol(D * (scale %o% scale))), error = function(e) diag(sqrt(pmax(diag(D), 0)) * scale, q))
         T[lower_entries]
       },
       canonical = function(theta) {
         T <- triangle(theta)
         (T * rep(ifelse(diag(T) < 0, -1, 1), each = q))[lower_entries]
       })
}

# The table of the kinds. Each kind has its code in the engine and, for a level of q random
# effects:
#   map(q, scale): its parameters' map to the relative covariance factor (covariance_map());
#   reported(q):   the parameters a fit reports, standard deviations and correlations: which
#                  of them each of the q standard deviations and of the correlations of the
#                  pairs (1,2), (1,3), ..., (2,3), ... is (sd_of, cor_of), and the scale of
#                  each for its intervals ("log", "fisher", "compsymm" for compound
#                  symmetry's one correlation);
#   basis(q):      the matrices E_m with D = sum_m d_m E_m of its covariances D, stacked, and
#                  the names of the d_m (the small-sample terms' derivatives).
covariance_kinds <- local({
  pairs_of <- function(q) q * (q - 1L) / 2L
  unit <- function(q, i, j) {
    E <- matrix(0, q, q)
    E[i, j] <- E[j, i] <- 1
    E
  }
  stacked <- function(terms) list(values = as.double(unlist(lapply(terms, `[[`, 1))), names = vapply(terms, `[[`, "", 2))
  general <- function(code) list(code = code, map = general_map,
    reported = function(q) list(sd_of = seq_len(q), cor_of = q + seq_len(pairs_of(q)),
                                scales = c(rep("log", q), rep("fisher", pairs_of(q)))),
    basis = function(q) {
      pairs <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
      stacked(lapply(seq_len(nrow(pairs)), function(m) {
        i <- pairs[m, 1]
        j <- pairs[m, 2]
        list(unit(q, i, j), if (i == j) sprintf("var%d", i) else sprintf("cov%d%d", j, i))
      }))
    })
  list(
    matrixlog = general(0L),
    diagonal = list(code = 1L, map = diagonal_map,
      reported = function(q) list(sd_of = seq_len(q), cor_of = integer(), scales = rep("log", q)),
      basis = function(q) stacked(lapply(seq_len(q), function(i) list(unit(q, i, i), sprintf("var%d", i))))),
    identity = list(code = 2L, map = identity_map,
      reported = function(q) list(sd_of = rep(1L, q), cor_of = integer(), scales = "log"),
      basis = function(q) stacked(list(list(diag(q), "var")))),
    compsymm = list(code = 3L, map = compsymm_map,
      reported = function(q) list(sd_of = rep(1L, q), cor_of = rep(2L, pairs_of(q)), scales = c("log", "compsymm")),
      basis = function(q) stacked(list(list(diag(q), "var"), list(matrix(1, q, q) - diag(q), "cov")))),
    logchol = general(4L))
})

# The kinds' codes by name.
pd_kinds <- vapply(covariance_kinds, `[[`, 0L, "code")

# The entry of the table of the kind of code `code`.
covariance_kind <- function(code) covariance_kinds[[match(code, pd_kinds)]]

# The map of one level's covariance kind (code `kind`; q random effects; scale: the root mean
# squares of the level's design columns, on which the parameters live, so that they are
# comparable and of order one, kept as `scale`): the parameter count, their lower bounds,
# lambda(theta) the factor, gradient(G) the derivatives in theta from G = d loglik / d Lambda,
# start(D) the parameters of the relative covariance D (projected on the kind), and
# canonical(theta) the parameters within the bounds of the same covariance.
covariance_map <- function(kind, q, scale) c(covariance_kind(kind)$map(q, scale), list(scale = scale))

# A covariance kind's basis (see covariance_kinds), by the kind's name.
covariance_basis <- function(kind, q) covariance_kinds[[kind]]$basis(q)

# The parameters within the bounds of the covariances at theta.
map_canonical <- function(objective, theta) {
  for (i in seq_along(objective$maps)) theta[objective$ranges[[i]]] <- objective$maps[[i]]$canonical(theta[objective$ranges[[i]]])
  theta
}

# The parameters of the relative covariances D (a list, levels finest first) under the maps.
map_start <- function(maps, D) unlist(lapply(seq_along(maps), function(i) maps[[i]]$start(D[[i]])))

# The positions of each map's parameters in theta.
map_ranges <- function(maps) {
  counts <- vapply(maps, `[[`, 0, "count")
  ends <- cumsum(counts)
  lapply(seq_along(maps), function(i) ends[i] - counts[i] + seq_len(counts[i]))
}

# Each level's factor (finest first) at the parameters theta of the maps.
mixed_objective_lambdas <- function(maps, theta) {
  ranges <- map_ranges(maps)
  lapply(seq_along(maps), function(i) maps[[i]]$lambda(theta[ranges[[i]]]))
}

# The maps of a mixed fit's levels (finest first), at the scales its search used (a nonlinear
# fit's linearization: unit scales).
fit_maps <- function(fit) {
  q <- rev(fit$q)
  lapply(seq_along(q), function(i)
    covariance_map(fit$kinds[i], q[i], if (!is.null(fit$factor_scales)) fit$factor_scales[[i]] else rep(1, q[i])))
}
