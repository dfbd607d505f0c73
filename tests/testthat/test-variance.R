# Variance functions and within-group correlation in the four fits, against dense
# likelihoods written here, closed forms and equivalent fits.

# Simulated repeated measures: 24 subjects of 6 visits, a random intercept, AR(1) errors
# (coefficient 0.6) and a residual variance twice as large in arm "b".
simulated_visits <- function(seed = 11) {
  set.seed(seed)
  n <- 24
  k <- 6
  d <- data.frame(subject = factor(rep(seq_len(n), each = k)), visit = rep(seq_len(k), n),
                  arm = rep(c("a", "b"), each = k, length.out = n * k))
  d$x <- stats::rnorm(n * k)
  e <- unlist(lapply(seq_len(n), function(i) stats::arima.sim(list(ar = 0.6), k)))
  d$y <- 1 + 0.5 * d$x + rep(stats::rnorm(n, sd = 0.8), each = k) + e * ifelse(d$arm == "b", sqrt(2), 1)
  d
}

# The dense profiled log-likelihood of y ~ N(X b, s2 V), V block diagonal with blocks
# V_g = tau2 J + S R S (S the rows' relative standard deviations), maximized over b and s2.
dense_loglik <- function(X, y, groups, block, reml) {
  N <- length(y)
  p <- ncol(X)
  rows <- split(seq_len(N), groups)
  XtVX <- matrix(0, p, p)
  XtVy <- numeric(p)
  yVy <- 0
  logdet <- 0
  for (g in rows) {
    V <- block(g)
    Vi <- solve(V)
    XtVX <- XtVX + crossprod(X[g, , drop = FALSE], Vi %*% X[g, , drop = FALSE])
    XtVy <- XtVy + crossprod(X[g, , drop = FALSE], Vi %*% y[g])
    yVy <- yVy + sum(y[g] * (Vi %*% y[g]))
    logdet <- logdet + as.numeric(determinant(V)$modulus)
  }
  beta <- solve(XtVX, XtVy)
  rss <- yVy - sum(XtVy * beta)
  n <- N - reml * p
  -n / 2 * (log(2 * pi * rss / n) + 1) - logdet / 2 -
    if (reml) as.numeric(determinant(XtVX)$modulus) / 2 else 0
}

