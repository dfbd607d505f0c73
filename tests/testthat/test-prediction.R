# Predictions with their uncertainty, the random effects' prediction errors, and the
# extractors of the fits.

# Henderson's mixed-model equations written out: with R the errors' covariance and G that of
# all random effects, C = [X'R^-1X, X'R^-1Z; Z'R^-1X, Z'R^-1Z + G^-1]; C^-1 holds
# Var(beta-hat - beta), their covariance with b-hat - b, and Var(b-hat - b).
henderson_inverse <- function(X, Z, G, R) {
  Ri <- solve(R)
  C <- rbind(cbind(t(X) %*% Ri %*% X, t(X) %*% Ri %*% Z), cbind(t(Z) %*% Ri %*% X, t(Z) %*% Ri %*% Z + solve(G)))
  solve(C)
}
# The indicator-times-covariate design of one level: a q-column block per group.
level_design <- function(Zl, groups) {
  groups <- factor(groups, levels = unique(groups))
  do.call(cbind, lapply(levels(groups), function(g) Zl * (groups == g)))
}

test_that("standard errors of predictions and random effects are those of the mixed-model equations", {
  set.seed(9)
  d <- data.frame(g = factor(rep(1:6, c(5, 8, 4, 7, 6, 9))))
  d$x <- stats::runif(nrow(d), 0, 3)
  d$y <- 1 + d$x + stats::rnorm(6)[d$g] + stats::rnorm(6, sd = 0.5)[d$g] * d$x +
    as.vector(stats::filter(stats::rnorm(nrow(d)), 0.4, "recursive"))
  nested <- expand.grid(rep = 1:3, plot = factor(1:3), block = factor(1:5))
  nested <- nested[-c(4, 11, 30), ]
  nested$y <- stats::rnorm(nrow(nested)) + 2 * stats::rnorm(15)[interaction(nested$block, nested$plot)] +
    stats::rnorm(5)[nested$block]
  ar1 <- function(groups, phi) {
    C <- matrix(0, length(groups), length(groups))
    for (rows in split(seq_along(groups), groups)) C[rows, rows] <- phi^abs(outer(seq_along(rows), seq_along(rows), "-"))
    C
  }
  slopes <- fit_lmm(y ~ x, ~ x | g, d)
  serial <- fit_lmm(y ~ x, ~ 1 | g, d, correlation = cor_ar1())
  split <- fit_lmm(y ~ 1, ~ 1 | block/plot, nested)
  cases <- list(
    list(fit = slopes, Z = level_design(cbind(1, d$x), d$g),
         G = kronecker(diag(6), variance_components(slopes)$g$covariance), R = sigma(slopes)^2 * diag(nrow(d))),
    list(fit = serial, Z = level_design(matrix(1, nrow(d)), d$g),
         G = variance_components(serial)$g$covariance[1] * diag(6),
         R = sigma(serial)^2 * ar1(d$g, serial$correlation)),
    list(fit = split, Z = cbind(level_design(matrix(1, nrow(nested)), nested$block),
                                level_design(matrix(1, nrow(nested)), interaction(nested$block, nested$plot, lex.order = TRUE, drop = TRUE))),
         G = diag(c(rep(variance_components(split)$block$covariance[1], 5), rep(variance_components(split)$plot$covariance[1], 15))),
         R = sigma(split)^2 * diag(nrow(nested))))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    fit <- case$fit
    # Interior fits: G is regular, as the equations need.
    expect_false(is_boundary(fit), label = paste("case", i))
    X <- model.matrix(fit)
    p <- ncol(X)
    inverse <- henderson_inverse(X, case$Z, case$G, case$R)
    expect_equal(inverse[1:p, 1:p], vcov(fit), ignore_attr = TRUE, tolerance = 1e-6, label = paste("case", i))
    # The random effects' prediction errors, in the design's column order.
    errors <- unname(sqrt(diag(inverse)[-(1:p)]))
    se <- random_effects(fit, se = TRUE)
    ours <- unname(unlist(lapply(se, function(level) as.vector(t(as.matrix(level$se))))))
    expect_equal(sort(ours), sort(errors), tolerance = 1e-6, label = paste("case", i))
    W <- cbind(X, case$Z)
    level <- length(fit$levels)
    expected <- sqrt(rowSums((W %*% inverse) * W))
    expect_equal(predict(fit, se.fit = TRUE, level = level)$se.fit, expected, tolerance = 1e-6, label = paste("case", i))
    expect_equal(predict(fit, se.fit = TRUE, level = 0)$se.fit, sqrt(rowSums((X %*% vcov(fit)) * X)),
                 ignore_attr = TRUE, tolerance = 1e-10, label = paste("case", i))
  }
  # The random effects of the slopes' fit in the design's order pin the matching above.
  se <- random_effects(slopes, se = TRUE)$g$se
  inverse <- henderson_inverse(model.matrix(slopes), cases[[1]]$Z, cases[[1]]$G, cases[[1]]$R)
  expect_equal(as.vector(t(as.matrix(se[levels(d$g), ]))), unname(sqrt(diag(inverse)[-(1:2)])), tolerance = 1e-6)
  # A group the fit did not see: the population's value, its effects' variance added.
  new <- data.frame(x = 2, g = "new")
  population <- predict(slopes, new, level = 0, se.fit = TRUE)
  unseen <- predict(slopes, new, se.fit = TRUE)
  z <- c(1, 2)
  expect_equal(unseen$fit, population$fit)
  expect_equal(unseen$se.fit^2, population$se.fit^2 + drop(z %*% variance_components(slopes)$g$covariance %*% z),
               tolerance = 1e-10)
  expect_error(predict(slopes, new, new_groups = "error"), "groups of g that the fit did not see")
  # The compiled prediction errors refuse rows that name groups the model does not have.
  blocks <- quor:::marginal_blocks(slopes, derivatives = FALSE)
  levels <- lapply(blocks$levels, function(level) replace(level, "basis", list(double())))
  rows <- function(group, Z = list(cbind(1, 2))) list(matrix(c(1, 2), 1), Z, list(as.integer(group)))
  errors <- function(rows) .Call(quor:::C_quor_prediction_variance, blocks$X, blocks$blocks, blocks$residual, levels,
                                 vcov(slopes), rows)
  expect_equal(errors(rows(-1)), unname(unseen$se.fit^2), tolerance = 1e-10)
  expect_error(errors(rows(6)), "group at level 1 must be from 1 to 6")
  expect_error(errors(rows(-2)), "group at level 1 must be from 1 to 6")
  expect_error(errors(rows(0, list(cbind(1)))), "design at level 1 needs 2 columns")
  expect_error(errors(list(matrix(1, 1), list(), list())), "'x' must be a double matrix of 2 columns")
  # A row whose block and plot lie in different blocks.
  blocks <- quor:::marginal_blocks(split, derivatives = FALSE)
  levels <- lapply(blocks$levels, function(level) replace(level, "basis", list(double())))
  expect_error(.Call(quor:::C_quor_prediction_variance, blocks$X, blocks$blocks, blocks$residual, levels, vcov(split),
                     list(matrix(1, 1, 1), list(matrix(1), matrix(1)), list(0L, 14L))),
               "row 1's groups lie in different outermost groups")
  # Prediction intervals add the residual variance; several levels give a column each.
  intervals <- predict(slopes, d[1:3, ], interval = "prediction", conf.level = 0.9)
  half <- stats::qnorm(0.95) * sqrt(predict(slopes, d[1:3, ], se.fit = TRUE)$se.fit^2 + sigma(slopes)^2)
  expect_equal(unname(intervals[, "upr"] - intervals[, "fit"]), unname(half), tolerance = 1e-10)
  both <- predict(slopes, d[1:4, ], level = 0:1)
  expect_equal(unname(both[, 2]), unname(predict(slopes, d[1:4, ], level = 1)))
  expect_equal(unname(both[, 1]), unname(predict(slopes, d[1:4, ], level = 0)))
})

