# Fixed effects and random-effects predictions against Henderson's mixed-model equations,
# and the inverse of the stored factor against the inverse of their coefficient matrix.

models <- local({
  d <- ChickWeight
  chick <- mixed_model(list(d$Chick), list(cbind(1, d$Time)), cbind(1, d$Time), d$weight)
  s <- nested_data(c(3, 4), obs = 4, seed = 5)
  y <- 1 + 2 * s$x + stats::rnorm(s$N)
  nested <- mixed_model(s$groups, list(cbind(1, s$x), matrix(1, s$N, 1)), cbind(1, s$x), y)
  list(chick = chick, nested = nested)
})

test_that("estimates and predictions solve the mixed-model equations", {
  set.seed(30)
  for (model in models) {
    factors <- lapply(model$Z, function(z) random_factor(ncol(z)))
    dense <- henderson(model, factors)
    res <- call_mixed_estimate(model, factors, 0, invert = 0)
    d <- quor:::mixed_dims_list(model$dims)
    stored <- matrix(res$stored, d$Srows, d$ZXcols)
    expect_equal(res$logLik, loglik_at_factors(model, factors, 0), tolerance = 1e-12)
    fixed <- stored_rows(d, d$Q + 1, 1)
    expect_equal(stored[fixed$rows, d$ZXcols], dense$beta, tolerance = 1e-9)
    for (i in seq_len(d$Q)) {
      predictions <- t(vapply(seq_len(d$ngrp[i]), function(j)
        stored[stored_rows(d, i, j)$rows, d$ZXcols], numeric(d$q[i])))
      if (d$q[i] == 1) predictions <- t(predictions)
      expect_equal(unname(predictions), unname(dense$b[[i]]), tolerance = 1e-8)
    }
  }
})

test_that("the inverted factor gives the inverse of the coefficient matrix", {
  set.seed(31)
  for (model in models) {
    factors <- lapply(model$Z, function(z) random_factor(ncol(z)))
    dense <- henderson(model, factors)
    d <- quor:::mixed_dims_list(model$dims)
    plain <- matrix(call_mixed_estimate(model, factors, 0, invert = 0)$stored, d$Srows)
    inverse <- matrix(call_mixed_estimate(model, factors, 0, invert = 1)$stored, d$Srows)
    expect_identical(inverse[, d$ZXcols], plain[, d$ZXcols])  # the estimates survive
    nz <- sum(dense$sizes)
    for (i in seq_len(d$Q + 1)) {
      for (j in seq_len(d$ngrp[i])) {
        g <- stored_rows(d, i, j)
        own <- g$col + seq_len(d$ncol[i])
        # Diagonal block: the inverse of the triangular block.
        expect_equal(inverse[g$rows, own, drop = FALSE] %*% plain[g$rows, own, drop = FALSE],
                     diag(d$ncol[i]), tolerance = 1e-10)
        # The group's rows across its own, coarser and fixed columns: their crossproduct is
        # the group's block of the inverse coefficient matrix (in units of sigma^2).
        span <- (g$col + 1):(d$ZXcols - 1)
        rows <- inverse[g$rows, span, drop = FALSE]
        index <- if (i <= d$Q) dense$ends[i] - dense$sizes[i] + (j - 1) * d$q[i] + seq_len(d$q[i])
                 else nz + seq_len(d$ncol[i])
        expect_equal(tcrossprod(rows), dense$Cinv[index, index, drop = FALSE], tolerance = 1e-8)
      }
    }
  }
})

test_that("a singular level warns and the back substitution then fails on the fixed block", {
  model <- singular_group()
  expect_error(expect_warning(call_mixed_estimate(model, list(matrix(0, 1, 1)), 0, 0),
                              "level -1, block 3"),
               "Singularity in backsolve at level 0, block 1", fixed = TRUE)
})