dense_maximum <- function(f, starts) {
  fits <- lapply(starts, function(s) {
    # A singular covariance is a failed trial.
    objective <- function(t) tryCatch(-f(t), error = function(e) 1e10)
    fit <- stats::optim(s, objective, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
    stats::optim(fit$par, objective, method = "Nelder-Mead", control = list(reltol = 1e-14, maxit = 5000))
  })
  best <- fits[[which.min(vapply(fits, `[[`, 0, "value"))]]
  list(par = best$par, value = -best$value)
}

ar1_matrix <- function(k, phi) phi^abs(outer(seq_len(k), seq_len(k), "-"))

test_that("a random intercept with AR(1) errors reaches the dense maximum, ML and REML", {
  d <- simulated_visits()
  X <- cbind(1, d$x)
  for (method in c("ML", "REML")) {
    fit <- fit_lmm(y ~ x, ~ 1 | subject, d, method = method, correlation = cor_ar1(~ visit))
    f <- function(t) dense_loglik(X, d$y, d$subject, function(g)
      exp(2 * t[1]) + ar1_matrix(length(g), tanh(t[2])), method == "REML")
    dense <- dense_maximum(f, list(c(0, 0.5), c(-1, 1)))
    expect_equal(fit$logLik, dense$value, tolerance = 1e-7)
    expect_equal(unname(fit$correlation), tanh(dense$par[2]), tolerance = 1e-4)
    expect_equal(sqrt(fit$relative_covariance$subject[1, 1]), exp(dense$par[1]), tolerance = 1e-4)
    expect_equal(attr(logLik(fit), "df"), 2 + 1 + 1 + 1)
  }
})

test_that("AR(1) series nested within the random effects' groups reach the dense maximum", {
  # Each subject's visits are two series of three, labelled by a factor whose levels run in
  # another order than the subjects': the series are ordered within their subjects.
  d <- simulated_visits()
  X <- cbind(1, d$x)
  labels <- paste(d$subject, (d$visit - 1) %/% 3)
  set.seed(4)
  d$series <- factor(labels, levels = sample(unique(labels)))
  fit <- fit_lmm(y ~ x, ~ 1 | subject, d, method = "ML", correlation = cor_ar1(~ visit | series))
  f <- function(t) dense_loglik(X, d$y, d$subject, function(g)
    exp(2 * t[1]) + kronecker(diag(2), ar1_matrix(3, tanh(t[2]))), FALSE)
  dense <- dense_maximum(f, list(c(0, 0.5), c(-1, 1)))
  expect_equal(fit$logLik, dense$value, tolerance = 1e-7)
  expect_equal(unname(fit$correlation), tanh(dense$par[2]), tolerance = 1e-4)
})

test_that("a per-stratum residual variance in a mixed fit reaches the dense maximum", {
  d <- simulated_visits()
  X <- cbind(1, d$x)
  b <- d$arm == "b"
  for (method in c("ML", "REML")) {
    fit <- fit_lmm(y ~ x, ~ 1 | subject, d, method = method, weights = var_strata(~ 1 | arm))
    f <- function(t) dense_loglik(X, d$y, d$subject, function(g)
      exp(2 * t[1]) + diag(ifelse(b[g], exp(2 * t[2]), 1), length(g)), method == "REML")
    dense <- dense_maximum(f, list(c(0, 0), c(-1, 0.5)))
    expect_equal(fit$logLik, dense$value, tolerance = 1e-7)
    expect_equal(unname(fit$variance[["ratio(b)"]]), exp(dense$par[2]), tolerance = 1e-4)
  }
})

test_that("the normalized residuals of a mixed fit with AR(1) errors are the dense whitened ones", {
  d <- simulated_visits()
  fit <- fit_lmm(y ~ x, ~ 1 | subject, d, weights = var_strata(~ 1 | arm), correlation = cor_ar1(~ visit))
  r <- d$y - fitted(fit)
  ratio <- ifelse(d$arm == "b", fit$variance[["ratio(b)"]], 1)
  expected <- unlist(use.names = FALSE, lapply(split(seq_len(nrow(d)), d$subject), function(g)
    backsolve(t(chol(ar1_matrix(length(g), fit$correlation[["Phi"]]))), r[g] / ratio[g], upper.tri = FALSE)))
  expect_equal(residuals(fit, type = "normalized"), expected / fit$sigma, tolerance = 1e-8)
  expect_equal(residuals(fit, type = "pearson"), r / ratio / fit$sigma, tolerance = 1e-8)
})

# The ML profile of a weighted linear model whose variance weights are weights(t).
weighted_profile <- function(X, y, weights) function(t) {
  w <- weights(t)
  r <- stats::lm.wfit(X, y, w)$residuals
  -length(y) / 2 * (log(2 * pi * sum(w * r^2) / length(y)) + 1) + sum(log(w)) / 2
}

test_that("fit_gls with a power of a covariate equals a one-dimensional maximization", {
  X <- model.matrix(~ Time * Diet, ChickWeight)
  v <- ChickWeight$Time + 1
  profile <- weighted_profile(X, ChickWeight$weight, function(delta) v^(-2 * delta))
  best <- stats::optimize(profile, c(-3, 3), maximum = TRUE, tol = 1e-10)
  fit <- fit_gls(weight ~ Time * Diet, ChickWeight, weights = var_power(~ Time + 1), method = "ML")
  expect_equal(fit$logLik, best$objective, tolerance = 1e-9)
  expect_equal(unname(fit$variance), best$maximum, tolerance = 1e-5)
  expect_equal(coef(fit), coef(stats::lm(weight ~ Time * Diet, ChickWeight, weights = v^(-2 * fit$variance))),
               tolerance = 1e-8)
})

test_that("fit_gls with the other variance functions equals a direct maximization", {
  d <- simulated_visits()
  d$v <- exp(d$x / 2)
  X <- cbind(1, d$x)
  b <- d$arm == "b"
  cases <- list(
    list(weights = var_exp(~ x), g = function(t) exp(t * d$x), starts = list(0, 0.3)),
    list(weights = var_const_power(~ v), g = function(t) exp(t[1]) + d$v^t[2], starts = list(c(0, 0), c(-1, 1))),
    list(weights = var_power(~ v | arm), g = function(t) d$v^ifelse(b, t[2], t[1]), starts = list(c(0, 0), c(1, 1))))
  for (case in cases) {
    profile <- weighted_profile(X, d$y, function(t) 1 / case$g(t)^2)
    dense <- if (length(case$starts[[1]]) == 1)
      list(value = stats::optimize(profile, c(-3, 3), maximum = TRUE, tol = 1e-10)$objective)
    else dense_maximum(profile, case$starts)
    fit <- fit_gls(y ~ x, d, weights = case$weights, method = "ML")
    expect_equal(fit$logLik, dense$value, tolerance = 1e-8, info = class(case$weights)[1])
    expect_equal(attr(logLik(fit), "df"), 3 + length(case$starts[[1]]))
  }
})

test_that("fit_gls with one variance and one mean per stratum has the closed form", {
  d <- simulated_visits()
  fit <- fit_gls(y ~ arm - 1, d, weights = var_strata(~ 1 | arm), method = "ML")
  n <- table(d$arm)
  s2 <- tapply(d$y, d$arm, function(y) mean((y - mean(y))^2))
  expect_equal(fit$logLik, sum(-n / 2 * (log(2 * pi * s2) + 1)), tolerance = 1e-10)
  expect_equal(unname(fit$variance[["ratio(b)"]]), sqrt(s2[["b"]] / s2[["a"]]), tolerance = 1e-6)
  expect_equal(fit$sigma^2 * length(d$y) / (length(d$y)), s2[["a"]], tolerance = 1e-6)
})

test_that("fit_gnls with a power of a covariate equals a direct maximization of the weighted likelihood", {
  d <- Puromycin[Puromycin$state == "treated", ]
  fit <- fit_gnls(rate ~ Vm * conc / (K + conc), d, start = c(Vm = 200, K = 0.1), weights = var_power(~ conc))
  loglik <- function(t) {
    w <- d$conc^(-2 * t[3])
    r <- d$rate - t[1] * d$conc / (t[2] + d$conc)
    -nrow(d) / 2 * (log(2 * pi * sum(w * r^2) / nrow(d)) + 1) + sum(log(w)) / 2
  }
  dense <- dense_maximum(loglik, list(c(200, 0.06, 0), c(210, 0.07, 0.2)))
  expect_equal(fit$logLik, dense$value, tolerance = 1e-7)
  expect_equal(unname(c(coef(fit), fit$variance)), dense$par, tolerance = 1e-3)
})

test_that("a variance function of the fitted values is iterated until weights and mean agree", {
  d <- Puromycin[Puromycin$state == "treated", ]
  fit <- fit_gnls(rate ~ Vm * conc / (K + conc), d, start = c(Vm = 200, K = 0.1), weights = var_power())
  expect_equal(fit$variance_fitted, fitted(fit), tolerance = 1e-6)
  # At the fixed point the fit is the fit with the weights held at its fitted values.
  known <- fit_gnls(rate ~ Vm * conc / (K + conc), d, start = c(Vm = 200, K = 0.1),
                    weights = fitted(fit)^(-2 * fit$variance[["power"]]))
  expect_equal(coef(known), coef(fit), tolerance = 1e-5)
  gls <- fit_gls(weight ~ Time, ChickWeight, weights = var_power(), method = "ML")
  held <- stats::lm(weight ~ Time, ChickWeight, weights = gls$variance_fitted^(-2 * gls$variance[["power"]]))
  expect_equal(coef(gls), coef(held), tolerance = 1e-8)
  # The mixed fits read the fitted values of the finest level.
  lmm <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight, method = "ML", weights = var_power())
  expect_equal(lmm$variance_fitted, fitted(lmm), tolerance = 1e-7)
  known <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight, method = "ML",
                   weights = lmm$variance_fitted^(-2 * lmm$variance[["power"]]))
  expect_equal(coef(known), coef(lmm), tolerance = 1e-6)
  theoph <- subset(Theoph, Time > 0)
  nlmm <- fit_nlmm(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), theoph, fixed = lKe + lKa + lCl ~ 1,
                   random = lKa + lCl ~ 1, groups = ~ Subject, weights = var_power())
  expect_equal(nlmm$status, "converged")
  expect_equal(nlmm$variance_fitted, fitted(nlmm), tolerance = 1e-7)
})