test_that("a nonlinear mixed fit's predictions at its groups err as its linearization's", {
  # The one-compartment curve's derivatives written out by deriv() at the conditional modes are
  # the linearized model's X and Z; Henderson's equations on them give Var(beta-hat) and the
  # prediction errors of the curve at each row.
  curve <- conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) /
    (exp(lKa) - exp(lKe))
  fit <- fit_nlmm(curve, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1, groups = ~ Subject,
                  start = c(lKe = -2.4, lKa = 0.45, lCl = -3.2), covariance = "logchol")
  gradient <- stats::deriv(curve[[3]], c("lKe", "lKa", "lCl"), function.arg = c("Dose", "Time", "lKe", "lKa", "lCl"))
  b <- random_effects(fit)$Subject[as.character(Theoph$Subject), ]
  beta <- coef(fit)
  X <- attr(gradient(Theoph$Dose, Theoph$Time, beta[["lKe"]], beta[["lKa"]] + b[, "lKa"], beta[["lCl"]] + b[, "lCl"]),
            "gradient")
  Z <- level_design(X[, c("lKa", "lCl")], Theoph$Subject)
  D <- variance_components(fit)$Subject$covariance
  inverse <- henderson_inverse(X, Z, kronecker(diag(12), D), sigma(fit)^2 * diag(nrow(Theoph)))
  expect_equal(inverse[1:3, 1:3], vcov(fit), ignore_attr = TRUE, tolerance = 1e-8)
  errors <- random_effects(fit, se = TRUE)$Subject$se
  expect_equal(as.vector(t(as.matrix(errors[levels(factor(Theoph$Subject, unique(Theoph$Subject))), ]))),
               unname(sqrt(diag(inverse)[-(1:3)])), tolerance = 1e-7)
  W <- cbind(X, Z)
  se <- sqrt(rowSums((W %*% inverse) * W))
  expect_equal(predict(fit, se.fit = TRUE)$se.fit, se, tolerance = 1e-7)
  intervals <- predict(fit, interval = "prediction", conf.level = 0.9)
  expect_equal(unname(intervals[, "upr"] - intervals[, "fit"]), stats::qnorm(0.95) * sqrt(se^2 + sigma(fit)^2),
               tolerance = 1e-7)
  # A new subject: the population's curve, with its effects' variance g' D g added.
  new <- data.frame(Dose = 4.5, Time = 5, Subject = "new")
  unseen <- predict(fit, new, se.fit = TRUE)
  population <- predict(fit, new, level = 0, se.fit = TRUE)
  g <- attr(gradient(4.5, 5, beta[["lKe"]], beta[["lKa"]], beta[["lCl"]]), "gradient")
  expect_equal(unseen$fit, population$fit)
  expect_equal(unseen$se.fit^2, population$se.fit^2 + drop(g[, 2:3] %*% D %*% g[, 2:3]), tolerance = 1e-7)
  expect_error(predict(fit, new, new_groups = "error"), "groups of Subject that the fit did not see")
  # A curve linear in its parameters: the linear mixed fit's predictions and errors, at both
  # levels of nested groups.
  oats <- expand.grid(rep = 1:4, plot = factor(1:3), block = factor(1:6))
  set.seed(4)
  oats$x <- stats::runif(nrow(oats))
  oats$y <- 2 + oats$x + stats::rnorm(6)[oats$block] + stats::rnorm(18, sd = 0.7)[interaction(oats$block, oats$plot)] +
    stats::rnorm(nrow(oats), sd = 0.5)
  linear <- fit_lmm(y ~ x, ~ 1 | block/plot, oats, method = "ML")
  straight <- fit_nlmm(y ~ a + b * x, oats, fixed = a + b ~ 1, random = a ~ 1, groups = ~ block/plot,
                       start = c(a = 2, b = 1))
  new <- data.frame(x = c(0.2, 0.9), block = factor(c(2, 7)), plot = factor(c(3, 1)))
  for (level in 1:2) {
    expect_equal(predict(straight, se.fit = TRUE, level = level)$se.fit,
                 predict(linear, se.fit = TRUE, level = level)$se.fit, tolerance = 1e-5, label = paste("level", level))
    expect_equal(predict(straight, new, interval = "prediction", level = level),
                 predict(linear, new, interval = "prediction", level = level),
                 tolerance = 1e-5, ignore_attr = TRUE, label = paste("level", level))
  }
  expect_equal(predict(straight, new, level = 0:2), predict(linear, new, level = 0:2), tolerance = 1e-5)
})

