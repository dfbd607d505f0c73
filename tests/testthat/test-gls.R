# Least-squares log-likelihood and estimates against dense computations in R.

X <- cbind(1, mtcars$wt, mtcars$hp)
y <- mtcars$mpg
N <- nrow(X)
p <- ncol(X)
rss <- sum(lm.fit(X, y)$residuals^2)
half_logdet_xtx <- as.numeric(determinant(crossprod(X))$modulus) / 2

test_that("log-likelihood terms equal the dense formula for ML and REML", {
  # ML: -N log ||r||; REML: -(N - p) log ||r|| - log det(X'X) / 2.
  cases <- list(list(reml = 0, value = -N * log(rss) / 2),
                list(reml = 1, value = -(N - p) * log(rss) / 2 - half_logdet_xtx))
  for (case in cases) {
    res <- call_gls_loglik(X, y, case$reml, loglik = 10)
    expect_equal(res$loglik, 10 + case$value, tolerance = 1e-12)
    expect_equal(res$lRSS, log(rss) / 2, tolerance = 1e-12)
    est <- call_gls_estimate(X, y, case$reml, loglik = 10)
    expect_equal(est$loglik, 10 + case$value, tolerance = 1e-12)
  }
})

test_that("full log-likelihoods with constants match logLik() of lm", {
  fit <- lm(mpg ~ wt + hp, mtcars)
  for (reml in c(FALSE, TRUE)) {
    core <- gls_core_fit(X, y, reml = reml)
    expect_equal(core$loglik, as.numeric(logLik(fit, REML = reml)), tolerance = 1e-10)
  }
})

test_that("estimates, residual standard error and inverse factor are those of lm", {
  fit <- lm.fit(X, y)
  for (reml in 0:1) {
    est <- call_gls_estimate(X, y, reml)
    expect_identical(est$rank, p + 1L)
    expect_identical(est$pivot, 0:p)
    expect_equal(est$beta, unname(fit$coefficients), tolerance = 1e-10)
    expect_equal(est$sigma, sqrt(rss / (N - reml * p)), tolerance = 1e-12)
    Rinv <- matrix(est$varBeta, p, p)
    expect_true(all(Rinv[lower.tri(Rinv)] == 0))
    expect_equal(tcrossprod(Rinv), solve(crossprod(X)), tolerance = 1e-10)
  }
  core <- gls_core_fit(X, y, reml = TRUE)
  expect_equal(unname(core$vcov), unname(vcov(lm(mpg ~ wt + hp, mtcars))), tolerance = 1e-10)
})

test_that("REML differs from ML by p log|r_pp| minus the log-diagonal of R", {
  ml <- call_gls_loglik(X, y, 0)
  reml <- call_gls_loglik(X, y, 1)
  expect_equal(reml$loglik - ml$loglik, p * ml$lRSS - half_logdet_xtx, tolerance = 1e-12)
})

test_that("rank deficiency gives -DBL_MAX in gls_loglik and the found rank in gls_estimate", {
  twins <- cbind(1, mtcars$wt, mtcars$wt, mtcars$hp)
  res <- call_gls_loglik(twins, y, 1, loglik = 3, lRSS = 42)
  expect_identical(res$loglik, -.Machine$double.xmax)
  expect_identical(res$lRSS, 42)

  est <- call_gls_estimate(twins, y, 0)
  expect_identical(est$rank, 4L)
  expect_identical(est$pivot, c(0L, 1L, 3L, 4L, 2L))
  expect_equal(est$beta[1:3], unname(lm.fit(X, y)$coefficients), tolerance = 1e-10)

  exact <- call_gls_loglik(X, X %*% c(1, 2, 3), 0)
  expect_identical(exact$loglik, -.Machine$double.xmax)
  expect_error(gls_core_fit(twins, y), "rank deficient")
  expect_error(gls_core_fit(X, X %*% c(1, 2, 3)), "fitted exactly")
})

test_that("a response without model columns gives -N log ||y||", {
  empty <- matrix(0, N, 0)
  for (reml in 0:1) {
    res <- call_gls_loglik(empty, y, reml)
    expect_equal(res$loglik, -N * log(sqrt(sum(y^2))), tolerance = 1e-12)
  }
  est <- call_gls_estimate(empty, y, 1)
  expect_identical(est$rank, 1L)
  expect_equal(est$sigma, sqrt(sum(y^2)) / sqrt(N), tolerance = 1e-12)
})

test_that("an all-zero problem is reported as singular, and bad dimensions are refused", {
  est <- call_gls_estimate(matrix(0, 4, 2), rep(0, 4), 0, loglik = 1)
  expect_identical(est$rank, 0L)
  expect_identical(est$loglik, -.Machine$double.xmax)
  expect_identical(est$sigma, 0)
  bad <- function(dims) .C(quor:::C_gls_loglik, double(10), as.integer(dims), 0, 0)
  expect_error(bad(c(5, -1, 0)), "invalid dimensions")
  expect_error(bad(c(-5, 1, 0)), "invalid dimensions")
})

test_that("weighted least squares through whitening matches lm with weights", {
  w <- 1 / cars$speed
  Xw <- cbind(1, cars$speed) * sqrt(w)
  fit <- lm(dist ~ speed, cars, weights = w)
  core <- gls_core_fit(Xw, cars$dist * sqrt(w), reml = TRUE)
  expect_equal(unname(core$coefficients), unname(coef(fit)), tolerance = 1e-10)
  expect_equal(unname(sqrt(diag(core$vcov))), unname(sqrt(diag(vcov(fit)))), tolerance = 1e-10)
  ml <- gls_core_fit(Xw, cars$dist * sqrt(w), reml = FALSE)
  expect_equal(ml$loglik + sum(log(w)) / 2, as.numeric(logLik(fit)), tolerance = 1e-10)
})
