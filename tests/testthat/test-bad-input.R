# Every exported function fed what real data and real mistakes hold: wrong types and lengths,
# missing and non-finite values, empty data, a single group, unsorted or unnested groups,
# singular designs, impossible starting values, and models that fail. Each case ends in a clear
# error (a pattern of its message) or in a documented result (a check of the value); a time
# limit turns a hang into a failure.

orange <- Orange
treated <- Puromycin[Puromycin$state == "treated", ]
mm <- rate ~ Vm * conc / (K + conc)
mm_start <- c(Vm = 200, K = 0.1)
logistic <- circumference ~ Asym / (1 + exp((xmid - age) / scal))
logistic_start <- c(Asym = 190, xmid = 700, scal = 350)
nlmm <- function(model = logistic, data = orange, start = logistic_start, ...)
  fit_nlmm(model, data, fixed = names(start), random = "Asym", groups = ~ Tree, start = start, ...)
events <- data.frame(Subject = rep(1:2, each = 3), Time = c(0, 1, 2, 0, 1, 2), Dose = c(100, NA, NA, 50, NA, NA),
                     V = 30, Cl = 3, ka = 1.5, ke = 0.1)
with_value <- function(data, column, rows, value) {
  data[[column]][rows] <- value
  data
}
loud <- function(x) { warning("the model warns"); x }
is_fit <- function(fit) inherits(fit, "quor_fit") && is.finite(as.numeric(logLik(fit)))
same_fit <- function(reference) function(fit) is_fit(fit) && abs(as.numeric(logLik(fit)) - as.numeric(logLik(reference))) < 1e-6

lmm_reference <- fit_lmm(circumference ~ age, ~ 1 | Tree, orange)
gls_reference <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
gnls_reference <- fit_gnls(mm, treated, start = mm_start)

