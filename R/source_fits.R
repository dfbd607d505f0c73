# The linear fits on data from a source (db_data(), cluster_data()). A block of whole
# outermost groups reduces on its own: a mixed model's block to its groups' stored rows and a
# triangular factor of its fixed effects and response, a least-squares model's block to that
# factor alone. The blocks' groups follow one another in the decomposed model, and their
# factors stacked and factored again give the factor of all the rows; the search then runs on
# the reduced model as it does for data in memory.

# Each level's predicted random effects (outermost first) of a source's fit, labelled by their
# groups and in the groups' order, from the blocks' group keys.
labelled_effects <- function(effects, blocks, key_levels) {
  Q <- length(effects)
  keys <- stacked_keys(blocks, Q)
  order <- rev(group_order(keys))
  labels <- rev(lapply(keys, key_labels, levels = key_levels))
  for (i in seq_len(Q)) {
    rownames(effects[[i]]) <- labels[[i]]
    if (is.unsorted(order[[i]])) effects[[i]] <- effects[[i]][order[[i]], , drop = FALSE]
  }
  effects
}

# The containment degrees of freedom of a source's fit from its blocks' stacked factors
# (groups: each level's count, outermost first; N rows; X: the fixed-effects design's shape).
source_containment <- function(blocks, groups, N, X) {
  Q <- length(groups)
  stacked <- function(s, part, k) do.call(rbind, lapply(blocks, function(b) b$containment[[s]][[part]][[k]]))
  stacks <- lapply(seq_along(blocks[[1]]$containment), function(s) list(
    whole = do.call(rbind, lapply(blocks, function(b) b$containment[[s]]$whole)),
    within = lapply(seq_len(Q), function(k) stacked(s, "within", k)),
    slopes = lapply(seq_len(Q), function(k) stacked(s, "slopes", k))))
  names <- X$dimnames[[2]]
  containment_levels(stacks, c(1, groups, N), names, names == "(Intercept)", X$assign, rep(1L, length(names)))
}

# The maximum of a source's mixed model without a residual model, on its reduction
# (untransformed: combined_model()). The groups' factors are formed again at each gradient
# rather than kept: a source's fit holds no more than its reduction.
source_maximum <- function(untransformed, q, p, kinds, reml, control) {
  objective <- mixed_objective(untransformed$decomposed, untransformed$maps, reml, keep_factors = FALSE)
  found <- maximize_mixed(objective, mixed_start(objective, rev(q), kinds, control$em_iterations), control,
                          with_estimates = FALSE)
  c(found, list(objective = objective, residual_theta = numeric(), logdet = 0))
}

# The residual model of a source's blocks whose start is made from the least-squares fit of
# all the rows (the blocks' stacked factors of the fixed effects and response).
residual_proxy <- function(session, blocks, p) {
  least <- stack_factor(do.call(rbind, lapply(blocks, `[[`, "least")))$full
  X <- seq_len(p)
  session$first(block_mixed_starts, backsolve(least[X, X, drop = FALSE], least[X, p + 1L]))
}

