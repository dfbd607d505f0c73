# Correlation groups, block lists and the calls of each class's three routines.

cor_groups <- function(sizes, spatial_class = 0L, distances = FALSE) {
  offsets <- if (distances) sizes * (sizes - 1) / 2 else sizes
  start <- cumsum(c(0, offsets))[seq_along(sizes)]
  as.integer(c(sum(sizes), length(sizes), spatial_class, 0L, sizes, start))
}

# Splits a block list into its n_i x n_i matrices.
split_blocks <- function(list, sizes) {
  ends <- cumsum(sizes^2)
  lapply(seq_along(sizes), function(i) {
    n <- sizes[i]
    matrix(list[ends[i] - n^2 + seq_len(n^2)], n, n)
  })
}

block_diagonal <- function(blocks) {
  n <- vapply(blocks, nrow, 0L)
  out <- matrix(0, sum(n), sum(n))
  at <- 0
  for (b in blocks) {
    idx <- at + seq_len(nrow(b))
    out[idx, idx] <- b
    at <- at + nrow(b)
  }
  out
}

# A class under test: its routines wrapped to take the groups (and, for recalc, a matrix)
# and to return the list, the accumulator and the parameters as the routine left them.
cor_class <- function(name, pars, expected, matList, factList, recalc, spatial_class = 0L,
                      distances = FALSE, natural = NULL) {
  list(name = name, pars = pars, expected = expected, matList = matList, factList = factList,
       recalc = recalc, spatial_class = spatial_class, distances = distances, natural = natural)
}
