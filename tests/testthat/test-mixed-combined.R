# The combined EM and quasi-Newton fit against the maximum of the dense likelihood.

fits <- local({
  d <- ChickWeight
  chick <- mixed_model(list(d$Chick), list(cbind(1, d$Time)), cbind(1, d$Time), d$weight)
  orange <- mixed_model(list(Orange$Tree), list(matrix(1, nrow(Orange), 1)),
                        cbind(1, Orange$age), Orange$circumference)
  list(chick = chick, orange = orange)
})

test_that("the fitted log-likelihood is the maximum of the dense likelihood", {
  # The optimizer stops once its relative gradient, scaled by |f| (here in the thousands),
  # is below 2^-13, which can leave it 1e-2 short of the maximum; enough EM iterations bring
  # the start within 1e-6 first.
  for (name in names(fits)) for (reml in 0:1) {
    model <- fits[[name]]
    res <- call_mixed_combined(model, kinds = 4L, reml = reml, iterations = 200L)
    expect_identical(res$info, 0L)
    dense <- dense_maximum(model, reml)
    core <- res$logLik + loglik_constant(model$N, model$p, reml)
    expect_lt(abs(core - dense$loglik), 1e-6, label = paste(name, reml))
    # The fitted factors give that value in the dense computation too.
    q <- ncol(model$Z[[1]])
    fitted <- list(matrix(res$DmHalf, q))
    expect_lt(abs(dense_profiled_loglik(model, fitted, reml) - core), 1e-9)

    # The fixed-effects factor and its response column give the GLS estimates.
    p <- model$p
    R0 <- matrix(res$R0, p)
    dense_fit <- henderson(model, fitted)
    expect_equal(backsolve(R0[, 1:p], R0[, p + 1]), dense_fit$beta, tolerance = 1e-8)
  }
})

test_that("the optimizer improves on the EM start", {
  model <- fits$chick
  em_only <- call_mixed_combined(model, kinds = 4L, reml = 0, iterations = 5L, factors = list(diag(2)))
  em <- .C(quor:::C_mixed_EM, as.double(model$zx), model$dims, DmHalf = c(1, 0, 0, 1), 5L, 4L, 0L,
           logLik = 0, double(4), 0)
  expect_identical(em_only$info, 0L)
  expect_gt(em_only$logLik, em$logLik)
})

test_that("diagonal and identity kinds reach their own maxima from the built-in start", {
  model <- fits$chick
  diagonal <- call_mixed_combined(model, kinds = 1L, reml = 0)
  general <- call_mixed_combined(model, kinds = 4L, reml = 0)
  expect_identical(diagonal$info, 0L)
  expect_identical(diagonal$DmHalf[2:3], c(0, 0))
  expect_lte(diagonal$logLik, general$logLik + 1e-8)
  identity <- call_mixed_combined(model, kinds = 2L, reml = 0, iterations = 0L)
  expect_identical(identity$info, 0L)
  expect_identical(identity$DmHalf[1], identity$DmHalf[4])
  expect_lte(identity$logLik, diagonal$logLik + 1e-8)
})

test_that("a compound-symmetry level stops after the EM stage with its error", {
  expect_error(call_mixed_combined(fits$chick, kinds = 3L, reml = 0, iterations = 2L),
               "Haven't written the compound symmetry case for this yet")
})

test_that("an exact fit, whose objective is rounding noise and overflows far out, ends the optimizer", {
  # The fixed effects reproduce the response, so the residual sum of squares is rounding
  # noise; the optimizer is thrown far out, where the objective is not a number. It must
  # still stop; a child process keeps a stalled line search from stalling the tests.
  skip_if_not_installed("processx")
  output <- run_child(c(
    "library(quor)",
    "layout <- quor:::mixed_dims(list(Orange$Tree), 1L, 2L)",
    "zx <- cbind(1, 1, Orange$age, 2 * Orange$age)[layout$order, ]",
    "res <- suppressWarnings(.C(quor:::C_mixed_combined, as.double(zx), layout$dims, 0, 25L, 4L, 1L,",
    "                           0, double(6), 0, info = 0L))",
    "cat('info', res$info, '\\n')"), seconds = 120)
  expect_false(is.null(output))
  expect_true(any(grepl("^info [0-5]", output)), info = paste(output, collapse = "\n"))
})