# fit_lmm() on a source. Without a residual model the blocks reduce once; with one, each
# evaluation of its parameters transforms and reduces every block where it is.
source_lmm <- function(fixed, random, source, method, covariance, correlation, weights, control, na.action, call) {
  check_row_order(source, correlation)
  reml <- as.integer(method == "REML")
  fixed <- expand_dot(fixed, empty_frame(source$columns))
  parts <- random_levels(random)
  plan <- source_plan(source, c(list(fixed), parts$covariates, list(parts$grouping), residual_formulas(correlation, weights)),
                      c(list(fixed), parts$covariates), parts$groups, na.action)
  check_shares(plan, source)
  level_names <- vapply(parts$groups, deparse, "")
  plan$listed <- parts$listed
  plan$level_names <- level_names
  session <- source_session(source, plan, mixed_block, plan, covariance, correlation, weights)
  on.exit(session$close())
  described <- described_blocks(session, source)
  blocks <- described$blocks
  rebuilt <- described$rebuilt
  first <- blocks[[1]]
  N <- sum(vapply(blocks, `[[`, 0L, "n"))
  shapes <- first$shapes
  p <- length(shapes$X$dimnames[[2]])
  q <- first$q
  Q <- length(q)
  if (N <= p) stop(sprintf("too few observations (%d) for %d fixed effects", N, p), call. = FALSE)
  kinds <- rep(pd_kinds[[covariance]], Q)
  model_at <- mixed_model_of(function(theta) session$map(block_mixed_reduction, theta), q, p, N, kinds)
  # The designs' checks on the rows as they are, whose reduction came with the descriptions
  # (handed over to the model of all the rows, which lets each block's go as it takes it) or,
  # from a database, comes in the stored rows' pass.
  held <- new.env(parent = emptyenv())
  held$parts <- lapply(blocks, `[[`, "reduction")
  blocks <- lapply(blocks, function(b) b[names(b) != "reduction"])
  untransformed <- combined_model(held, q, p, N, kinds, if (rebuilt) stored_pass(session))
  check_system(untransformed$decomposed, shapes)
  check_random_identified(q[[Q]], unlist(lapply(blocks, `[[`, "sizes")), parts$groups)
  residual <- if (first$npar || !is.null(correlation) || !is.null(weights)) {
    # The residual model's parametrisation, on a few of the source's rows.
    sample <- session$first(block_sample)
    residual_model(correlation, weights, sample,
                   list(groups = combined_groups(grouping_factors(plan$groups, sample)), name = level_names[Q]))
  }
  maximum <- if (is.null(residual)) source_maximum(untransformed, q, p, kinds, reml, control)
             else maximize_joint(decomposed_objectives(model_at, reml), residual_proxy(session, blocks, p), NULL, rev(q),
                                 kinds, control)
  estimates <- mixed_estimates(maximum$objective, maximum$theta, N, NULL, shapes, q, level_names, reml,
                               maximum$estimates)
  maximum$estimates <- NULL
  maps <- maximum$objective$maps
  at_bound <- any(maximum$theta == maximum$objective$lower)
  # The handle goes before the groups' labels are made, which take as much memory again.
  maximum$objective <- NULL
  collect_large_garbage(N)
  estimates$random_effects <- labelled_effects(estimates$random_effects, blocks, first$key_levels)
  fixed_df <- source_containment(blocks, vapply(estimates$random_effects, nrow, 0L), N, shapes$X)
  n_covariance <- sum(vapply(maps, `[[`, 0, "count"))
  relative <- lapply(estimates$factors, tcrossprod)
  # The model of all the rows at residual parameters theta, for the methods: kept without a
  # residual model, formed again from the source with one.
  reduce_at <- if (is.null(residual)) constant_model(untransformed)
               else mixed_model_of(function(theta) source_blocks(source, plan$variables, plan$by, block_rows_reduction,
                                                                 plan, covariance, correlation, weights, theta),
                                   q, p, N, kinds)
  fit <- structure(c(estimates[c("coefficients", "vcov", "sigma", "factors", "random_effects")], list(
    logLik = estimates$logLik + loglik_constant_terms(N, p, reml) + maximum$logdet,
    method = method, df = as.integer(p + n_covariance + length(maximum$residual_theta) + 1L), covariance = covariance,
    status = maximum$status, nobs = N, p = p, q = q, levels = level_names, formula = fixed, random = random,
    terms = first$terms, xlevels = first$xlevels, contrasts = first$contrasts,
    random_covariates = stats::setNames(parts$covariates, level_names), random_groups = parts$groups,
    kinds = kinds, relative_covariance = relative, covariance_theta = maximum$theta,
    factor_scales = lapply(maps, `[[`, "scale"),
    boundary = if (at_bound) boundary_description(relative, level_names, lapply(shapes$Z, function(s) s$dimnames[[2]])),
    fixed_df = fixed_df, assign = shapes$X$assign, reduce_at = reduce_at, source = source, plan = plan, call = call),
    residual_record(residual, maximum$residual_theta, NULL)[c("residual", "theta", "correlation", "variance")]),
    class = c("quor_lmm", "quor_fit"))
  warn_unless_converged(fit$status, "fit_lmm")
  fit
}

