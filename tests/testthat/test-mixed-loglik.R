# The profiled log-likelihood against the dense marginal likelihood, the decomposition,
# the singular-level warning and the finite-difference derivatives.

chick <- local({
  d <- ChickWeight
  Z <- list(cbind(1, d$Time))
  mixed_model(list(d$Chick), Z, cbind(1, d$Time), d$weight)
})

two_level <- local({
  s <- nested_data(c(3, 4), obs = 4, seed = 1)
  y <- 1 + 2 * s$x + stats::rnorm(s$N)
  mixed_model(s$groups, list(cbind(1, s$x), matrix(1, s$N, 1)), cbind(1, s$x), y)
})

three_level <- local({
  s <- nested_data(c(2, 3, 3), obs = 3, seed = 2)
  y <- s$x + stats::rnorm(s$N)
  mixed_model(s$groups, list(matrix(1, s$N, 1), cbind(1, s$x), matrix(1, s$N, 1)),
              cbind(1, s$x), y)
})

test_that("the profiled log-likelihood equals the dense marginal computation", {
  set.seed(10)
  for (model in list(chick, two_level, three_level)) {
    factors <- lapply(model$Z, function(z) random_factor(ncol(z)))
    for (reml in 0:1) {
      core <- loglik_at_factors(model, factors, reml)
      expect_equal(core + loglik_constant(model$N, model$p, reml),
                   dense_profiled_loglik(model, factors, reml), tolerance = 1e-10)
    }
  }
})

test_that("decomposing first gives the same log-likelihood for any factors", {
  set.seed(11)
  for (model in list(chick, two_level, three_level)) {
    reduced <- decompose(model)
    expect_lt(model$dims[5], model$N)
    for (trial in 1:3) {
      factors <- lapply(model$Z, function(z) random_factor(ncol(z)))
      for (reml in 0:1)
        expect_equal(loglik_at_factors(model, factors, reml, reduced$zx, reduced$dims),
                     loglik_at_factors(model, factors, reml), tolerance = 1e-10)
    }
  }
})

test_that("decomposition rewrites the offsets, and does nothing when Srows >= ZXrows", {
  reduced <- decompose(two_level)
  d <- quor:::mixed_dims_list(two_level$dims)
  r <- quor:::mixed_dims_list(reduced$rewritten)
  expect_identical(r$ZXoff, d$DecOff)
  expect_identical(r$ZXlen, d$DecLen)
  expect_identical(reduced$rewritten[2], two_level$dims[2])

  tiny <- mixed_model(list(factor(c(1, 2, 3))), list(matrix(1, 3, 1)), matrix(1, 3, 1), c(1, 4, 2))
  expect_gte(tiny$dims[5], tiny$dims[2])
  res <- .C(quor:::C_mixed_decomp, zx = as.double(tiny$zx), dims = tiny$dims)
  expect_identical(res$zx, as.double(tiny$zx))
  expect_identical(res$dims, tiny$dims)
})

test_that("without random effects the value is what gls_loglik subtracts", {
  X <- cbind(1, mtcars$wt)
  model <- mixed_model(list(), list(), X, mtcars$mpg)
  for (reml in 0:1) {
    gls <- call_gls_loglik(X, mtcars$mpg, reml)
    res <- call_mixed_loglik(model$zx, model$dims, numeric(), c(reml, 1L, 0L))
    expect_equal(res$logLik, gls$loglik, tolerance = 1e-12)
    expect_equal(res$lRSS, gls$lRSS, tolerance = 1e-12)
  }
})

test_that("a singular level warns with its level and block and gives -DBL_MAX", {
  # Random intercept column zero in group 3 and an all-zero factor: that block has rank 0.
  model <- singular_group()
  run <- function() loglik_at_factors(model, list(matrix(0, 1, 1)), 0)
  expect_warning(value <- run(), "Singular precision matrix in level -1, block 3", fixed = TRUE)
  expect_identical(value, -.Machine$double.xmax)

  caught <- tryCatch(run(), warning = function(w) conditionMessage(w))
  expect_identical(caught, "Singular precision matrix in level -1, block 3")
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(run(), "Singular precision matrix in level -1, block 3", fixed = TRUE)
  options(old)
  # A calling handler that turns the warning into an error unwinds the call as well.
  caught <- tryCatch(withCallingHandlers(run(), warning = function(w) stop("turned into an error")),
                     error = conditionMessage)
  expect_identical(caught, "turned into an error")
  # R and the library are fine afterwards.
  expect_equal(loglik_at_factors(model, list(matrix(1, 1, 1)), 0),
               dense_profiled_loglik(model, list(matrix(1, 1, 1)), 0) -
                 loglik_constant(12, 1, 0), tolerance = 1e-10)
})

