# The result of a linear mixed fit: the estimates at the maximum, what lies at a boundary,
# the model at the residual parameters, and the fitted values.

# The estimates of a linear mixed fit at the maximum theta of its objective: coefficients,
# their covariance, sigma, each level's relative covariance factor and predicted random
# effects (levels outermost first), and the profiled log-likelihood without its constant.
# N: the rows; labels: each level's group labels (finest first, in the decomposed model's
# order); shapes: the designs' column names (design_shapes()); q outermost first; at: the
# objective's evaluation with the estimates at theta, where the search made it.
mixed_estimates <- function(objective, theta, N, labels, shapes, q, level_names, reml, at = NULL) {
  Q <- length(q)
  fixed_names <- shapes$X$dimnames[[2]]
  p <- length(fixed_names)
  if (is.null(at)) at <- objective$evaluate(theta, 2L)
  sigma <- exp(at$log_rss) / sqrt(N - reml * p)
  inverse <- backsolve(at$fixed_factor, diag(p))
  # Finest first in the core; users see the levels outermost first.
  random_effects <- stats::setNames(rev(lapply(seq_len(Q), function(i) {
    # b' = (Lambda u)' = u' Lambda', formed as one product.
    b <- crossprod(at$u[[i]], t(at$lambda[[i]]))
    dimnames(b) <- list(labels[[i]], shapes$Z[[Q - i + 1L]]$dimnames[[2]])
    b
  })), level_names)
  list(coefficients = stats::setNames(at$beta, fixed_names),
       vcov = structure(sigma^2 * tcrossprod(inverse), dimnames = list(fixed_names, fixed_names)),
       sigma = sigma, logLik = at$logLik,
       factors = stats::setNames(rev(at$lambda), level_names), random_effects = random_effects)
}

# What lies at the boundary: per level a vanishing level, vanishing standard deviations, or a
# singular covariance of the remaining terms (terms: each level's term names).
boundary_description <- function(covariances, levels, level_terms) {
  parts <- unlist(lapply(seq_along(covariances), function(i) {
    R <- covariances[[i]]
    terms <- level_terms[[i]]
    sd <- sqrt(pmax(diag(R), 0))
    if (all(sd == 0)) return(sprintf("the random effects of %s vanish", levels[i]))
    zero <- sd <= 1e-8 * max(sd)
    rank <- qr(R, tol = 1e-10)$rank
    c(if (any(zero)) sprintf("the standard deviation of %s at %s is zero", paste(terms[zero], collapse = ", "),
                             levels[i]),
      if (rank < sum(!zero)) sprintf("the random effects %s at %s are perfectly correlated",
                                     paste(terms[!zero], collapse = " and "), levels[i]))
  }))
  paste("boundary fit:", paste(parts, collapse = "; "))
}

# The decomposed linear model of a mixed fit (for a nonlinear fit, its final linearization; a
# fit from a source forms its reduction there)
# at the residual model's parameters theta, with the log-determinant of the residual
# transformation; NULL where the residual model is undefined.
mixed_linear_model <- function(object, theta = object$theta, system = mixed_system(object)) {
  if (is.null(object$residual) && !is.null(object$linearization)) return(c(object$linearization, logdet = 0))
  if (!is.null(object$reduce_at)) {
    model <- object$reduce_at(theta)
    return(if (!is.null(model)) c(model$decomposed, logdet = model$logdet))
  }
  white <- white_system(object, system, theta)
  if (is.null(white)) return(NULL)
  c(decomposed_model(white$X, system$layout$dims), logdet = white$logdet)
}

# A mixed fit's model matrix `system` (engine order) scaled and whitened by the fit's residual
# model at theta: list(X, logdet), NULL where the model is undefined.
white_system <- function(object, system, theta = object$theta) {
  if (is.null(object$residual)) return(list(X = system$zx, logdet = 0))
  object$residual$transform(system$zx, theta, object$variance_fitted, system$layout$order)
}

# Fitted values including the random effects of the `level` outermost levels, from the
# fixed-effects part `fixed` (NULL: the fit's design times its coefficients, plus its offset);
# Z: each level's design, `groups` its grouping factors, or `rows` (group_rows()) the fit's own
# rows' groups. Groups the fit did not see give NA, or with `population` effects of zero.
# Summed in compiled code: on a large model the products of whole designs would be several
# model matrices' worth of temporaries.
lmm_fitted <- function(fit, level, fixed = NULL, Z = fit$Z, groups = fit$groups, rows = NULL, population = FALSE) {
  effects <- fit$random_effects[seq_len(level)]
  index <- lapply(seq_len(level), function(k)
    if (!is.null(rows)) rows[[k]] else match(group_key(groups, k), rownames(effects[[k]])))
  if (population) {
    # Groups the fit did not see take effects of zero: a row appended for them.
    index <- lapply(seq_len(level), function(k) replace(index[[k]], is.na(index[[k]]), nrow(effects[[k]]) + 1L))
    effects <- lapply(effects, function(b) rbind(b, 0))
  }
  # Without fixed values given, X beta (+ the offset) is the first term, of one group.
  terms <- lapply(Z[seq_len(level)], double_design)
  effects <- lapply(effects, double_design)
  index <- lapply(index, as.integer)
  if (is.null(fixed)) {
    terms <- c(list(double_design(fit$X)), terms)
    effects <- c(list(matrix(as.double(fit$coefficients), 1L)), effects)
    index <- c(list(NULL), index)
  }
  base <- if (!is.null(fixed)) as.double(fixed) else if (!identical(fit$offset, 0)) as.double(fit$offset)
  .Call(C_quor_linear_predictor, base, terms, effects, index)
}
