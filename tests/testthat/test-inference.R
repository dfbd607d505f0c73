# anova() and confint() against classical results: aov() strata, lm()'s F tests, the paired
# t interval, dense log-likelihoods, and coverage on simulated data.

# A balanced split plot: factor A on 12 whole plots (4 per level), factor B on the 4 split
# plots of each.
split_plot <- function(seed) {
  set.seed(seed)
  d <- expand.grid(B = factor(1:4), plot = factor(1:12))
  d$A <- factor((as.integer(d$plot) - 1) %% 3 + 1)
  plot_effect <- stats::rnorm(12, sd = 2)
  d$y <- as.integer(d$A) + 0.5 * as.integer(d$B) + 0.3 * (d$A == "2") * (d$B == "3") +
    plot_effect[d$plot] + stats::rnorm(nrow(d))
  d
}

test_that("Wald F tests of a balanced split plot are the within-stratum F tests of aov()", {
  d <- split_plot(11)
  classical <- summary(stats::aov(y ~ A * B + Error(plot), d))
  whole <- classical[["Error: plot"]][[1]]
  within <- classical[["Error: Within"]][[1]]
  # The REML fit equals the strata only when the plot variance is not truncated at zero.
  expect_gt(whole["Residuals", "Mean Sq"], within["Residuals", "Mean Sq"])
  # Marginal tests of main effects equal the classical ones under sum-to-zero contrasts.
  for (type in c("sequential", "marginal")) {
    d_type <- d
    if (type == "marginal") {
      stats::contrasts(d_type$A) <- "contr.sum"
      stats::contrasts(d_type$B) <- "contr.sum"
    }
    table <- anova(fit_lmm(y ~ A * B, ~ 1 | plot, d_type), type = type)
    expect_s3_class(table, "anova")
    expect_identical(rownames(table), c("(Intercept)", "A", "B", "A:B"))
    expect_equal(table["A", "F value"], whole["A", "F value"], tolerance = 1e-6)
    expect_equal(table[c("B", "A:B"), "F value"], within[c("B", "A:B"), "F value"], tolerance = 1e-6)
    expect_equal(table[c("A", "B", "A:B"), "numDF"], c(whole["A", "Df"], within[c("B", "A:B"), "Df"]))
    expect_equal(table[c("A", "B", "A:B"), "denDF"],
                 c(whole["Residuals", "Df"], rep(within["Residuals", "Df"], 2)))
    expect_equal(table["A", "Pr(>F)"], whole["A", "Pr(>F)"], tolerance = 1e-6)
  }
})

# The denominator degrees of freedom aov() gives each term: the residual degrees of freedom
# of the error stratum in which the term is estimated.
strata_df <- function(model, data) {
  strata <- summary(stats::aov(model, data))
  df <- list()
  for (stratum in strata) {
    table <- stratum[[1]]
    terms <- trimws(rownames(table))
    residual <- table[terms == "Residuals", "Df"]
    for (term in setdiff(terms, "Residuals")) df[[term]] <- residual
  }
  unlist(df)
}

