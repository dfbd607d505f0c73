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
  handle_objective(.Call(C_quor_mixed_model, double_matrix(decomposed$zx), as.integer(decomposed$dims),
                         as.logical(reml), as.logical(keep_factors)), maps)
}

# mixed_objective() on a model handle; prepare() runs before each evaluation (it puts a
# transformed model's rows at the objective's residual parameters).
handle_objective <- function(handle, maps, prepare = function() NULL) {
  ranges <- map_ranges(maps)
  lambdas <- function(theta) lapply(seq_along(maps), function(i) maps[[i]]$lambda(theta[ranges[[i]]]))
  at_factors <- function(lambda, what = 0L, sigma2 = 0) {
    prepare()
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
  s[!(s > 0 & is.finite(s))] <- 1
  s
}

# The maps of the levels (finest first; q their sizes, kinds their codes) on the scale of the
# random-effects columns of the engine's model matrix zx.
level_maps <- function(zx, q, kinds) squares_maps(column_squares(zx[, seq_len(sum(q)), drop = FALSE]), nrow(zx), q, kinds)

# level_maps() from the sums of squares of the random-effects columns over N rows.
squares_maps <- function(squares, N, q, kinds) {
  ends <- cumsum(q)
  lapply(seq_along(q), function(i) covariance_map(kinds[i], q[i], root_mean_squares(squares[ends[i] - q[i] + seq_len(q[i])], N)))
}

# The model matrix zx (the engine's order: data rows `rows`, layout dims) under the residual
# model (its variance covariate at `fitted`), as maximize_joint() reads it: a handle whose rows
# hold(theta) transforms at the residual parameters theta (scaled and whitened, then
# decomposed, in the handle's own buffers), giving the decomposed random-effects columns' sums
# of squares and the transformation's log-determinant, or NULL where the model is undefined.
# The handle keeps the last `slots` transformations: hold() of parameters it keeps makes
# theirs the one evaluated, and gives their result again.
transformed_model <- function(zx, dims, rows, residual, fitted, reml, slots = 4L) {
  handle <- .Call(C_quor_transformed_model, double_matrix(zx), as.integer(dims), as.logical(reml), TRUE,
                  as.integer(slots))
  cor <- residual$cor
  kept <- vector("list", slots)
  used <- integer(slots)
  active <- 0L
  # The transformation at theta into slot k, NULL where the model is undefined there.
  transform <- function(theta, k) {
    kept[k] <<- list(NULL)
    active <<- 0L
    scaled <- residual$scaling(theta, fitted, rows)
    if (is.null(scaled)) return(NULL)
    theta_cor <- residual$split(theta)$cor
    if (!is.null(cor) && !cor$defined(theta_cor)) return(NULL)
    core <- cor$core
    white <- tryCatch(.Call(C_quor_transform_rows, handle, k, scaled$multipliers, core$kind, core$groups,
                            as.double(theta_cor), core$integers, core$reals), error = function(e) NULL)
    if (is.null(white) || !is.finite(white$logdet)) return(NULL)
    active <<- k
    kept[[k]] <<- list(theta = theta, result = list(squares = white$squares, logdet = white$logdet + scaled$logdet))
    kept[[k]]$result
  }
  hold <- function(theta) {
    # The active slot is the one used last.
    if (active && identical(kept[[active]]$theta, theta)) return(kept[[active]]$result)
    for (k in seq_len(slots)) if (!is.null(kept[[k]]) && identical(kept[[k]]$theta, theta)) {
      if (k != active) {
        .Call(C_quor_activate_slot, handle, k)
        active <<- k
      }
      used[k] <<- max(used) + 1L
      return(kept[[k]]$result)
    }
    k <- which.min(used)
    used[k] <<- max(used) + 1L
    transform(theta, k)
  }
  list(handle = handle, N = nrow(zx), hold = hold)
}

# maximize_joint()'s objective_at(theta) on the transformed model `model` (transformed_model();
# q and kinds: the levels', finest first): the objective at the residual parameters theta,
# whose evaluations put the handle at theta, and the transformation's log-determinant.
transformed_objectives <- function(model, q, kinds) cached_objectives(function(theta) {
  white <- model$hold(theta)
  if (!is.null(white))
    list(objective = handle_objective(model$handle, squares_maps(white$squares, model$N, q, kinds),
                                      function() model$hold(theta)),
         logdet = white$logdet)
}, model$hold)

# maximize_joint()'s objective_at(theta) on the decomposed models model_at(theta) makes (with
# their maps and log-determinant, NULL where undefined), as a source's blocks reduce them.
decomposed_objectives <- function(model_at, reml) cached_objectives(function(theta) {
  model <- model_at(theta)
  if (!is.null(model)) list(objective = mixed_objective(model$decomposed, model$maps, reml), logdet = model$logdet)
})

# The objectives make(theta) makes at residual parameters theta (NULL where the model is
# undefined), the last few kept: differences in the covariance parameters share them.
# hold(theta) runs before a kept objective is returned (it puts a transformed handle back at
# theta, for the caller's calls on the handle itself).
cached_objectives <- function(make, hold = function(theta) NULL) {
  cache <- list()
  function(theta) {
    for (entry in cache) if (identical(entry$theta, theta)) {
      if (!is.null(entry$at)) hold(theta)
      return(entry$at)
    }
    at <- make(theta)
    cache <<- c(list(list(theta = theta, at = at)), cache)[seq_len(min(length(cache) + 1L, 4L))]
    at
  }
}
