# Linear mixed-effects models with nested grouping levels.

pd_kinds <- c(matrixlog = 0L, diagonal = 1L, identity = 2L, compsymm = 3L, logchol = 4L)

# Compound symmetry's correlation rho, which must lie above lower = -1 / (n - 1) for blocks of
# n, and its unconstrained parameter t = log((rho - lower) / (1 - rho)), both ways: the map of
# the engine's compound-symmetry factors and correlation structure.
compsymm_theta <- function(rho, lower) log((rho - lower) / (1 - rho))
compsymm_rho <- function(t, lower) (lower + exp(t)) / (1 + exp(t))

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

# The model matrix zx (the engine's order: data rows `rows`, layout dims) transformed by the
# residual model (its variance covariate at `fitted`) at theta, as maximize_joint() reads it:
# the decomposed model, the maps of its levels (level_maps()) and the transformation's
# log-determinant; NULL where the model is undefined.
transformed_model <- function(zx, dims, rows, residual, fitted, q, kinds) {
  function(theta) {
    white <- residual$transform(zx, theta, fitted, rows)
    if (!is.null(white))
      list(decomposed = decomposed_model(white$X, dims), maps = level_maps(white$X, q, kinds), logdet = white$logdet)
  }
}

# The maximum over the covariance parameters and the residual model's parameters of the
# profiled log-likelihood of the model that model_at(theta) gives at the residual parameters
# theta (transformed_model()), from the residual parameters `start` (NULL: the model's start,
# or its start from the least-squares residuals `least_squares`, read only then) and the
# factors' maximum there. The covariance parameters live on the scale of the transformed
# design at each residual parameter (level_maps()), where the factors are relative to the
# transformed residual scale. A correlation with a scan is then profiled over its scan, and
# searched again from a better region where one is found. Returns the covariance parameters
# (theta), the residual parameters (residual_theta), the status, and at the maximum the
# objective of the transformed model and the transformation's log-determinant.
maximize_joint <- function(model_at, residual, least_squares, q, p, kinds, reml, control, start = NULL) {
  # The objective of the model transformed at theta, with the transformation's
  # log-determinant; NULL where the model is undefined. The last few are kept: differences
  # in the covariance parameters share their decomposition.
  cache <- list()
  objective_at <- function(theta) {
    for (entry in cache) if (identical(entry$theta, theta)) return(entry$at)
    model <- model_at(theta)
    at <- if (!is.null(model))
      list(objective = mixed_objective(model$decomposed, model$maps, reml), decomposed = model$decomposed,
           logdet = model$logdet)
    cache <<- c(list(list(theta = theta, at = at)), cache)[seq_len(min(length(cache) + 1L, 4L))]
    at
  }
  # The factors' maximum at the residual parameters theta from their parameters `from`
  # (NULL: the EM start), searched at most `iterations` times.
  inner <- function(theta, from = NULL, iterations = control$iterations) {
    at <- objective_at(theta)
    if (is.null(at)) return(NULL)
    if (is.null(from)) from <- mixed_start(at$objective, at$decomposed, q, p, kinds, reml, control$em_iterations)
    found <- maximize_mixed(at$objective, from, utils::modifyList(control, list(iterations = iterations)))
    found$value <- found$value + at$logdet
    found
  }
  theta0 <- if (!is.null(start)) start else if (is.null(residual$start_from)) residual$start
            else residual$start_from(least_squares)
  first <- inner(theta0)
  if (is.null(first)) stop("the residual model is undefined at its starting values", call. = FALSE)
  # Known weights alone leave no residual parameters: the factors' maximum is the maximum.
  if (!length(theta0))
    return(list(theta = first$theta, residual_theta = as.double(theta0), status = first$status,
                objective = objective_at(theta0)$objective, logdet = objective_at(theta0)$logdet))
  n_pd <- length(first$theta)
  lower <- c(objective_at(theta0)$objective$lower, rep(-Inf, length(theta0)))
  joint <- function(par) {
    at <- objective_at(par[-seq_len(n_pd)])
    if (is.null(at)) return(-Inf)
    value <- tryCatch(at$objective$evaluate(par[seq_len(n_pd)])$logLik, error = function(e) -Inf)
    if (is.finite(value)) value + at$logdet else -Inf
  }
  # The search's differences of values leave the parameters short of the maximum: Newton
  # steps on the parameters off their bounds take them there (the few residual parameters
  # make the Hessian from values cheap).
  last <- new.env()
  joint_minimand <- minimand(joint)
  # The negated joint log-likelihood, keeping its last value for the differences of its
  # gradient.
  negated <- function(par) {
    if (!identical(par, last$par)) {
      last$par <- par
      last$value <- joint_minimand(par)
    }
    last$value
  }
  search <- function(par) {
    found <- stats::nlminb(par, negated, forward_gradient(negated), lower = lower,
                           control = list(iter.max = control$iterations, eval.max = 50L * control$evaluations,
                                          rel.tol = control$tolerance))
    par <- snap_to_bounds(found$par, lower, joint)
    free <- par != lower
    polished <- newton_polish(par[free], function(t) joint(replace(par, free, t)), steps = 20L)
    par[free] <- polished$theta
    list(par = c(map_canonical(objective_at(par[-seq_len(n_pd)])$objective, par[seq_len(n_pd)]), par[-seq_len(n_pd)]),
         found = found, status = polished$status)
  }
  best <- search(c(first$theta, theta0))
  # The likelihood of a correlation can have several maxima: the profile at the scan of the
  # correlation's first parameter, the factors a few iterations from the best's.
  if (is.null(start) && residual$ncor > 0 && !is.null(residual$cor$scan)) {
    value <- joint(best$par)
    theta <- best$par[-seq_len(n_pd)]
    trials <- lapply(residual$cor$scan, function(t) replace(theta, 1L, t))
    values <- vapply(trials, function(t) {
      found <- inner(t, best$par[seq_len(n_pd)], iterations = 5L)
      if (is.null(found)) -Inf else found$value
    }, 0)
    k <- which.max(values)
    if (length(k) && values[k] > value + 1e-8 * abs(value)) {
      found <- inner(trials[[k]], best$par[seq_len(n_pd)])
      searched <- search(c(found$theta, trials[[k]]))
      if (joint(searched$par) >= value) best <- searched
    }
  }
  if (!is.finite(joint(best$par))) stop("the residual model is undefined at its estimates", call. = FALSE)
  residual_theta <- best$par[-seq_len(n_pd)]
  at <- objective_at(residual_theta)
  status <- if (best$found$convergence != 0 && grepl("limit", best$found$message))
              "not converged: the search reached its iteration limit" else best$status
  list(theta = best$par[seq_len(n_pd)], residual_theta = residual_theta, status = status,
       objective = at$objective, logdet = at$logdet)
}

