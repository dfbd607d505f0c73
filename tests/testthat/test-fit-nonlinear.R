# The nonlinear front end: fit_gnls() against nls() and a dense likelihood, fit_nlmm() on the
# theophylline data, and pk_predict()'s checks.

treated <- Puromycin[Puromycin$state == "treated", ]

test_that("fit_gnls matches nls(): estimates, standard errors, residual sum of squares", {
  fit <- fit_gnls(rate ~ Vm * conc / (K + conc), treated, start = c(Vm = 200, K = 0.1),
                  control = list(tolerance = 1e-8))
  reference <- nls(rate ~ Vm * conc / (K + conc), treated, start = c(Vm = 200, K = 0.1),
                   control = nls.control(tol = 1e-8))
  expect_identical(fit$status, "converged")
  expect_equal(coef(fit), coef(reference), tolerance = 1e-6)
  expect_equal(sqrt(diag(vcov(fit))), sqrt(diag(vcov(reference))), tolerance = 1e-6)
  expect_equal(sum(residuals(fit)^2), sum(resid(reference)^2), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(reference)), tolerance = 1e-8)
  expect_equal(predict(fit, data.frame(conc = 0.5)), unname(predict(reference, data.frame(conc = 0.5))),
               tolerance = 1e-6)
  expect_output(print(summary(fit)), "converged")
})

test_that("a model that deriv() cannot differentiate uses central differences", {
  saturation <- function(x, K) x / (K + x)
  fit <- fit_gnls(rate ~ Vm * saturation(conc, K), treated, start = c(Vm = 200, K = 0.1))
  reference <- nls(rate ~ Vm * conc / (K + conc), treated, start = c(Vm = 200, K = 0.1))
  expect_equal(coef(fit), coef(reference), tolerance = 1e-5)
})

test_that("with AR(1) errors the fit is the dense maximum-likelihood one", {
  d <- Puromycin[order(Puromycin$state), ]
  # A tolerance this tight can end at the rounding floor: the step factor then falls below
  # its minimum, which the fit reports with a warning.
  fit <- suppressWarnings(fit_gnls(rate ~ Vm * conc / (K + conc), d, start = c(Vm = 200, K = 0.1),
                                   correlation = cor_ar1(~ 1 | state), control = list(tolerance = 1e-8)))
  plain <- fit_gnls(rate ~ Vm * conc / (K + conc), d, start = c(Vm = 200, K = 0.1))
  expect_gte(as.numeric(logLik(fit)), as.numeric(logLik(plain)) - 1e-8)
  phi <- fit$correlation[["Phi"]]
  V <- block_diagonal(lapply(table(d$state), function(n) phi^abs(outer(seq_len(n), seq_len(n), "-"))))
  r <- residuals(fit)
  N <- nrow(d)
  dense <- -N / 2 * log(2 * pi * drop(crossprod(r, solve(V, r))) / N) -
    as.numeric(determinant(V)$modulus) / 2 - N / 2
  expect_equal(as.numeric(logLik(fit)), dense, tolerance = 1e-8)
  expect_identical(attr(logLik(fit), "df"), 4L)
})

