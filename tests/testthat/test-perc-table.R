# The level-variation table: groups are runs of equal codes; not-a-number marks a group.

perc_table <- function(X, groups) {
  X <- as.matrix(X)
  groups <- as.matrix(groups)
  storage.mode(groups) <- "integer"
  res <- .C(quor:::C_inner_perc_table, as.double(X), groups, ncol(X), ncol(groups), nrow(X),
            table = double(ncol(X) * ncol(groups)), NAOK = TRUE)
  matrix(res$table, ncol(X))
}

test_that("fractions of varying groups per covariate and level", {
  inner <- c(1, 1, 2, 2, 3, 3)
  outer <- c(1, 1, 1, 1, 2, 2)
  X <- cbind(constant_inner = c(5, 5, 6, 6, 7, 7),   # varies only between inner groups
             constant_outer = c(1, 1, 1, 1, 2, 2),
             changing = 1:6)
  expect_equal(perc_table(X, cbind(inner, outer)),
               matrix(c(0, 0, 1, 1 / 2, 0, 1), 3))
})

test_that("runs, single groups and missing values", {
  # Codes 1, 1, 2, 2, 1, 1: three groups; the last one varies.
  expect_equal(perc_table(c(1, 1, 2, 2, 3, 4), c(1, 1, 2, 2, 1, 1)), matrix(1 / 3))
  expect_equal(perc_table(c(2, 2, 2), c(1, 1, 1)), matrix(0))
  expect_equal(perc_table(c(2, 3, 2), c(1, 1, 1)), matrix(1))
  expect_equal(perc_table(c(NA, 1, 1), c(1, 2, 2)), matrix(1 / 2))
  expect_true(is.nan(perc_table(matrix(0, 0, 1), matrix(0L, 0, 1))[1, 1]))
})
