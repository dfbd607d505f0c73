# The covariance kinds of the random effects: each kind's code, and the map from a level's
# bounded parameters to its relative covariance factor Lambda (Var(b) = sigma^2 Lambda Lambda'),
# with the derivative, the start and the canonical form of the parameters.
#
# The log-likelihood depends on Lambda through Lambda Lambda' only, and is smooth in Lambda
# everywhere: a parameter at its bound (a singular covariance) is an ordinary point, where
# differences may step to either side, and a point beyond the bounds has its equivalent within
# them (`canonical`: flipping the sign of a column of Lambda leaves Lambda Lambda' as it is).

pd_kinds <- c(matrixlog = 0L, diagonal = 1L, identity = 2L, compsymm = 3L, logchol = 4L)

# Compound symmetry's correlation rho, which must lie above lower = -1 / (n - 1) for blocks of
# n, and its unconstrained parameter t = log((rho - lower) / (1 - rho)), both ways: the map of
# the engine's compound-symmetry factors and correlation structure.
compsymm_theta <- function(rho, lower) log((rho - lower) / (1 - rho))
compsymm_rho <- function(t, lower) (lower + exp(t)) / (1 + exp(t))

# The map of one level's covariance kind (q random effects; scale: the root mean squares of
# the level's design columns, on which the parameters live, so that they are comparable and
# of order one, kept as `scale`): the parameter count, their lower bounds, lambda(theta) the factor,
# gradient(G) the derivatives in theta from G = d loglik / d Lambda, start(D) the parameters
# of the relative covariance D (projected on the kind), and canonical(theta) the parameters
# within the bounds of the same covariance.
#   general:   Lambda = S^-1 T, T lower triangular with a diagonal >= 0 (theta: T's lower
#              triangle by columns); S = diag(scale)
#   diagonal:  Lambda = S^-1 diag(theta), theta >= 0
#   identity:  Lambda = theta I / s, theta >= 0, s the mean scale
#   compsymm:  Lambda = (theta_1 (I - J / q) + theta_2 J / q) / s, both >= 0: the relative
#              covariance theta_1^2 (I - J / q) + theta_2^2 J / q has variance
#              (theta_2^2 + (q - 1) theta_1^2) / q and correlation from -1 / (q - 1)
#              (theta_2 = 0) to 1 (theta_1 = 0)
covariance_map <- function(kind, q, scale) {
  s <- mean(scale)
  map <- switch(names(pd_kinds)[pd_kinds == kind],
    diagonal = list(count = q, lower = rep(0, q),
                    lambda = function(theta) diag(theta / scale, q),
                    gradient = function(G) diag(G) / scale,
                    start = function(D) sqrt(pmax(diag(D), 0)) * scale, canonical = abs),
    identity = list(count = 1L, lower = 0,
                    lambda = function(theta) diag(theta / s, q),
                    gradient = function(G) sum(diag(G)) / s,
                    start = function(D) sqrt(max(mean(diag(D)), 0)) * s, canonical = abs),
    compsymm = {
      J <- matrix(1 / q, q, q)
      E <- diag(q) - J
      list(count = 2L, lower = c(0, 0),
           lambda = function(theta) (theta[1] * E + theta[2] * J) / s,
           gradient = function(G) c(sum(G * E), sum(G * J)) / s,
           start = function(D) sqrt(pmax(c(sum(D * E) / max(q - 1, 1), sum(D * J)), 0)) * s, canonical = abs)
    },
    {
      lower_entries <- lower.tri(diag(q), diag = TRUE)
      triangle <- function(theta) {
        T <- matrix(0, q, q)
        T[lower_entries] <- theta
        T
      }
      list(count = q * (q + 1L) / 2L, lower = ifelse(row(diag(q)) == col(diag(q)), 0, -Inf)[lower_entries],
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
    })
  c(map, list(scale = scale))
}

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
