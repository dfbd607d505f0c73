# The starts of the mixed fits' search: the moment estimate of a model of one level, and the
# engine's built-in start on a model of several; the engine's EM iterations from there only
# where the caller asks for them.

# The start of the search. A model of one level starts from the moment estimate of its
# relative covariance (moment_start()); otherwise, or where that is not determined, from the
# engine's built-in start (builtin_factors()). em_iterations EM iterations of the engine
# follow where asked for (q: the levels' sizes, kinds their codes, finest first). The result
# is in the parameters of the objective's maps.
mixed_start <- function(objective, q, kinds, em_iterations) {
  moments <- moment_start(objective)
  if (!is.null(moments) && em_iterations == 0L) return(map_start(objective$maps, list(moments)))
  if (em_iterations == 0L)
    return(map_start(objective$maps, lapply(factor_blocks(builtin_factors(objective), q), relative_covariance)))
  from <- if (!is.null(moments) && kinds[1] != pd_kinds[["compsymm"]]) as.vector(chol(solve(moments)))
          else if (kinds[1] == pd_kinds[["compsymm"]]) identity_factors(q)
          else builtin_factors(objective)
  factors <- em_factors(objective, from, kinds, em_iterations)
  covariances <- tryCatch(lapply(factor_blocks(factors, q), relative_covariance), error = function(e) NULL)
  if (is.null(covariances) || !all(is.finite(unlist(covariances))))
    covariances <- lapply(factor_blocks(builtin_factors(objective), q), relative_covariance)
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

# The engine's precision factors (each level's block D, D'D the inverse of its relative
# covariance, finest first) after `iterations` EM iterations on the objective's model from
# the factors `from`, each level kept within its kind.
em_factors <- function(objective, from, kinds, iterations)
  .Call(C_quor_mixed_em, objective$handle, as.double(from), as.integer(iterations), as.integer(kinds))

# The engine's built-in start on the objective's model: diagonal factor blocks (finest first)
# with entries 0.375 sqrt(S / m), S the sum of squares of the column and m the level's number
# of groups.
builtin_factors <- function(objective) .Call(C_quor_builtin_start, objective$handle)

# The relative covariance (D'D)^-1 of a level from its factor block D, as D^-1 D^-T: a
# variance vanishing at the boundary makes D ill-conditioned, and D'D squares that.
relative_covariance <- function(D) tcrossprod(solve(D))

# Identity factor blocks of the sizes q.
identity_factors <- function(q) unlist(lapply(q, function(k) as.vector(diag(k))))

# The factor blocks of the levels (q: their sizes, in the order of the vector) from their
# concatenation.
factor_blocks <- function(factors, q) {
  ends <- cumsum(q^2)
  lapply(seq_along(q), function(i) matrix(factors[ends[i] - q[i]^2 + seq_len(q[i]^2)], q[i]))
}