# The blocks' descriptions from the session's pass (the blocks with rows), checked to build
# the same design columns and residual models. A database's blocks are read and built again
# at each pass: their stored rows come with the descriptions while they fit within
# kept_stored_values (stored_budget()), and otherwise (rebuilt) are taken in a pass of their
# own, into the model's stored matrix, so that no more than one block's exist beside it. A
# cluster's come back with the descriptions.
described_blocks <- function(session, source) {
  budget <- if (inherits(source, "quor_db_data")) stored_budget(kept_stored_values)
  blocks <- Filter(function(b) b$n > 0L,
                   session$map(block_mixed_description, stored = if (is.null(budget)) TRUE else budget$admits))
  rebuilt <- !is.null(budget) && !budget$complete()
  if (rebuilt) blocks <- lapply(blocks, function(b) {
    b$reduction$stored <- NULL
    b
  })
  for (b in blocks) if (!identical(b$shapes, blocks[[1]]$shapes) || b$npar != blocks[[1]]$npar)
    stop("the blocks of the source build different design columns or residual models", call. = FALSE)
  list(blocks = blocks, rebuilt = rebuilt)
}

# The model `model` at every residual parameter (a model without a residual model).
constant_model <- function(model) {
  force(model)
  function(theta) model
}

# The model of all the rows at the residual parameters theta (NULL: as they are) from the
# blocks' reductions there, map(theta) (block_mixed_reduction()): see combined_model(). q
# outermost first.
mixed_model_of <- function(map, q, p, N, kinds) {
  function(theta) {
    held <- new.env(parent = emptyenv())
    held$parts <- map(theta)
    combined_model(held, q, p, N, kinds)
  }
}

# The model of all the rows from the blocks' reductions held$parts (an environment's, which
# this empties): the decomposed model, its levels' maps (squares_maps()) and the transformation's
# log-determinant; NULL where a block's residual model is undefined. q outermost first.
combined_model <- function(held, q, p, N, kinds, refill = NULL) {
  if (any(vapply(held$parts, is.null, NA))) return(NULL)
  held$parts <- Filter(function(b) b$n > 0L, held$parts)
  squares <- Reduce(`+`, lapply(held$parts, `[[`, "squares"))
  logdet <- sum(vapply(held$parts, `[[`, 0, "logdet"))
  list(decomposed = combined_blocks(held, q, p, N, refill), maps = squares_maps(squares, N, rev(q), kinds),
       logdet = logdet)
}

# A pass over a session's blocks that writes their stored rows (block_mixed_reduction() as they
# are) into the model's stored matrix: refill(write, firsts) calls write(firsts[k], stored) for
# the k-th block with rows and returns the blocks' factors of [X y]. The blocks are those of the
# earlier passes: a database's pass stops where they are not (pass_check()), and a cluster's
# workers keep their shares.
stored_pass <- function(session) {
  function(write, firsts) {
    k <- 0L
    fixed <- session$map(function(state) {
      reduction <- block_mixed_reduction(state, NULL)
      if (!reduction$n) return(NULL)
      k <<- k + 1L
      write(firsts[k], reduction$stored)
      reduction$fixed
    })
    Filter(Negate(is.null), fixed)
  }
}

# The stored rows, in doubles (64 MiB), that a database fit keeps from its pass over the blocks'
# descriptions: a fit whose stored rows take no more reads its rows once for them; a larger one
# takes them in a pass of their own (stored_pass()). Those kept before the budget ran out are
# fewer than the model's stored matrix, which is made after they are let go: the budget never
# raises a fit's peak of memory.
kept_stored_values <- 2^23

