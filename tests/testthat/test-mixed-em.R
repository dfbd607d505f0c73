# EM iterations: monotone log-likelihood, and the entries each kind writes.

chick <- local({
  d <- ChickWeight
  mixed_model(list(d$Chick), list(cbind(1, d$Time)), cbind(1, d$Time), d$weight)
})
orange <- mixed_model(list(Orange$Tree), list(matrix(1, nrow(Orange), 1)),
                      cbind(1, Orange$age), Orange$circumference)


test_that("the log-likelihood never decreases over the iterations", {
  cases <- list(list(model = chick, factors = list(diag(c(0.1, 1))), kinds = 4L),
                list(model = chick, factors = list(diag(c(0.1, 1))), kinds = 1L),
                list(model = orange, factors = list(matrix(3, 1, 1)), kinds = 2L))
  for (case in cases) for (reml in 0:1) {
    factors <- case$factors
    values <- numeric(30)
    for (k in seq_along(values)) {
      res <- call_mixed_em(case$model, factors, case$kinds, reml, 1)
      values[k] <- res$logLik
      factors <- list(matrix(res$DmHalf, nrow(factors[[1]])))
      expect_equal(res$logLik, loglik_at_factors(case$model, factors, reml), tolerance = 1e-12)
    }
    expect_true(all(diff(values) > -1e-8 * abs(values[-1])), label = paste("kind", case$kinds, "REML", reml))
    expect_gt(values[30], values[1])
  }
})

test_that("zero iterations leave the factors and report their log-likelihood", {
  factors <- list(matrix(c(0.2, 0, 0.05, 0.9), 2))
  res <- call_mixed_em(chick, factors, 4L, 1, 0)
  expect_identical(res$DmHalf, as.vector(factors[[1]]))
  expect_identical(res$Ra, rep(-7, 4))
  expect_equal(res$logLik, loglik_at_factors(chick, factors, 1), tolerance = 1e-12)
  plain <- call_mixed_loglik(chick$zx, chick$dims, as.vector(factors[[1]]), c(1L, 1L, 0L, 4L))
  expect_equal(res$lRSS, plain$lRSS, tolerance = 1e-12)
})

test_that("each kind writes only its entries", {
  start <- matrix(c(0.2, 0.3, 0.4, 0.9), 2)  # off-diagonal entries that must survive
  diagonal <- call_mixed_em(chick, list(start), 1L, 0, 1)
  identity <- call_mixed_em(chick, list(start), 2L, 0, 1)
  for (res in list(diagonal, identity)) expect_identical(res$DmHalf[2:3], c(0.3, 0.4))
  expect_identical(identity$DmHalf[1], identity$DmHalf[4])
  general <- call_mixed_em(chick, list(start), 4L, 0, 1)
  expect_identical(general$DmHalf[3], 0)  # lower triangular after an update
  expect_identical(general$Ra[2], -7)     # the factor output's lower part is never written
})