test_that("fit_nlmm on the theophylline data converges to a penalized least-squares optimum", {
  model <- conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe))
  fit <- fit_nlmm(model, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1,
                  groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
  expect_identical(fit$status, "converged")
  expect_equal(fitted(fit) + residuals(fit), Theoph$conc)
  expect_equal(predict(fit, Theoph, level = 1), fitted(fit), tolerance = 1e-12)
  expect_equal(predict(fit, Theoph, level = 0), predict(fit, level = 0), tolerance = 1e-12)
  expect_named(random_effects_nlmm <- fit$random_effects, "Subject")
  expect_identical(dim(random_effects_nlmm$Subject), c(12L, 3L))
  # For the fitted covariance, no other fixed and random effects lower the penalized
  # residual sum of squares (residuals, plus each subject's effects scaled by the factor).
  D <- precision_factor(fit, "Subject")
  b <- random_effects_nlmm$Subject
  prss <- function(x) {
    beta <- x[1:3]
    effects <- matrix(x[-(1:3)], ncol = 3)
    p <- sweep(effects[match(as.character(Theoph$Subject), rownames(b)), ], 2, beta, "+")
    f <- with(Theoph, Dose * exp(p[, 1] + p[, 2] - p[, 3]) * (exp(-exp(p[, 1]) * Time) - exp(-exp(p[, 2]) * Time)) /
                (exp(p[, 2]) - exp(p[, 1])))
    sum((Theoph$conc - f)^2) + sum((effects %*% t(D))^2)
  }
  at <- c(coef(fit), as.vector(b))
  polished <- stats::optim(at, prss, method = "BFGS", control = list(reltol = 1e-14, maxit = 500))
  expect_lt(prss(at) - polished$value, 1e-6 * prss(at))
  expect_lt(max(abs(polished$par[1:3] - coef(fit))), 1e-3)
  expect_error(fit_nlmm(model, Theoph, fixed = c("lKe", "lKa"), random = "lCl", groups = ~ Subject,
                        start = c(lKe = -2.5, lKa = 0.5)), "also be a fixed effect")
})

test_that("pk_predict builds and checks the event tables", {
  events <- data.frame(Subject = c(1, 1, 1, 2, 2), Time = c(0, 1, 3, 0, 2), Dose = c(100, NA, NA, 50, NA),
                       V = 10, Cl = 2, ka = 1.5, ke = 0.2)
  expect_equal(pk_predict(events, "bolus"),
               c(0, 10 * exp(-0.2), 10 * exp(-0.6), 0, 5 * exp(-0.4)), tolerance = 1e-14)
  oral <- function(D, t) D / 10 * 1.5 * (exp(-0.2 * t) - exp(-1.5 * t)) / 1.3
  expect_equal(pk_predict(events, "oral"), c(0, oral(100, 1), oral(100, 3), 0, oral(50, 2)), tolerance = 1e-13)
  bad <- list(
    list(transform(events, Dose = c(NA, 1, NA, 50, NA)), "first row of every subject must be a dose"),
    list(events[c(2, 1, 3, 4, 5), ], "first row|in order"),
    list(events[c(1, 4, 2, 3, 5), ], "contiguous"),
    list(transform(events, V = "ten"), "must be numeric"),
    list(events[, -2], "not found"))
  for (case in bad) expect_error(pk_predict(case[[1]], "bolus"), case[[2]])
})

test_that("fit_nlmm's fixed effects agree with a Laplace-approximation fit", {
  # The fit maximizes the likelihood of the linearized model (Lindstrom and Bates); the
  # Laplace approximation integrates the random effects around each subject's mode. The two
  # approximations of the integrated likelihood differ by terms that shrink with the
  # observations per subject, so the estimates should agree to a fraction of a standard error.
  model <- conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe))
  fit <- fit_nlmm(model, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1, groups = ~ Subject,
                  start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
  expect_identical(fit$status, "converged")
  curve <- function(p, d) with(d, Dose * exp(p[1] + p[2] - p[3]) * (exp(-exp(p[1]) * Time) - exp(-exp(p[2]) * Time)) /
                                 (exp(p[2]) - exp(p[1])))
  subjects <- split(Theoph, Theoph$Subject)
  laplace <- function(x) {
    beta <- x[1:3]
    sd <- exp(x[4:5])
    sigma <- exp(x[6])
    total <- 0
    for (d in subjects) {
      h <- function(b) -sum((d$conc - curve(beta + c(0, b), d))^2) / (2 * sigma^2) - sum(b^2 / (2 * sd^2))
      mode <- stats::optim(c(0, 0), function(b) -h(b), method = "BFGS")
      H <- stats::optimHess(mode$par, function(b) -h(b))
      total <- total + h(mode$par) - nrow(d) / 2 * log(2 * pi * sigma^2) - sum(log(sd)) -
        0.5 * as.numeric(determinant(H)$modulus)
    }
    total
  }
  start <- c(coef(fit), log(summary(fit)$variance$Subject$sd), log(fit$sigma))
  best <- stats::optim(start, function(x) -laplace(x), method = "BFGS", control = list(reltol = 1e-12, maxit = 200))
  expect_identical(best$convergence, 0L)
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(best$par[1:3] - coef(fit)) < 0.25 * se))
  expect_true(all(abs(best$par[4:6] - start[4:6]) < 0.1))  # log standard deviations
})