# admits(state): whether a block's stored rows fit within `values` doubles with those of the
# blocks admitted before it (once one does not, none after it is); complete(): whether every
# block's were.
stored_budget <- function(values) {
  total <- 0
  list(admits = function(state) {
         if (state$n) total <<- total + stored_rows(state) * ncol(state$zx)
         total <= values
       },
       complete = function() total <= values)
}

# A matrix of `rows` x `width` zeros written a block of rows at a time (write(first, rows): the
# rows after the first `first`) and taken once whole.
stored_matrix <- function(rows, width) {
  zx <- matrix(0, rows, width)
  list(write = function(first, block) {
         zx[first + seq_len(nrow(block)), ] <<- block
         invisible()
       },
       take = function() {
         value <- zx
         zx <<- NULL
         value
       })
}

# A zero-row data frame with the columns `names`, for reading `.` in a formula.
empty_frame <- function(names) as.data.frame(stats::setNames(rep(list(numeric()), length(names)), names))

# Refuses a correlation that follows the order of the rows within their groups (no time or
# position covariate) on a database: a table's rows have no order, and the server returns the
# rows of a group in any order it likes.
check_row_order <- function(source, correlation) {
  if (!inherits(source, "quor_db_data") || is.null(correlation) || length(all.vars(correlation$covariates)) ||
      !correlation_kinds[[correlation$kind]]$row_order) return(invisible())
  stop(sprintf(paste("%s follows the order of the rows within their groups, which a database does not keep: give",
                     "their order as a covariate, e.g. %s"), deparse(correlation$form),
               sub("~ *1 *\\|", "~ visit |", deparse(correlation$form))), call. = FALSE)
}

# Refuses a cluster whose workers share an outermost group: each must hold its groups whole.
check_shares <- function(plan, source) {
  if (!inherits(source, "quor_cluster_data") || is.null(plan$by)) return(invisible())
  shares <- plan$shares
  for (k in seq_along(shares)[-1]) for (j in seq_len(k - 1L)) {
    shared <- intersect(shares[[j]], shares[[k]])
    if (length(shared))
      stop(sprintf("group %s of %s is split across workers %d and %d: each worker must hold its groups whole",
                   sQuote(shared[1], FALSE), plan$by, j, k), call. = FALSE)
  }
}

# A block of whole outermost groups (source rows `rows`) of a mixed model: its model matrix in
# the engine's order with its layout, its residual model, a sample of its rows, and what the
# fit reads of it once (`description`): its rows, random-effects columns and residual
# parameters, each level's group starts (finest first) and the finest groups' sizes, the
# groups' keys (which order and name them), the stacks of the containment degrees of freedom, the
# least-squares rows of [X y], and the designs' attributes.
mixed_block <- function(rows, plan, covariance, correlation, weights) {
  frame <- block_frame(rows, plan)
  n <- nrow(frame)
  if (!n) return(list(n = 0L, description = list(n = 0L)))
  design <- block_fixed_design(plan$designs[[1]], frame, plan)
  X <- design$X
  Z <- lapply(plan$designs[-1], block_random_design, frame = frame, plan = plan)
  names(Z) <- plan$level_names
  for (M in Z) random_design_checks(M, covariance)
  outer <- grouping_factors(plan$groups, frame)
  check_nested_levels(outer, plan$level_names, plan$listed)
  p <- ncol(X)
  q <- vapply(Z, ncol, 0L)
  Q <- length(q)
  residual <- residual_model(correlation, weights, frame, list(groups = combined_groups(outer), name = plan$level_names[Q]))
  if (!is.null(residual) && residual$uses_fitted)
    stop("a fit from a source takes no variance function of the fitted values", call. = FALSE)
  system <- lmm_matrix(Z, X, design$y, outer, if (!is.null(residual)) residual$order)
  layout <- system$layout
  if (layout$dims[5L] >= n)
    stop("a block's groups have no more rows than their random effects: the source's rows cannot be reduced",
         call. = FALSE)
  ngroups <- c(1, rev(vapply(layout$starts[seq_len(Q)], length, 0L)), n)
  keys <- group_keys(plan$groups, frame)
  list(n = n, q = q, p = p, zx = system$zx, layout = layout, residual = residual,
       sample = frame[frame[[plan$by]] %in% frame[[plan$by]][1], , drop = FALSE],
       description = list(
         n = n, q = q, npar = if (is.null(residual)) 0L else residual$npar, sizes = layout$lengths[[1L]],
         keys = level_keys(keys, layout), key_levels = keys$levels,
         containment = lapply(containment_stacks(X, group_rows(layout, n), ngroups, rep(1L, p), Z), compact_stack),
         least = reduced_rows(X, design$y), shapes = design_shapes(X, Z), terms = design$terms,
         xlevels = design$xlevels, contrasts = design$contrasts))
}