cases <- list(
  # fit_lmm
  list(quote(fit_lmm("circumference ~ age", ~ 1 | Tree, orange)), "two-sided formula"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, as.list(orange))), "must be a data frame"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange[0, ])), "has no rows"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, with_value(orange, "circumference", 2, Inf))), "not finite"),
  list(quote(fit_lmm(circumference ~ 1, ~ age | Tree, with_value(orange, "age", 2, Inf))), "random-effects design has values that are not finite"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, with_value(orange, "circumference", 2, "a"))), "response must be a numeric vector"),
  list(quote(fit_lmm(cbind(circumference, age) ~ 1, ~ 1 | Tree, orange)), "response must be a numeric vector"),
  list(quote(fit_lmm(circumference ~ 0, ~ 1 | Tree, orange)), "no fixed effects"),
  list(quote(fit_lmm(circumference ~ age, ~ 0 + z | Tree, transform(orange, z = 0))), "'z' is zero throughout"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, transform(orange, circumference = 2 * age))), "fit the response exactly"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, transform(orange, circumference = 5))), "fit the response exactly"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange[!duplicated(orange$Tree), ])), "rank deficient"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange, control = list(em_iterations = NA))), "non-negative whole number"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange, control = list(em_iterations = 1:2))), "non-negative whole number"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange, control = list(em_iterations = 1e10))), "non-negative whole number"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange, control = list(em_iterations = 2.5))), "non-negative whole number"),
  list(quote(fit_lmm(circumference ~ age, circumference ~ 1 | Tree, orange)), "one-sided formula"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange[sample(nrow(orange)), ])), same_fit(lmm_reference)),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, with_value(orange, "Tree", 3, NA))),
       function(fit) is_fit(fit) && nobs(fit) == nrow(orange) - 1),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, orange[orange$Tree == "1", ])), is_fit),
  list(quote(fit_lmm(circumference ~ age, ~ age | Tree, orange[orange$Tree == "1", ])), is_fit),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | g, transform(orange, g = seq_len(nrow(orange))))),
       "random effects and the residual cannot be told apart"),
  # Plant within Type is nested; Type within Plant repeats the plants' grouping.
  list(quote(fit_lmm(uptake ~ conc, ~ 1 | Plant / Type, CO2)), "give the levels outermost first: Type before Plant"),
  list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, transform(orange, circumference = circumference * 1e200))),
       function(fit) is_fit(fit) && isTRUE(all.equal(unname(coef(fit)), unname(coef(lmm_reference)) * 1e200))),
  # fit_gls and the structures
  list(quote(fit_gls(dist ~ speed, cars[0, ])), "has no rows"),
  list(quote(fit_gls(dist ~ speed, with_value(cars, "speed", 1, Inf))), "not finite"),
  list(quote(fit_gls(dist ~ speed + I(2 * speed), cars)), "rank deficient"),
  list(quote(fit_gls(dist ~ speed, transform(cars, dist = 2 * speed))), "fit the response exactly"),
  list(quote(fit_gls(dist ~ speed, cars, weights = c(-1, rep(1, 49)))), "positive and finite"),
  list(quote(fit_gls(dist ~ speed, cars, weights = rep("a", 50))), "numeric vector"),
  list(quote(fit_gls(dist ~ speed, cars, weights = 1:3)), "one value per row"),
  list(quote(fit_gls(dist ~ speed, cars, correlation = "ar1")), "cor_\\* constructors"),
  list(quote(fit_gls(dist ~ speed, cars, correlation = cor_ar1(~ 1 | nope))), "'nope' not found"),
  list(quote(fit_gls(weight ~ Time, ChickWeight, correlation = cor_car1(~ 1 | Chick))), "one time covariate"),
  list(quote(fit_gls(weight ~ Time, with_value(ChickWeight, "Time", 2, 0), correlation = cor_car1(~ Time | Chick))),
       "distinct times"),
  list(quote(fit_gls(weight ~ Time, transform(ChickWeight, t = Time + 0.5), correlation = cor_arma(~ t | Chick, 1))),
       "whole-number times"),
  list(quote(fit_gls(weight ~ Time, with_value(ChickWeight, "Time", 2, 1e9), correlation = cor_arma(~ Time | Chick, 1))),
       "times within"),
  list(quote(fit_gls(weight ~ Time, transform(ChickWeight, p = 1), correlation = cor_unstructured(~ p | Chick))),
       "distinct positions"),
  list(quote(fit_gls(dist ~ speed, cars, correlation = cor_spatial(~ speed))), "distinct coordinates"),
  list(quote(fit_gls(weight ~ Time, ChickWeight[sample(nrow(ChickWeight)), ], correlation = cor_ar1(~ 1 | Chick))),
       function(fit) is_fit(fit)),
  list(quote(fit_gls(weight ~ Time, with_value(ChickWeight, "Time", 5, NA), correlation = cor_car1(~ Time | Chick))),
       function(fit) is_fit(fit) && nobs(fit) == nrow(ChickWeight) - 1),
  list(quote(fit_gls(dist ~ speed, cars, correlation = cor_ar1())), is_fit),
  list(quote(fit_gls(dist ~ speed, transform(cars, g = seq_len(50)), correlation = cor_ar1(~ 1 | g))),
       "one observation: its correlation cannot be estimated"),
  # sizes that no groups can support, refused before anything is allocated for them
  list(quote(fit_gls(dist ~ speed, transform(cars, g = rep(1:10, 5)), correlation = cor_arma(~ 1 | g, p = 1e9))),
       "p \\+ q = 1000000000 coefficients, more than the largest time span within a group \\(4\\)"),
  list(quote(cor_arma(p = 1e12)), "far larger than any series"),
  list(quote(fit_gls(dist ~ speed, transform(cars[1:60 %% 50 + 1, ], g = rep(1:30, each = 2), pos = 1:60),
                     correlation = cor_unstructured(~ pos | g))), "60 positions, 1770 correlations"),
  list(quote(fit_gls(dist ~ speed, transform(cars, g = rep(1:10, 5)), correlation = cor_unstructured(~ speed | g))),
       "more than the groups' pairs of observations"),
  list(quote(fit_gls(dist ~ speed, transform(cars[1:40, ], g = rep(1:20, each = 2), pos = rep(c(1, 2, 3, 4), 10)),
                     correlation = cor_unstructured(~ pos | g))), "positions 1 and 3 never occur in the same group"),
  list(quote(fit_gls(dist ~ speed, transform(cars, g = seq_len(50)), correlation = cor_exchangeable(~ 1 | g))),
       "one observation: its correlation cannot be estimated"),
  list(quote(fit_gls(dist ~ speed, transform(cars, g = seq_len(50)), correlation = cor_car1(~ speed | g))),
       "one observation: its correlation cannot be estimated"),
  list(quote(cor_ar1(value = 1)), "strictly between"),
  list(quote(cor_ar1(value = NA)), "strictly between"),
  list(quote(cor_ar1("g")), "one-sided formula"),
  list(quote(cor_arma(p = -1)), "non-negative whole numbers"),
  list(quote(cor_arma(p = NA)), "non-negative whole numbers"),
  list(quote(cor_arma(p = 1, value = c(0.1, 0.2))), "p \\+ q coefficients"),
  list(quote(cor_spatial(~ x, range = -1)), "positive number"),
  list(quote(cor_spatial(~ x, nugget = NA)), "TRUE or FALSE"),
  list(quote(cor_unstructured(~ x, "cholesky")), "should be one of"),
  # fit_gnls
  list(quote(fit_gnls(mm, treated, start = c(200, 0.1))), "named numeric vector"),
  list(quote(fit_gnls(mm, treated, start = c(Vm = NA, K = 0.1))), "named numeric vector"),
  list(quote(fit_gnls(mm, treated, start = c(Vm = 200, K = 0.1, Z = 1))), "'Z' not used by the model"),
  list(quote(fit_gnls(mm, treated, start = c(Vm = 200, K = -0.02))), "not finite at the starting values"),
  list(quote(fit_gnls(rate ~ Vm * exp(K * conc), treated, start = c(Vm = 200, K = 1e5))), "not finite at the starting values"),
  list(quote(fit_gnls(mm, treated, start = c(Vm = 0, K = 0.1))), same_fit(gnls_reference)),
  list(quote(fit_gnls(rate ~ (Vm + K) * conc / (0.1 + conc), treated, start = mm_start)), "singular at the estimates"),
  list(quote(fit_gnls(rate ~ stop("the model fails") + Vm * K, treated, start = mm_start)), "the model fails"),
  list(quote(fit_gnls(rate ~ (Vm * conc / (K + conc))[-1], treated, start = mm_start)), "one number per row \\(12\\); it gave 11"),
  list(quote(fit_gnls(rate ~ as.character(Vm * conc / (K + conc)), treated, start = mm_start)), "type character"),
  list(quote(fit_gnls(rate ~ as.complex(Vm * conc / (K + conc)), treated, start = mm_start)), "type complex"),
  list(quote(fit_gnls(rate ~ list(Vm, K), treated, start = mm_start)), "type list"),
  list(quote(fit_gnls(rate ~ ifelse(conc > 1, NA, Vm * conc / (K + conc)), treated, start = mm_start)),
       "not finite at the starting values"),
  list(quote(fit_gnls(rate ~ Vm * conc / (K + conc), with_value(treated, "conc", 1, Inf), start = mm_start)),
       "not finite at the starting values"),
  list(quote(fit_gnls(mm, treated[1:2, ], start = mm_start)), "too few observations"),
  list(quote(fit_gnls(mm, treated, start = mm_start, weights = 1:2)), "one value per row"),
  list(quote(fit_gnls(mm, treated, start = mm_start, correlation = 1)), "cor_\\* constructors"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = 3)), "must be a list"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = list(foo = 1))), "unknown control setting"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = list(max_iterations = -1))), "non-negative whole number"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = list(max_iterations = NA))), "non-negative whole number"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = list(tolerance = NA))), "non-negative number"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = list(min_factor = "a"))), "must be positive"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = list(min_factor = c(0.1, 0.2)))), "must be positive"),
  list(quote(fit_gnls(mm, treated, start = mm_start, control = list(max_iterations = 0))),
       function(fit) fit$status == "iteration limit reached" && all(coef(fit) == mm_start)),
  list(quote(suppressWarnings(fit_gnls(rate ~ loud(Vm * conc / (K + conc)), treated, start = mm_start))),
       same_fit(gnls_reference)),
  list(quote(fit_gnls(mm, with_value(treated, "rate", 1, NA), start = mm_start)),
       function(fit) is_fit(fit) && nobs(fit) == nrow(treated) - 1),
  # fit_nlmm
  list(quote(nlmm()), is_fit),
  list(quote(nlmm(data = orange[sample(nrow(orange)), ])), is_fit),
  list(quote(nlmm(data = orange[orange$Tree %in% c("1", "2"), ])), is_fit),
  list(quote(fit_nlmm(logistic, orange, fixed = c("Asym", "xmid"), random = "scal", groups = ~ Tree,
                      start = logistic_start[1:2])), "must also be a fixed effect"),
  list(quote(nlmm(start = logistic_start[1:2])), "not found"),
  list(quote(nlmm(start = c(Asym = Inf, xmid = 700, scal = 350))), "finite starting value"),
  list(quote(nlmm(start = c(Asym = 190, xmid = 700, scal = 0))), "not finite at the starting values"),
  list(quote(nlmm(model = circumference ~ sqrt(Asym - 1e6 + age) + 0 * xmid * scal)), "not finite at the starting values"),
  list(quote(nlmm(model = circumference ~ stop("the model fails") + Asym * xmid * scal)), "the model fails"),
  list(quote(nlmm(model = circumference ~ (Asym / (1 + exp((xmid - age) / scal)))[-1])), "one number per row"),
  list(quote(nlmm(model = circumference ~ as.character(Asym / (1 + exp((xmid - age) / scal))))), "type character"),
  list(quote(nlmm(start = c(logistic_start, extra = 1))), "'extra' not used by the model"),
  list(quote(nlmm(covariance = "compsymm")), "should be one of"),
  list(quote(nlmm(control = list(min_factor = 0))), "must be positive"),
  list(quote(fit_nlmm(logistic, orange, fixed = names(logistic_start), random = "Asym", groups = "Tree",
                      start = logistic_start)), "one-sided formula"),
  list(quote(fit_nlmm(logistic, orange, fixed = names(logistic_start), random = "Asym", groups = ~ Nope,
                      start = logistic_start)), "'Nope' not found"),
  list(quote(nlmm(data = with_value(orange, "circumference", 2, Inf))), "finite numbers"),
  list(quote(fit_nlmm(uptake ~ A * conc, CO2, fixed = "A", random = "A", groups = ~ Plant / Type, start = c(A = 0.1))),
       "groups of Type within Plant are those of Plant"),
  # pk_predict
  list(quote(pk_predict(with_value(events, "Dose", 1, NA))), "first row of every subject must be a dose"),
  list(quote(pk_predict(events[c(1, 4, 2, 5, 3, 6), ])), "contiguous"),
  list(quote(pk_predict(with_value(events, "Time", 2:3, c(2, 1)))), "in order"),
  list(quote(pk_predict(with_value(events, "Time", 2, NA))), "must not be missing"),
  list(quote(pk_predict(with_value(events, "Time", 3, Inf))), "must be finite"),
  list(quote(pk_predict(transform(events, Time = as.character(Time)))), "'Time' must be numeric"),
  list(quote(pk_predict(transform(events, V = "a"))), "'V' must be numeric"),
  list(quote(pk_predict(with_value(events, "V", 2, NA))), "must not have missing values"),
  list(quote(pk_predict(transform(events, V = 0))), "positive finite"),
  list(quote(pk_predict(transform(events, ke = Inf), "oral")), "positive finite"),
  list(quote(pk_predict(with_value(events, "Dose", 1, Inf))), "finite doses"),
  list(quote(pk_predict(with_value(events, "Subject", 2, NA))), "subjects must not be missing"),
  list(quote(pk_predict(events[, -4])), "'V' not found"),
  list(quote(pk_predict(events[0, ])), "has no rows"),
  list(quote(pk_predict(events, "oral", interval = "Nope")), "'Nope' not found"),
  list(quote(pk_predict(transform(events, ka = ke), "oral")),
       function(p) isTRUE(all.equal(p, with(events, ifelse(is.na(Dose), rep(c(100, 50), each = 3) * 0.1 * Time *
                                                                   exp(-0.1 * Time) / 30, 0)), tolerance = 1e-12))),
  list(quote(pk_predict(transform(events, tau = c(0, NA, NA, 12, NA, NA)), "oral", interval = "tau")),
       "positive finite dosing intervals"),
  list(quote(pk_predict(transform(events, tau = c(12, NA, NA, -1, NA, NA)), "oral", interval = "tau")),
       "positive finite dosing intervals"),
  # accessors
  list(quote(random_effects(gls_reference)), "fit from fit_lmm"),
  list(quote(variance_components(lm(dist ~ speed, cars))), "fit from fit_lmm"),
  list(quote(predict(lmm_reference, level = 5)), "whole number from 0 to 1"),
  list(quote(predict(lmm_reference, level = "a")), "whole number from 0 to 1"),
  list(quote(predict(lmm_reference, data.frame(x = 1))), "no column 'age'"),
  list(quote(predict(lmm_reference, orange[0, ])), function(p) length(p) == 0))