# The attributes of the fixed-effects design X and of each level's random-effects design in
# Z but their rows: what system_designs() needs to take them back from the engine's matrix.
design_shapes <- function(X, Z) {
  shape <- function(M) {
    a <- attributes(M)
    a$dim <- NULL
    a
  }
  list(X = shape(X), Z = lapply(Z, shape))
}

# The designs X and Z (levels outermost first) in the data's order from the columns of the
# engine's matrix zx (rows in the order `order`), with the attributes `shapes`.
system_designs <- function(zx, order, shapes) {
  position <- if (is.unsorted(order)) order(order)
  take <- function(columns, shape) {
    M <- if (is.null(position)) zx[, columns, drop = FALSE] else zx[position, columns, drop = FALSE]
    attributes(M) <- c(list(dim = dim(M)), shape)
    M
  }
  columns <- system_columns(shapes)
  Z <- lapply(seq_along(shapes$Z), function(k) take(columns$Z[[k]], shapes$Z[[k]]))
  names(Z) <- names(shapes$Z)
  list(X = take(columns$X, shapes$X), Z = Z)
}

# The columns of the engine's matrix that hold each level's random-effects design (levels
# outermost first; the matrix has them finest first), the fixed effects and the response, from
# the designs' shapes (design_shapes()).
system_columns <- function(shapes) {
  q <- vapply(shapes$Z, function(s) length(s$dimnames[[2]]), 0L)
  p <- length(shapes$X$dimnames[[2]])
  first <- rev(cumsum(c(0L, rev(q))))[-1L]
  list(Z = lapply(seq_along(q), function(k) first[k] + seq_len(q[k])), X = sum(q) + seq_len(p), y = sum(q) + p + 1L)
}

# The grouping levels of `random`, outermost first: a formula ~ terms | a/b gives every
# level the same terms; a named list of one-sided formulas, list(a = ~ 1, b = ~ x), gives
# each level its own (the list's names are the grouping variables, a level nested in the
# ones before it). Returns the levels' grouping expressions, their covariate formulas, and a
# formula of the grouping variables.
random_levels <- function(random) {
  if (is.list(random) && !inherits(random, "formula")) {
    if (!length(random) || is.null(names(random)) || any(!nzchar(names(random))))
      stop("a list 'random' must name its grouping factors: list(site = ~ 1, subject = ~ x)", call. = FALSE)
    for (name in names(random)) {
      f <- random[[name]]
      if (!inherits(f, "formula") || length(f) != 2L || length(split_conditioning(f, "random")$groups))
        stop(sprintf("random[[\"%s\"]] must be a one-sided formula of terms, such as ~ 1 or ~ x", name), call. = FALSE)
    }
    groups <- lapply(names(random), as.name)
    covariates <- unname(random)
  } else {
    parts <- split_conditioning(random, "random")
    if (!length(parts$groups)) stop("'random' must name grouping factors, as in ~ x | g or ~ 1 | a/b", call. = FALSE)
    groups <- parts$groups
    covariates <- rep(list(parts$covariates), length(groups))
  }
  grouping <- stats::as.formula(call("~", Reduce(function(a, b) call("+", a, b), groups)),
                                env = environment(covariates[[1]]))
  list(groups = groups, covariates = covariates, grouping = grouping,
       listed = is.list(random) && !inherits(random, "formula"))
}

# One level's random-effects design from its covariate formula, checked. The formula gets a
# model frame of its own: `data` is the fit's frame, whose columns are the variables, not the
# formula's terms (such as I(x / 10)).
random_design <- function(formula, data, covariance) {
  frame <- complete_frame(formula, data)
  Z <- design_matrix(stats::terms(frame), frame)
  random_design_checks(Z, covariance)
  Z
}