test_that("containment degrees of freedom are those of aov()'s strata at every level, under any contrasts", {
  set.seed(3)
  # A split plot in blocks: A on the 3 whole plots of each of 6 blocks, B on the 3 sub-plots.
  split <- expand.grid(B = factor(1:3), plot = factor(1:3), block = factor(1:6))
  split$A <- factor(as.integer(split$plot))
  split$y <- stats::rnorm(nrow(split)) + stats::rnorm(18)[interaction(split$block, split$plot)] +
    stats::rnorm(6)[split$block]
  # Three levels: C on the whole plots, A between the blocks' halves, B on the sub-plots.
  three <- expand.grid(B = factor(1:2), plot = factor(1:4), block = factor(1:8))
  three$A <- factor(as.integer(three$block) %% 2)
  three$C <- factor(as.integer(three$plot) %% 2)
  three$y <- stats::rnorm(nrow(three))
  cases <- list(
    list(y ~ A * B, ~ 1 | block/plot, split, y ~ A * B + Error(block/plot)),
    list(yield ~ N * P * K, ~ 1 | block, npk, yield ~ N * P * K + Error(block)),
    list(y ~ A * C * B, ~ 1 | block/plot, three, y ~ A * C * B + Error(block/plot)))
  for (contrasts in c("contr.treatment", "contr.sum", "contr.helmert")) {
    old <- options(contrasts = c(contrasts, "contr.poly"))
    for (case in cases) {
      expected <- strata_df(case[[4]], case[[3]])
      label <- paste(deparse(case[[1]]), deparse(case[[2]]), contrasts)
      fit <- fit_lmm(case[[1]], case[[2]], case[[3]])
      table <- anova(fit)
      expect_equal(table[names(expected), "denDF"], unname(expected), label = label)
      expect_equal(anova(fit, type = "marginal")[names(expected), "denDF"], unname(expected), label = label)
      # summary()'s table and confint() use the same degrees of freedom.
      coefficients <- summary(fit)$fixed
      df <- coefficients[, "DF"]
      expect_true(all(df > 0), label = label)
      for (term in names(expected)) {
        k <- fixed_terms(fit)[[term]]
        expect_equal(unname(df[k]), rep(unname(expected[[term]]), length(k)), label = paste(label, term))
      }
      ci <- confint(fit, names(coef(fit))[2])
      se <- sqrt(vcov(fit)[2, 2])
      expect_equal(ci[1, 2] - ci[1, 1], 2 * stats::qt(0.975, df[2]) * se, tolerance = 1e-10, label = label)
    }
    options(old)
  }
})

test_that("a term with a random slope is tested against the groups' slopes, exactly in a balanced design", {
  # 24 subjects in three arms, each seen at the same six times: each subject's least-squares
  # slope is the sum of the population's, its arm's and its own, plus an error of one variance
  # for all; the slopes' one-way analysis of variance is the exact test of time and time:arm,
  # on 24 - 3 df.
  set.seed(21)
  d <- expand.grid(time = 0:5, subject = factor(1:24))
  d$arm <- factor(rep(c("a", "b", "c"), each = 6 * 8))
  effects <- cbind(stats::rnorm(24, sd = 2), stats::rnorm(24, sd = 0.6))
  d$y <- 10 + 2 * d$time + 0.5 * d$time * (d$arm == "c") + effects[d$subject, 1] +
    effects[d$subject, 2] * d$time + stats::rnorm(nrow(d))
  slopes <- vapply(split(d, d$subject), function(s) coef(stats::lm(y ~ time, s))[[2]], 0)
  arms <- factor(rep(c("a", "b", "c"), each = 8))
  by_arm <- stats::anova(stats::lm(slopes ~ arms))
  mean_slope <- summary(stats::lm(slopes ~ 1, contrasts = NULL))
  for (covariance in c("logchol", "diagonal")) {
    fit <- fit_lmm(y ~ time * arm, ~ time | subject, d, covariance = covariance)
    table <- anova(fit)
    expect_equal(table["time:arm", "denDF"], 21, label = covariance)
    expect_equal(table["time", "denDF"], 21, label = covariance)
    # The intercepts' stratum and the observations' keep their df.
    expect_equal(table["arm", "denDF"], 21, label = covariance)
    expect_equal(table["(Intercept)", "denDF"], nrow(d) - 24, label = covariance)
    if (covariance == "logchol") {
      expect_equal(table["time:arm", "F value"], by_arm["arms", "F value"], tolerance = 1e-6)
      expect_equal(table["time:arm", "Pr(>F)"], by_arm["arms", "Pr(>F)"], tolerance = 1e-6)
    }
  }
  # An intercept-free random slope, and a slope at the inner of two levels.
  expect_equal(anova(fit_lmm(y ~ time, ~ 0 + time | subject, d))["time", "denDF"], 23)
  d$site <- factor(rep(1:4, each = 6 * 6))
  nested <- fit_lmm(y ~ time, list(site = ~ 1, subject = ~ time), transform(d, subject = factor(paste(site, subject))))
  expect_equal(anova(nested)["time", "denDF"], 23)
  # A covariate that varies within the subjects otherwise keeps the observations' df (those
  # less the subjects less the columns estimated there), as without random slopes.
  d$dose <- stats::rnorm(nrow(d))
  expect_equal(anova(fit_lmm(y ~ time + dose, ~ time | subject, d))["dose", "denDF"], nrow(d) - 24 - 1)
})

