# The linear mixed-effects fit of nested grouping levels.

fit_lmm <- function(fixed, random, data, method = c("REML", "ML"), covariance = "logchol",
                    correlation = NULL, weights = NULL, subset = NULL, na.action = na.omit, control = list()) {
  method <- match.arg(method)
  reml <- as.integer(method == "REML")
  covariance <- match.arg(covariance, names(pd_kinds))
  control <- mixed_control(control)
  check_model_formula(fixed)
  if (inherits(data, "quor_source")) {
    check_source_arguments(correlation, weights, substitute(subset))
    return(source_lmm(fixed, random, data, method, covariance, correlation, weights, control, na.action, match.call()))
  }
  check_data(data)
  parts <- random_levels(random)
  check_correlation_and_weights(correlation, weights, data)
  fixed <- expand_dot(fixed, data)
  data <- fit_frame(c(list(fixed), parts$covariates, list(parts$grouping), residual_formulas(correlation, weights)),
                    data, substitute(subset), known_weights(weights), na.action, environment(fixed))
  design <- fixed_design(fixed, data, check_rank = FALSE)
  N <- nrow(design$X)
  p <- ncol(design$X)
  outer <- grouping_factors(parts$groups, data)
  Q <- length(outer)
  level_names <- vapply(parts$groups, deparse, "")
  check_nested_levels(outer, level_names, parts$listed)
  # A level's design equal to the fixed effects' (as in y ~ x with ~ x | g) shares its storage:
  # the same right-hand side gives the same columns of the same rows.
  Z <- stats::setNames(lapply(parts$covariates, function(covariates) {
    if (!identical(covariates[[length(covariates)]], fixed[[3L]])) {
      M <- random_design(covariates, data, covariance)
      return(if (identical(M, design$X)) design$X else M)
    }
    random_design_checks(design$X, covariance, values = FALSE)
    design$X
  }), level_names)
  q <- vapply(Z, ncol, 0L)
  kind <- pd_kinds[[covariance]]
  kinds <- rep(kind, Q)
  # Each level's factor, finest first, on the scale of its design's columns.
  maps <- lapply(rev(seq_len(Q)), function(i) covariance_map(kind, q[[i]], design_scale(Z[[i]])))
  n_covariance <- sum(vapply(maps, `[[`, 0, "count"))
  residual <- residual_model(correlation, weights, data,
                             list(groups = combined_groups(outer), name = level_names[Q]))
  shapes <- design_shapes(design$X, Z)
  # The residual model transforms the whole model matrix at each of its parameters.
  system <- if (!is.null(residual)) lmm_matrix(Z, design$X, design$y, outer, residual$order)
  layout <- if (is.null(system)) mixed_layout(outer, q, p, seq_len(N)) else system$layout
  row_groups <- group_rows(layout, N)
  fixed_df <- containment_df(design$X, outer, layout, N, rows = row_groups, Z = Z)
  if (is.null(residual)) {
    # The model matrix exists a block of groups at a time, and the fit starts from its
    # decomposition.
    decomposed <- decompose_designs(Z, design$X, design$y, layout)
    designs <- function() list(X = design$X, Z = Z)
  } else {
    # From here the designs live in the model matrix alone, and are taken back from it for
    # the fit: at the search's peak of memory, a model matrix's worth less.
    design$X <- NULL
    Z <- NULL
    decomposed <- decomposed_model(system$zx, layout$dims)
    designs <- function() system_designs(system$zx, layout$order, shapes)
  }
  # The checks of the designs' ranks read the decomposed rows, whose inner products are the
  # model matrix's.
  check_system(decomposed, shapes)
  check_random_identified(q[[Q]], layout$lengths[[1]], parts$groups)
  if (!is.null(residual)) decomposed <- NULL
  # The garbage of building the designs, the layout and the decomposition, before the search.
  collect_large_garbage(N)
  constant <- loglik_constant_terms(N, p, reml)

  # The fit with a variance covariate of fitted values at `fitted`, from residual parameters
  # `start` (NULL: the model's own start).
  fit_at <- function(fitted, start) {
    maximum <- if (is.null(residual)) {
      objective <- mixed_objective(decomposed, maps, reml)
      found <- maximize_mixed(objective, mixed_start(objective, decomposed, rev(q), p, kinds, reml,
                                                     control$em_iterations), control)
      decomposed <<- NULL
      c(found, list(objective = objective, residual_theta = numeric(), logdet = 0))
    } else {
      zx <- system$zx
      maximize_joint(transformed_model(zx, layout$dims, layout$order, residual, fitted, rev(q), kinds), residual,
                     qr.resid(qr(zx[, sum(q) + seq_len(p), drop = FALSE]), zx[, ncol(zx)]), rev(q), p, kinds, reml,
                     control, start)
    }
    fit <- c(mixed_estimates(maximum$objective, maximum$theta, N, group_labels(outer, layout), shapes, q,
                             level_names, reml, maximum$estimates),
             designs())
    maximum$estimates <- NULL
    fit$logLik <- fit$logLik + constant + maximum$logdet
    fit$theta <- maximum$residual_theta
    fit$covariance_theta <- maximum$theta
    fit$factor_scales <- lapply(maximum$objective$maps, `[[`, "scale")
    fit$status <- maximum$status
    fit$at_bound <- any(maximum$theta == maximum$objective$lower)
    fit$offset <- design$offset
    fit$fitted <- lmm_fitted(fit, Q, rows = row_groups)
    fit
  }
  found <- fit_to_fitted(residual, fit_at, least_squares_fitted(c(design, designs()["X"])))
  system <- NULL
  relative <- lapply(found$factors, tcrossprod)
  fit <- structure(c(found[c("coefficients", "vcov", "sigma", "logLik", "factors", "random_effects", "fitted")], list(
    method = method, df = as.integer(p + n_covariance + length(found$theta) + 1L),
    covariance = covariance, status = found$status,
    nobs = N, p = p, q = q, levels = level_names,
    y = if (identical(design$offset, 0)) design$y else design$y + design$offset, offset = design$offset,
    X = found$X, Z = found$Z, groups = stats::setNames(outer, level_names), formula = fixed, random = random,
    na.action = attr(data, "na.action"),
    terms = design$terms, xlevels = design$xlevels, contrasts = design$contrasts,
    random_covariates = stats::setNames(parts$covariates, level_names), random_groups = parts$groups,
    kinds = kinds, relative_covariance = relative, covariance_theta = found$covariance_theta,
    factor_scales = found$factor_scales,
    boundary = if (found$at_bound) boundary_description(relative, level_names, lapply(found$Z, colnames)),
    fixed_df = fixed_df, frame_recipe = attr(data, "recipe"), call = match.call()),
    residual_record(residual, found$theta, found$variance_fitted)), class = c("quor_lmm", "quor_fit"))
  fit$residuals <- difference(fit$y, fit$fitted)
  warn_unless_converged(fit$status, "fit_lmm")
  fit
}