# A mixed model's block as the fit reads it once: its description, and its reduction as it is
# (with `stored` FALSE, or a function of the block that says FALSE, what the reduction holds
# besides its stored rows and factor of [X y], which the block's layout gives without the
# decomposition).
block_mixed_description <- function(state, stored = TRUE) {
  if (is.function(stored)) stored <- stored(state)
  reduction <- if (stored) block_mixed_reduction(state, NULL)
               else if (state$n) c(list(rows = stored_rows(state)),
                                   block_mixed_terms(state, list(X = state$zx, logdet = 0)))
               else list(n = 0L)
  c(state$description, list(reduction = reduction))
}

# The stored rows of a mixed model's block, which its layout gives without the decomposition.
stored_rows <- function(state) state$layout$dims[5L] - min(state$n, state$p) - 1L

# The reduction of a mixed model's block (mixed_block()) transformed by its residual model at
# theta (NULL: as it is): the stored rows of its groups (and their count) and its triangular
# factor of [X y], with block_mixed_terms(); NULL where the residual model is undefined at theta.
block_mixed_reduction <- function(state, theta) {
  if (!state$n) return(list(n = 0L))
  white <- if (is.null(theta)) list(X = state$zx, logdet = 0)
           else state$residual$transform(state$zx, theta, NULL, state$layout$order)
  if (is.null(white) || !all_finite(white$X)) return(NULL)
  reduction <- block_reduction(white$X, state$layout$dims, state$n, sum(state$q), state$p)
  c(reduction, list(rows = nrow(reduction$stored)), block_mixed_terms(state, white))
}

# What a block's reduction holds besides its rows, from its transformed model matrix `white`:
# its rows' count, each level's group starts (finest first), the sums of squares of the
# random-effects columns and the transformation's log-determinant.
block_mixed_terms <- function(state, white) {
  list(n = state$n, starts = state$layout$starts[seq_along(state$q)],
       squares = colSums(white$X[, seq_len(sum(state$q)), drop = FALSE]^2), logdet = white$logdet)
}

# block_mixed_reduction() of a block of source rows.
block_rows_reduction <- function(rows, plan, covariance, correlation, weights, theta) {
  block_mixed_reduction(mixed_block(rows, plan, covariance, correlation, weights), theta)
}

# The residual model of a mixed model's block as the search reads it (residual_starts()), from
# the residuals of the least-squares coefficients beta in the engine's order.
block_mixed_starts <- function(state, beta) {
  width <- sum(state$q)
  zx <- state$zx
  residual_starts(state$residual, zx[, ncol(zx)] - drop(zx[, width + seq_len(state$p), drop = FALSE] %*% beta))
}

# The stacks of containment_stacks() reduced to at most as many rows as columns, with the same
# inner products.
compact_stack <- function(stack) {
  list(whole = reduced_rows(stack$whole), within = lapply(stack$within, reduced_rows),
       slopes = lapply(stack$slopes, function(s) if (!is.null(s)) reduced_rows(s)))
}