test_that("a GLS fit without a residual model predicts as lm(), and refuses what it cannot give", {
  fit <- fit_gls(mpg ~ wt + hp, mtcars)
  reference <- stats::lm(mpg ~ wt + hp, mtcars)
  new <- mtcars[c(2, 9, 20), ]
  for (interval in c("confidence", "prediction"))
    expect_equal(predict(fit, new, interval = interval), predict(reference, new, interval = interval),
                 tolerance = 1e-8, label = interval)
  expect_equal(predict(fit, new, se.fit = TRUE)$se.fit, predict(reference, new, se.fit = TRUE)$se.fit,
               tolerance = 1e-8)
  weighted <- fit_gls(mpg ~ wt, mtcars, weights = var_power(~ hp))
  expect_error(predict(weighted, new, interval = "prediction"), "need their variance weights")
  # The fit's own rows take their own weights: sigma^2 / w added.
  own <- predict(weighted, interval = "prediction")
  se <- predict(weighted, se.fit = TRUE)$se.fit
  expect_equal(unname(own[, "upr"] - own[, "fit"]),
               unname(stats::qt(0.975, 30) * sqrt(se^2 + sigma(weighted)^2 / weights(weighted))), tolerance = 1e-10)
  mixed <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight)
  refusals <- list(
    list(quote(predict(fit, new, conf.level = 1.5)), "'conf.level' must be a number between 0 and 1"),
    list(quote(predict(fit, new, se.fit = NA)), "'se.fit' must be TRUE or FALSE"),
    list(quote(predict(fit, new, interval = "tolerance")), "'arg' should be one of"),
    list(quote(predict(mixed, level = 0:1, se.fit = TRUE)), "one level at a time"),
    list(quote(predict(mixed, level = 2)), "'level' must be a whole number from 0 to 1"),
    list(quote(random_effects(mixed, se = "yes")), "'se' must be TRUE or FALSE"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("a prediction reads only what its level needs, and se.fit is the fitted mean's in every case", {
  nested <- fit_lmm(uptake ~ conc, ~ conc | Type/Plant, CO2)
  X <- cbind(1, c(95, 500))
  # Level 0 needs no grouping column, level 1 only the outermost one's.
  expect_equal(predict(nested, data.frame(conc = c(95, 500)), level = 0), drop(X %*% coef(nested)))
  given <- data.frame(conc = c(95, 500), Type = "Quebec")
  b <- unlist(random_effects(nested)$Type["Quebec", ])
  expect_equal(predict(nested, given, level = 1), drop(X %*% (coef(nested) + b)))
  full <- transform(given, Plant = "Qn1")
  for (level in 0:1)
    expect_equal(predict(nested, given[names(given)[seq_len(level + 1)]], level = level, se.fit = TRUE),
                 predict(nested, full, level = level, se.fit = TRUE), label = paste("level", level))
  # se.fit does not take in the residual variance of a prediction interval; the interval does.
  for (fit in list(nested, fit_gls(uptake ~ conc, CO2, correlation = cor_ar1(~ 1 | Plant)))) {
    mean_only <- predict(fit, full, se.fit = TRUE)
    with_interval <- predict(fit, full, se.fit = TRUE, interval = "prediction")
    expect_equal(with_interval$se.fit, mean_only$se.fit)
    expect_gt(min(with_interval$fit[, "upr"] - with_interval$fit[, "fit"]), stats::qnorm(0.975) * sigma(fit))
  }
  # A GLS fit answers as predict.lm(), its df and residual scale included.
  gls <- fit_gls(mpg ~ wt + hp, mtcars)
  reference <- stats::lm(mpg ~ wt + hp, mtcars)
  for (interval in c("none", "confidence", "prediction"))
    expect_equal(predict(gls, mtcars[1:4, ], se.fit = TRUE, interval = interval),
                 predict(reference, mtcars[1:4, ], se.fit = TRUE, interval = interval), tolerance = 1e-8,
                 label = interval)
  # A variable that newdata lacks is named, with what needs it.
  curve <- conc ~ SSfol(Dose, Time, lKe, lKa, lCl)
  pk <- fit_gnls(curve, Theoph[Theoph$Subject == 1, ])
  refusals <- list(
    list(quote(predict(nested, data.frame(x = 1), level = 0)), "no column 'conc', which the fixed effects' formula"),
    list(quote(predict(nested, data.frame(conc = 1), level = 1)), "no column 'Type', which the grouping 'Type'"),
    list(quote(predict(nested, data.frame(conc = 1, Type = "Quebec"), level = 2)), "no column 'Plant'"),
    list(quote(predict(gls, data.frame(wt = 3))), "no column 'hp'"),
    list(quote(predict(pk, data.frame(Time = 1))), "no column 'Dose', which the model's curve"),
    list(quote(simulate(nested, newdata = data.frame(conc = 1, Type = "Quebec"), level = 0)), "no column 'Plant'"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("prediction intervals of new observations in the fit's groups cover near the nominal level", {
  skip_if(under_memory_checker(), "a simulation of many fits; its paths are the tests' above")
  set.seed(17)
  groups <- 8
  sizes <- c(3, 5, 4, 8, 6, 7, 4, 5)
  g <- factor(rep(seq_len(groups), sizes + 1))
  x <- stats::runif(length(g))
  held_out <- cumsum(sizes + 1)
  covered <- logical()
  for (r in seq_len(400)) {
    y <- 1 + x + stats::rnorm(groups)[g] + stats::rnorm(length(g), sd = 0.8)
    d <- data.frame(y, x, g)
    fit <- suppressWarnings(fit_lmm(y ~ x, ~ 1 | g, d[-held_out, ]))
    intervals <- predict(fit, d[held_out, ], interval = "prediction")
    covered <- c(covered, intervals[, "lwr"] < y[held_out] & y[held_out] < intervals[, "upr"])
  }
  # 3,200 intervals: a binomial standard error of 0.4 points (more with the replicates' shared
  # estimates).
  expect_lt(abs(100 * mean(covered) - 95), 2)
})

test_that("the extractors give the fit's pieces: per-group coefficients, frame, weights, deviance, covariance", {
  d <- ChickWeight
  d$weight[c(3, 30)] <- NA
  fit <- fit_lmm(weight ~ Time, ~ Time | Chick, d, na.action = na.exclude)
  effects <- random_effects(fit)$Chick
  by_group <- coef(fit, level = 1)
  expect_equal(as.matrix(by_group[rownames(effects), ]), sweep(as.matrix(effects), 2, coef(fit), "+"),
               ignore_attr = TRUE)
  expect_identical(coef(fit, level = 0), coef(fit))
  frame <- model.frame(fit)
  expect_equal(nrow(frame), nobs(fit))
  expect_setequal(names(frame), c("weight", "Time", "Chick"))
  expect_equal(deviance(fit), -2 * as.numeric(logLik(fit)))
  expect_null(weights(fit))
  # The marginal covariance of a chick's rows: Z D Z' + sigma^2 I.
  rows <- which(d$Chick == "5" & !is.na(d$weight))
  Z <- cbind(1, d$Time[rows])
  expect_equal(marginal_covariance(fit, "5"),
               Z %*% variance_components(fit)$Chick$covariance %*% t(Z) + sigma(fit)^2 * diag(length(rows)),
               ignore_attr = TRUE, tolerance = 1e-10)
  expect_output(print(fit), "Random effects' standard deviations:\n  Chick: \\(Intercept\\) [0-9.]+, Time [0-9.]+")
  # A GLS fit with AR(1) errors and a power of a covariate: sigma^2 S C S, with w = 1 / g^2.
  gls <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick), weights = var_power(~ I(Time + 1)))
  rows <- which(ChickWeight$Chick == "7")
  s <- (ChickWeight$Time[rows] + 1)^gls$variance
  C <- gls$correlation^abs(outer(seq_along(rows), seq_along(rows), "-"))
  expect_equal(marginal_covariance(gls, "7"), sigma(gls)^2 * outer(s, s) * C, ignore_attr = TRUE, tolerance = 1e-10)
  expect_equal(weights(gls), 1 / ((ChickWeight$Time + 1)^(2 * gls$variance)), ignore_attr = TRUE, tolerance = 1e-12)
  expect_error(marginal_covariance(gls, "no such chick"), "'group' must name one group")
  expect_error(marginal_covariance(fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin, start = c(Vm = 200, K = 0.1)), 1),
               "must be a fit from fit_lmm\\(\\) or fit_gls\\(\\)")
})
