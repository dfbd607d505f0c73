# The conventions every fit shares with R's model functions: the model frame (subset,
# na.action, the formula's environment, '.'), offsets, update(), the stats generics, and the
# arguments a method refuses. References are lm() and fits of explicitly prepared data.

chick <- ChickWeight[ChickWeight$Time <= 10, ]
lmm_chick <- function(...) fit_lmm(weight ~ Time, ~ 1 | Chick, chick, ...)

test_that("an offset is part of the model in every linear fit and in predict()", {
  # With offset(2 Time) the Time slope is the plain slope less 2, and the predictions are
  # unchanged: the offset is the same model written another way.
  new <- chick[c(1, 30, 200), ]
  fits <- list(
    lmm = list(with = fit_lmm(weight ~ Time + offset(2 * Time), ~ 1 | Chick, chick), without = lmm_chick()),
    gls = list(with = fit_gls(weight ~ Time + offset(2 * Time), chick), without = fit_gls(weight ~ Time, chick)))
  for (name in names(fits)) {
    f <- fits[[name]]
    expect_equal(coef(f$with)[["Time"]], coef(f$without)[["Time"]] - 2, tolerance = 1e-6, label = name)
    expect_equal(as.numeric(logLik(f$with)), as.numeric(logLik(f$without)), tolerance = 1e-8, label = name)
    expect_equal(fitted(f$with), fitted(f$without), tolerance = 1e-6, label = name)
    expect_equal(predict(f$with, new), predict(f$without, new), tolerance = 1e-6, label = name)
  }
  expect_equal(predict(fits$lmm$with, new, level = 0), predict(fits$lmm$without, new, level = 0), tolerance = 1e-6)
  reference <- lm(dist ~ speed + offset(log(speed)), cars)
  g <- fit_gls(dist ~ speed + offset(log(speed)), cars)
  expect_equal(coef(g), coef(reference), tolerance = 1e-10)
  expect_equal(predict(g, cars[1:5, ]), predict(reference, cars[1:5, ]), tolerance = 1e-10)
  expect_equal(residuals(g), unname(residuals(reference)), tolerance = 1e-10)
})

test_that("subset, na.action and the formula's environment follow lm()", {
  reference <- lm(dist ~ speed, cars, subset = speed > 10)
  expect_equal(coef(fit_gls(dist ~ speed, cars, subset = speed > 10, method = "ML")), coef(reference), tolerance = 1e-10)
  expect_identical(nobs(lmm_chick(subset = Diet == 1)), sum(chick$Diet == 1))

  holes <- chick
  holes$weight[c(3, 40)] <- NA
  omitted <- suppressMessages(fit_lmm(weight ~ Time, ~ 1 | Chick, holes))
  padded <- suppressMessages(fit_lmm(weight ~ Time, ~ 1 | Chick, holes, na.action = na.exclude))
  complete <- fit_lmm(weight ~ Time, ~ 1 | Chick, holes[-c(3, 40), ])
  expect_equal(coef(omitted), coef(complete), tolerance = 1e-10)
  expect_length(residuals(omitted), nrow(holes) - 2)
  expect_length(residuals(padded), nrow(holes))
  expect_identical(which(is.na(residuals(padded))), c(3L, 40L))
  expect_identical(which(is.na(fitted(padded))), c(3L, 40L))
  expect_equal(residuals(padded)[-c(3, 40)], residuals(complete), tolerance = 1e-10)
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, holes, na.action = na.fail), "missing values")

  # A variable that is not in the data comes from the formula's environment.
  make_fit <- function() {
    shift <- cars$speed^2
    fit_gls(dist ~ speed + shift, cars)
  }
  expect_equal(coef(make_fit()), unname(coef(lm(dist ~ speed + I(speed^2), cars))), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_error(fit_gls(dist ~ nowhere_to_be_found, cars), "'nowhere_to_be_found' not found")
  # A constant of the environment is no column, as in lm(): y * k, x - centre.
  k <- 100
  centre <- 10
  scaled <- fit_lmm(I(weight * k) ~ I(Time - centre), ~ 1 | Chick, ChickWeight)
  by_hand <- fit_lmm(w ~ t, ~ 1 | Chick, transform(ChickWeight, w = weight * 100, t = Time - 10))
  expect_equal(unname(coef(scaled)), unname(coef(by_hand)), tolerance = 1e-8)
  expect_equal(logLik(scaled), logLik(by_hand), tolerance = 1e-10)
  expect_equal(predict(scaled, data.frame(Time = 12), level = 0), predict(by_hand, data.frame(t = 2), level = 0),
               tolerance = 1e-8)
})

