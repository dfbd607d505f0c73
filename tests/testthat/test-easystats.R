# The fits as insight, performance and parameters read them, against hand computations from
# the fits' own variance components and from lm().

test_that("insight recognises the mixed fits, their formulas and their degrees of freedom", {
  skip_if_not_installed("insight")
  lmm <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
  nlmm <- fit_nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Orange, fixed = Asym + xmid + scal ~ 1,
                   random = Asym ~ 1, groups = ~ Tree, start = c(Asym = 170, xmid = 700, scal = 350))
  gls <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
  cases <- list(list(lmm, TRUE, "Chick"), list(nlmm, TRUE, "Tree"), list(gls, FALSE, NULL))
  for (case in cases) {
    fit <- case[[1]]
    label <- class(fit)[1]
    expect_identical(insight::is_mixed_model(fit), case[[2]], label = label)
    expect_identical(insight::find_random(fit, flatten = TRUE), case[[3]], label = label)
    expect_true(insight::model_info(fit)$is_linear, label = label)
    expect_equal(insight::get_parameters(fit)$Estimate, unname(coef(fit)), label = label)
    expect_equal(insight::get_varcov(fit), vcov(fit), label = label)
    tests <- tidy.quor_fit(fit, effects = "fixed")
    expect_equal(insight::get_statistic(fit)$Statistic, tests$statistic, tolerance = 1e-12, label = label)
    expect_equal(insight::get_df(fit), tests$df, label = label)
  }
  expect_equal(insight::get_df(lmm, type = "satterthwaite"), tidy.quor_fit(lmm, "fixed", ddf = "satterthwaite")$df)
  expect_equal(insight::get_df(lmm, type = "kenward"), tidy.quor_fit(lmm, "fixed", ddf = "kenward-roger")$df)
  expect_identical(insight::get_df(lmm, type = "normal"), Inf)
  expect_equal(insight::get_df(lmm, type = "model"), attr(logLik(lmm), "df"))
})

test_that("icc() and r2() are Nakagawa's, from the fits' variance components", {
  skip_if_not_installed("performance")
  # The variance of the fixed part over the rows, and the random part's: the mean over the rows
  # of z' Sigma z, here Sigma_11 + 2 Sigma_12 t + Sigma_22 t^2 for z = (1, t).
  nakagawa <- function(fixed, random, residual)
    c(icc = random / (random + residual), marginal = fixed / (fixed + random + residual),
      conditional = (fixed + random) / (fixed + random + residual))
  fixed_part <- function(fit, X) stats::var(as.vector(X %*% coef(fit)))
  intercept <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight)
  slopes <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
  X <- cbind(1, ChickWeight$Time)
  S <- variance_components(slopes)$Chick$covariance
  t <- ChickWeight$Time
  cases <- list(
    list(intercept, nakagawa(fixed_part(intercept, X), variance_components(intercept)$Chick$covariance[1, 1],
                             intercept$sigma^2)),
    list(slopes, nakagawa(fixed_part(slopes, X), mean(S[1, 1] + 2 * S[1, 2] * t + S[2, 2] * t^2), slopes$sigma^2)))
  for (case in cases) {
    fit <- case[[1]]
    expected <- case[[2]]
    icc <- performance::icc(fit)
    expect_equal(icc$ICC_adjusted, expected[["icc"]], tolerance = 1e-10)
    r2 <- performance::r2(fit)
    expect_equal(unname(r2$R2_marginal), expected[["marginal"]], tolerance = 1e-10)
    expect_equal(unname(r2$R2_conditional), expected[["conditional"]], tolerance = 1e-10)
    expect_equal(unname(performance::r2_nakagawa(fit)$R2_marginal), expected[["marginal"]], tolerance = 1e-10)
  }
  # By group: each level's intercept variance over the total.
  two <- fit_lmm(weight ~ Time, list(Diet = ~ 1, Chick = ~ 1), ChickWeight)
  components <- variance_components(two)
  tau <- c(Diet = components$Diet$covariance[1, 1], Chick = components$Chick$covariance[1, 1])
  by_group <- performance::icc(two, by_group = TRUE)
  expect_equal(by_group$ICC[match(names(tau), by_group$Group)], unname(tau / (sum(tau) + two$sigma^2)),
               tolerance = 1e-10)
  # A GLS fit with a variance function: the residual variance is the mean of sigma^2 / w.
  gls <- fit_gls(weight ~ Time, ChickWeight, weights = var_power(~ Time + 1))
  fixed <- fixed_part(gls, X)
  residual <- gls$sigma^2 * mean(1 / weights(gls))
  expect_equal(unname(performance::r2(gls)$R2_marginal), fixed / (fixed + residual), tolerance = 1e-10)
  expect_warning(expect_null(performance::icc(gls)), "no random effects")
  nlmm <- fit_nlmm(circumference ~ SSlogis(age, Asym, xmid, scal), Orange, fixed = Asym + xmid + scal ~ 1,
                   random = Asym ~ 1, groups = ~ Tree, start = c(Asym = 170, xmid = 700, scal = 350))
  expect_error(performance::r2(nlmm), "nonlinear model has none")
})

