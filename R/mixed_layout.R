# The layout of a mixed model: the model matrix in the engine's order of groups, its
# decomposition (a block of groups at a time on many rows), and the groups' labels and rows.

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

# The model matrix reduced once, with its dims: later evaluations work on the stored rows.
decomposed_model <- function(zx, dims) {
  if (dims[4L] == 1L && dims[5L] < dims[2L]) return(one_level_decomposition(list(zx), NULL, dims))
  .Call(C_quor_mixed_decomposed, double_matrix(zx), as.integer(dims))
}

# The decomposed model of a model of one level whose rows reduce (dims: its layout's, not yet
# decomposed) from its designs (a list of matrices of the model's columns in order) in the row
# order `order` (NULL: the rows as they are): each group's rows gathered and reduced in
# compiled code, on the call's threads.
one_level_decomposition <- function(designs, order, dims) {
  list(zx = .Call(C_quor_mixed_decompose, lapply(designs, double_matrix), order, as.integer(dims)),
       dims = decomposed_dims(dims))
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
  if (Q == 1L && layout$dims[5L] < layout$dims[2L])
    return(one_level_decomposition(list(Z[[1L]], X, y), if (is.unsorted(layout$order)) layout$order, layout$dims))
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