test_that("rows in any order give the same fit, with the designs in the data's order", {
  # The engine sorts the rows by group; the fit takes its designs back from that sorted matrix.
  set.seed(3)
  shuffled <- ChickWeight[sample(nrow(ChickWeight)), ]
  sorted <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
  fit <- fit_lmm(weight ~ Time, ~ Time | Chick, shuffled)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(sorted)), tolerance = 1e-10)
  expect_equal(coef(fit), coef(sorted), tolerance = 1e-8)
  expect_equal(model.matrix(fit), model.matrix(lm(weight ~ Time, shuffled)), ignore_attr = TRUE)
  expect_identical(attr(model.matrix(fit), "assign"), c(0L, 1L))
  expect_equal(fit$Z$Chick, cbind(1, shuffled$Time), ignore_attr = TRUE)
  expect_equal(unname(fitted(fit)), unname(fitted(sorted)[as.integer(rownames(shuffled))]), tolerance = 1e-7)
  expect_equal(fitted(fit) + residuals(fit), shuffled$weight)
})

test_that("the designs are model.matrix()'s without row names, for numeric variables and for factors", {
  # A frame of plain numeric variables reaches model.matrix() without its row names; any other
  # has them taken off the matrix. Either way the columns and their attributes are lm()'s.
  chicks <- transform(ChickWeight, day = as.integer(Time), weight = as.numeric(weight))
  without_rows <- function(X) {
    rownames(X) <- NULL
    X
  }
  for (fixed in list(weight ~ Time, weight ~ day + Time:day, weight ~ Time + I(Time^2), weight ~ Diet * Time,
                     weight ~ Time + offset(log(Time + 1)), weight ~ poly(Time, 2))) {
    fit <- fit_lmm(fixed, ~ Time | Chick, chicks)
    expect_identical(model.matrix(fit), without_rows(model.matrix(lm(fixed, chicks))), label = deparse(fixed))
    expect_identical(fit$Z$Chick, without_rows(model.matrix(~ Time, chicks)), label = deparse(fixed))
  }
  fit <- fit_lmm(weight ~ Time, ~ 1 | Chick, chicks)
  expect_identical(fit$Z$Chick, without_rows(model.matrix(~ 1, chicks)))
  # Terms that are each one numeric vector (integer or double, missing values among them, a
  # name that needs backquotes, with or without the intercept) are filled in compiled code.
  d <- data.frame(y = sin(1:20), `day two` = 1:20, x = seq(0.5, 10, 0.5), z = c(NA, 2:20), check.names = FALSE)
  for (form in list(y ~ x, y ~ `day two` + log(x), y ~ 0 + x + `day two`, y ~ x - 1, y ~ 1, y ~ x + offset(x),
                    y ~ z + x, y ~ 0)) {
    frame <- model.frame(form, d, na.action = NULL)
    expect_identical(design_matrix(terms(frame), frame), without_rows(model.matrix(terms(frame), frame)),
                     label = deparse(form))
  }
})

test_that("the compiled design columns and differences are R's over many stretches of rows, on any threads", {
  n <- 200001L
  set.seed(5)
  a <- rnorm(n)
  b <- rnorm(n)
  counts <- replace(seq_len(n), c(3L, n), NA)
  for (threads in unique(c(1L, within_threads(4L)))) {
    old <- options(quor.threads = threads)
    expect_identical(difference(a, b), a - b, label = threads)
    expect_identical(.Call(C_quor_design_columns, list(a, counts), TRUE, n), unname(cbind(1, a, as.double(counts))),
                     label = threads)
    options(old)
  }
  expect_identical(.Call(C_quor_design_columns, list(), TRUE, 2L), matrix(1, 2, 1))
  expect_error(difference(a, b[-1]), "double vectors of one length")
  expect_error(difference(a, seq_len(n)), "double vectors of one length")
  expect_error(.Call(C_quor_design_columns, list(a, "x"), TRUE, n), "column 2 must be a numeric vector of 200001")
  expect_error(.Call(C_quor_design_columns, list(a[-1]), FALSE, n), "column 1 must be a numeric vector")
  expect_error(.Call(C_quor_design_columns, list(a), NA, n), "TRUE or FALSE")
})

