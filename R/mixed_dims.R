# Row order and integer dims vector of a linear mixed-effects model.
#
# groups: grouping factors (or vectors), finest first, one value per observation. With
#   nest = TRUE a group of level i is a combination of that level's value with the values of
#   all coarser levels, as in `~ 1 | a/b`; with nest = FALSE each factor must already be
#   nested in the next one.
# q: random-effects columns of each level, finest first. p: fixed-effects columns.
#
# The model matrix is cbind(Z_0, ..., Z_{Q-1}, X, y)[order, ] (level columns finest first).
# Groups are laid out in the stored matrix in post-order: a group's own rows follow those of
# the groups nested in it, so that each group's block there is contiguous. A random-effects
# group owns as many rows as it has columns even when it has fewer observations: with its
# factor appended its triangular factor has that many rows, which the estimates store.
#
# Returns list(order, dims, starts, lengths): the row permutation (1-based), the dims vector,
# and each level's group starts (0-based rows of the ordered data) and sizes (grouped_dims()).
mixed_dims <- function(groups, q, p, N = NULL, nest = TRUE) {
  if (!is.list(groups)) stop("'groups' must be a list of grouping factors")
  Q <- length(groups)
  if (is.null(N)) {
    if (Q == 0L) stop("'N' is needed when there are no grouping factors")
    N <- length(groups[[1L]])
  }
  check_count <- function(x, name) {
    if (!is.numeric(x) || anyNA(x) || any(x < 0) || any(x != round(x)))
      stop(sprintf("'%s' must hold non-negative whole numbers", name))
  }
  check_count(N, "N")
  check_count(q, "q")
  check_count(p, "p")
  if (length(N) != 1L || length(p) != 1L) stop("'N' and 'p' must be single numbers")
  if (length(q) != Q) stop("'q' must give one column count per grouping factor")
  for (i in seq_len(Q))
    if (length(groups[[i]]) != N)
      stop(sprintf("grouping factor %d has %d values for %d observations", i, length(groups[[i]]), N))

  # A factor's codes order its groups as its levels do; anything else becomes one first (a
  # missing value stays missing).
  codes <- lapply(groups, function(g) if (is.factor(g)) g else factor(g))
  checks <- lapply(codes, factor_checks)
  for (i in seq_len(Q)) if (checks[[i]][1L]) stop(sprintf("grouping factor %d has missing values", i))
  # Data sorted by its one grouping factor are in order already.
  in_order <- Q == 0L || (Q == 1L && checks[[1L]][3L])
  order <- if (in_order) seq_len(N) else do.call(base::order, c(rev(codes), list(method = "radix")))
  # A group of level i starts wherever its factor, or with nesting any coarser one, changes.
  starts <- .Call(C_quor_group_starts, codes, if (!in_order) order, as.logical(nest))
  if (!nest)
    for (i in seq_len(Q))
      if (anyDuplicated(unclass(codes[[i]])[order[starts[[i]] + 1L]]))
        stop(sprintf("grouping factor %d is not nested in grouping factor %d", i, i + 1L))
  c(list(order = order), grouped_dims(starts, q, p, N))
}

# The dims vector, group starts and sizes of N ordered rows whose groups of each level (finest
# first) begin at the 0-based rows `starts`, q and p as for mixed_dims(); the fixed effects and
# the response follow as levels of one group of all the rows.
grouped_dims <- function(starts, q, p, N) {
  .Call(C_quor_grouped_dims, starts, as.integer(q), as.integer(p), as.integer(N))
}

# The dims vector as a named list with one integer vector per level for the per-group parts
# (groups = FALSE: the header and the per-level parts only).
mixed_dims_list <- function(dims, groups = TRUE) {
  Q <- dims[4L]
  levels <- Q + 2L
  at <- 5L
  take <- function(n) {
    value <- dims[at + seq_len(n)]
    at <<- at + n
    value
  }
  out <- list(N = dims[1L], ZXrows = dims[2L], ZXcols = dims[3L], Q = Q, Srows = dims[5L])
  for (name in c("q", "ngrp", "DmOff", "ncol", "nrot")) out[[name]] <- take(levels)
  if (!groups) return(out)
  for (name in c("ZXoff", "ZXlen", "SToff", "DecOff", "DecLen"))
    out[[name]] <- lapply(out$ngrp, take)
  out
}