test_that("a term's level follows what it adds, whatever the order of the terms, in unbalanced data", {
  # A between-subject factor correlated with a within-subject covariate (unequal group sizes):
  # after the covariate the factor's columns still lie in the span of the covariate and the
  # subjects' indicators, so it keeps the subjects' degrees of freedom.
  set.seed(9)
  sizes <- sample(3:8, 24, replace = TRUE)
  d <- data.frame(subject = factor(rep(seq_along(sizes), sizes)))
  d$arm <- factor(rep(rep(c("a", "b", "c"), 8), sizes))
  d$time <- stats::rnorm(nrow(d)) + as.integer(d$arm)
  d$y <- d$time + stats::rnorm(24)[d$subject] + stats::rnorm(nrow(d))
  # The subjects less one less arm's two columns; the observations less the subjects less
  # the columns estimated within subjects (time, and time:arm's two).
  cases <- list(list(y ~ time + arm, nrow(d) - 24 - 1), list(y ~ arm + time, nrow(d) - 24 - 1),
                list(y ~ time * arm, nrow(d) - 24 - 3))
  for (case in cases) {
    table <- anova(fit_lmm(case[[1]], ~ 1 | subject, d))
    expect_equal(table["arm", "denDF"], 24 - 1 - 2, label = deparse(case[[1]]))
    expect_equal(table["time", "denDF"], case[[2]], label = deparse(case[[1]]))
  }
})

test_that("without correlation the Wald tests are lm()'s F tests, sequential and marginal", {
  cars <- transform(mtcars, cyl = factor(cyl), am = factor(am))
  fit <- fit_gls(mpg ~ cyl + wt + am, cars)
  reference <- stats::lm(mpg ~ cyl + wt + am, cars)
  sequential <- stats::anova(reference)
  table <- anova(fit)
  expect_equal(table[c("cyl", "wt", "am"), "F value"], sequential[c("cyl", "wt", "am"), "F value"], tolerance = 1e-8)
  expect_equal(table[c("cyl", "wt", "am"), "denDF"], rep(reference$df.residual, 3))
  marginal <- stats::drop1(reference, test = "F")
  expect_equal(anova(fit, type = "marginal")[c("cyl", "wt", "am"), "F value"],
               marginal[c("cyl", "wt", "am"), "F value"], tolerance = 1e-8)
  # The order of the terms matters to the sequential tests only.
  expect_false(isTRUE(all.equal(table["cyl", "F value"], anova(fit, type = "marginal")["cyl", "F value"])))
  # A nonlinear model's parameters are its terms: F is the square of the t statistic.
  gnls <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                   start = c(Vm = 200, K = 0.1))
  t <- coef(gnls) / sqrt(diag(vcov(gnls)))
  expect_equal(anova(gnls, type = "marginal")[, "F value"], unname(t^2), tolerance = 1e-10)
})

test_that("a paired design's fixed-effect interval is the paired t interval", {
  fit <- fit_lmm(extra ~ group, ~ 1 | ID, sleep)
  paired <- stats::t.test(sleep$extra[sleep$group == "2"], sleep$extra[sleep$group == "1"], paired = TRUE)
  for (level in c(0.9, 0.95)) {
    interval <- confint(fit, "group2", level = level)
    expected <- stats::t.test(sleep$extra[sleep$group == "2"], sleep$extra[sleep$group == "1"], paired = TRUE,
                              conf.level = level)$conf.int
    expect_equal(unname(interval[1, ]), as.vector(expected), tolerance = 1e-6)
  }
  expect_identical(colnames(confint(fit, level = 0.9)), c("5 %", "95 %"))
  expect_equal(unname(coef(fit)["group2"]), unname(paired$estimate), tolerance = 1e-8)
})

