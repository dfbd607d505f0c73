# Generalized nonlinear least squares against nls() and against the whitened problem.

N <- nrow(puromycin)
tight <- nls.control(tol = 1e-8, maxiter = 200)

test_that("Michaelis-Menten on Puromycin matches nls()", {
  res <- call_fit_gnls(mm_model(puromycin$conc, puromycin$rate), c(200, 0.1), N)
  fit <- nls(rate ~ Vm * conc / (K + conc), puromycin, start = list(Vm = 200, K = 0.1), control = tight)
  expect_identical(res$settings[4], 0)
  expect_equal(res$pars, unname(coef(fit)), tolerance = 1e-6)
  expect_equal(res$settings[6], sum(resid(fit)^2), tolerance = 1e-6)
  expect_equal(res$residuals, as.vector(resid(fit)), tolerance = 1e-5)
})

test_that("a rank-deficient start moves the parameters it can, in either order", {
  # At Vm = 0 the model does not depend on K: the derivatives have rank 1, and the first step
  # may move Vm alone. Both orders of the parameters must reach the nls() estimates.
  fit <- nls(rate ~ Vm * conc / (K + conc), puromycin, start = list(Vm = 200, K = 0.1), control = tight)
  model <- mm_model(puromycin$conc, puromycin$rate)
  swapped <- function(theta) {
    value <- matrix(model(theta[2:1]), N)
    as.vector(value[, c(2, 1, 3)])
  }
  cases <- list(list(model = model, start = c(0, 0.1), order = 1:2),
                list(model = swapped, start = c(0.1, 0), order = 2:1))
  for (case in cases) {
    res <- call_fit_gnls(case$model, case$start, N, settings = c(50, 1 / 1024, 1e-6))
    expect_identical(res$settings[4], 0)
    expect_equal(res$pars[case$order], unname(coef(fit)), tolerance = 1e-6)
  }
})

test_that("weights and AR(1) factors fit the explicitly whitened problem", {
  phi <- 0.4
  sizes <- c(6L, 6L)
  F <- block_diagonal(lapply(sizes, ar1_factor, phi = phi))
  w <- 1 / sqrt(puromycin$conc)
  res <- call_fit_gnls(mm_model(puromycin$conc, puromycin$rate), c(200, 0.1), N,
                       factors = unlist(lapply(sizes, function(n) as.vector(ar1_factor(n, phi)))),
                       weights = w, groups = cor_groups(sizes), correlation = TRUE, variance = TRUE)
  conc <- puromycin$conc
  rate <- puromycin$rate
  whitened <- nls(~ as.vector(F %*% (w * (rate - Vm * conc / (K + conc)))),
                  start = list(Vm = 200, K = 0.1), control = tight)
  expect_identical(res$settings[4], 0)
  expect_equal(res$pars, unname(coef(whitened)), tolerance = 1e-6)
  expect_equal(res$settings[6], sum(resid(whitened)^2), tolerance = 1e-6)
  # The residual output is the model's own, before weights and factors.
  expect_equal(res$residuals, rate - res$pars[1] * conc / (res$pars[2] + conc), tolerance = 1e-12)
})

test_that("rescaling the response rescales the estimates and keeps the iterations", {
  base <- call_fit_gnls(mm_model(puromycin$conc, puromycin$rate), c(200, 0.1), N,
                        settings = c(50, 1 / 1024, 1e-6))
  for (scale in c(1e-3, 1e3)) {
    res <- call_fit_gnls(mm_model(puromycin$conc, scale * puromycin$rate), c(200 * scale, 0.1), N,
                         settings = c(50, 1 / 1024, 1e-6))
    expect_identical(res$settings[4:5], base$settings[4:5])
    expect_equal(res$pars, base$pars * c(scale, 1), tolerance = 1e-8)
  }
})

test_that("iteration limits, an optimal start and a direction that cannot improve", {
  model <- mm_model(puromycin$conc, puromycin$rate)
  start <- c(200, 0.1)
  none <- call_fit_gnls(model, start, N, settings = c(0, 1 / 1024, 1e-8))
  expect_identical(none$settings[4:5], c(2, 0))
  expect_identical(none$pars, start)
  expect_equal(none$residuals, model(start)[2 * N + 1:N])
  expect_equal(none$settings[6], sum(model(start)[2 * N + 1:N]^2))

  limited <- call_fit_gnls(model, start, N, settings = c(2, 1 / 1024, 1e-12))
  expect_identical(limited$settings[4:5], c(2, 2))

  optimum <- call_fit_gnls(model, start, N)$pars
  again <- call_fit_gnls(model, optimum, N, settings = c(50, 1 / 1024, 1e-6))
  expect_identical(again$settings[4:5], c(0, 1))
  expect_identical(again$pars, optimum)

  # Derivatives of the wrong sign: every step goes uphill.
  uphill <- function(theta) { v <- model(theta); v[1:(2 * N)] <- -v[1:(2 * N)]; v }
  stuck <- call_fit_gnls(uphill, start, N, settings = c(50, 1 / 16, 1e-8))
  expect_identical(stuck$settings[4:5], c(1, 1))
  expect_identical(stuck$pars, start)
})

test_that("a trial where the model is undefined is a failed trial, not a step", {
  calls <- 0
  model <- mm_model(puromycin$conc, puromycin$rate)
  flaky <- function(theta) {
    calls <<- calls + 1
    v <- model(theta)
    if (calls == 3) v[2 * N + 1] <- NaN  # the first trial step
    v
  }
  res <- call_fit_gnls(flaky, c(200, 0.1), N)
  expect_identical(res$settings[4], 0)
  expect_equal(res$pars, call_fit_gnls(model, c(200, 0.1), N)$pars, tolerance = 1e-7)
})

test_that("settings and model results the fit cannot use are refused", {
  model <- mm_model(puromycin$conc, puromycin$rate)
  cases <- list(
    list(function() call_fit_gnls(model, c(200, 0.1), N, settings = c(50, 0, 1e-6)), "minimum step factor"),
    list(function() call_fit_gnls(model, c(200, 0.1), N, settings = c(50, NaN, 1e-6)), "minimum step factor"),
    list(function() call_fit_gnls(function(t) model(t)[-1], c(200, 0.1), N), "were expected"),
    list(function() call_fit_gnls(function(t) as.integer(model(t)), c(200, 0.1), N), "double vector"),
    list(function() call_fit_gnls(function(t) stop("model failed here"), c(200, 0.1), N), "model failed here"))
  for (case in cases) expect_error(case[[1]](), case[[2]])
  # A later evaluation of another length.
  calls <- 0
  growing <- function(theta) { calls <<- calls + 1; v <- model(theta); if (calls > 2) c(v, 0) else v }
  expect_error(call_fit_gnls(growing, c(200, 0.1), N), "returned 37 values where 36")
  expect_equal(call_fit_gnls(model, c(200, 0.1), N)$settings[4], 0)  # still fine afterwards
})