# The keys that order each level's groups (finest first, in the block's order) as the fit of
# the rows in memory orders them, and that name them: the grouping values from the outermost
# level down (a factor's codes by its settled levels, a number as it is, anything else as a
# string); and the settled levels of the factor groupings (NULL for the others).
group_keys <- function(groups, frame) {
  values <- lapply(groups, function(e) eval(e, frame, globalenv()))
  list(codes = lapply(values, function(g) if (is.factor(g)) as.integer(g) else if (is.numeric(g)) g else as.character(g)),
       levels = lapply(values, levels))
}

# Each level's keys (finest first) of the block's groups from its grouping keys (group_keys()):
# a vector per grouping from the outermost to the level's own.
level_keys <- function(keys, layout) {
  Q <- length(keys$codes)
  lapply(seq_len(Q), function(i) {
    first <- layout$order[layout$starts[[i]] + 1L]
    lapply(keys$codes[seq_len(Q - i + 1L)], `[`, first)
  })
}

# Each level's keys (finest first) of all the blocks' groups.
stacked_keys <- function(blocks, Q) {
  lapply(seq_len(Q), function(i) lapply(seq_len(Q - i + 1L), function(k)
    unlist(lapply(blocks, function(b) b$keys[[i]][[k]]), use.names = FALSE)))
}

# Each level's order (finest first) of the groups with the keys `keys` (stacked_keys()) that the
# fit in memory would have.
group_order <- function(keys) lapply(keys, function(k) do.call(order, c(unname(k), list(method = "radix"))))

# The groups' labels from their keys (one level's, a column per grouping from the outermost)
# as group_labels() makes them in memory: the groupings' labels joined by "/".
key_labels <- function(keys, levels) {
  joined_labels(Map(function(k, l) if (is.null(l)) as.character(k) else l[k], keys, levels[seq_along(keys)]))
}

# The decomposed model of the blocks' reductions held$parts (block_mixed_reduction()) of a
# model of N rows, as decomposed_model() gives it for all the rows: the blocks' stored groups
# in turn, then the factor of their stacked factors of [X y]. The stored matrix is filled in
# place, and each block's stored rows are let go once copied, so that the two exist together
# for one block only; with `refill` (stored_pass()) the blocks' stored rows and factors are
# read from their source into it.
combined_blocks <- function(held, q, p, N, refill = NULL) {
  tail <- min(N, p) + 1L
  counts <- vapply(held$parts, `[[`, 0L, "rows")
  ends <- cumsum(counts)
  rows <- ends[length(ends)] + tail
  width <- sum(q) + p + 1L
  store <- stored_matrix(rows, width)
  factors <- if (!is.null(refill)) refill(store$write, ends - counts) else {
    collections <- ceiling(length(counts) * seq_len(8) / 8)
    lapply(seq_along(counts), function(b) {
      store$write(ends[b] - counts[b], held$parts[[b]]$stored)
      held$parts[[b]]$stored <- NULL
      if (b %in% collections) collect_large_garbage(N)
      held$parts[[b]]$fixed
    })
  }
  zx <- store$take()
  zx[ends[length(ends)] + seq_len(tail), sum(q) + seq_len(p + 1L)] <- stacked_fixed_factor(factors, p, tail)
  dim(zx) <- NULL
  offsets <- cumsum(c(0L, vapply(held$parts, `[[`, 0L, "n")))
  starts <- lapply(seq_along(q), function(i) unlist(lapply(seq_along(held$parts), function(b)
    held$parts[[b]]$starts[[i]] + offsets[b])))
  held$parts <- NULL
  collect_large_garbage(N)
  dims <- decomposed_dims(grouped_dims(starts, rev(q), p, N)$dims)
  if (dims[2L] != rows) stop("the blocks' reductions do not make up the model", call. = FALSE)
  list(zx = zx, dims = dims)
}

# Refuses what a fit from a source cannot take: a subset (the source's query selects rows), and
# known weights other than a column's.
check_source_arguments <- function(correlation, weights, subset) {
  if (!is.null(subset)) stop("a fit from a source takes no 'subset': select the rows in the source's query", call. = FALSE)
  if (!is.null(weights) && !inherits(weights, "quor_var"))
    stop("a fit from a source takes its known weights as var_fixed(~ w) of a column w", call. = FALSE)
}