test_that("variance intervals come from the observed information of the dense likelihood", {
  # A random intercept: the REML log-likelihood in (log sd, log sigma), written densely.
  fit <- fit_lmm(circumference ~ age, ~ 1 | Tree, Orange)
  X <- cbind(1, Orange$age)
  Z <- stats::model.matrix(~ Tree - 1, Orange)
  y <- Orange$circumference
  reml <- function(phi) {
    V <- exp(2 * phi[1]) * tcrossprod(Z) + exp(2 * phi[2]) * diag(nrow(X))
    Vi <- solve(V)
    XVX <- crossprod(X, Vi %*% X)
    beta <- solve(XVX, crossprod(X, Vi %*% y))
    r <- y - X %*% beta
    -(as.numeric(determinant(V)$modulus) + as.numeric(determinant(XVX)$modulus) + drop(crossprod(r, Vi %*% r))) / 2
  }
  vc <- variance_components(fit)
  phi <- log(c(vc$Tree$sd, vc$Residual$sd))
  se <- sqrt(diag(solve(-stats::optimHess(phi, reml))))
  z <- stats::qnorm(0.975)
  expected <- exp(cbind(phi - z * se, phi + z * se))
  expect_equal(unname(confint(fit)[c("sd((Intercept)|Tree)", "sigma"), ]), unname(expected), tolerance = 1e-4)
  # Without correlation, the information of log sigma is 2 (N - p) under REML, 2 N under ML.
  for (method in c("REML", "ML")) {
    gls <- fit_gls(circumference ~ age, Orange, method = method)
    n <- nrow(Orange) - if (method == "REML") 2 else 0
    expect_equal(unname(confint(gls, "sigma")[1, ]), gls$sigma * exp(c(-z, z) / sqrt(2 * n)), tolerance = 1e-6,
                 label = method)
  }
})

test_that("every variance parameter has an interval in its range, named as the summaries name it", {
  chick <- ChickWeight[ChickWeight$Chick %in% levels(ChickWeight$Chick)[1:20], ]
  fit <- fit_lmm(weight ~ Time, ~ Time | Chick, chick)
  ci <- confint(fit)
  expect_identical(rownames(ci), c("(Intercept)", "Time", "sd((Intercept)|Chick)", "sd(Time|Chick)",
                                   "cor((Intercept),Time|Chick)", "sigma"))
  vc <- variance_components(fit)
  estimates <- c(vc$Chick$sd, vc$Chick$correlation[1, 2], fit$sigma)
  expect_true(all(ci[3:6, 1] < estimates & estimates < ci[3:6, 2]))
  expect_true(ci[5, 1] > -1 && ci[5, 2] < 1)
  # Repeated rows for kinds that share a parameter.
  identity <- confint(fit_lmm(weight ~ Time, ~ Time | Chick, chick, covariance = "identity"))
  expect_identical(identity["sd((Intercept)|Chick)", ], identity["sd(Time|Chick)", ])
  gls <- fit_gls(weight ~ Time, chick, correlation = cor_ar1(~ 1 | Chick))
  ci <- confint(gls)
  expect_identical(rownames(ci), c("(Intercept)", "Time", "Phi", "sigma"))
  expect_true(ci["Phi", 1] < gls$correlation[["Phi"]] && gls$correlation[["Phi"]] < ci["Phi", 2] && ci["Phi", 2] < 1)
  expect_identical(rownames(confint(gls, c("Phi", "Time"))), c("Phi", "Time"))
  expect_identical(rownames(confint(gls, 2)), "Time")
  expect_error(confint(gls, "rho"), "unknown parameter 'rho'")
  expect_error(confint(gls, level = 95), "between 0 and 1")
})

test_that("variance intervals cover the truth at about their level on simulated data", {
  set.seed(20)
  groups <- 30
  size <- 6
  g <- factor(rep(seq_len(groups), each = size))
  x <- stats::rnorm(groups * size)
  covered <- t(vapply(seq_len(150), function(k) {
    y <- 1 + x + stats::rnorm(groups)[g] * 1.5 + stats::rnorm(groups * size)
    ci <- suppressWarnings(confint(fit_lmm(y ~ x, ~ 1 | g, data.frame(y, x, g)),
                                   c("sd((Intercept)|g)", "sigma")))
    c(ci[1, 1] < 1.5 && 1.5 < ci[1, 2], ci[2, 1] < 1 && 1 < ci[2, 2])
  }, logical(2)))
  coverage <- colMeans(covered)
  expect_true(all(coverage > 0.88 & coverage < 0.995), label = paste(coverage, collapse = ", "))
})

