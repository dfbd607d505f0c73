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
    call <- match.call()
    return(fit_from_source(data, function(source) source_lmm(fixed, random, source, method, covariance, correlation,
                                                              weights, control, na.action, call)))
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
  Z <- stats::setNames(random_designs(parts$covariates, fixed, design$X, data, covariance), level_names)
  q <- vapply(Z, ncol, 0L)
  kind <- pd_kinds[[covariance]]
  kinds <- rep(kind, Q)
  # Each level's factor, finest first, on the scale of its design's columns.
  maps <- lapply(rev(seq_len(Q)), function(i) covariance_map(kind, q[[i]], design_scale(Z[[i]])))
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
  held <- new.env(parent = emptyenv())
  if (is.null(residual)) held$decomposed <- decomposed
  decomposed <- NULL
  # The garbage of building the designs, the layout and the decomposition, before the search.
  collect_large_garbage(N)
  model <- list(N = N, p = p, q = q, kinds = kinds, maps = maps, reml = reml, control = control,
                residual = residual, system = system, layout = layout, shapes = shapes, outer = outer,
                level_names = level_names, row_groups = row_groups, offset = design$offset, designs = designs)
  found <- fit_to_fitted(residual, function(fitted, start) lmm_estimates(model, lmm_maximum(model, held, fitted, start)),
                         least_squares_fitted(c(design, designs()["X"])))
  model$system <- system <- NULL
  fit <- structure(c(lmm_result(found, model, design, fixed_df), list(
    method = method, df = as.integer(p + sum(vapply(maps, `[[`, 0, "count")) + length(found$theta) + 1L),
    covariance = covariance, formula = fixed, random = random, na.action = attr(data, "na.action"),
    random_covariates = stats::setNames(parts$covariates, level_names), random_groups = parts$groups,
    frame_recipe = attr(data, "recipe"), call = match.call()),
    residual_record(residual, found$theta, found$variance_fitted)), class = c("quor_lmm", "quor_fit"))
  fit$residuals <- difference(fit$y, fit$fitted)
  warn_unless_converged(fit$status, "fit_lmm")
  fit
}

# The maximum of a linear mixed model's log-likelihood (model: fit_lmm()'s stages; held: the
# environment of its decomposition, released once the objective holds it) with a variance
# covariate of fitted values at `fitted`, from residual parameters `start` (NULL: the model's
# own start): maximize_mixed()'s or maximize_joint()'s result, with the objective, the
# residual parameters and the transformation's log-determinant.
lmm_maximum <- function(model, held, fitted, start) {
  q <- rev(model$q)
  if (is.null(model$residual)) {
    decomposed <- held$decomposed
    held$decomposed <- NULL
    objective <- mixed_objective(decomposed, model$maps, model$reml)
    found <- maximize_mixed(objective, mixed_start(objective, q, model$kinds, model$control$em_iterations), model$control)
    return(c(found, list(objective = objective, residual_theta = numeric(), logdet = 0)))
  }
  zx <- model$system$zx
  layout <- model$layout
  least_squares <- qr.resid(qr(zx[, sum(q) + seq_len(model$p), drop = FALSE]), zx[, ncol(zx)])
  transformed <- transformed_model(zx, layout$dims, layout$order, model$residual, fitted, model$reml)
  maximize_joint(transformed_objectives(transformed, q, model$kinds), model$residual, least_squares, q, model$kinds,
                 model$control, start)
}

# The estimates of a linear mixed model (fit_lmm()'s stages) at its maximum (lmm_maximum()),
# with its designs, fitted values and the search's record.
lmm_estimates <- function(model, maximum) {
  Q <- length(model$q)
  fit <- c(mixed_estimates(maximum$objective, maximum$theta, model$N, group_labels(model$outer, model$layout),
                           model$shapes, model$q, model$level_names, model$reml, maximum$estimates),
           model$designs())
  fit$logLik <- fit$logLik + loglik_constant_terms(model$N, model$p, model$reml) + maximum$logdet
  fit$theta <- maximum$residual_theta
  fit$covariance_theta <- maximum$theta
  fit$factor_scales <- lapply(maximum$objective$maps, `[[`, "scale")
  fit$status <- maximum$status
  fit$at_bound <- any(maximum$theta == maximum$objective$lower)
  fit$offset <- model$offset
  fit$fitted <- lmm_fitted(fit, Q, rows = model$row_groups)
  fit
}

# The parts of a linear mixed fit's object that its estimates (found: lmm_estimates()), its
# stages (model), its fixed-effects design and containment degrees of freedom give.
lmm_result <- function(found, model, design, fixed_df) {
  relative <- lapply(found$factors, tcrossprod)
  c(found[c("coefficients", "vcov", "sigma", "logLik", "factors", "random_effects", "fitted")], list(
    status = found$status, nobs = model$N, p = model$p, q = model$q, levels = model$level_names,
    y = if (identical(design$offset, 0)) design$y else design$y + design$offset, offset = design$offset,
    X = found$X, Z = found$Z, groups = stats::setNames(model$outer, model$level_names),
    terms = design$terms, xlevels = design$xlevels, contrasts = design$contrasts,
    kinds = model$kinds, relative_covariance = relative, covariance_theta = found$covariance_theta,
    factor_scales = found$factor_scales,
    boundary = if (found$at_bound) boundary_description(relative, model$level_names, lapply(found$Z, colnames)),
    fixed_df = fixed_df))
}
