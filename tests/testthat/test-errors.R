# Every error message of the core, each raised from R through a registered routine, with its
# exact text; after each R goes on (the warning's tests are in test-mixed-loglik.R). The two
# analytic-gradient errors have no route from R (the fits tell the optimizer to difference the
# objective, so it never asks for a gradient): the C++ suite raises them.

orange_slope <- function() {
  mixed_model(list(Orange$Tree), list(cbind(1, Orange$age)), cbind(1, Orange$age), Orange$circumference)
}

combined_from <- function(model, kinds, factors) {
  p <- model$p
  .C(quor:::C_mixed_combined, as.double(model$zx), model$dims, unlist(lapply(factors, as.vector)), 0L,
     as.integer(kinds), 0L, 0, double(p * (p + 1)), 0, 0L, NAOK = TRUE)
}

test_that("every error message of the core reaches R with its exact text", {
  g <- cor_groups(c(2L, 2L))
  cases <- list(
    list("All parameters must be less than 1 in absolute value",
         function() .C(quor:::C_ARMA_unconstCoef, 1L, 0L, 1.0)),
    list("Coefficient matrix not invertible",
         function() .C(quor:::C_ARMA_factList, 1e3, 1L, 0L, c(0L, 1L, 0L, 1L), 1L, g, double(8), 0)),
    list("Unknown spatial correlation class",
         function() .C(quor:::C_spatial_factList, 0, 0L, c(1, 1), cor_groups(c(2L, 2L), 7L, TRUE), 0,
                       double(8), 0)),
    list("First observation on an individual must have a dose",
         function() .C(quor:::C_quor_one_comp_first, 1L, double(1), c(1, 0, NA, 1, 1), NAOK = TRUE)),
    list("Singularity in backsolve at level 0, block 1",
         function() suppressWarnings(call_mixed_estimate(singular_group(), list(matrix(0, 1, 1)), 0, 0))),
    list("Haven't written the compound symmetry case for this yet",
         function() combined_from(orange_slope(), 3L, list(diag(2)))),
    list("Unable to form Cholesky decomposition",
         function() combined_from(orange_slope(), 4L, list(matrix(c(1, 0, 0, 0), 2)))),
    list("Unable to form eigenvalue-eigenvector decomposition",
         function() suppressWarnings(combined_from(orange_slope(), 0L, list(matrix(NaN, 2, 2))))))
  for (case in cases) {
    err <- tryCatch({ case[[2]](); NULL }, error = identity)
    expect_identical(conditionMessage(err), case[[1]])
  }
  expect_identical(sum(1:10), 55L)
})