test_that("the combined additive and proportional error model is fitted where the covariate is zero", {
  # Theoph's concentrations at time 0 are zero: there only the constant remains, g = c.
  theoph <- as.data.frame(Theoph)
  model <- conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe))
  start <- c(lKe = -2.5, lKa = 0.5, lCl = -3)
  mean_at <- function(b) with(theoph, Dose * exp(b[1] + b[2] - b[3]) *
                                (exp(-exp(b[1]) * Time) - exp(-exp(b[2]) * Time)) / (exp(b[2]) - exp(b[1])))
  # The covariate Time, zero at each subject's first sample: the dense ML log-likelihood over
  # the coefficients, log c and the power, sigma profiled out.
  loglik <- function(t) {
    g <- exp(t[4]) + ifelse(theoph$Time == 0, 0, theoph$Time^t[5])
    r <- (theoph$conc - mean_at(t[1:3])) / g
    n <- nrow(theoph)
    -n / 2 * (log(2 * pi * sum(r^2) / n) + 1) - sum(log(g))
  }
  fit <- fit_gnls(model, theoph, start = start, weights = var_const_power(~ Time))
  expect_identical(fit$status, "converged")
  dense <- dense_maximum(loglik, list(c(start, 0, 0.5), c(coef(fit), log(fit$variance[["const"]]), 1)))
  expect_equal(fit$logLik, dense$value, tolerance = 1e-7)
  expect_equal(unname(c(coef(fit), log(fit$variance[["const"]]), fit$variance[["power"]])), unname(dense$par),
               tolerance = 1e-3)
  # The fitted values as covariate (zero at time 0, whatever the coefficients), in both
  # nonlinear fits: the power leaves its start, and the maximum is checked.
  gnls <- fit_gnls(model, theoph, start = start, weights = var_const_power())
  expect_identical(gnls$status, "converged")
  expect_gt(gnls$variance[["power"]]^2, 1e-4)
  nlmm <- fit_nlmm(model, theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1, groups = ~ Subject,
                   start = start, weights = var_const_power())
  expect_identical(nlmm$status, "converged")
  expect_gt(nlmm$variance[["power"]], 0.1)
  # A fit held at its estimates reproduces the weights g = c + f^power (c at f = 0).
  f <- gnls$variance_fitted
  g <- gnls$variance[["const"]] + ifelse(f == 0, 0, abs(f)^gnls$variance[["power"]])
  expect_equal(gnls$weights, 1 / g^2, tolerance = 1e-12)
})