# Refuses a random-effects design without columns, with values that are not finite or too
# large to square (with `values`: a design shared with the fixed effects has had that check),
# or too narrow for compound symmetry.
random_design_checks <- function(Z, covariance, values = TRUE) {
  if (ncol(Z) == 0) stop("'random' has no random-effects terms", call. = FALSE)
  if (values) check_design_values(Z, "random-effects")
  if (covariance == "compsymm" && ncol(Z) < 2)
    stop("compound symmetry needs at least two random-effects terms", call. = FALSE)
}

# Refuses a level's random-effects terms (their names) that are zero throughout or collinear,
# from rows R with the inner products of the level's design.
check_random_columns <- function(R, names) {
  zero <- colSums(abs(R)) == 0
  if (any(zero)) stop(sprintf("the random-effects term %s is zero throughout", sQuote(names[zero][1], FALSE)),
                      call. = FALSE)
  decomposition <- qr(R)
  if (decomposition$rank < length(names)) {
    dependent <- names[decomposition$pivot[(decomposition$rank + 1L):length(names)]]
    stop(sprintf("the random-effects terms are collinear: %s is a combination of the others",
                 sQuote(dependent[1], FALSE)), call. = FALSE)
  }
}

# The checks of a mixed model's designs and response on the rows of its decomposed model
# matrix, whose inner products are those of the model matrix: each level's random-effects
# terms (check_random_columns()), the rank of the fixed effects and the residual variation
# (check_fixed_rank()). shapes: the designs' column names (design_shapes()), levels outermost
# first.
check_system <- function(model, shapes) {
  # A few rows with the inner products of the stored matrix's columns.
  take <- function(columns) stored_triangle(model, columns)
  columns <- system_columns(shapes)
  for (k in seq_along(shapes$Z)) check_random_columns(take(columns$Z[[k]]), shapes$Z[[k]]$dimnames[[2]])
  check_fixed_rank(take(c(columns$X, columns$y)), length(columns$X))
}

# The triangular factor of the columns `columns` of a decomposed model's stored matrix (its
# rows as the dims give them), formed in the core without a copy of the columns.
stored_triangle <- function(model, columns)
  .Call(C_quor_column_triangle, model$zx, as.integer(model$dims[2L]), as.integer(columns))

# The factor blocks of the levels (q: their sizes, in the order of the vector) from their
# concatenation.
factor_blocks <- function(factors, q) {
  ends <- cumsum(q^2)
  lapply(seq_along(q), function(i) matrix(factors[ends[i] - q[i]^2 + seq_len(q[i]^2)], q[i]))
}

# The model matrix cbind(Z of each level, X, y) in the engine's row order (level columns
# finest first), with its layout; Z and the groups `outer` outermost first. `first` orders
# the rows before the engine's stable sort by group (a residual model's order, which keeps
# each correlation group's rows together and in order); layout$order is the composite.
lmm_matrix <- function(Z, X, y, outer, first = NULL) {
  if (is.null(first)) first <- seq_len(nrow(X))
  layout <- mixed_layout(outer, vapply(Z, ncol, 0L), ncol(X), first)
  list(zx = engine_matrix(Z, X, y, if (is.unsorted(layout$order)) layout$order), layout = layout)
}

# The engine's model matrix cbind(Z of each level, finest first, X, y) of the rows `rows`
# (NULL: all of them, in order); Z outermost first.
engine_matrix <- function(Z, X, y, rows = NULL) {
  take <- function(M) if (is.null(rows)) M else M[rows, , drop = FALSE]
  do.call(cbind, c(lapply(rev(unname(Z)), take), list(take(X), if (is.null(rows)) y else y[rows])))
}

# The engine's layout of rows taken in the order `first` (grouping factors `outer` and the
# levels' column counts q outermost first, p fixed-effects columns); its `order` indexes the
# original rows.
mixed_layout <- function(outer, q, p, first) {
  # Rows taken in their own order are all the rows: no copy of the factors is needed.
  all_rows <- length(outer) > 0L && length(first) == length(outer[[1L]]) && !is.unsorted(first)
  layout <- mixed_dims(if (all_rows) rev(outer) else lapply(rev(outer), `[`, first), rev(q), p, N = length(first))
  # All the rows in order are the rows 1..N, which index themselves.
  if (!all_rows) layout$order <- first[layout$order]
  layout
}

