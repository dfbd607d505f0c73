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
  for (i in seq_len(Q)) {
    if (length(groups[[i]]) != N)
      stop(sprintf("grouping factor %d has %d values for %d observations", i, length(groups[[i]]), N))
    if (anyNA(groups[[i]])) stop(sprintf("grouping factor %d has missing values", i))
  }

  # A factor's codes order its groups as its levels do; anything else becomes one first.
  codes <- lapply(groups, function(g) if (is.factor(g)) g else factor(g))
  # Data sorted by its one grouping factor are in order already.
  in_order <- Q == 0L || (Q == 1L && !is.unsorted(unclass(codes[[1L]])))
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
# first) begin at the 0-based rows `starts`, q and p as for mixed_dims().
grouped_dims <- function(starts, q, p, N) {
  # In integers throughout: the vector has five entries per group.
  N <- as.integer(N)
  Q <- length(starts)
  starts <- c(starts, list(0L, 0L))
  lengths <- lapply(starts, function(s) diff(c(s, N)))
  lengths[[Q + 1L]] <- lengths[[Q + 2L]] <- as.integer(N)

  levels <- Q + 2L
  ncol <- c(as.integer(q), as.integer(p), 1L)
  qv <- c(as.integer(q), 0L, 0L)
  first_col <- cumsum(c(0L, ncol))[seq_len(levels)]
  nrot <- sum(ncol) - cumsum(ncol)
  DmOff <- cumsum(c(0L, qv * qv))[seq_len(levels)]
  ngrp <- vapply(starts, length, 0L)

  # Stored rows in post-order: by the row where a group ends, inner levels first.
  level_of <- rep(seq_len(levels), ngrp)
  start_of <- unlist(starts)
  len_of <- unlist(lengths)
  own <- pmin(len_of + qv[level_of], ncol[level_of])
  post <- base::order(start_of + len_of, level_of)
  stored_start <- integer(length(own))
  stored_start[post] <- cumsum(c(0L, own[post]))[seq_along(post)]
  Srows <- sum(own)
  # A group's block in the stored matrix begins with that of its first nested group.
  block_start <- stored_start
  index <- lapply(seq_len(levels), function(i) sum(ngrp[seq_len(i - 1L)]) + seq_len(ngrp[i]))
  for (i in seq_len(levels)[-1L]) {
    inner <- index[[i - 1L]]
    if (!length(inner)) next
    first <- inner[match(start_of[index[[i]]], start_of[inner])]
    has_inner <- !is.na(first)
    block_start[index[[i]][has_inner]] <- block_start[first[has_inner]]
  }

  if (max(c(N, Srows), 0) * sum(ncol) > .Machine$integer.max)
    stop("the model matrix is too large for 32-bit offsets")
  col_of <- first_col[level_of]
  dims <- c(N, N, sum(ncol), Q, Srows, qv, ngrp, DmOff, ncol, nrot,
            start_of + N * col_of, len_of,
            stored_start + Srows * col_of,
            block_start + Srows * col_of,
            stored_start + own - block_start)
  list(dims = as.integer(dims), starts = starts, lengths = lengths)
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