test_that("a variance parameter fixed at zero leaves every fit as it is without it", {
  for (held in list(var_exp(~ Time, fixed = TRUE), var_strata(~ 1 | Diet, fixed = TRUE),
                    var_const_power(~ Time + 1, value = c(const = 2, power = 0), fixed = TRUE))) {
    expect_equal(fit_gls(weight ~ Time, ChickWeight, weights = held)$logLik,
                 fit_gls(weight ~ Time, ChickWeight)$logLik, tolerance = 1e-10)
  }
  # A known variance covariate is the known weights 1 / v.
  expect_equal(fit_gls(weight ~ Time, ChickWeight, weights = var_fixed(~ Time + 1))$logLik,
               fit_gls(weight ~ Time, ChickWeight, weights = 1 / (ChickWeight$Time + 1))$logLik, tolerance = 1e-12)
  zero <- var_power(~ Time + 1, value = 0, fixed = TRUE)
  cases <- list(
    function(w) fit_gls(weight ~ Time, ChickWeight, weights = w),
    function(w) fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight, weights = w),
    function(w) fit_gnls(rate ~ Vm * conc / (K + conc), transform(Puromycin, Time = conc), start = c(Vm = 200, K = 0.1),
                         weights = w))
  for (fit in cases) {
    plain <- fit(NULL)
    held <- fit(zero)
    expect_equal(held$logLik, plain$logLik, tolerance = 1e-10)
    expect_equal(coef(held), coef(plain), tolerance = 1e-8)
    expect_equal(attr(logLik(held), "df"), attr(logLik(plain), "df"))
  }
})