test_that("check_collinearity() gives the variance inflation of least squares", {
  skip_if_not_installed("performance")
  # Without a residual model a GLS fit's estimates are least squares': the inflation of a
  # column is 1 / (1 - R^2) of its regression on the others, and a factor's the generalized
  # det(R_tt) det(R_oo) / det(R) of the columns' correlations.
  d <- transform(mtcars, cyl = factor(cyl))
  fit <- fit_gls(mpg ~ wt + hp + cyl, d)
  vif <- performance::check_collinearity(fit)
  expect_identical(vif$Term, c("wt", "hp", "cyl"))
  r2 <- function(f) summary(stats::lm(f, d))$r.squared
  expect_equal(vif$VIF[1:2], 1 / (1 - c(r2(wt ~ hp + cyl), r2(hp ~ wt + cyl))), tolerance = 1e-8)
  X <- stats::model.matrix(~ wt + hp + cyl, d)[, -1]
  R <- stats::cor(X)
  t <- 3:4
  expect_equal(vif$VIF[3], det(R[t, t]) * det(R[-t, -t]) / det(R), tolerance = 1e-8)
  mixed <- fit_lmm(weight ~ Time + Diet, ~ 1 | Chick, ChickWeight)
  expect_identical(performance::check_collinearity(mixed)$Term, c("Time", "Diet"))
  expect_warning(expect_null(performance::check_collinearity(fit_gls(mpg ~ wt, d))), "fewer than two terms")
})

test_that("model_parameters() lists the fixed effects and the random effects' variances", {
  skip_if_not_installed("parameters")
  fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
  table <- parameters::model_parameters(fit)
  fixed <- table[table$Effects == "fixed", ]
  expect_identical(fixed$Parameter, names(coef(fit)))
  expect_equal(fixed$Coefficient, unname(coef(fit)))
  expect_equal(fixed$SE, unname(sqrt(diag(vcov(fit)))))
  expect_equal(cbind(fixed$CI_low, fixed$CI_high), unname(confint(fit, names(coef(fit)))), tolerance = 1e-12)
  expect_equal(fixed$df_error, unname(fit$fixed_df))
  random <- table[table$Effects == "random", ]
  expect_identical(random$Parameter, c("SD (Intercept)", "SD (Time)", "Cor (Intercept~Time)", "SD (Observations)"))
  expect_identical(random$Group, c("Chick", "Chick", "Chick", "Residual"))
  components <- variance_components(fit)
  expect_equal(random$Coefficient, c(unname(components$Chick$sd), components$Chick$correlation[1, 2], fit$sigma),
               tolerance = 1e-10)
  names <- c("sd((Intercept)|Chick)", "sd(Time|Chick)", "cor((Intercept),Time|Chick)", "sigma")
  expect_equal(cbind(random$CI_low, random$CI_high), unname(confint(fit, names)), tolerance = 1e-12)
  expect_identical(parameters::model_parameters(fit, effects = "fixed")$Parameter, names(coef(fit)))
  expect_output(print(table), "Random Effects: Chick")
  # Intervals at another level and small-sample df.
  satterthwaite <- parameters::model_parameters(fit, ci = 0.9, effects = "fixed", ddf = "satterthwaite")
  expect_equal(satterthwaite$df_error, tidy.quor_fit(fit, "fixed", ddf = "satterthwaite")$df)
  expect_equal(cbind(satterthwaite$CI_low, satterthwaite$CI_high),
               unname(confint(fit, names(coef(fit)), level = 0.9, ddf = "satterthwaite")), tolerance = 1e-12)
  gls <- parameters::model_parameters(fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick)))
  expect_identical(names(gls), c("Parameter", "Coefficient", "SE", "CI", "CI_low", "CI_high", "t", "df_error", "p"))
})