test_that("the linear predictor sums each row's terms, refusing a group outside a level's effects", {
  n <- 50000L
  set.seed(6)
  Z <- cbind(1, rnorm(n))
  b <- matrix(rnorm(20), 10)
  group <- replace(sample(10L, n, TRUE), c(7L, 40000L), NA)
  expected <- 0.5 + rowSums(Z * b[group, ])
  for (threads in unique(c(1L, within_threads(4L)))) {
    old <- options(quor.threads = threads)
    expect_equal(.Call(C_quor_linear_predictor, rep(0.5, n), list(Z), list(b), list(group)), expected,
                 tolerance = 1e-15, label = threads)
    # A group beyond the effects' rows, in the last stretch and in a row whose first term has
    # no group.
    for (row in c(n, 7L))
      expect_error(.Call(C_quor_linear_predictor, NULL, list(Z, Z), list(b, b), list(group, replace(group, row, 11L))),
                   "index 2 must hold groups from 1 to 10", label = row)
    options(old)
  }
})

test_that("levels that do not occur in the fitted rows are dropped, as model.frame() drops them", {
  # Without diet 2 neither its contrast nor its chicks belong to the model.
  rows <- ChickWeight$Diet != 2
  fit <- fit_lmm(weight ~ Time + Diet, ~ 1 | Chick, ChickWeight, subset = Diet != 2)
  reference <- lm(weight ~ Time + Diet, ChickWeight, subset = Diet != 2)
  expect_identical(names(coef(fit)), names(coef(reference)))
  expect_identical(nrow(random_effects(fit)$Chick), length(unique(ChickWeight$Chick[rows])))
  expect_identical(sort(rownames(random_effects(fit)$Chick)), sort(as.character(unique(ChickWeight$Chick[rows]))))
})

test_that("grouping variables become the factors factor() makes of them", {
  set.seed(8)
  long <- sample(c(-5L, 0L, 7L, 40000L, NA), 300000, TRUE)
  cases <- list(integer = c(3L, 1L, 3L, 2L), double = c(2.5, -1, 2.5, 10), missing = c(2, NA, 1, 2),
                integer_missing = c(NA, 4L, -2L, 4L), integer_none = c(NA_integer_, NA_integer_), empty = integer(),
                integer_extremes = c(.Machine$integer.max, -.Machine$integer.max, 0L), integer_long = long,
                alike = c(0.1 + 0.2, 0.3, 1), character = c("b", "a", "b"), logical = c(TRUE, FALSE, TRUE),
                unused = factor(c("x", "z"), levels = c("x", "y", "z")), tidy = factor(c("q", "p", "q")))
  for (name in names(cases))
    expect_identical(quor:::grouping_factor(cases[[name]]), factor(cases[[name]]), label = name)
  # Numeric and factor series give the same fit.
  d <- transform(ChickWeight, chick = as.integer(as.character(Chick)))
  numeric <- fit_gls(weight ~ Time, d, correlation = cor_ar1(~ 1 | chick))
  coded <- fit_gls(weight ~ Time, d, correlation = cor_ar1(~ 1 | Chick))
  expect_equal(as.numeric(logLik(numeric)), as.numeric(logLik(coded)), tolerance = 1e-10)
})

test_that("the blocked rank and residual checks agree with one decomposition of the whole", {
  # The triangle reduced a block of rows at a time has the inner products of the whole matrix,
  # for fewer rows than a block, one block and some, and many blocks.
  set.seed(4)
  for (n in c(6L, 200L, 300L, 2600L)) {
    X <- cbind(1, rnorm(n), rnorm(n))
    y <- drop(X %*% c(1, 2, 3)) + rnorm(n)
    reduced <- quor:::reduced_rows(X, y, scale = 10)
    expect_equal(crossprod(reduced), crossprod(cbind(X, y / 10)), tolerance = 1e-12, label = n)
    expect_identical(qr(reduced[, 1:3])$rank, 3L)
    deficient <- quor:::reduced_rows(cbind(X, X[, 2] - X[, 3]))
    expect_identical(qr(deficient)$rank, 3L, label = n)
  }
  expect_error(.Call(quor:::C_quor_stacked_triangle, X, y[-1], 1), "a value per row")
  expect_error(.Call(quor:::C_quor_stacked_triangle, X, y, 0), "other than 0")
  expect_error(fit_gls(y ~ a + b, data.frame(y = y, a = X[, 2], b = 2 * X[, 2])), "rank deficient \\(rank 2 for 3")
  expect_error(fit_gls(y ~ a, data.frame(y = 3 * X[, 2], a = X[, 2])), "no residual variation")
})