test_that("a handler of the warning may evaluate another model during a derivative request", {
  # theta = -800 makes the factor zero at every design point: each evaluation warns, and the
  # handler evaluates the chick model, with derivatives, in the middle of the outer request.
  model <- singular_group()
  outer <- function() call_mixed_loglik(model$zx, model$dims, -800, c(0L, 0L, 1L, 1L))$logLik
  inner <- function() call_mixed_loglik(chick$zx, chick$dims, c(-1.5, -3.2, 0.8), c(1L, 0L, 1L, 4L))$logLik
  alone <- suppressWarnings(outer())
  inner_alone <- inner()
  nested <- list()
  value <- withCallingHandlers(outer(), warning = function(w) {
    nested[[length(nested) + 1L]] <<- inner()
    invokeRestart("muffleWarning")
  })
  expect_identical(value, alone)
  expect_length(nested, 3L)  # one per design point of one parameter
  for (v in nested) expect_identical(v, inner_alone)
})

test_that("theta is mapped to factors by each level's pdKind", {
  # Levels: finest log-Cholesky (q = 2), coarsest identity (q = 1).
  theta <- c(0.2, -0.1, 0.3, 0.5)
  factors <- list(matrix(c(exp(0.2), 0, 0.3, exp(-0.1)), 2, 2), matrix(exp(0.5), 1, 1))
  for (reml in 0:1) {
    res <- call_mixed_loglik(two_level$zx, two_level$dims, theta, c(reml, 0L, 0L, 4L, 2L))
    expect_equal(res$logLik, loglik_at_factors(two_level, factors, reml), tolerance = 1e-12)
  }
})

test_that("finite-difference derivatives match differences of the value", {
  reduced <- decompose(chick)
  theta <- c(-1.5, -3.2, 0.8)
  f <- function(t) call_mixed_loglik(reduced$zx, reduced$dims, t, c(1L, 0L, 0L, 4L))$logLik
  res <- call_mixed_loglik(reduced$zx, reduced$dims, theta, c(1L, 0L, 1L, 4L))$logLik
  n <- length(theta)
  e <- diag(n)
  expect_length(res, 1 + n + n^2)
  expect_equal(res[1], f(theta), tolerance = 1e-10)

  # The gradient is the central difference over the design's own relative steps ...
  s <- theta * 6.055454452393348e-6
  own <- vapply(1:n, function(i) (f(theta + s[i] * e[i, ]) - f(theta - s[i] * e[i, ])) / (2 * s[i]), 0)
  expect_equal(res[2:(n + 1)], own, tolerance = 1e-7)
  # ... and agrees with a wider one.
  h <- 1e-4
  wide <- vapply(1:n, function(i) (f(theta + h * e[i, ]) - f(theta - h * e[i, ])) / (2 * h), 0)
  expect_equal(res[2:(n + 1)], wide, tolerance = 1e-5)

  # The Hessian, from steps of relative size 6e-6 on a value near -3700, carries rounding
  # of about eps |f| / s^2 = 1e-2 in each entry: compare at that accuracy with wide
  # second differences.
  h <- 1e-3
  wide2 <- matrix(0, n, n)
  for (i in 1:n) for (l in 1:n)
    wide2[i, l] <- (f(theta + h * e[i, ] + h * e[l, ]) - f(theta + h * e[i, ] - h * e[l, ]) -
                      f(theta - h * e[i, ] + h * e[l, ]) + f(theta - h * e[i, ] - h * e[l, ])) / (4 * h^2)
  H <- matrix(res[-(1:(n + 1))], n, n)
  expect_identical(H, t(H))
  expect_lt(max(abs(H - wide2)), 0.05)
})

test_that("derivative requests without parameters, or with factors given, write one value", {
  X <- cbind(1, mtcars$wt)
  model <- mixed_model(list(), list(), X, mtcars$mpg)
  res <- .C(quor:::C_mixed_loglik, as.double(model$zx), model$dims, double(), c(0L, 0L, 1L),
            logLik = c(0, 99, 99), lRSS = 7)
  expect_equal(res$logLik[1], call_gls_loglik(X, mtcars$mpg, 0)$loglik, tolerance = 1e-12)
  expect_identical(res$logLik[2:3], c(99, 99))
  expect_identical(res$lRSS, 7)

  factors <- list(matrix(c(1, 0, 0.2, 0.5), 2, 2))
  res <- .C(quor:::C_mixed_loglik, as.double(chick$zx), chick$dims, as.vector(factors[[1]]),
            c(0L, 1L, 1L, 4L), logLik = c(0, 99), lRSS = 0)
  expect_equal(res$logLik[1], loglik_at_factors(chick, factors, 0), tolerance = 1e-12)
  expect_identical(res$logLik[2], 99)
})