test_that("the natural unstructured correlation in fit_gnls stays positive definite", {
  set.seed(44)
  treated <- Puromycin[Puromycin$state == "treated", ]
  d <- do.call(rbind, lapply(1:30, function(g) {
    rows <- treated[c(1, 3, 5, 7), ]
    rows$g <- g
    rows$pos <- 1:4
    rows$rate <- rows$rate + as.vector(rnorm(4) %*% chol(0.5 * diag(4) + 0.5)) * 8
    rows
  }))
  fits <- lapply(c("natural", "spherical"), function(parametrisation)
    fit_gnls(rate ~ Vm * conc / (K + conc), d, start = c(Vm = 200, K = 0.1),
             correlation = cor_unstructured(~ pos | g, parametrisation)))
  C <- diag(4)
  C[lower.tri(C)] <- fits[[1]]$correlation
  C <- C + t(C) - diag(4)
  expect_gt(min(eigen(C, symmetric = TRUE, only.values = TRUE)$values), 0)
  expect_equal(as.numeric(logLik(fits[[1]])), as.numeric(logLik(fits[[2]])), tolerance = 1e-8)
})

test_that("fit_nlmm's fixed effects get the containment degrees of freedom of fit_lmm", {
  fit <- fit_nlmm(circumference ~ Asym / (1 + exp((xmid - age) / 350)), Orange, fixed = Asym + xmid ~ 1,
                  random = Asym ~ 1, groups = ~ Tree, start = c(Asym = 190, xmid = 700))
  # Each parameter is the intercept of its own linear predictor: the intercept's degrees of
  # freedom in a linear mixed model on the same groups.
  linear <- fit_lmm(circumference ~ 1, ~ 1 | Tree, Orange)
  expect_equal(unname(summary(fit)$fixed[, "DF"]), rep(linear$fixed_df[["(Intercept)"]], 2))
  expect_identical(unname(linear$fixed_df[["(Intercept)"]]), nrow(Orange) - 5L)
})

test_that("a fit stopped by a model that is undefined somewhere says where", {
  treated <- Puromycin[Puromycin$state == "treated", ]
  # Undefined beyond Vm = 210, below the estimate (212.7): the steps cannot go on.
  capped <- function(value, Vm) if (Vm > 210) value * NaN else value
  expect_warning(fit <- fit_gnls(rate ~ capped(Vm * conc / (K + conc), Vm), treated, start = c(Vm = 150, K = 0.1)),
                 "not finite at Vm = 210")
  expect_match(fit$status, "step factor reduced below the minimum \\(the model gave values that are not finite at Vm = 210")
})

theoph_model <- conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) /
  (exp(lKa) - exp(lKe))

test_that("a general covariance on Theoph converges from different starts to the published estimates", {
  published <- c(lKe = -2.4327, lKa = 0.4514, lCl = -3.2145)
  starts <- list(c(lKe = -2.5, lKa = 0.5, lCl = -3), c(lKe = -2, lKa = 1, lCl = -3.5), c(lKe = -3, lKa = 0, lCl = -2.5))
  for (start in starts) {
    fit <- fit_nlmm(theoph_model, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1,
                    groups = ~ Subject, start = start, covariance = "logchol")
    label <- paste(start, collapse = ", ")
    expect_identical(fit$status, "converged", label = label)
    expect_lt(max(abs(coef(fit) - published)), 5e-4, label = label)
  }
  # Its lKe and lCl effects are almost perfectly correlated, which the summary says.
  expect_output(print(summary(fit)), "the correlation of lKe and lCl is 0.99[0-9]*, near \\+1")
})