test_that("'.' and update() read formulas as lm() does", {
  expect_equal(coef(fit_gls(mpg ~ ., mtcars[, c("mpg", "wt", "hp")])), coef(lm(mpg ~ wt + hp, mtcars)),
               tolerance = 1e-10)
  base <- lmm_chick()
  wider <- update(base, . ~ . + I(Time^2))
  expect_equal(coef(wider), coef(fit_lmm(weight ~ Time + I(Time^2), ~ 1 | Chick, chick)), tolerance = 1e-8)
  slopes <- update(base, random = ~ . + Time | .)
  direct <- fit_lmm(weight ~ Time, ~ Time | Chick, chick)
  expect_equal(as.numeric(logLik(slopes)), as.numeric(logLik(direct)), tolerance = 1e-8)
  expect_identical(nobs(update(base, subset = Diet == 2)), sum(chick$Diet == 2))
  expect_equal(coef(update(fit_gls(dist ~ speed, cars), . ~ . - speed)), c("(Intercept)" = mean(cars$dist)),
               tolerance = 1e-10)
})

test_that("the stats generics answer for every fit", {
  lmm <- lmm_chick()
  gls <- fit_gls(dist ~ speed, cars)
  reference <- lm(dist ~ speed, cars)
  expect_equal(sigma(gls), sigma(reference), tolerance = 1e-10)
  expect_identical(df.residual(gls), df.residual(reference))
  expect_equal(model.matrix(gls), model.matrix(reference), ignore_attr = TRUE)
  expect_identical(formula(lmm), weight ~ Time, ignore_attr = TRUE)
  expect_s3_class(terms(lmm), "terms")
  expect_identical(sigma(lmm), lmm$sigma)
  expect_identical(coef(summary(lmm)), summary(lmm)$fixed)
  expect_identical(colnames(coef(summary(gls))), c("Estimate", "Std. Error", "DF", "t value", "Pr(>|t|)"))
  nlmm <- fit_nlmm(circumference ~ Asym / (1 + exp((xmid - age) / 350)), Orange, fixed = Asym + xmid ~ 1,
                   random = Asym ~ 1, groups = ~ Tree, start = c(Asym = 190, xmid = 700))
  expect_identical(names(random_effects(nlmm)), "Tree")
  expect_s3_class(random_effects(nlmm)$Tree, "data.frame")
  expect_equal(variance_components(nlmm)$Residual$sd[[1]], sigma(nlmm))
  expect_error(terms(nlmm), "no terms")
  expect_error(model.matrix(nlmm), "no model matrix")
  expect_error(random_effects(gls), "fit_lmm\\(\\) or fit_nlmm\\(\\)")
})

test_that("arguments a method does not offer are refused, not ignored", {
  lmm <- lmm_chick()
  gnls <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                   start = c(Vm = 200, K = 0.1))
  cases <- list(
    list(quote(predict(lmm, type = "response")), "does not offer 'type'"),
    list(quote(predict(lmm, chick[1:2, ], weights = 2)), "does not offer 'weights'"),
    list(quote(predict(gnls, type = "link")), "does not offer 'type'"),
    list(quote(residuals(lmm, scaled = TRUE)), "does not offer 'scaled'"),
    list(quote(residuals(gnls, level = 0)), "'level' applies to the residuals of mixed fits only"),
    list(quote(fitted(gnls, level = 0)), "'level' applies to the fitted values of mixed fits only"),
    list(quote(confint(gnls, method = "profile")), "profile intervals are for the linear fits"),
    list(quote(confint(gnls, parm = 1, type = "profile")), "does not offer 'type'"),
    list(quote(plot(gnls, col = "red")), "does not offer 'col'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
})
