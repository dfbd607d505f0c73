# The objective of the mixed fits: the profiled (restricted) log-likelihood of a decomposed
# model in each level's relative covariance factor, as the core evaluates it on a model
# handle, with the maps of the levels on the scale of their designs, and under a residual
# model at each of its parameters.

# The objective of a decomposed model (decomposed_model(), levels finest first) under the
# maps of its levels (finest first): a model handle, the parameters' lower bounds, and
# evaluate(theta, what, sigma2) with the core's results at theta (what: 0 the log-likelihood, 1
# with its gradient in theta, 2 with the estimates, 3 both; the gradient only on one level, of
# the log-likelihood with sigma^2 profiled out, or at sigma^2 = sigma2 where that is positive) plus
# `lambda`, the factors there (finest first); at_factors(lambda, what, sigma2) the same at
# factors given directly (a list, finest first), the gradient (in Lambda) at sigma^2 = sigma2
# where that is positive. keep_factors = FALSE trades a gradient's second reduction of
# the groups for the memory of their factors.
mixed_objective <- function(decomposed, maps, reml, keep_factors = TRUE) {
  # The handle views the decomposed rows, which it keeps alive.
  handle <- .Call(C_quor_mixed_model, double_matrix(decomposed$zx), as.integer(decomposed$dims), as.logical(reml),
                  as.logical(keep_factors))
  ranges <- map_ranges(maps)
  lambdas <- function(theta) mixed_objective_lambdas(maps, theta)
  at_factors <- function(lambda, what = 0L, sigma2 = 0) {
    .Call(C_quor_mixed_evaluate, handle, as.double(unlist(lambda)), as.integer(what), as.double(sigma2))
  }
  list(handle = handle, lower = unlist(lapply(maps, `[[`, "lower")), levels = length(maps),
       maps = maps, ranges = ranges, lambdas = lambdas, at_factors = at_factors,
       evaluate = function(theta, what = 0L, sigma2 = 0) {
         lambda <- lambdas(theta)
         result <- at_factors(lambda, what, sigma2)
         if (!is.null(result$gradient)) result$gradient <- maps[[1]]$gradient(result$gradient)
         c(result, list(lambda = lambda))
       })
}

# The root mean squares of a design's columns (1 for a column of zeros): the scale of the
# covariance parameters.
design_scale <- function(Z) root_mean_squares(column_squares(Z), nrow(Z))

# The root mean squares of columns from their sums of squares over N rows (1 for a column of
# zeros).
root_mean_squares <- function(squares, N) {
  s <- sqrt(squares / max(N, 1))
  ifelse(s > 0 & is.finite(s), s, 1)
}

# The maps of the levels (finest first; q their sizes, kinds their codes) on the scale of the
# random-effects columns of the engine's model matrix zx.
level_maps <- function(zx, q, kinds) squares_maps(column_squares(zx[, seq_len(sum(q)), drop = FALSE]), nrow(zx), q, kinds)

# level_maps() from the sums of squares of the random-effects columns over N rows.
squares_maps <- function(squares, N, q, kinds) {
  ends <- cumsum(q)
  lapply(seq_along(q), function(i) covariance_map(kinds[i], q[i], root_mean_squares(squares[ends[i] - q[i] + seq_len(q[i])], N)))
}

# level_maps() of a model matrix of N rows from its decomposition: the reduction's rotations
# keep the random-effects columns' sums of squares, and the rows it sets aside are zero there.
decomposed_maps <- function(decomposed, N, q, kinds) {
  columns <- seq_len(sum(q))
  stored <- matrix(decomposed$zx[seq_len(decomposed$dims[2L] * length(columns))], decomposed$dims[2L])
  squares_maps(column_squares(stored), N, q, kinds)
}

# The model matrix zx (the engine's order: data rows `rows`, layout dims) transformed by the
# residual model (its variance covariate at `fitted`) at theta, as maximize_joint() reads it:
# the decomposed model, the maps of its levels (decomposed_maps()) and the transformation's
# log-determinant; NULL where the model is undefined.
transformed_model <- function(zx, dims, rows, residual, fitted, q, kinds) {
  function(theta) {
    white <- residual$transform(zx, theta, fitted, rows)
    if (is.null(white)) return(NULL)
    decomposed <- decomposed_model(white$X, dims)
    list(decomposed = decomposed, maps = decomposed_maps(decomposed, nrow(zx), q, kinds), logdet = white$logdet)
  }
}
