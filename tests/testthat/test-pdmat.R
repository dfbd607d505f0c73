# The single-block parametrizations: each factor's crossproduct is the matrix its kind
# represents, computed here independently.

pd_call <- function(routine, q, theta) {
  res <- .C(routine, L = double(q * q), q = as.integer(q), theta = as.double(theta))
  list(L = matrix(res$L, q, q), theta = res$theta)
}

test_that("log-Cholesky: upper triangle with exponentiated diagonal", {
  theta <- c(0.1, -0.4, 0.7, 1.5, -2, 0.25)  # diagonal logs, then (0,1), (0,2), (1,2)
  res <- pd_call(quor:::C_logChol_pd, 3, theta)
  expected <- matrix(c(exp(0.1), 0, 0, 1.5, exp(-0.4), 0, -2, 0.25, exp(0.7)), 3, 3)
  expect_equal(res$L, expected, tolerance = 1e-15)
  expect_identical(res$theta, theta)
})

test_that("matrix logarithm: the crossproduct is exp(2A)", {
  set.seed(3)
  for (q in 2:4) {
    theta <- stats::rnorm(q * (q + 1) / 2, sd = 0.5)
    A <- matrix(0, q, q)
    A[upper.tri(A, diag = TRUE)] <- theta  # packed column by column from the top
    A[lower.tri(A)] <- t(A)[lower.tri(A)]
    e <- eigen(A, symmetric = TRUE)
    exp2A <- e$vectors %*% diag(exp(2 * e$values), q) %*% t(e$vectors)
    res <- pd_call(quor:::C_matrixLog_pd, q, theta)
    expect_equal(crossprod(res$L), exp2A, tolerance = 1e-12)
  }
})

test_that("natural: standard deviations and correlations, written back", {
  sd <- c(1.5, 0.5, 2)
  rho <- c(0.3, -0.2, 0.6)  # (0,1), (0,2), (1,2)
  theta <- c(log(sd), log((1 + rho) / (1 - rho)))
  S <- diag(sd^2)
  S[1, 2] <- S[2, 1] <- sd[1] * sd[2] * rho[1]
  S[1, 3] <- S[3, 1] <- sd[1] * sd[3] * rho[2]
  S[2, 3] <- S[3, 2] <- sd[2] * sd[3] * rho[3]
  res <- pd_call(quor:::C_natural_pd, 3, theta)
  expect_equal(crossprod(res$L), S, tolerance = 1e-12)
  expect_equal(res$L, chol(S), tolerance = 1e-12)
  expect_equal(res$theta, c(sd, rho), tolerance = 1e-14)
})

test_that("compound symmetry: s^2 ((1 - rho) I + rho J)", {
  for (q in 2:4) {
    s <- 1.7
    rho <- 0.35
    t <- (rho + 1 / (q - 1)) / (1 - rho)  # solves rho = (t - 1/(q-1)) / (t + 1)
    res <- pd_call(quor:::C_compSymm_pd, q, c(log(s), log(t)))
    expect_equal(crossprod(res$L), s^2 * ((1 - rho) * diag(q) + rho), tolerance = 1e-12)
  }
  # The limits of the correlation range.
  low <- pd_call(quor:::C_compSymm_pd, 3, c(0, -40))$L
  expect_equal(crossprod(low)[1, 2], -1 / 2, tolerance = 1e-12)
  high <- pd_call(quor:::C_compSymm_pd, 3, c(0, 40))$L
  expect_equal(high[2:3, ], matrix(0, 2, 3), tolerance = 1e-8)
})

test_that("order one: every kind gives exp(theta)", {
  for (routine in list(quor:::C_logChol_pd, quor:::C_matrixLog_pd, quor:::C_natural_pd))
    expect_equal(pd_call(routine, 1, 0.8)$L[1, 1], exp(0.8))
  expect_equal(pd_call(quor:::C_natural_pd, 1, 0.8)$theta, exp(0.8))
})
