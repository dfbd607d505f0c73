# The nonlinear mixed-effects fit: a model linear in its parameters against the linear
# engine, the theophylline model, and the iteration's edge cases.

orange <- local({
  layout <- quor:::mixed_dims(list(Orange$Tree), q = 1, p = 2)
  data <- Orange[layout$order, ]
  tree <- rep(seq_along(layout$lengths[[1]]), layout$lengths[[1]])
  M <- max(tree)
  model <- function(theta) {
    fitted <- theta[M + 1] + theta[M + 2] * data$age + theta[tree]
    c(rep(1, nrow(data)), rep(1, nrow(data)), data$age, data$circumference - fitted)
  }
  list(layout = layout, data = data, tree = tree, M = M, model = model, N = nrow(data))
})

test_that("a model linear in its parameters reproduces the linear maximum-likelihood fit", {
  o <- orange
  start <- c(rep(0, o$M), mean(o$data$circumference), 0)
  res <- call_fit_quor(o$model, start, 1, o$tree, o$layout$dims, 4L, c(50, 1 / 1024, 1e-6), o$N, 4)
  expect_identical(res$settings[4], 0)

  linear <- mixed_model(list(o$data$Tree), list(matrix(1, o$N, 1)), cbind(1, o$data$age),
                        o$data$circumference)
  combined <- call_mixed_combined(linear, kinds = 4L, reml = 0, iterations = 200L)
  expect_equal(res$DmHalf, combined$DmHalf, tolerance = 1e-4)
  R0 <- matrix(combined$R0, 2)
  expect_equal(res$pars[o$M + 1:2], backsolve(R0[, 1:2], R0[, 3]), tolerance = 1e-5)
  dense <- henderson(linear, list(matrix(res$DmHalf, 1)))
  expect_equal(res$pars[seq_len(o$M)], as.vector(dense$b[[1]]), tolerance = 1e-6)
  expect_equal(res$pars[o$M + 1:2], dense$beta, tolerance = 1e-6)
  # The evaluated matrix comes back as the model returned it at the estimates.
  expect_identical(res$evalOut, o$model(res$pars))
})

test_that("the theophylline model converges to a penalized least-squares optimum", {
  t <- theoph
  start <- c(rep(0, 3 * t$M), -2.5, 0.5, -3)
  res <- call_fit_quor(t$model, start, diag(3), t$subject, t$layout$dims, 1L,
                       c(50, 1 / 1024, 1e-6), t$N, 7)
  expect_identical(res$settings[4], 0)
  DmHalf <- matrix(res$DmHalf, 3)
  expect_identical(DmHalf[upper.tri(DmHalf) | lower.tri(DmHalf)], rep(0, 6))
  expect_equal(res$settings[6], t$prss(res$pars, DmHalf), tolerance = 1e-10)
  # No nearby parameter vector has a smaller penalized residual sum of squares.
  polished <- stats::optim(res$pars, t$prss, DmHalf = DmHalf, method = "BFGS",
                           control = list(reltol = 1e-14, maxit = 500))
  expect_lt(res$settings[6] - polished$value, 1e-6 * res$settings[6])
  expect_lt(max(abs(polished$par - res$pars)), 1e-2)
})

test_that("iteration limits, step limits and the relabelled groups", {
  o <- orange
  start <- c(rep(0, o$M), mean(o$data$circumference), 0)
  none <- call_fit_quor(o$model, start, 1, o$tree, o$layout$dims, 4L, c(0, 1 / 1024, 1e-6), o$N, 4)
  expect_identical(none$settings[4:5], c(2, 0))
  expect_identical(none$evalOut, o$model(start))
  expect_equal(none$settings[6], sum(o$model(start)[3 * o$N + 1:o$N]^2))
  expect_identical(none$groups, o$tree - 1L)

  big_step <- call_fit_quor(o$model, start, 1, o$tree, o$layout$dims, 4L, c(50, 2, 1e-6), o$N, 4)
  expect_identical(big_step$settings[4:5], c(1, 1))
  expect_identical(big_step$pars, start)

  layout <- quor:::mixed_dims(list(c(7, 7, 3, 3, 3, 9)), q = 1, p = 1)
  line <- function(theta) c(rep(1, 6), rep(1, 6), 1:6 - theta[4] - rep(theta[1:3], c(2, 3, 1)))
  res <- call_fit_quor(line, rep(0, 4), 1, c(7, 7, 3, 3, 3, 9), layout$dims, 4L, c(0, 0.5, 1e-6), 6, 3)
  expect_identical(res$groups, c(0L, 0L, 1L, 1L, 1L, 2L))
})

test_that("settings and model results the fit cannot use are refused", {
  o <- orange
  start <- c(rep(0, o$M), 100, 0)
  fit <- function(model, minStep = 1 / 1024)
    call_fit_quor(model, start, 1, o$tree, o$layout$dims, 4L, c(50, minStep, 1e-6), o$N, 4)
  expect_error(fit(o$model, minStep = 0), "minimum step factor")
  expect_error(fit(function(t) o$model(t)[-1]), "were expected")
  expect_error(fit(function(t) stop("no curve here")), "no curve here")
})