test_that("a linear model fitted by fit_nlmm equals fit_lmm's ML fit under the same residual model", {
  d <- simulated_visits()
  d$v <- exp(d$x / 2)
  for (residual in list(list(correlation = cor_ar1(~ visit)), list(weights = var_power(~ v)))) {
    linear <- do.call(fit_lmm, c(list(y ~ x, ~ 1 | subject, d, method = "ML"), residual))
    nonlinear <- do.call(fit_nlmm, c(list(y ~ a + b * x, d, fixed = a + b ~ 1, random = a ~ 1, groups = ~ subject,
                                          start = c(a = 0, b = 0)), residual))
    expect_equal(nonlinear$logLik, linear$logLik, tolerance = 1e-6)
    expect_equal(unname(coef(nonlinear)), unname(coef(linear)), tolerance = 1e-5)
    expect_equal(c(nonlinear$correlation, nonlinear$variance), c(linear$correlation, linear$variance),
                 tolerance = 1e-3)
  }
})

test_that("the residual model's parameters are reported and counted", {
  d <- simulated_visits()
  plain <- fit_lmm(y ~ x, ~ 1 | subject, d, method = "ML")
  ar1 <- fit_lmm(y ~ x, ~ 1 | subject, d, method = "ML", correlation = cor_ar1(~ visit),
                 weights = var_strata(~ 1 | arm))
  table <- anova(plain, ar1)
  expect_equal(table$Chisq[2], 2 * (ar1$logLik - plain$logLik), tolerance = 1e-10)
  expect_equal(table$`Chi Df`[2], 2)
  expect_output(print(ar1), "Correlation parameters")
  expect_output(print(summary(ar1)), "Variance function var_strata\\(~1 \\| arm\\)")
  intervals <- suppressWarnings(confint(ar1))
  expect_true(all(c("Phi", "ratio(b)") %in% rownames(intervals)))
  expect_true(intervals["Phi", 1] < ar1$correlation[["Phi"]] && ar1$correlation[["Phi"]] < intervals["Phi", 2])
  expect_equal(predict(ar1, d, level = 0), drop(model.matrix(ar1) %*% coef(ar1)))
})

test_that("bad variance functions and correlation groups are refused with clear errors", {
  d <- simulated_visits()
  one <- d
  one$arm[1] <- "c"
  expect_error(fit_gls(y ~ x, one, weights = var_strata(~ 1 | arm)), "stratum c .* has one observation")
  expect_error(fit_gls(y ~ x, d, weights = var_power(~ x)), "needs positive covariate")
  expect_error(fit_gls(y ~ x, d, weights = var_fixed(~ x)), "needs positive covariate")
  expect_error(fit_gls(y ~ x, d, weights = var_power(~ nothere)), "'nothere' not found")
  expect_error(fit_lmm(y ~ x, ~ 1 | subject, d, correlation = cor_ar1(~ visit | arm)),
               "cross the grouping of the random effects")
  expect_error(fit_gls(y ~ x, d, weights = "x"), "numeric vector of known weights or a variance function")
  expect_error(var_strata(~ x | arm), "takes strata alone")
  expect_error(var_power(~ fitted(.) + x), "written fitted\\(.\\), alone")
  expect_error(var_fixed(~ fitted(.)), "var_power")
  expect_error(var_const_power(value = c(const = -1, power = 0)), "constant must be positive")
})

test_that("an exponential variance function does not depend on the units of its covariate", {
  set.seed(14)
  d <- data.frame(x = seq(1000, 5000, length.out = 100))
  d$y <- 3 + 0.001 * d$x + stats::rnorm(100) * exp(0.0003 * d$x)
  # The dense maximum over the rate, on the covariate in its own units.
  X <- cbind(1, d$x)
  profile <- weighted_profile(X, d$y, function(rate) exp(-2 * rate * d$x))
  best <- stats::optimize(profile, c(-0.002, 0.002), maximum = TRUE, tol = 1e-12)
  for (scale in c(1, 1e-3, 1e3)) {
    scaled <- transform(d, x = x * scale)
    gls <- fit_gls(y ~ x, scaled, weights = var_exp(~ x), method = "ML")
    gnls <- fit_gnls(y ~ a + b * x, scaled, start = c(a = 1, b = 0), weights = var_exp(~ x))
    for (fit in list(gls, gnls)) {
      expect_identical(fit$status, "converged", label = paste(scale))
      expect_equal(fit$logLik, best$objective, tolerance = 1e-9, label = paste(scale))
      expect_equal(unname(fit$variance) * scale, best$maximum, tolerance = 1e-5, label = paste(scale))
    }
  }
})