# The model matrix of a mixed fit in the engine's order with its layout, before its
# residual model scales and whitens it: a linear fit's from its designs, a nonlinear fit's
# final linearization (kept where the fit has a residual model).
mixed_system <- function(object) {
  if (!is.null(object$linear_system)) return(object$linear_system)
  lmm_matrix(object$Z, object$X, object$y - object$offset, object$groups, object$residual$order)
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

# The engine's factors from its built-in start on the decomposed model (the engine would
# decompose the full matrix to the same rows first), after em_iterations EM iterations.
# Compound symmetry's EM starts from identity factors, and takes one iteration at least.
engine_factors <- function(model, q, p, kinds, reml, em_iterations) {
  if (kinds[1] == pd_kinds[["compsymm"]])
    return(.C(C_mixed_EM, model$zx, model$dims, DmHalf = identity_factors(q), max(em_iterations, 1L), kinds,
              reml, logLik = 0, double(sum(q^2)), 0)$DmHalf)
  start <- builtin_factors(model, q)
  if (em_iterations == 0L) return(start)
  .C(C_mixed_EM, model$zx, model$dims, DmHalf = start, em_iterations, kinds, reml, logLik = 0,
     double(sum(q^2)), 0)$DmHalf
}

# The engine's built-in start on the decomposed model: diagonal factor blocks (q: the levels'
# sizes, finest first) with entries 0.375 sqrt(S / m), S the sum of squares of the column and
# m the level's number of groups.
builtin_factors <- function(model, q) {
  Q <- length(q)
  d <- mixed_dims_list(model$dims, groups = FALSE)
  # The columns' sums of squares, those of their triangle's columns.
  S <- colSums(stored_triangle(model, seq_len(sum(q)))^2)
  entries <- 0.375 * sqrt(S / rep(d$ngrp[seq_len(Q)], q))
  ends <- cumsum(q)
  unlist(lapply(seq_len(Q), function(i) diag(entries[ends[i] - q[i] + seq_len(q[i])], q[i])))
}

# The relative covariance (D'D)^-1 of a level from its factor block D, as D^-1 D^-T: a
# variance vanishing at the boundary makes D ill-conditioned, and D'D squares that.
relative_covariance <- function(D) tcrossprod(solve(D))

# Identity factor blocks of the sizes q.
identity_factors <- function(q) unlist(lapply(q, function(k) as.vector(diag(k))))

# The model matrix reduced once, with its dims: later evaluations work on the stored rows.
decomposed_model <- function(zx, dims) {
  reduced <- .C(C_mixed_decomp, zx = double_matrix(zx), dims = dims)
  if (dims[5] < dims[2]) reduced$dims[2] <- dims[5]
  list(zx = reduced$zx[seq_len(min(dims[5], dims[2]) * ncol(zx))], dims = reduced$dims)
}

# On a model of more than collect_rows rows, a full collection of R's garbage: R's collector
# frees older objects only in its full collections, and left to it the temporaries of building
# a fit would stay while the search makes its own. A full collection marks every live object,
# which takes about as long for a small model as for a large one (tens of milliseconds where
# the groups have many labels), and the garbage it frees grows with the model: it pays on
# large models only.
collect_rows <- 4194304L
collect_large_garbage <- function(N) if (N > collect_rows) invisible(gc(verbose = FALSE))

# The rows that the steps over a whole model matrix take at a time (decompose_designs() of
# several levels), so that their temporaries stay small.
rows_per_block <- 65536L

# The rows of each block of the stacked factors of containment_stacks() on N rows, which the
# call's threads factor a block at a time: at least 8,192 rows, and at most 512 blocks, so that
# a million rows keep the threads busy and the stack stays small on many more.
stacked_block_rows <- function(N) as.integer(max(8192, ceiling(N / 512)))

# The decomposed model (as decomposed_model() returns it) of cbind(Z of each level, X, y) in
# the order of `layout` (mixed_layout(); Z outermost first). A model of one level is reduced
# group by group in compiled code; one of several levels is built and reduced a block of
# outermost groups at a time, so that no more than a block's share of the model matrix exists
# at once. A group's rows reduce on their own, and the stored matrix keeps the groups in the
# order of the rows, so the blocks' stored groups follow one another there. Each block ends in
# its own fixed-effects and response rows (its triangular factor of [X y]); those are reduced
# together at the end, which gives the triangular factor of the whole [X y] up to the signs of
# its rows, and the same log-likelihood and estimates.
decompose_designs <- function(Z, X, y, layout, block_rows = rows_per_block) {
  N <- length(y)
  Q <- length(Z)
  q <- vapply(Z, ncol, 0L)
  p <- ncol(X)
  whole <- function() decomposed_model(engine_matrix(Z, X, y, if (is.unsorted(layout$order)) layout$order), layout$dims)
  # One level: each group's rows gathered and reduced in compiled code, on the call's threads.
  if (Q == 1L && layout$dims[5L] < layout$dims[2L])
    return(list(zx = .Call(C_quor_mixed_decompose, lapply(list(Z[[1L]], X, y), double_matrix),
                           if (is.unsorted(layout$order)) layout$order, layout$dims),
                dims = decomposed_dims(layout$dims)))
  # Blocks begin at the first outermost group starting in each stretch of block_rows rows.
  starts <- if (Q > 0L) layout$starts[[Q]] else 0L
  first <- starts[!duplicated(starts %/% block_rows)]
  if (length(first) < 2L) return(whole())
  last <- c(first[-1L], N)
  tail <- min(N, p) + 1L
  stored <- matrix(0, layout$dims[5L], layout$dims[3L])
  fixed <- vector("list", length(first))
  done <- 0L
  for (b in seq_along(first)) {
    rows <- layout$order[(first[b] + 1L):last[b]]
    dims <- block_dims(layout, first[b], last[b], q, p)
    own <- dims[5L]
    # A block whose groups own as many rows as they have is not reduced: then the whole at once.
    if (own >= length(rows) || length(rows) < p + 1L) return(whole())
    reduced <- block_reduction(engine_matrix(Z, X, y, rows), dims, length(rows), sum(q), p)
    groups <- nrow(reduced$stored)
    stored[done + seq_len(groups), ] <- reduced$stored
    fixed[[b]] <- reduced$fixed
    done <- done + groups
  }
  stored[done + seq_len(tail), sum(q) + seq_len(p + 1L)] <- stacked_fixed_factor(fixed, p, tail)
  dim(stored) <- NULL
  list(zx = stored, dims = decomposed_dims(layout$dims))
}

# A run of whole outermost groups (M: its n rows of the engine's matrix, dims its layout; width
# random-effects columns, p fixed effects) decomposed: the stored rows of its groups, and its
# triangular factor of [X y] (the last min(n, p) + 1 stored rows, on [X y]'s columns).
block_reduction <- function(M, dims, n, width, p) {
  own <- dims[5L]
  reduced <- matrix(decomposed_model(M, dims)$zx, own)
  tail <- min(n, p) + 1L
  stored <- own - tail
  list(stored = reduced[seq_len(stored), , drop = FALSE],
       fixed = reduced[stored + seq_len(tail), width + seq_len(p + 1L), drop = FALSE])
}

# The triangular factor (`tail` rows) of [X y] of all the rows from the blocks' factors (a
# list), stacked and factored again; one block's factor is the factor already.
stacked_fixed_factor <- function(factors, p, tail) {
  stacked <- do.call(rbind, factors)
  if (nrow(stacked) == tail) return(stacked)
  matrix(decomposed_model(stacked, mixed_dims(list(), integer(), p, N = nrow(stacked))$dims)$zx, tail)
}

# The dims vector of the ordered rows from `first` to `last` (0-based, last excluded) of the
# model laid out by `layout`, a run of whole outermost groups; q outermost first.
block_dims <- function(layout, first, last, q, p) {
  inside <- function(s) s[(findInterval(first - 1L, s) + 1L):findInterval(last - 1L, s)] - first
  grouped_dims(lapply(layout$starts[seq_along(q)], inside), rev(q), p, last - first)$dims
}

# The dims vector of a model after its decomposition: the stored matrix's rows, and each
# group's offset and length there in place of those in the model matrix.
decomposed_dims <- function(dims) .Call(C_quor_decomposed_dims, as.integer(dims))

# The status of a point from which the log-likelihood still rises.
rising <- "not converged: the log-likelihood still rises from the estimates"

# "converged" where the derivatives d (value, gradient, Hessian: quadratic_differences())
# show a maximum, otherwise what is wrong there. Along a direction of negligible curvature (a
# variance component at its boundary, its parameter far out) the log-likelihood must be flat;
# along the others concave, with a Newton gain below 1e-6.
derivative_status <- function(d) {
  g <- d$gradient
  H <- d$hessian
  if (!length(g)) return("converged")
  if (any(!is.finite(c(g, H)))) return("not converged: the log-likelihood is not finite around the estimates")
  e <- eigen(-H, symmetric = TRUE)
  slope <- as.vector(crossprod(e$vectors, g))
  flat <- abs(e$values) <= max(1e-4, 1e-6 * max(abs(e$values)))
  if (any(e$values < 0 & !flat))
    return("not converged: the estimates are not at a maximum (the log-likelihood curves upward in some direction)")
  if (any(abs(slope[flat]) > 1e-4) || sum(slope[!flat]^2 / e$values[!flat]) / 2 > 1e-6)
    return(rising)
  "converged"
}

# The gradient and Hessian of f at theta by central differences with the steps of
# central_differences(), cross derivatives from four points each.
central_hessian <- function(f, theta) {
  d <- central_differences(f, theta)
  h <- d$h
  n <- length(theta)
  at <- function(i, si, j, sj) {
    t <- theta
    t[i] <- t[i] + si * h[i]
    t[j] <- t[j] + sj * h[j]
    f(t)
  }
  H <- diag((d$plus - 2 * d$value + d$minus) / h^2, n)
  for (i in seq_len(n)[-1]) for (j in seq_len(i - 1))
    H[i, j] <- H[j, i] <- (at(i, 1, j, 1) - at(i, 1, j, -1) - at(i, -1, j, 1) + at(i, -1, j, -1)) / (4 * h[i] * h[j])
  list(value = d$value, gradient = d$gradient, hessian = H)
}

# The value, gradient and Hessian of f at theta from few points: central differences along
# each parameter, and each cross derivative from theta + (h_i e_i + h_j e_j) with the axis
# points, first-order accurate. Where that Hessian has a direction of small or upward
# curvature (below 1e-3 of the largest), which its O(h) error could fake or hide, the cross
# derivatives are taken to second order with the points theta - (h_i e_i + h_j e_j) too:
# f(++) + f(--) - f(+i) - f(-i) - f(+j) - f(-j) + 2 f = 2 H_ij h_i h_j + O(h^4). Steps of
# central_differences().
quadratic_differences <- function(f, theta) {
  d <- central_differences(f, theta)
  h <- d$h
  n <- length(theta)
  pairs <- which(lower.tri(diag(n)), arr.ind = TRUE)
  along <- function(k, sign) {
    step <- numeric(n)
    step[pairs[k, ]] <- h[pairs[k, ]]
    f(theta + sign * step)
  }
  cross <- function(values) {
    H <- diag((d$plus - 2 * d$value + d$minus) / h^2, n)
    H[pairs] <- values
    H[pairs[, 2:1, drop = FALSE]] <- values
    H
  }
  i <- pairs[, 1]
  j <- pairs[, 2]
  up <- vapply(seq_len(nrow(pairs)), along, 0, sign = 1)
  H <- cross((up - d$plus[i] - d$plus[j] + d$value) / (h[i] * h[j]))
  if (nrow(pairs) && doubtful_curvature(H)) {
    down <- vapply(seq_len(nrow(pairs)), along, 0, sign = -1)
    H <- cross((up + down - d$plus[i] - d$minus[i] - d$plus[j] - d$minus[j] + 2 * d$value) / (2 * h[i] * h[j]))
  }
  list(value = d$value, gradient = d$gradient, hessian = H)
}

# The steps of the finite differences at theta: 1e-4 max(1, |theta|).
difference_steps <- function(theta) 1e-4 * pmax(1, abs(theta))

# The gradients at theta + sign h_i e_i, a column per parameter i (gradient(): list(value,
# gradient), or NULL where it fails, which gives NA).
shifted_gradients <- function(gradient, theta, h, sign) {
  n <- length(theta)
  vapply(seq_len(n), function(i) {
    g <- gradient(replace(theta, i, theta[i] + sign * h[i]))
    if (is.null(g)) rep(NA_real_, n) else g$gradient
  }, numeric(n))
}

# The value, gradient and Hessian at theta from an analytic gradient (gradient(theta):
# list(value, gradient, ...) or NULL where it is undefined, its other entries kept): each
# Hessian column from the gradient one step up its parameter (steps of central_differences()),
# symmetrized; where that Hessian has a direction of small or upward curvature
# (doubtful_curvature()), from the gradients one step up and one down, to second order.
gradient_differences <- function(gradient, theta) {
  n <- length(theta)
  at <- gradient(theta)
  if (is.null(at)) return(list(value = -Inf, gradient = rep(NA_real_, n), hessian = matrix(NA_real_, n, n)))
  h <- difference_steps(theta)
  symmetric <- function(H) (H + t(H)) / 2
  up <- shifted_gradients(gradient, theta, h, 1)
  H <- symmetric((up - at$gradient) / rep(h, each = n))
  if (n > 1 && doubtful_curvature(H)) H <- symmetric((up - shifted_gradients(gradient, theta, h, -1)) / rep(2 * h, each = n))
  c(at, list(hessian = H))
}

# Whether a Hessian H from first-order differences leaves the maximum in doubt: it is not
# finite, or has a direction curving little or upward (below 1e-3 of the largest curvature),
# which the differences' O(h) error could fake or hide.
doubtful_curvature <- function(H) {
  if (!all(is.finite(H))) return(TRUE)
  curvatures <- eigen(-H, symmetric = TRUE, only.values = TRUE)$values
  min(curvatures) < 1e-3 * max(abs(curvatures))
}

# The central differences of f at theta with steps h = 1e-4 max(1, |theta|) (the scale of
# these parameters, fine enough near zero, where steps in proportion to theta are too fine
# for a curvature test): the value, the values one step up and down each parameter, and the
# gradient.
central_differences <- function(f, theta) {
  h <- difference_steps(theta)
  step <- function(i, s) {
    t <- theta
    t[i] <- t[i] + s * h[i]
    f(t)
  }
  plus <- vapply(seq_along(theta), step, 0, s = 1)
  minus <- vapply(seq_along(theta), step, 0, s = -1)
  list(h = h, value = f(theta), plus = plus, minus = minus, gradient = (plus - minus) / (2 * h))
}

# The maximum of f (a log-likelihood) by Newton steps uphill from theta on the derivatives
# derivatives(theta) (by default quadratic_differences() of f), each with step halving, and a
# last Newton step evaluated by last(theta) (the value, and what else the value's evaluation
# gives there, `estimated`; by default f). The steps end
# where the point is a maximum (derivative_status()) and a Newton step would gain less than
# `tolerance` relative to the value, where a step gained less than that, or where no step
# gains. Near a variance component's
# boundary the steps creep (the parameter heads for infinity), hence the generous limit.
# Returns theta, the value there and the status, from derivatives at that theta, with what else
# the derivatives gave there (`estimated`).
newton_polish <- function(theta, f, steps = 100L, tolerance = 1e-11,
                          derivatives = function(theta) quadratic_differences(f, theta),
                          last = function(theta) list(value = f(theta))) {
  if (!length(theta)) return(list(theta = theta, value = f(theta), status = "converged"))
  settled <- FALSE
  for (k in 0:steps) {
    d <- derivatives(theta)
    status <- derivative_status(d)
    value <- d$value
    g <- d$gradient
    if (k == steps || !is.finite(value) || any(!is.finite(c(g, d$hessian)))) break
    step <- tryCatch(-solve(d$hessian, g), error = function(e) NULL)
    if (is.null(step) || sum(step * g) <= 0) step <- g / max(1, sqrt(sum(g^2)))  # not a maximum: go uphill
    gain <- sum(step * g) / 2
    # A nearly flat direction gives a huge step; on these log scales 10 is already far.
    step <- step * min(1, 10 / sqrt(sum(step^2)))
    if (status == "converged" && (settled || gain < tolerance * max(1, abs(value)))) {
      # At the maximum a last Newton step, one evaluation, takes the parameters as far as the
      # derivatives tell them (a gain below the tolerance can be a sizeable step in the
      # parameters); the derivatives and what they gave stay those of the point before. The
      # step stands unless the value falls by more than its rounding: summed over many rows,
      # values this close to the maximum differ by a few units in the 14th digit either way.
      at <- last(theta + step)
      if (!is.null(at) && is.finite(at$value) && at$value >= value - 1e-13 * max(1, abs(value))) {
        theta <- theta + step
        value <- at$value
        d$estimated <- at$estimated
      }
      break
    }
    if (settled) break
    improved <- FALSE
    for (halving in 0:20) {
      trial <- theta + step / 2^halving
      trial_value <- f(trial)
      if (is.finite(trial_value) && trial_value > value) {
        improved <- TRUE
        break
      }
    }
    if (!improved) break
    settled <- trial_value - value < tolerance * max(1, abs(trial_value))
    theta <- trial
  }
  list(theta = theta, value = value, status = status, estimated = d$estimated)
}

# Labels of every level's groups (finest first, in the builder's order): the group's values
# from the outermost level down, joined by "/".
group_labels <- function(outer, layout) {
  Q <- length(outer)
  lapply(seq_len(Q), function(i) {
    depth <- Q - i + 1L  # level i (finest first) is the depth-th factor from the outside
    # The builder orders the outermost groups by their factor's codes: as many groups as
    # levels are the levels in order.
    if (depth == 1L && is.factor(outer[[1L]]) && length(layout$starts[[i]]) == nlevels(outer[[1L]]))
      return(levels(outer[[1L]]))
    first <- layout$order[layout$starts[[i]] + 1L]
    joined_labels(lapply(outer[seq_len(depth)], function(g) as.character(g[first])))
  })
}

# Labels from each grouping's values (a list of character vectors, outermost first) joined by
# "/"; one grouping's are its values, which paste() would only make again.
joined_labels <- function(values) if (length(values) == 1L) values[[1L]] else do.call(paste, c(values, sep = "/"))

# Each level's group (outermost first) of every data row: its row in the level's random
# effects, the groups numbered in the builder's order (runs of rows starting at
# layout$starts).
group_rows <- function(layout, N) {
  levels <- length(layout$starts) - 2L  # the last two are the fixed effects' and the response's
  rev(.Call(C_quor_group_rows, layout$starts[seq_len(levels)], as.integer(N),
            if (is.unsorted(layout$order)) as.integer(layout$order)))
}

# Denominator degrees of freedom of the fixed effects by containment. A term belongs to the
# outermost level within whose groups what it adds to the terms before it (in its own linear
# predictor) is constant: where its columns lie in the span of the earlier columns and that
# level's group indicators, so that with the groups' means taken out of every column it adds
# no direction to the earlier columns. It gets that level's groups less the enclosing level's
# less the columns estimated at the level. A term that adds variation within the finest
# groups, and the intercept, get the observations' degrees: N less the finest groups less the
# columns estimated there. Deciding on what a term adds rather than on its columns makes the
# rule independent of the contrasts and of the order of the terms' columns: in a balanced
# design it gives the error strata of aov().
# A term that varies within a level's groups as that level's random slopes do (its columns, less
# their projection group by group onto the level's random-effects design Z, add no direction:
# a slope, or a slope by a factor constant within the groups) is tested against the slopes'
# stratum: that level's groups less the enclosing slopes' level's groups (none at the
# outermost) less the columns estimated in the stratum, the population's slope among them. In a
# balanced design that is the test of the groups' own slopes.
# terms: each column's term (the model matrix's "assign"); predictors: each column's linear
# predictor (a nonlinear model has one per parameter, fitted separately); intercepts marks the
# intercept columns; rows: each level's group of every row (group_rows()); Z: each level's
# random-effects design (outermost first), or NULL where random effects are not columns of
# the rows (a nonlinear model's).
containment_df <- function(X, outer, layout, N, intercepts = colnames(X) == "(Intercept)",
                           terms = attr(X, "assign"), predictors = rep(1L, ncol(X)), rows = group_rows(layout, N),
                           Z = NULL) {
  Q <- length(outer)
  # Levels outermost first: 1 .. Q, then the observations at Q + 1.
  ngroups <- c(1, rev(vapply(layout$starts[seq_len(Q)], length, 0L)), N)
  stacks <- containment_stacks(X, rows, ngroups, predictors, Z)
  containment_levels(stacks, ngroups, colnames(X), intercepts, if (is.null(terms)) seq_len(ncol(X)) else terms,
                     predictors)
}

# The stacked triangular factors that containment decides on, per linear predictor (columns
# `predictors`) of X: of its columns (whole), of its columns less their group means at each
# level (within, outermost first; groups: each level's group of every row, ngroups the levels'
# group counts as containment_df() has them) and, at each level whose design Z[[k]] has slopes,
# of its columns less their projection group by group onto Z[[k]] (slopes; NULL elsewhere).
# Rows of whole groups factor on their own, so the stacks of blocks of whole groups stack to
# those of all the rows.
containment_stacks <- function(X, groups, ngroups, predictors, Z = NULL) {
  lapply(unique(predictors), function(b) {
    columns <- which(predictors == b)
    values <- double_design(if (identical(columns, seq_len(ncol(X)))) X else X[, columns, drop = FALSE])
    block_rows <- stacked_block_rows(nrow(values))
    list(whole = .Call(C_quor_block_factors, values, NULL, NULL, block_rows),
         within = lapply(seq_along(groups), function(k) {
           means <- .Call(C_quor_group_means, values, groups[[k]], as.integer(ngroups[k + 1L]))
           .Call(C_quor_block_factors, values, groups[[k]], means, block_rows)
         }),
         slopes = lapply(seq_along(groups), function(k) {
           if (!has_slopes(Z[[k]])) return(NULL)
           .Call(C_quor_group_remainders, values, double_design(Z[[k]]), groups[[k]], as.integer(ngroups[k + 1L]))
         }))
  })
}

# Whether a level's random-effects design has more than a constant in each group: columns
# other than an intercept.
has_slopes <- function(Z) !is.null(Z) && !identical(colnames(Z), "(Intercept)")

# The containment degrees of freedom from the stacks of containment_stacks() (names: the
# columns' names; intercepts, terms, predictors as containment_df() has them).
containment_levels <- function(stacks, ngroups, names, intercepts, terms, predictors) {
  Q <- length(ngroups) - 2L
  term <- paste(predictors, terms)
  level <- rep(Q + 1L, length(names))
  slope <- logical(length(names))
  added <- logical(length(names))
  sloped <- rep(FALSE, Q)
  for (b in seq_along(stacks)) {
    columns <- which(predictors == unique(predictors)[b])
    # What each column adds to those before it: its diagonal entry of the factor of the
    # block's columns in order (none for a column that depends on the earlier ones).
    factor <- stack_factor(stacks[[b]]$whole)
    scale <- numeric(length(columns))
    scale[factor$pivot] <- abs(diag(factor$R)[seq_along(factor$pivot)])
    added[columns[factor$pivot]] <- TRUE
    # adds[j, k]: column j adds a direction within the groups of level k; beyond[j, k]: one
    # that level k's random slopes do not take in.
    adds_within <- function(stack) new_directions(stack_factor(stack)$full, scale)
    adds <- matrix(vapply(stacks[[b]]$within, adds_within, logical(length(columns))), length(columns), Q)
    beyond <- matrix(vapply(seq_len(Q), function(k)
      if (is.null(stacks[[b]]$slopes[[k]])) rep(TRUE, length(columns)) else adds_within(stacks[[b]]$slopes[[k]]),
      logical(length(columns))), length(columns), Q)
    sloped <- sloped | !vapply(stacks[[b]]$slopes, is.null, NA)
    for (t in unique(term[columns])) {
      at <- term[columns] == t
      constant <- !apply(adds[at, , drop = FALSE], 2, any)
      spanned <- !apply(beyond[at, , drop = FALSE], 2, any)
      within <- which(constant | spanned)
      level[columns[at]] <- if (length(within)) min(within) else Q + 1L
      slope[columns[at]] <- length(within) > 0 && !constant[min(within)]
    }
  }
  level[intercepts] <- Q + 1L
  slope[intercepts] <- FALSE
  estimated <- added & !intercepts
  counts <- tabulate(level[estimated & !slope], Q + 1L)
  slope_counts <- tabulate(level[estimated & slope], Q + 1L)
  # The slopes' enclosing stratum: the groups of the nearest outer level with slopes.
  enclosing <- vapply(seq_len(Q), function(k) {
    outer <- which(sloped[seq_len(k - 1L)])
    if (length(outer)) ngroups[max(outer) + 1L] else 0
  }, 0)
  df <- ifelse(slope, ngroups[level + 1L] - enclosing[pmin(level, Q)] - slope_counts[level],
               ngroups[level + 1L] - ngroups[level] - counts[level])
  stats::setNames(as.integer(df), names)
}

# The triangular factor of the columns of a matrix whose inner products are those of the rows
# `stacked` (the stacked factors of its blocks of rows, as the core forms them), the columns
# taken in order. Returns R over the columns that do not depend on those before them (qr()'s
# decisions), their positions pivot, and full: a factor of all the columns in their order
# (full' full is the columns' crossproduct).
stack_factor <- function(stacked) {
  decomposition <- qr(stacked)
  kept <- seq_len(decomposition$rank)
  R <- qr.R(decomposition)
  list(R = R[kept, kept, drop = FALSE], pivot = decomposition$pivot[kept],
       full = R[, order(decomposition$pivot), drop = FALSE])
}

# Which columns of a factor F (columns in order) add a direction to the columns before them:
# a remainder, after the directions of the earlier columns are taken out, longer than the
# tolerance times the column's `scale` (what it adds in the model matrix; 0 for a column
# that adds nothing there).
new_directions <- function(F, scale) {
  directions <- matrix(0, nrow(F), 0)
  adds <- logical(ncol(F))
  for (j in seq_len(ncol(F))) {
    if (scale[j] == 0) next
    v <- F[, j]
    for (pass in 1:2) v <- v - directions %*% crossprod(directions, v)
    length <- sqrt(sum(v^2))
    if (length > constant_within_tolerance * scale[j]) {
      adds[j] <- TRUE
      directions <- cbind(directions, v / length)
    }
  }
  adds
}

# What a column adds within the groups of a level, against what it adds in the model matrix,
# below this is none (rounding leaves remainders near 1e-15 of the column's scale).
constant_within_tolerance <- 1e-7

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