test_that("the likelihood-ratio table compares nested fits and refuses comparisons that mean nothing", {
  small <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight, method = "ML")
  large <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight, method = "ML")
  lm_like <- fit_gls(weight ~ Time, ChickWeight, method = "ML")
  table <- anova(lm_like, small, large)
  ll <- c(logLik(lm_like), logLik(small), logLik(large))
  expect_identical(rownames(table), c("lm_like", "small", "large"))
  expect_equal(table$logLik, ll)
  expect_equal(table$Df, c(3, 4, 6))
  expect_equal(table$AIC, c(AIC(lm_like), AIC(small), AIC(large)))
  expect_equal(table$Chisq[-1], 2 * diff(ll))
  expect_equal(table[["Pr(>Chisq)"]][-1], stats::pchisq(2 * diff(ll), c(1, 2), lower.tail = FALSE))
  # The order of the fits does not change a statistic's sign.
  expect_equal(anova(large, small)$Chisq[2], 2 * (ll[3] - ll[2]))
  # REML fits with the same fixed effects compare their random effects.
  expect_silent(anova(fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight), fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)))
  chick <- ChickWeight
  chick$logweight <- log(chick$weight)
  refused <- list(
    list(quote(anova(small, fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight[-1, ], method = "ML"))),
         "different numbers of observations"),
    list(quote(anova(small, fit_lmm(logweight ~ Time, ~ 1 | Chick, chick, method = "ML"))), "different data"),
    list(quote(anova(small, fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight))), "mix REML and ML"),
    list(quote(anova(fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight),
                     fit_lmm(weight ~ Time + Diet, ~ 1 | Chick, ChickWeight))), "different fixed effects"),
    list(quote(anova(small, stats::lm(weight ~ Time, ChickWeight))), "is not one"),
    list(quote(anova(small, large, type = "marginal")), "'type' and 'ddf' apply"))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("nonlinear fits have intervals for their parameters and variance components", {
  puromycin <- Puromycin[Puromycin$state == "treated", ]
  gnls <- fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, K = 0.1))
  reference <- stats::nls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, K = 0.1))
  se <- sqrt(diag(stats::vcov(reference)))
  t <- stats::qt(0.975, stats::df.residual(reference))
  expect_equal(unname(confint(gnls, c("Vm", "K"))), unname(cbind(coef(reference) - t * se, coef(reference) + t * se)),
               tolerance = 1e-6)
  expect_true(confint(gnls, "sigma")[1] < sigma(gnls) && sigma(gnls) < confint(gnls, "sigma")[2])
  curve <- conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe))
  theoph <- fit_nlmm(curve, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1, groups = ~ Subject,
                     start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
  ci <- confint(theoph)
  expect_identical(rownames(ci), c("lKe", "lKa", "lCl", "sd(lKa|Subject)", "sd(lCl|Subject)", "sigma"))
  sd <- c(variance_components(theoph)$Subject$sd, sigma(theoph))
  expect_true(all(ci[4:6, 1] < sd & sd < ci[4:6, 2]))
  # A random lKe whose standard deviation the fit puts at zero: a boundary fit, the same model as
  # the fit without it, whose intervals its other parameters have; the vanishing one has none.
  flat <- fit_nlmm(curve, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1, groups = ~ Subject,
                   start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
  expect_identical(variance_components(flat)$Subject$sd[["lKe"]], 0)
  expect_true(is_boundary(flat))
  expect_output(print(summary(flat)), "the standard deviation of lKe at Subject is zero")
  expect_warning(ci_flat <- confint(flat), "sd\\(lKe\\|Subject\\) lies at the boundary")
  expect_true(all(is.na(ci_flat["sd(lKe|Subject)", ])))
  expect_equal(ci_flat[rownames(ci), ], ci, tolerance = 1e-5)
})