test_that("dims describing blocks outside the matrices are refused", {
  bad <- two_level$dims
  d <- quor:::mixed_dims_list(bad)
  at <- 5 + 5 * (d$Q + 2)
  bad[at + 1] <- bad[at + 1] + 10L * d$ZXrows  # first group's offset beyond the last column
  expect_error(call_mixed_loglik(two_level$zx, bad, 0, c(0L, 0L, 0L, 1L, 1L)),
               "outside the model matrix")
  bad <- two_level$dims
  bad[6] <- 3L  # factor order above the level's column count
  expect_error(.C(quor:::C_mixed_decomp, as.double(two_level$zx), bad), "factor order")
  # Among 10,000 groups, checked a few thousand at a time on the threads, the first block
  # outside is the one named, however many threads check them.
  layout <- quor:::mixed_dims(list(rep(seq_len(10000), each = 3)), q = 1, p = 1)$dims
  offsets <- 5 + 5 * 3  # where the first level's offsets in the model matrix begin
  bad <- replace(layout, offsets + c(5001, 9001), layout[offsets + c(5001, 9001)] + 30000L)
  for (threads in unique(c(1L, within_threads(4L)))) {
    old <- options(quor.threads = threads)
    expect_error(.C(quor:::C_mixed_decomp, double(30000 * 3), bad), "block 5001 of level 0 lies outside the model matrix",
                 label = threads)
    options(old)
  }
})

test_that("many groups, whose fixed-effects rows are reduced in blocks, give the dense answers", {
  # 3,000 groups of 5 stack 9,000 fixed-effects rows, beyond the size the engine reduces in
  # blocks; z is zero in whole blocks (the first 2,000 groups).
  set.seed(12)
  m <- 3000
  g <- factor(rep(seq_len(m), each = 5))
  x <- stats::rnorm(5 * m)
  z <- ifelse(as.integer(g) > 2000, stats::rnorm(m)[g], 0)
  y <- 1 + x + z + stats::rnorm(m)[g] + stats::rnorm(m, sd = 0.5)[g] * x + stats::rnorm(5 * m)
  model <- mixed_model(list(g), list(cbind(1, x)), cbind(1, x, z), y)
  factors <- list(matrix(c(1.3, 0, 0.2, 2.1), 2))
  reduced <- decompose(model)
  for (reml in 0:1) {
    core <- loglik_at_factors(model, factors, reml)
    expect_equal(core + loglik_constant(model$N, model$p, reml), dense_profiled_loglik(model, factors, reml),
                 tolerance = 1e-10)
    expect_equal(loglik_at_factors(model, factors, reml, reduced$zx, reduced$dims), core, tolerance = 1e-12)
  }
  dense <- dense_gls(model, factors)
  estimates <- call_mixed_estimate(model, factors, 0, 0)
  d <- quor:::mixed_dims_list(model$dims)
  fixed <- stored_rows(d, 2, 1)
  expect_equal(estimates$stored[(d$ZXcols - 1) * d$Srows + fixed$rows], unname(dense$beta), tolerance = 1e-9)

  # One ML EM step: the new factor's crossproduct is the inverse of the groups' average
  # conditional second moment of b / sigma.
  Delta <- factors[[1]]
  sigma2 <- dense$rss / model$N
  A <- matrix(0, 2, 2)
  for (rows in split(seq_len(model$N), g)) {
    Z <- cbind(1, x[rows])
    V <- solve(crossprod(Z) + crossprod(Delta))
    b <- V %*% crossprod(Z, y[rows] - model$X[rows, ] %*% dense$beta)
    A <- A + V + tcrossprod(b) / sigma2
  }
  em <- call_mixed_em(model, factors, 4L, 0, 1)
  expect_equal(crossprod(matrix(em$DmHalf, 2)), solve(A / m), tolerance = 1e-8)

  # The blocks are fixed: the same bits on every number of threads.
  on_threads <- function(n) {
    old <- options(quor.threads = n)
    on.exit(options(old))
    list(loglik = loglik_at_factors(model, factors, 1), estimate = call_mixed_estimate(model, factors, 1, 1)$stored,
         em = call_mixed_em(model, factors, 4L, 1, 3)$DmHalf)
  }
  expect_identical(on_threads(1), on_threads(within_threads(4)))
})
