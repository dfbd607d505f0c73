# The dims builder: layouts, ordering and refused input.

test_that("two groups of three reproduce the documented 40-int layout", {
  layout <- quor:::mixed_dims(list(factor(c(1, 1, 1, 2, 2, 2))), q = 1, p = 1)
  expected <- c(6, 6, 3, 1, 4, 1, 0, 0, 2, 1, 1, 0, 1, 1, 1, 1, 1, 2, 1, 0,
                0, 3, 6, 12, 3, 3, 6, 6, 0, 1, 6, 11, 0, 1, 4, 8, 1, 1, 3, 4)
  expect_identical(layout$dims, as.integer(expected))
  expect_identical(layout$order, 1:6)
})

test_that("rows are ordered so that every group of every level is contiguous", {
  outer <- c("b", "a", "b", "a", "b", "a", "a")
  inner <- c(1, 2, 1, 1, 2, 2, 1)  # labels repeat across outer groups: nested by combination
  layout <- quor:::mixed_dims(list(inner, outer), q = c(1, 1), p = 1)
  o <- layout$order
  runs <- function(x) length(rle(as.character(x))$lengths)
  expect_identical(runs(outer[o]), 2L)
  expect_identical(runs(paste(outer, inner)[o]), 4L)
  expect_identical(layout$lengths[[1]], c(2L, 2L, 2L, 1L))
  expect_identical(layout$lengths[[2]], c(4L, 3L))
  d <- quor:::mixed_dims_list(layout$dims)
  # Stored rows: each inner group owns 1, each outer group 1 more, then fixed and response.
  expect_identical(d$Srows, 4L + 2L + 1L + 1L)
  expect_identical(d$DecLen[[2]], c(3L, 3L))
  expect_identical(d$SToff[[2]] - d$DecOff[[2]], c(2L, 2L))
})

test_that("a group smaller than its column count still owns that many stored rows", {
  layout <- quor:::mixed_dims(list(factor(c(1, 2, 2, 2))), q = 2, p = 1)
  d <- quor:::mixed_dims_list(layout$dims)
  expect_identical(d$DecLen[[1]], c(2L, 2L))
  expect_identical(d$Srows, 2L + 2L + 1L + 1L)
})

test_that("without grouping factors the layout has the fixed effects and the response", {
  layout <- quor:::mixed_dims(list(), q = integer(), p = 2, N = 5)
  expect_identical(layout$dims, as.integer(c(5, 5, 3, 0, 3, 0, 0, 1, 1, 0, 0, 2, 1, 1, 0,
                                              0, 10, 5, 5, 0, 8, 0, 6, 2, 3)))
})

test_that("inconsistent input is refused with a clear message", {
  g <- factor(c(1, 1, 2, 2))
  cases <- list(
    list(quote(quor:::mixed_dims(list(g, factor(1:3)), c(1, 1), 1)), "has 3 values"),
    list(quote(quor:::mixed_dims(list(factor(c(1, NA, 2, 2))), 1, 1)), "missing values"),
    list(quote(quor:::mixed_dims(list(g), c(1, 1), 1)), "one column count"),
    list(quote(quor:::mixed_dims(list(g), -1, 1)), "non-negative"),
    list(quote(quor:::mixed_dims(g, 1, 1)), "must be a list"),
    list(quote(quor:::mixed_dims(list(), integer(), 1)), "'N' is needed"),
    list(quote(quor:::mixed_dims(list(c(1, 2, 1, 2), c(1, 1, 2, 2)), c(1, 1), 1, nest = FALSE)),
         "not nested"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_silent(quor:::mixed_dims(list(c(1, 1, 2, 3), c(1, 1, 2, 2)), c(1, 1), 1, nest = FALSE))
})