# fit_gls() on a source. The residual model acts within its correlation groups, which the
# blocks keep whole: each evaluation whitens every block where it is and stacks the blocks'
# triangular factors of the whitened [X y].
source_gls <- function(model, source, correlation, weights, method, na.action, call) {
  check_row_order(source, correlation)
  reml <- method == "REML"
  model <- expand_dot(model, empty_frame(source$columns))
  groups <- if (!is.null(correlation)) split_conditioning(correlation$form, "correlation")$groups
  plan <- source_plan(source, c(list(model), residual_formulas(correlation, weights)), list(model), groups, na.action)
  check_shares(plan, source)
  session <- source_session(source, plan, gls_block, plan, correlation, weights)
  on.exit(session$close())
  blocks <- Filter(function(b) b$n > 0L, session$map(block_description))
  first <- blocks[[1]]
  for (b in blocks) if (!identical(b$shapes, first$shapes) || b$npar != first$npar)
    stop("the blocks of the source build different design columns or residual models", call. = FALSE)
  N <- sum(vapply(blocks, `[[`, 0L, "n"))
  p <- length(first$shapes$X$dimnames[[2]])
  if (N <= p) stop(sprintf("too few observations (%d) for %d fixed effects", N, p), call. = FALSE)
  profile <- gls_profile_of(function(theta) session$map(block_white_factor, theta), N, p, reml)
  least <- stack_factor(do.call(rbind, lapply(blocks, function(b) b$least$R)))
  check_fixed_rank(least$full, p)
  X <- seq_len(p)
  least_squares <- backsolve(least$full[X, X, drop = FALSE], least$full[X, p + 1L])
  proxy <- session$first(block_residual_starts, least_squares)
  maximum <- maximize_residual(proxy, function(structure, theta) profile(theta)$loglik, NULL)
  estimates <- profile(maximum$theta)
  if (!is.finite(estimates$loglik)) stop("the residual model is undefined at its estimates", call. = FALSE)
  R <- estimates$R
  names <- first$shapes$X$dimnames[[2]]
  sigma <- sqrt(estimates$s2)
  vcov <- sigma^2 * chol2inv(R[X, X, drop = FALSE])
  dimnames(vcov) <- list(names, names)
  # The residual model's parametrisation, on a few of the source's rows.
  residual <- residual_model(correlation, weights, session$first(block_sample))
  fit <- structure(c(list(
    coefficients = stats::setNames(backsolve(R[X, X, drop = FALSE], R[X, p + 1L]), names), vcov = vcov, sigma = sigma,
    logLik = estimates$loglik, method = method, df = p + length(maximum$theta) + 1L, status = maximum$status,
    nobs = N, p = p, boundary = maximum$boundary, formula = model, terms = first$terms, xlevels = first$xlevels,
    contrasts = first$contrasts), residual_record(residual, maximum$theta, NULL)[c("residual", "theta", "correlation",
                                                                                    "variance")],
    list(assign = first$shapes$X$assign,
         profile = gls_profile_of(function(theta) source_blocks(source, plan$variables, plan$by, block_rows_factor, plan,
                                                                 correlation, weights, theta), N, p, reml),
         source = source, plan = plan, call = call)), class = c("quor_gls", "quor_fit"))
  warn_unless_converged(fit$status, "fit_gls")
  fit
}