test_that("diagonal covariances on hundreds of simulated subjects converge within the defaults", {
  set.seed(3)
  subjects <- 300
  d <- expand.grid(Time = c(0.25, 0.5, 1, 2, 3.5, 5, 7, 9, 12, 24), Subject = factor(seq_len(subjects)))
  d$Dose <- 4
  b <- cbind(stats::rnorm(subjects, 0, 0.15), stats::rnorm(subjects, 0, 0.5), stats::rnorm(subjects, 0, 0.2))
  lKe <- -2.4 + b[d$Subject, 1]
  lKa <- 0.45 + b[d$Subject, 2]
  lCl <- -3.2 + b[d$Subject, 3]
  d$conc <- d$Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * d$Time) - exp(-exp(lKa) * d$Time)) /
    (exp(lKa) - exp(lKe)) + stats::rnorm(nrow(d), 0, 0.3)
  fit <- fit_nlmm(theoph_model, d, fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1, groups = ~ Subject,
                  start = c(lKe = -2, lKa = 1, lCl = -3.5))
  expect_identical(fit$status, "converged")
  # The population values within a few standard errors.
  expect_true(all(abs(coef(fit) - c(-2.4, 0.45, -3.2)) < 4 * sqrt(diag(vcov(fit)))))
})

test_that("self-starting models need no start and use the derivatives they supply", {
  dnase <- DNase[DNase$Run == 1, ]
  reference <- stats::nls(density ~ SSlogis(log(conc), Asym, xmid, scal), dnase)
  # The parameters take the names the call gives them.
  fit <- fit_gnls(density ~ SSlogis(log(conc), A, m, s), dnase)
  expect_named(coef(fit), c("A", "m", "s"))
  expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-5)
  expect_equal(sigma(fit), sigma(reference), tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit)))), unname(sqrt(diag(vcov(reference)))), tolerance = 1e-4)
  # A nonlinear mixed fit of the first-order model without a start, against the written-out one.
  self <- fit_nlmm(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), Theoph, fixed = lKe + lKa + lCl ~ 1,
                   random = lKa + lCl ~ 1, groups = ~ Subject)
  written <- fit_nlmm(theoph_model, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1,
                      groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
  expect_equal(as.numeric(logLik(self)), as.numeric(logLik(written)), tolerance = 1e-6)
  expect_equal(coef(self), coef(written), tolerance = 1e-4)
  refused <- list(
    list(quote(fit_gnls(density ~ SSlogis(log(conc), Asym, xmid, scal), dnase[1:3, ])),
         "cannot compute starting values \\(too few distinct input values"),
    list(quote(fit_gnls(density ~ Asym / (1 + exp((xmid - log(conc)) / scal)), dnase)), "'start' is needed"),
    list(quote(fit_nlmm(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), Theoph, fixed = lKe + lKa ~ 1, random = lKa ~ 1,
                        groups = ~ Subject)), "'fixed' must name them all"),
    list(quote(fit_gnls(density ~ SSlogis(log(conc), 2, xmid, scal), dnase)), "must be given as names"))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("covariate models equal the same models written out by hand", {
  puromycin <- transform(Puromycin, treated = as.numeric(state == "treated"))
  covariate <- fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, K = 0.1),
                        fixed = list(Vm ~ treated, K ~ 1))
  by_hand <- fit_gnls(rate ~ (Vm0 + Vm1 * treated) * conc / (K + conc), puromycin,
                      start = c(Vm0 = 200, Vm1 = 0, K = 0.1))
  expect_named(coef(covariate), c("Vm.(Intercept)", "Vm.treated", "K"))
  expect_equal(as.numeric(logLik(covariate)), as.numeric(logLik(by_hand)), tolerance = 1e-6)
  expect_equal(unname(coef(covariate)), unname(coef(by_hand)), tolerance = 1e-6)
  expect_equal(unname(vcov(covariate)), unname(vcov(by_hand)), tolerance = 1e-6)
  expect_equal(predict(covariate, puromycin[1:5, ]), fitted(by_hand)[1:5], tolerance = 1e-8)
  # A full vector of coefficients starts the fit as well.
  full <- fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, fixed = list(Vm ~ treated, K ~ 1),
                   start = c(Vm.treated = 10, `Vm.(Intercept)` = 150, K = 0.1))
  expect_equal(coef(full), coef(covariate), tolerance = 1e-6)
  # Clearance depending on weight in the theophylline model: weight varies between subjects,
  # so its coefficient has the subjects' degrees of freedom.
  theoph <- transform(Theoph, w = Wt - 70)
  covariate <- fit_nlmm(theoph_model, theoph, fixed = list(lKe + lKa ~ 1, lCl ~ w), random = lKa + lCl ~ 1,
                        groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
  by_hand <- fit_nlmm(conc ~ Dose * exp(lKe + lKa - (lCl0 + lClw * w)) * (exp(-exp(lKe) * Time) -
                        exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)), theoph,
                      fixed = lKe + lKa + lCl0 + lClw ~ 1, random = lKa + lCl0 ~ 1, groups = ~ Subject,
                      start = c(lKe = -2.5, lKa = 0.5, lCl0 = -3, lClw = 0))
  expect_equal(as.numeric(logLik(covariate)), as.numeric(logLik(by_hand)), tolerance = 1e-6)
  expect_equal(unname(coef(covariate)), unname(coef(by_hand)), tolerance = 1e-5)
  expect_identical(unname(covariate$fixed_df), c(120L, 120L, 120L, 10L))
  expect_equal(predict(covariate, theoph, level = 0), predict(by_hand, theoph, level = 0), tolerance = 1e-5)
  refused <- list(
    list(quote(fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, K = 0.1),
                        fixed = list(Vm ~ treated, K ~ 1, V ~ 1))), "parameter 'V' not used by the model"),
    list(quote(fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, Km = 0.1),
                        fixed = list(Vm ~ treated, K ~ 1))), "every parameter \\(Vm, K\\) or every coefficient"),
    list(quote(fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, K = 0.1),
                        fixed = list(Vm ~ treated, Vm + K ~ 1))), "'Vm' has two formulas"),
    list(quote(fit_nlmm(theoph_model, theoph, fixed = list(lKe + lKa ~ 1, lCl ~ w), random = lV ~ 1,
                        groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3))),
         "must also be a fixed effect: 'lV' is not"))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("each grouping level of a nonlinear mixed fit may have its own random effects", {
  # Logistic growth of trees within sites: the sites vary in asymptote, the trees in
  # asymptote and midpoint.
  set.seed(5)
  d <- expand.grid(age = seq(100, 1500, by = 200), tree = 1:5, site = factor(1:4))
  d$tree <- factor(paste(d$site, d$tree))
  site <- stats::rnorm(4, 0, 15)
  tree <- cbind(stats::rnorm(20, 0, 10), stats::rnorm(20, 0, 40))
  k <- as.integer(d$tree)
  d$y <- (200 + site[d$site] + tree[k, 1]) / (1 + exp((700 + tree[k, 2] - d$age) / 300)) + stats::rnorm(nrow(d), 0, 3)
  model <- y ~ Asym / (1 + exp((xmid - age) / scal))
  start <- c(Asym = 180, xmid = 650, scal = 280)
  fit <- fit_nlmm(model, d, fixed = Asym + xmid + scal ~ 1, random = list(site = ~ Asym, tree = Asym + xmid ~ 1),
                  groups = ~ site / tree, start = start)
  expect_identical(fit$status, "converged")
  expect_identical(lapply(fit$random_effects, colnames), list(site = "Asym", tree = c("Asym", "xmid")))
  expect_identical(attr(logLik(fit), "df"), 3L + 1L + 2L + 1L)
  # For the fitted covariances no other effects lower the penalized residual sum of squares.
  b_site <- fit$random_effects$site
  b_tree <- fit$random_effects$tree
  site_of <- match(as.character(d$site), rownames(b_site))
  tree_of <- match(paste(d$site, d$tree, sep = "/"), rownames(b_tree))
  prss <- function(x) {
    s <- x[3 + seq_len(4)]
    t <- matrix(x[-seq_len(7)], ncol = 2)
    f <- (x[1] + s[site_of] + t[tree_of, 1]) / (1 + exp((x[2] + t[tree_of, 2] - d$age) / x[3]))
    sum((d$y - f)^2) + sum((s * precision_factor(fit, "site")[1, 1])^2) +
      sum((t %*% t(precision_factor(fit, "tree")))^2)
  }
  at <- c(coef(fit), b_site[, 1], as.vector(b_tree))
  polished <- stats::optim(at, prss, method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
  expect_lt(prss(at) - polished$value, 1e-6 * prss(at))
  # The same effects at every level, by list or by one set.
  expect_equal(logLik(fit_nlmm(model, d, fixed = Asym + xmid + scal ~ 1,
                               random = list(site = ~ Asym + xmid, tree = ~ Asym + xmid), groups = ~ site / tree,
                               start = start)),
               logLik(fit_nlmm(model, d, fixed = Asym + xmid + scal ~ 1, random = Asym + xmid ~ 1,
                               groups = ~ site / tree, start = start)))
  expect_error(fit_nlmm(model, d, fixed = Asym + xmid + scal ~ 1, random = list(tree = ~ Asym), groups = ~ site / tree,
                        start = start), "each level by name: 'site', 'tree'")
})

test_that("a model value that is not finite is a failed trial step in both nonlinear fits", {
  start <- c(lKe = -2.5, lKa = 0.5, lCl = -3)
  fits <- list(
    gnls = function(model) fit_gnls(model, Theoph, start = start),
    nlmm = function(model) fit_nlmm(model, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1,
                                    groups = ~ Subject, start = start))
  # A model that gives NaN at every k-th call, wherever that falls: at a trial step, in a
  # derivative by differences (finite values, derivatives not), or at a point already accepted.
  calls <- 0
  every <- 0
  flaky <- function(value) {
    calls <<- calls + 1
    if (calls %% every == 0) value * NaN else value
  }
  model <- conc ~ flaky(Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) /
                          (exp(lKa) - exp(lKe)))
  for (name in names(fits)) {
    every <- .Machine$integer.max
    clean <- fits[[name]](model)
    fitted <- 0
    for (k in c(100, 300, 1000)) for (offset in seq(0, 90, by = 10)) {
      every <- k
      calls <- offset
      label <- sprintf("%s, NaN every %d calls from %d", name, k, offset)
      fit <- tryCatch(expect_silent(fits[[name]](model)), error = function(e) conditionMessage(e))
      if (is.character(fit)) {
        # Only where no step helps, with the parameters at fault; never at 1 in 1000.
        expect_match(fit, "^the model or its derivatives are not finite .*at lKe = ", label = label)
        expect_lt(k, 1000, label = label)
        next
      }
      fitted <- fitted + 1
      expect_identical(fit$status, "converged", label = label)
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(clean)), tolerance = 1e-6, label = label)
      expect_equal(coef(fit), coef(clean), tolerance = 1e-5, label = label)
    }
    expect_gt(fitted, 25, label = name)
  }
})

