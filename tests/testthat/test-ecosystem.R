# The methods registered for other packages' generics: emmeans's reference grids, and the
# tidy tables of generics.

test_that("emmeans' means and contrasts are those computed from coef() and vcov(), on the fit's df", {
  skip_if_not_installed("emmeans")
  # A variance function in `weights` is no column of weights for the grid's data.
  fits <- list(mixed = fit_lmm(weight ~ Time + Diet, ~ Time | Chick, ChickWeight),
               gls = fit_gls(weight ~ Time + Diet, ChickWeight, correlation = cor_ar1(~ 1 | Chick)),
               strata = fit_gls(weight ~ Time + Diet, ChickWeight, weights = var_strata(~ 1 | Diet)),
               power = fit_lmm(weight ~ Time + Diet, ~ 1 | Chick, ChickWeight, weights = var_exp(~ Time)))
  for (name in names(fits)) for (ddf in c("containment", "kenward-roger")) {
    fit <- fits[[name]]
    label <- paste(name, ddf)
    result <- emmeans::emmeans(fit, pairwise ~ Diet, ddf = ddf, adjust = "none")
    means <- summary(result$emmeans)
    contrasts <- summary(result$contrasts)
    # By hand: the grid puts Time at its mean; a mean is x'beta, a contrast of Diets the
    # difference of their rows.
    beta <- coef(fit)
    table <- summary(fit, ddf = ddf)$fixed
    rows <- t(vapply(1:4, function(d) c(1, mean(ChickWeight$Time), (2:4) == d), numeric(5)))
    expect_equal(means$emmean, drop(rows %*% beta), tolerance = 1e-10, label = label)
    pairs <- utils::combn(4, 2)
    differences <- t(apply(pairs, 2, function(ij) rows[ij[1], ] - rows[ij[2], ]))
    expect_equal(contrasts$estimate, drop(differences %*% beta), tolerance = 1e-10, label = label)
    # The contrasts of Diet 1 with the others are single coefficients: their standard errors
    # and df are the coefficient table's.
    against_first <- which(pairs[1, ] == 1)
    expect_equal(contrasts$SE[against_first], unname(table[c("Diet2", "Diet3", "Diet4"), "Std. Error"]),
                 tolerance = 1e-8, label = label)
    expect_equal(contrasts$df[against_first], unname(table[c("Diet2", "Diet3", "Diet4"), "DF"]), tolerance = 1e-8,
                 label = label)
    if (ddf == "containment") {
      expect_equal(contrasts$SE, sqrt(diag(differences %*% vcov(fit) %*% t(differences))), tolerance = 1e-10,
                   label = label)
      expect_equal(means$SE, sqrt(diag(rows %*% vcov(fit) %*% t(rows))), tolerance = 1e-10, label = label)
    }
  }
})

test_that("a nonlinear fit's marginal means are those of one parameter's predictor", {
  skip_if_not_installed("emmeans")
  fit <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin, fixed = list(Vm ~ state, K ~ 1),
                  start = c(Vm = 200, K = 0.1))
  result <- emmeans::emmeans(fit, pairwise ~ state)
  means <- summary(result$emmeans)
  contrasts <- summary(result$contrasts)
  rows <- rbind(c(1, 0), c(1, 1))
  beta <- coef(fit)[1:2]
  V <- vcov(fit)[1:2, 1:2]
  expect_equal(means$emmean, drop(rows %*% beta), tolerance = 1e-10)
  expect_equal(means$SE, sqrt(diag(rows %*% V %*% t(rows))), tolerance = 1e-10)
  expect_equal(contrasts$estimate, -beta[[2]], tolerance = 1e-10)
  expect_equal(contrasts$df, nobs(fit) - 3)
  # The parameter is named where more than one, or none, has covariates.
  plain <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                    start = c(Vm = 200, K = 0.1))
  expect_error(emmeans::recover_data(plain), "this fit has none")
  expect_error(emmeans::recover_data(fit, param = "Km"), "'param' must name one of the fit's parameters: Vm, K")
})

test_that("tidy(), glance() and augment() give the fit's own numbers", {
  skip_if_not_installed("generics")
  d <- ChickWeight
  d$weight[c(5, 40)] <- NA
  fits <- list(mixed = fit_lmm(weight ~ Time, ~ Time | Chick, d, na.action = na.exclude),
               gls = fit_gls(weight ~ Time, d, correlation = cor_ar1(~ 1 | Chick)),
               gnls = fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                               start = c(Vm = 200, K = 0.1)))
  for (name in names(fits)) {
    fit <- fits[[name]]
    table <- generics::tidy(fit, conf.int = TRUE)
    fixed <- table[table$effect == "fixed", ]
    coefficients <- summary(fit)$fixed
    expect_equal(fixed$term, rownames(coefficients), label = name)
    expect_equal(fixed$estimate, unname(coefficients[, "Estimate"]), label = name)
    expect_equal(fixed$std.error, unname(coefficients[, "Std. Error"]), label = name)
    expect_equal(fixed$df, unname(coefficients[, "DF"]), label = name)
    expect_equal(fixed$p.value, unname(coefficients[, "Pr(>|t|)"]), label = name)
    intervals <- suppressWarnings(confint(fit))
    expect_equal(cbind(table$conf.low, table$conf.high), unname(intervals[table$term, ]), label = name)
    variance <- table[table$effect == "ran_pars", ]
    expect_equal(variance$estimate[variance$term == "sigma"], sigma(fit), tolerance = 1e-10, label = name)
    glance <- generics::glance(fit)
    ll <- logLik(fit)
    expect_equal(unlist(glance[c("nobs", "logLik", "AIC", "BIC")]),
                 c(nobs = nobs(fit), logLik = as.numeric(ll), AIC = AIC(ll), BIC = BIC(ll)), label = name)
  }
  mixed <- generics::tidy(fits$mixed, effects = "ran_pars")
  components <- variance_components(fits$mixed)
  expect_equal(mixed$estimate[1:2], unname(components$Chick$sd), tolerance = 1e-8)
  expect_equal(mixed$estimate[3], components$Chick$correlation[1, 2], tolerance = 1e-8)
  expect_equal(generics::tidy(fits$gls, effects = "ran_pars")$estimate[1], unname(fits$gls$correlation),
               tolerance = 1e-10)
  # augment(): the excluded rows keep their place (na.exclude) or are dropped (na.omit).
  augmented <- generics::augment(fits$mixed)
  expect_equal(nrow(augmented), nrow(d))
  expect_true(all(is.na(augmented$.fitted[c(5, 40)])))
  expect_equal(augmented$.fitted + augmented$.resid, d$weight)
  omitted <- generics::augment(fits$gls)
  expect_equal(nrow(omitted), nrow(d) - 2)
  expect_equal(omitted$.resid, unname(residuals(fits$gls)))
  expect_equal(generics::augment(fits$mixed, newdata = ChickWeight[1:3, ])$.fitted,
               unname(predict(fits$mixed, ChickWeight[1:3, ])))
  expect_error(generics::augment(fits$gls, data = d[1:10, ]), "give the data the fit was made from")
  # A fit to a subset: the subset's rows.
  subset <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight, subset = Diet == 1)
  expect_equal(generics::augment(subset)$.fitted, unname(fitted(subset)))
  expect_equal(nrow(generics::augment(subset)), sum(ChickWeight$Diet == 1))
  expect_error(generics::tidy(fits$gls, effects = "random"), "'arg' should be one of")
})
