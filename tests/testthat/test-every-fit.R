# The methods of predictions, simulation, the bootstrap and the tidy tables on every class of
# fit, with rows excluded by na.exclude kept in place.

test_that("every fit class takes the new methods, excluded rows padded in place", {
  skip_if_not_installed("generics")
  chicks <- ChickWeight[ChickWeight$Chick %in% levels(ChickWeight$Chick)[1:8], ]
  chicks$weight[c(4, 30)] <- NA
  puromycin <- Puromycin[Puromycin$state == "treated", ]
  puromycin$rate[3] <- NA
  theoph <- Theoph[as.integer(Theoph$Subject) <= 6, ]
  theoph$conc[c(5, 20)] <- NA
  fits <- list(
    lmm = list(fit_lmm(weight ~ Time, ~ 1 | Chick, chicks, na.action = na.exclude), chicks, c(4, 30)),
    gls = list(fit_gls(weight ~ Time, chicks, correlation = cor_ar1(~ 1 | Chick), na.action = na.exclude), chicks,
               c(4, 30)),
    gnls = list(fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, K = 0.1),
                         na.action = na.exclude), puromycin, 3),
    nlmm = list(fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) /
                           (exp(lKa) - exp(lKe)), theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1,
                         groups = ~ Subject, start = c(lKe = -2.4, lKa = 0.45, lCl = -3.2), na.action = na.exclude),
                theoph, c(5, 20)))
  for (name in names(fits)) {
    fit <- suppressMessages(fits[[name]][[1]])
    data <- fits[[name]][[2]]
    excluded <- fits[[name]][[3]]
    label <- name
    draws <- simulate(fit, 2, seed = 1)
    expect_equal(dim(draws), c(nrow(data), 2), label = label)
    expect_true(all(is.na(draws[excluded, ])) && !anyNA(draws[-excluded, ]), label = label)
    intervals <- predict(fit, interval = "confidence", se.fit = TRUE)
    expect_equal(nrow(intervals$fit), nrow(data), label = label)
    # (A dose's curve is 0 at time 0 whatever its parameters: a standard error of 0 there.)
    expect_true(all(is.na(intervals$se.fit[excluded])) && all(intervals$se.fit[-excluded] >= 0), label = label)
    expect_true(all(intervals$fit[-excluded, "lwr"] <= intervals$fit[-excluded, "upr"]), label = label)
    boot <- suppressWarnings(bootstrap(fit, 2, seed = 3))
    expect_equal(nrow(boot$failures), 0, label = label)
    expect_equal(ncol(boot$t), length(boot$t0), label = label)
    table <- generics::tidy(fit)
    expect_equal(table$estimate[table$effect == "fixed"], unname(coef(fit)), label = label)
    expect_equal(generics::glance(fit)$nobs, nobs(fit), label = label)
    augmented <- generics::augment(fit)
    expect_equal(nrow(augmented), nrow(data), label = label)
    expect_true(all(is.na(augmented$.fitted[excluded])), label = label)
    expect_equal(nrow(model.frame(fit)), nobs(fit), label = label)
    expect_equal(deviance(fit), -2 * as.numeric(logLik(fit)), label = label)
  }
})

test_that("a nonlinear fit's standard errors are the delta method's: lm()'s for a linear curve", {
  linear <- fit_gnls(mpg ~ a + b * wt, mtcars, start = c(a = 30, b = -5))
  reference <- stats::lm(mpg ~ wt, mtcars)
  new <- mtcars[c(1, 15, 30), ]
  expect_equal(predict(linear, new, se.fit = TRUE)$se.fit, predict(reference, new, se.fit = TRUE)$se.fit,
               tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(predict(linear, new, interval = "prediction"), predict(reference, new, interval = "prediction"),
               tolerance = 1e-6, ignore_attr = TRUE)
  # Michaelis-Menten: the curve's gradient written out, with nls()'s covariance.
  treated <- Puromycin[Puromycin$state == "treated", ]
  fit <- fit_gnls(rate ~ Vm * conc / (K + conc), treated, start = c(Vm = 200, K = 0.1))
  at <- data.frame(conc = c(0.02, 0.2, 1))
  b <- coef(fit)
  G <- cbind(at$conc / (b[["K"]] + at$conc), -b[["Vm"]] * at$conc / (b[["K"]] + at$conc)^2)
  V <- vcov(stats::nls(rate ~ Vm * conc / (K + conc), treated, start = c(Vm = 200, K = 0.1)))
  expect_equal(predict(fit, at, se.fit = TRUE)$se.fit, sqrt(rowSums((G %*% V) * G)), tolerance = 1e-5)
})