test_that("a nonlinear model that fits its response exactly is refused, as in the linear fits", {
  d <- data.frame(x = 1:10)
  d$y <- 2 * exp(0.3 * d$x)
  expect_error(fit_gnls(y ~ a * exp(b * x), d, start = c(a = 1, b = 0.2)),
               "the model fits the response exactly: there is no residual variation")
  d$y <- d$y + c(0.01, -0.01)
  expect_equal(coef(fit_gnls(y ~ a * exp(b * x), d, start = c(a = 1, b = 0.2))),
               coef(stats::nls(y ~ a * exp(b * x), d, start = c(a = 1, b = 0.2))), tolerance = 1e-6)
})

test_that("a nonlinear mixed fit reports the same maximum from every start and parametrisation", {
  # A general covariance on Theoph: given starts, the self-start, two parametrisations.
  fit <- function(model, start, covariance) {
    args <- list(model, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1, groups = ~ Subject,
                 covariance = covariance)
    if (!is.null(start)) args$start <- start
    do.call(fit_nlmm, args)
  }
  cases <- list(
    list(theoph_model, c(lKe = -2.5, lKa = 0.5, lCl = -3), "logchol"),
    list(theoph_model, c(lKe = -2, lKa = 1, lCl = -3.5), "logchol"),
    list(theoph_model, c(lKe = -3, lKa = 0, lCl = -2.5), "logchol"),
    list(theoph_model, c(lKe = -2.5, lKa = 0.5, lCl = -3), "matrixlog"),
    list(theoph_model, c(lKe = -3, lKa = 0, lCl = -2.5), "matrixlog"),
    list(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), NULL, "logchol"))
  values <- vapply(cases, function(case) {
    found <- fit(case[[1]], case[[2]], case[[3]])
    expect_identical(found$status, "converged", label = paste(case[[3]], paste(case[[2]], collapse = " ")))
    as.numeric(logLik(found))
  }, 0)
  expect_lt(diff(range(values)) / abs(mean(values)), 1e-6)
  # The general covariance contains the diagonal one: its maximum is no lower.
  diagonal <- fit(theoph_model, cases[[1]][[2]], "diagonal")
  expect_gte(min(values), as.numeric(logLik(diagonal)))
})

