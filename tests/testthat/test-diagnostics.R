# Residual types and levels, fitted values by level, and the diagnostic plots.

test_that("Pearson residuals divide by the modelled standard deviation", {
  fit <- fit_lmm(uptake ~ conc, ~ 1 | Type / Plant, CO2)
  X <- cbind(1, CO2$conc)
  cases <- list(
    list(level = 2, fitted = fitted(fit)),
    list(level = 1, fitted = predict(fit, CO2, level = 1)),
    list(level = 0, fitted = drop(X %*% coef(fit))))
  for (case in cases) {
    expect_equal(residuals(fit, level = case$level), CO2$uptake - case$fitted, label = paste("level", case$level))
    expect_equal(fitted(fit, level = case$level), case$fitted, label = paste("level", case$level))
    expect_equal(residuals(fit, "pearson", level = case$level), (CO2$uptake - case$fitted) / sigma(fit))
  }
  expect_equal(residuals(fit, "normalized"), residuals(fit, "pearson"))
  w <- 1 + (seq_len(nrow(Orange)) %% 3)
  gls <- fit_gls(circumference ~ age, Orange, weights = w)
  expect_equal(residuals(gls, "pearson"), residuals(gls) * sqrt(w) / sigma(gls))
  expect_error(residuals(fit, level = 3), "from 0 to 2")
})

test_that("normalized residuals remove the within-group correlation", {
  fit <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
  phi <- fit$correlation[["Phi"]]
  r <- residuals(fit)
  normalized <- residuals(fit, "normalized")
  # Each chick's residuals, in time order, whitened by the inverse Cholesky factor of phi^|i - j|.
  for (chick in levels(ChickWeight$Chick)[c(1, 7, 30)]) {
    rows <- which(ChickWeight$Chick == chick)
    rows <- rows[order(ChickWeight$Time[rows])]
    n <- length(rows)
    R <- phi^abs(outer(seq_len(n), seq_len(n), "-"))
    expect_equal(normalized[rows], drop(forwardsolve(t(chol(R)), r[rows])) / sigma(fit), tolerance = 1e-8,
                 label = chick)
  }
  # Without a correlation structure they are the Pearson residuals.
  gnls <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin, start = c(Vm = 200, K = 0.1))
  expect_equal(residuals(gnls, "normalized"), residuals(gnls, "pearson"))
  expect_equal(residuals(gnls, "pearson"), residuals(gnls) / sigma(gnls))
  expect_equal(residuals(gnls), Puromycin$rate - fitted(gnls))
})

test_that("residuals and fitted values keep the rows excluded for missing values", {
  d <- Orange
  d$circumference[c(3, 10)] <- NA
  fit <- fit_lmm(circumference ~ age, ~ 1 | Tree, d, na.action = na.exclude)
  for (type in c("response", "pearson", "normalized")) {
    r <- residuals(fit, type)
    expect_length(r, nrow(d))
    expect_true(all(is.na(r[c(3, 10)])) && !anyNA(r[-c(3, 10)]), label = type)
  }
  expect_length(fitted(fit, level = 0), nrow(d))
})

test_that("the diagnostic plots draw for every fit class", {
  chick <- ChickWeight[ChickWeight$Chick %in% levels(ChickWeight$Chick)[1:8], ]
  theoph <- Theoph[Theoph$Subject %in% levels(Theoph$Subject)[1:6], ]
  fits <- list(
    lmm = fit_lmm(weight ~ Time, ~ Time | Chick, chick),
    gls = fit_gls(weight ~ Time, chick, correlation = cor_ar1(~ 1 | Chick)),
    gnls = fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin, start = c(Vm = 200, K = 0.1)),
    nlmm = fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) *
                      (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)),
                    theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1,
                    groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3)))
  # The PDF device draws with R's own font metrics (a bitmap device would bring in the
  # system's font libraries, whose caches the memory check counts as lost).
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  for (name in names(fits)) {
    which <- if (name %in% c("lmm", "nlmm")) 1:4 else c(1, 2, 4)
    expect_silent(plot(fits[[name]], which = which))
  }
  expect_error(plot(fits$gls, which = 3), "need a mixed fit")
  expect_error(plot(fits$lmm, which = 7), "from 1 to 6")
})
