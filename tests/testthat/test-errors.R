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
})

test_that("codes and model arguments that the core can see are checked", {
  model <- orange_slope()
  layout <- quor:::mixed_dims(list(Orange$Tree), q = 1, p = 1)
  calls <- list(
    EM = function(kind) call_mixed_em(model, list(diag(2)), kind, 0, 1),
    combined = function(kind) call_mixed_combined(model, kind, 0),
    loglik = function(kind) call_mixed_loglik(model$zx, model$dims, c(0, 0, 0), c(0L, 0L, 0L, kind)),
    derivatives = function(kind) call_mixed_loglik(model$zx, model$dims, c(0, 0, 0), c(0L, 0L, 1L, kind)),
    nonlinear = function(kind) {
      call_fit_quor(function(theta) rep(1, 35 * 3), c(rep(0, 5), 1), 1, rep(1:5, each = 7), layout$dims, kind,
                    c(5, 1 / 1024, 1e-6), 35, 3)
    })
  for (name in names(calls))
    for (kind in c(-1L, 5L, 99L))
      expect_error(calls[[name]](kind), sprintf("unknown covariance kind %d for level 0", kind), fixed = TRUE,
                   label = paste(name, kind))
  # With the factors themselves as the parameters the codes are not read.
  expect_silent(call_mixed_loglik(model$zx, model$dims, as.vector(diag(2)), c(0L, 1L, 0L, 9L)))
  # .C hands the core vectors as their data, which it cannot tell from a model: only the
  # objects passed as themselves (symbols, calls, environments) can be checked there.
  for (not_a_function in list(quote(f), quote(f(x)), globalenv())) {
    # (R itself warns that .C will stop passing such objects.)
    expect_error(suppressWarnings(call_fit_gnls(not_a_function, c(1, 2), 12)), "the model must be an R function",
                 fixed = TRUE)
    expect_error(suppressWarnings(call_fit_quor(not_a_function, c(rep(0, 5), 1), 1, rep(1:5, each = 7), layout$dims,
                                                1L, c(5, 1 / 1024, 1e-6), 35, 3)),
                 "the model must be an R function", fixed = TRUE)
  }
})