test_that("on thousands of subjects a general covariance ends at the alternation's fixed point", {
  # Subjects of the theophylline design with independent random effects. The log-likelihood
  # reported is that of the final linearization: at the fixed point, the Laplace approximation
  # with the Gauss-Newton Hessian at each subject's mode,
  #   sum_i [ -n_i/2 log(2 pi s^2) - (|r_i|^2 + |D b_i|^2) / (2 s^2) + log|D| - log|D'D + J_i'J_i| / 2 ],
  # J_i the model's derivatives in the subject's effects and s^2 = sum_i (|r_i|^2 + |D b_i|^2) / n.
  set.seed(11)
  subjects <- if (under_memory_checker()) 200 else 2000
  times <- c(0.25, 0.5, 1, 2, 3.5, 5, 7, 9, 12, 24)
  d <- data.frame(Subject = factor(rep(seq_len(subjects), each = length(times))), Time = rep(times, subjects))
  d$Dose <- stats::runif(subjects, 3, 5.5)[d$Subject]
  truth <- cbind(-2.5 + stats::rnorm(subjects, sd = 0.15), 0.5 + stats::rnorm(subjects, sd = 0.6),
                 -3.2 + stats::rnorm(subjects, sd = 0.25))[d$Subject, ]
  curve <- deriv(~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)),
                 c("lKe", "lKa", "lCl"), function(lKe, lKa, lCl, Dose, Time) {})
  d$conc <- as.vector(curve(truth[, 1], truth[, 2], truth[, 3], d$Dose, d$Time)) + stats::rnorm(nrow(d), sd = 0.5)
  fit <- function(covariance, start = c(lKe = -2.5, lKa = 0.5, lCl = -3.2))
    fit_nlmm(theoph_model, d, fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1, groups = ~ Subject,
             start = start, covariance = covariance)
  diagonal <- fit("diagonal")
  general <- fit("logchol")
  expect_identical(general$status, "converged")
  expect_gte(as.numeric(logLik(general)), as.numeric(logLik(diagonal)))
  # Started where the diagonal fit ended, the general fit comes back to the same point.
  again <- fit("logchol", coef(diagonal))
  expect_equal(as.numeric(logLik(again)), as.numeric(logLik(general)), tolerance = 1e-8)
  expect_equal(coef(again), coef(general), tolerance = 1e-5)

  laplace <- function(f) {
    b <- f$random_effects$Subject[as.character(d$Subject), ]
    p <- sweep(b, 2, coef(f), "+")
    value <- curve(p[, 1], p[, 2], p[, 3], d$Dose, d$Time)
    J <- attr(value, "gradient")
    D <- precision_factor(f, "Subject")
    penalized <- sum((d$conc - as.vector(value))^2) + sum((f$random_effects$Subject %*% t(D))^2)
    s2 <- penalized / nrow(d)
    cross <- rowsum(J[, rep(1:3, 3)] * J[, rep(1:3, each = 3)], d$Subject)
    logdet <- apply(cross, 1, function(jj) as.numeric(determinant(crossprod(D) + matrix(jj, 3))$modulus))
    -nrow(d) / 2 * log(2 * pi * s2) - penalized / (2 * s2) +
      subjects * as.numeric(determinant(D)$modulus) - sum(logdet) / 2
  }
  for (f in list(diagonal, general)) expect_equal(as.numeric(logLik(f)), laplace(f), tolerance = 1e-7)
})