# The profiled log-likelihood of a least-squares fit from a source (N rows, p coefficients) as
# gls_profile() gives it, from the blocks' whitened factors at theta, map(theta)
# (block_white_factor()): list(loglik, s2, R) with R the factor of all the whitened rows of
# [X y], a failed trial where a block's residual model is undefined or the rows singular.
gls_profile_of <- function(map, N, p, reml) {
  constant <- loglik_constant_terms(N, p, reml)
  function(theta) {
    parts <- map(theta)
    if (any(vapply(parts, is.null, NA))) return(failed_trial)
    R <- stack_factor(do.call(rbind, lapply(parts, `[[`, "R")))
    if (length(R$pivot) < p + 1L) return(failed_trial)
    c(triangular_loglik(diag(R$R), sum(vapply(parts, `[[`, 0, "logdet")), N, reml, constant), list(R = R$full))
  }
}

# block_white_factor() of a block of source rows.
block_rows_factor <- function(rows, plan, correlation, weights, theta) {
  block_white_factor(gls_block(rows, plan, correlation, weights), theta)
}

# A block's state for the least-squares fits: [X y] in the residual model's order, the model,
# a sample of its rows, and the designs' attributes.
gls_block <- function(rows, plan, correlation, weights) {
  frame <- block_frame(rows, plan)
  if (!nrow(frame)) return(list(n = 0L, npar = 0L))
  design <- block_fixed_design(plan$designs[[1]], frame, plan)
  residual <- residual_model(correlation, weights, frame)
  if (!is.null(residual) && residual$uses_fitted)
    stop("a fit from a source takes no variance function of the fitted values", call. = FALSE)
  Xy <- cbind(design$X, design$y)
  if (!is.null(residual)) Xy <- Xy[residual$order, , drop = FALSE]
  # The rows of the block's first group (or its first rows), on which the fit reads the
  # residual model's parametrisation.
  sample <- if (length(plan$by)) frame[frame[[plan$by]] %in% frame[[plan$by]][1], , drop = FALSE]
            else frame[seq_len(min(nrow(frame), 100L)), , drop = FALSE]
  list(n = nrow(Xy), Xy = Xy, residual = residual, npar = if (is.null(residual)) 0L else residual$npar, sample = sample,
       shapes = design_shapes(design$X, list()), terms = design$terms, xlevels = design$xlevels,
       contrasts = design$contrasts)
}

# What the fit reads of a block's state once: its rows, residual parameters and designs'
# attributes, and its least-squares factor; and its sample of rows.
block_description <- function(state) {
  c(state[c("n", "npar", "shapes", "terms", "xlevels", "contrasts")], list(least = block_white_factor(state, NULL)))
}
block_sample <- function(state) state$sample

# The block's whitened [X y] at theta (NULL: unwhitened) reduced to a triangular factor, with
# the whitening's log-determinant; NULL where the residual model is undefined there.
block_white_factor <- function(state, theta) {
  if (!state$n) return(list(R = matrix(0, 0, 0), logdet = 0))
  white <- if (is.null(theta)) list(X = state$Xy, logdet = 0) else whiten(state$Xy, state$residual, theta)
  if (is.null(white) || !all_finite(white$X)) return(NULL)
  list(R = reduced_rows(white$X), logdet = white$logdet)
}

# The residual model of a least-squares block as the search reads it (residual_starts()),
# from the residuals of the least-squares coefficients beta.
block_residual_starts <- function(state, beta) {
  p <- ncol(state$Xy) - 1L
  residual_starts(state$residual, state$Xy[, p + 1L] - drop(state$Xy[, seq_len(p), drop = FALSE] %*% beta))
}

# A residual model as the searches read it on a master that does not hold the rows: its
# parameters' count, its starts (those from the residuals read on these `residuals`) and its
# scan; NULL without a model.
residual_starts <- function(model, residuals) {
  if (is.null(model)) return(NULL)
  known <- function(value) {
    force(value)
    if (!is.null(value)) function(r) value
  }
  list(npar = model$npar, ncor = model$ncor, start = as.double(model$start), cor = list(scan = model$cor$scan),
       start_from = known(if (!is.null(model$start_from)) model$start_from(residuals)),
       starts_from = known(if (!is.null(model$starts_from)) model$starts_from(residuals)),
       moment_start = known(if (!is.null(model$moment_start)) model$moment_start(residuals)))
}