test_that("bad input ends in a clear error or a documented result", {
  set.seed(3)
  for (case in cases) {
    label <- deparse1(case[[1]])
    setTimeLimit(elapsed = 120, transient = TRUE)
    outcome <- tryCatch(suppressWarnings(suppressMessages(eval(case[[1]]))), error = identity)
    setTimeLimit(elapsed = Inf)
    if (is.character(case[[2]])) {
      expect_s3_class(outcome, "error")
      if (inherits(outcome, "error")) expect_match(conditionMessage(outcome), case[[2]], label = label)
      else fail(paste("no error:", label))
    } else {
      expect_false(inherits(outcome, "error"), label = paste(label, if (inherits(outcome, "error")) conditionMessage(outcome)))
      if (!inherits(outcome, "error")) expect_true(case[[2]](outcome), label = label)
    }
  }
})

test_that("a model that warns passes its warning on and the fit goes on", {
  warnings <- character()
  fit <- withCallingHandlers(fit_gnls(rate ~ loud(Vm * conc / (K + conc)), treated, start = mm_start),
                             warning = function(w) {
                               warnings <<- c(warnings, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  expect_true(length(warnings) > 0 && all(warnings == "the model warns"))
  expect_equal(coef(fit), coef(gnls_reference), tolerance = 1e-6)
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(fit_gnls(rate ~ loud(Vm * conc / (K + conc)), treated, start = mm_start), "the model warns")
})
