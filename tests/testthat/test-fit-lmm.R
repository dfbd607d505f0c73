# fit_lmm() against the maximum of the dense marginal likelihood, its methods, and the
# input it refuses.

# The same model through the test helpers: levels finest first.
dense_model <- function(data, y, fixed, random_cols, groups_outer) {
  X <- stats::model.matrix(fixed, data)
  Z <- random_cols(data)
  groups <- rev(lapply(groups_outer, function(g) factor(data[[g]])))
  mixed_model(groups, rep(list(Z), length(groups)), X, data[[y]])
}

# Fixed effects and standard errors of the generalized least-squares fit at given factors.
dense_fixed <- function(model, factors, reml, Psi = relative_covariances(factors)) {
  fit <- dense_gls(model, Psi = Psi)
  sigma2 <- fit$rss / (model$N - reml * model$p)
  list(beta = fit$beta, se = sqrt(diag(solve(fit$XtVX)) * sigma2))
}

cases <- list(
  list(name = "Orange, random intercept", data = Orange, fixed = circumference ~ age, random = ~ 1 | Tree,
       dense = function() dense_model(Orange, "circumference", ~ age, function(d) matrix(1, nrow(d), 1), "Tree"),
       methods = c("ML", "REML")),
  list(name = "CO2, two nested levels", data = CO2, fixed = uptake ~ conc, random = ~ 1 | Type / Plant,
       dense = function() dense_model(CO2, "uptake", ~ conc, function(d) matrix(1, nrow(d), 1), c("Type", "Plant")),
       methods = c("ML", "REML")),
  list(name = "ChickWeight, random slope", data = ChickWeight, fixed = weight ~ Time, random = ~ Time | Chick,
       dense = function() dense_model(ChickWeight, "weight", ~ Time, function(d) cbind(1, d$Time), "Chick"),
       methods = c("ML", "REML")))

test_that("log-likelihoods, fixed effects and standard errors equal the dense maximum", {
  for (case in cases) {
    model <- case$dense()
    for (method in case$methods) {
      reml <- method == "REML"
      fit <- fit_lmm(case$fixed, case$random, case$data, method = method)
      dense <- dense_maximum(model, reml)
      label <- paste(case$name, method)
      expect_lt(abs(as.numeric(logLik(fit)) - dense$loglik), 1e-6, label = label)
      fixed <- dense_fixed(model, dense$factors, reml)
      expect_equal(unname(coef(fit)), unname(fixed$beta), tolerance = 1e-5, label = label)
      expect_equal(unname(sqrt(diag(vcov(fit)))), unname(fixed$se), tolerance = 1e-4, label = label)
    }
  }
})

test_that("a covariance singular at the supremum is fitted there exactly", {
  # Loblolly's and Indometh's random intercept and slope are perfectly correlated at the
  # supremum, the maximum over the relative covariances v v' of rank one (the dense maxima
  # over full-rank covariances fall short of it).
  indometh <- transform(Indometh, lconc = log(conc))
  cases <- list(
    list(data = Loblolly, fixed = height ~ age, random = ~ age | Seed, y = "height", x = "age", g = "Seed"),
    list(data = indometh, fixed = lconc ~ time, random = ~ time | Subject, y = "lconc", x = "time", g = "Subject"))
  for (case in cases) for (method in c("ML", "REML")) {
    label <- paste(case$g, method)
    model <- dense_model(case$data, case$y, stats::reformulate(case$x), function(d) cbind(1, d[[case$x]]), case$g)
    reml <- method == "REML"
    boundary <- function(v) -dense_profiled_loglik(model, reml = reml, Psi = list(tcrossprod(v)))
    best <- stats::optim(c(0.1, 0.01), boundary, control = list(reltol = 1e-14, maxit = 5000))
    best <- stats::optim(best$par, boundary, method = "BFGS", control = list(reltol = 1e-15))
    supremum <- -best$value
    fit <- fit_lmm(case$fixed, case$random, case$data, method = method)
    expect_lt(abs(as.numeric(logLik(fit)) - supremum), 1e-6 * abs(supremum), label = label)
    expect_true(is_boundary(fit), label = label)
    expect_identical(fit$status, "converged", label = label)
    expect_equal(abs(variance_components(fit)[[case$g]]$correlation[1, 2]), 1, tolerance = 1e-10, label = label)
    # The boundary fit's estimates are those of the dense model at its covariance.
    fixed <- dense_fixed(model, Psi = list(fit$relative_covariance[[1]]), reml = reml)
    expect_equal(unname(coef(fit)), unname(fixed$beta), tolerance = 1e-6, label = label)
    expect_equal(fitted(fit) + residuals(fit), case$data[[case$y]], label = label)
    expect_output(print(fit), "boundary fit: the random effects \\(Intercept\\) and .* are perfectly correlated")
    expect_output(print(summary(fit)), "boundary fit:")
    # Only the correlation lies at the boundary: the standard deviations and sigma have
    # intervals, in the boundary model.
    expect_warning(ci <- confint(fit), "^cor\\(\\(Intercept\\),[a-z]+\\|[A-Za-z]+\\) lies at the boundary")
    expect_true(all(is.na(ci[5, ])) && !anyNA(ci[-5, ]), label = label)
    estimates <- c(variance_components(fit)[[case$g]]$sd, fit$sigma)
    expect_true(all(ci[c(3, 4, 6), 1] < estimates & estimates < ci[c(3, 4, 6), 2]), label = label)
  }
  expect_false(is_boundary(fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)))
})

test_that("a level whose variance vanishes leaves the least-squares fit", {
  # No group effect, and groups whose means vary less than chance: the ML estimate of the
  # group variance is zero.
  set.seed(4)
  d <- data.frame(g = factor(rep(1:8, each = 5)), x = stats::rnorm(40))
  d$y <- 2 + d$x + stats::rnorm(40)
  d$y <- d$y - stats::ave(d$y, d$g) + mean(d$y) + stats::rnorm(8, sd = 0.05)[d$g]
  reference <- stats::lm(y ~ x, d)
  fit <- fit_lmm(y ~ x, ~ 1 | g, d, method = "ML")
  expect_true(is_boundary(fit))
  expect_match(fit$boundary, "the random effects of g vanish")
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(reference)), tolerance = 1e-10)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-10)
  expect_true(all(random_effects(fit)$g == 0))
  expect_equal(unname(variance_components(fit)$g$sd), 0)
  # sigma is interior: its interval is that of the model without the level; the level's
  # standard deviation has none.
  expect_warning(ci <- confint(fit), "sd\\(\\(Intercept\\)\\|g\\) lies at the boundary")
  expect_equal(ci["sigma", ], confint(fit_gls(y ~ x, d, method = "ML"), "sigma")[1, ], tolerance = 1e-6)
  expect_true(all(is.na(ci["sd((Intercept)|g)", ])))
})

test_that("the methods agree with each other and with the data", {
  fit <- fit_lmm(uptake ~ conc, ~ 1 | Type / Plant, CO2, method = "ML")
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 2L + 2L + 1L)
  expect_identical(attr(ll, "nobs"), nrow(CO2))
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * 5)
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(nrow(CO2)) * 5)
  expect_identical(nobs(fit), nrow(CO2))
  expect_equal(fitted(fit) + residuals(fit), CO2$uptake)
  expect_equal(predict(fit, level = 0), drop(cbind(1, CO2$conc) %*% coef(fit)))
  expect_equal(predict(fit, CO2), fitted(fit))
  expect_equal(predict(fit, CO2, level = 1), predict(fit, level = 1))
  re <- random_effects(fit)
  expect_named(re, c("Type", "Plant"))
  expect_identical(nrow(re$Plant), 12L)
  # Plant Qn1 in Type Quebec: fitted = X beta + b_Type + b_Plant.
  row <- which(CO2$Plant == "Qn1")[1]
  expect_equal(fitted(fit)[row], sum(c(1, CO2$conc[row]) * coef(fit)) + re$Type["Quebec", 1] +
                 re$Plant["Quebec/Qn1", 1])
  # A plant the fit did not see: its type's prediction (the plant's effect at zero), or refused.
  unseen <- transform(CO2[1:2, ], Plant = factor("new plant"))
  expect_equal(predict(fit, unseen, level = 2), predict(fit, unseen, level = 1))
  expect_false(anyNA(predict(fit, unseen, level = 1)))
  expect_error(predict(fit, unseen, level = 2, new_groups = "error"), "did not see")
  vc <- variance_components(fit)
  expect_equal(unname(vc$Residual$sd), fit$sigma)
  # fit$factors: each level's relative covariance factor, Var(b) = sigma^2 Lambda Lambda'.
  expect_equal(unname(vc$Plant$sd^2), unname(fit$sigma^2 * tcrossprod(fit$factors$Plant)[1, 1]))
  expect_equal(vc$Plant$covariance, fit$sigma^2 * tcrossprod(fit$factors$Plant), ignore_attr = TRUE)
  s <- summary(fit)
  expect_identical(unname(s$fixed[, "DF"]), c(71, 71))
  expect_output(print(s), "Fixed effects")
  expect_output(print(fit), "Log-likelihood")
  # One level on rows in no order, its factor's levels in an order of their own (Chick's):
  # each group's effects under its own label.
  set.seed(7)
  shuffled <- ChickWeight[sample(nrow(ChickWeight)), ]
  fit <- fit_lmm(weight ~ Time, ~ 1 | Chick, shuffled)
  b <- random_effects(fit)$Chick
  expect_identical(rownames(b), levels(shuffled$Chick))
  expect_equal(fitted(fit), drop(cbind(1, shuffled$Time) %*% coef(fit)) + b[as.character(shuffled$Chick), 1],
               ignore_attr = TRUE, tolerance = 1e-12)
})

test_that("between-group covariates get the groups' degrees of freedom", {
  # In Orthodont-like data a per-subject covariate is estimated at the subject level.
  d <- transform(Loblolly, early = as.numeric(as.integer(as.character(Seed)) > 320))
  fit <- fit_lmm(height ~ age + early, ~ 1 | Seed, d)
  expect_identical(unname(fit$fixed_df), c(nrow(d) - 14L - 1L, nrow(d) - 14L - 1L, 14L - 1L - 1L))
})

test_that("covariance choices: nested families and the EM-only compound symmetry", {
  fits <- lapply(c("logchol", "matrixlog", "diagonal", "identity", "compsymm"), function(cov)
    fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight, method = "ML", covariance = cov))
  ll <- vapply(fits, function(f) as.numeric(logLik(f)), 0)
  # Compound symmetry's maximum lies along a nearly flat ridge: its curvature test needs
  # cross derivatives accurate to second order.
  expect_identical(vapply(fits, function(f) f$status, ""), rep("converged", 5))
  expect_lt(abs(ll[1] - ll[2]), 1e-6)   # the same family in two parametrizations
  expect_lte(ll[3], ll[1] + 1e-8)       # diagonal within general
  expect_lte(ll[4], ll[3] + 1e-8)       # multiple of the identity within diagonal
  expect_lte(ll[5], ll[1] + 1e-8)       # compound symmetry within general
  expect_identical(attr(logLik(fits[[4]]), "df"), 2L + 1L + 1L)
  expect_identical(attr(logLik(fits[[5]]), "df"), 2L + 2L + 1L)
  # Compound symmetry: equal variances and one correlation.
  vc <- variance_components(fits[[5]])$Chick
  expect_equal(vc$sd[[1]], vc$sd[[2]], tolerance = 1e-10)
  expect_error(fit_lmm(height ~ age, ~ 1 | Seed, Loblolly, covariance = "compsymm"), "at least two")
  expect_error(fit_lmm(height ~ age, ~ 1 | Seed, Loblolly, covariance = "unknown"), "should be one of")
})

test_that("balanced random coefficients: the fit reaches the two-stage moment estimates", {
  # With every group's design the same X, the REML estimates are in closed form where the
  # covariance estimate is positive definite: sigma^2 the pooled residual variance of the
  # groups' least-squares fits, the random effects' covariance the covariance of the groups'
  # coefficients less sigma^2 (X'X)^-1, the fixed effects the coefficients' mean. Small
  # models, and large ones, where the search takes Newton steps with the analytic gradient
  # (log-Cholesky) or with differences of values (matrix logarithm) from the EM iterations.
  # The search ends with a Newton step from where one would gain less than 1e-11 of the
  # log-likelihood: the variances agree to about 1e-9.
  for (groups in c(40, 1500)) {
    set.seed(11)
    g <- rep(seq_len(groups), each = 10)
    x <- rep(0:9, groups)
    d <- data.frame(y = 1 + 0.5 * x + rnorm(groups)[g] + rnorm(groups, sd = 0.3)[g] * x + rnorm(10 * groups),
                    x = x, g = factor(g))
    X <- cbind(1, 0:9)
    rows <- split(d$y, d$g)
    B <- t(vapply(rows, function(y) qr.coef(qr(X), y), numeric(2)))
    sigma2 <- sum(vapply(rows, function(y) sum(qr.resid(qr(X), y)^2), 0)) / (groups * (10 - 2))
    D <- stats::cov(B) - sigma2 * solve(crossprod(X))
    model <- dense_model(d, "y", ~ x, function(d) cbind(1, d$x), "g")
    best <- dense_profiled_loglik(model, reml = TRUE, Psi = list(D / sigma2))
    for (covariance in c("logchol", "matrixlog")) {
      fit <- fit_lmm(y ~ x, ~ x | g, d, covariance = covariance)
      label <- paste(groups, "groups,", covariance)
      expect_identical(fit$status, "converged", label = label)
      expect_lt(abs(as.numeric(logLik(fit)) - best), 1e-10 * abs(best), label = label)
      expect_equal(unname(coef(fit)), unname(colMeans(B)), tolerance = 1e-10, label = label)
      expect_equal(fit$sigma^2, sigma2, tolerance = 1e-7, label = label)
      expect_equal(unname(fit$relative_covariance$g * fit$sigma^2), unname(D), tolerance = 1e-7, label = label)
    }
  }
})

test_that("a fit of more rows than one block reaches the closed-form estimates and predictions", {
  # 7,000 balanced groups of 10 rows: the model matrix is decomposed and the fitted values
  # formed a block of rows at a time. The REML estimates are the two-stage moments (as above),
  # each group's predicted coefficients beta + D (D + sigma^2 (X'X)^-1)^-1 (B_i - beta), and the
  # log-likelihood that of the engine's own fit of the whole model matrix.
  set.seed(13)
  groups <- 7000
  g <- rep(seq_len(groups), each = 10)
  x <- rep(0:9, groups)
  d <- data.frame(y = 1 + 0.5 * x + rnorm(groups)[g] + rnorm(groups, sd = 0.3)[g] * x + rnorm(10 * groups),
                  x = x, g = factor(g))
  X <- cbind(1, 0:9)
  B <- t(matrix(qr.coef(qr(X), matrix(d$y, 10)), 2))
  sigma2 <- sum(qr.resid(qr(X), matrix(d$y, 10))^2) / (groups * (10 - 2))
  D <- stats::cov(B) - sigma2 * solve(crossprod(X))
  beta <- colMeans(B)
  predicted <- sweep(sweep(B, 2, beta) %*% t(D %*% solve(D + sigma2 * solve(crossprod(X)))), 2, beta, "+")
  fit <- fit_lmm(y ~ x, ~ x | g, d)
  expect_identical(fit$status, "converged")
  expect_equal(unname(coef(fit)), unname(beta), tolerance = 1e-10)
  expect_equal(fit$sigma^2, sigma2, tolerance = 1e-7)
  expect_equal(unname(fit$relative_covariance$g * fit$sigma^2), unname(D), tolerance = 1e-7)
  expect_equal(fitted(fit), as.vector(X %*% t(predicted)), tolerance = 1e-7)
  expect_equal(residuals(fit), d$y - fitted(fit))
  layout <- quor:::mixed_dims(list(d$g), q = 2, p = 2)
  engine <- .C(quor:::C_mixed_combined, cbind(1, d$x, 1, d$x, d$y)[layout$order, ], layout$dims, DmHalf = double(4),
               25L, 4L, 1L, logLik = 0, double(6), 0, info = 0L)
  expect_equal(as.numeric(logLik(fit)), engine$logLik + quor:::loglik_constant_terms(10 * groups, 2, 1),
               tolerance = 1e-10)
})

test_that("a model decomposed a block of groups at a time has the whole model's log-likelihood", {
  # Two nested levels (intercepts and slopes within sites, intercepts within subjects), rows
  # shuffled, decomposed in blocks of outer groups of several sizes: one site per block, a few,
  # and one block. The profiled log-likelihood at random factors matches the dense marginal
  # likelihood, and the estimates the dense generalized least squares.
  data <- nested_data(c(8, 5), 6, seed = 11)
  site <- data$groups[[2]]
  subject <- data$groups[[1]]
  X <- cbind(1, data$x)
  y <- 2 + data$x + rnorm(8)[site] + rnorm(40)[subject] + rnorm(data$N)
  model <- mixed_model(list(subject, site), list(matrix(1, data$N, 1), X), X, y)
  layout <- quor:::mixed_layout(list(site, subject), c(2L, 1L), 2L, seq_len(data$N))
  set.seed(12)
  factors <- list(random_factor(1), random_factor(2))
  for (block_rows in c(30L, 100L, 1000L)) {
    decomposed <- quor:::decompose_designs(list(X, matrix(1, data$N, 1)), X, y, layout,
                                           block_rows = block_rows)
    expect_identical(decomposed$dims, quor:::decomposed_model(model$zx, model$dims)$dims)
    for (reml in 0:1) {
      value <- loglik_at_factors(model, factors, reml, decomposed$zx, decomposed$dims) +
        loglik_constant(data$N, 2, reml)
      expect_equal(value, dense_profiled_loglik(model, factors, reml), tolerance = 1e-10,
                   label = sprintf("blocks of %d rows, reml %d", block_rows, reml))
    }
    # The estimates' column holds the fixed effects and every group's predictions.
    estimates <- function(m) {
      stored <- .C(quor:::C_mixed_estimate, as.double(m$zx), m$dims, unlist(factors), 0L, logLik = 0,
                   stored = double(m$dims[5] * 6), 0L)$stored
      matrix(stored, m$dims[5])[, 6]
    }
    blocked <- estimates(decomposed)
    fixed <- stored_rows(quor:::mixed_dims_list(decomposed$dims), 3, 1)$rows
    expect_equal(blocked[fixed], dense_gls(model, factors)$beta, tolerance = 1e-10)
    expect_equal(blocked, estimates(model), tolerance = 1e-10)
  }
  # One level is decomposed group by group in compiled code, here with groups of one row (a
  # random intercept and slope: they own more rows than they have) among groups of six, and
  # groups of five whose slope column is constant, or constant but for a relative 1e-8 or 1e-4
  # (rank decisions near LINPACK's tolerance, and a design well within it), rows shuffled: the
  # whole model's dims, and its log-likelihood and estimates at given factors.
  set.seed(14)
  n <- 100
  order <- sample(n)
  g <- factor(c(rep(1:10, each = 6), 11:30, rep(31:34, each = 5)))[order]
  x <- c(rnorm(80), 3, 3, 3, 3, 3, 3 + 1e-8 * rnorm(5), 3 + 1e-4 * rnorm(5), 3 + 3e-6 * rnorm(5))[order]
  Z <- cbind(1, x)
  small <- mixed_model(list(g), list(Z), Z, x + rnorm(n))
  direct <- quor:::decompose_designs(list(Z), Z, small$y, quor:::mixed_layout(list(g), 2L, 2L, seq_len(n)))
  whole <- quor:::decomposed_model(small$zx, small$dims)
  expect_identical(direct$dims, whole$dims)
  factors <- list(random_factor(2))
  for (reml in 0:1)
    expect_equal(loglik_at_factors(small, factors, reml, direct$zx, direct$dims),
                 loglik_at_factors(small, factors, reml, whole$zx, whole$dims), tolerance = 1e-12)
  estimates <- function(m) .C(quor:::C_mixed_estimate, as.double(m$zx), m$dims, unlist(factors), 1L, logLik = 0,
                              stored = double(m$dims[5] * 5), 0L)$stored
  expect_equal(matrix(estimates(direct), direct$dims[5])[, 5], matrix(estimates(whole), whole$dims[5])[, 5],
               tolerance = 1e-10)
})

test_that("bad input ends in a clear error before the core is called", {
  d <- Orange
  cases <- list(
    list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, as.matrix(d))), "data frame"),
    list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, d[0, ])), "no rows"),
    list(quote(fit_lmm(circumference ~ age, ~ 1, d)), "grouping factors"),
    list(quote(fit_lmm(circumference ~ age, 1, d)), "one-sided formula"),
    list(quote(fit_lmm(~ age, ~ 1 | Tree, d)), "two-sided formula"),
    list(quote(fit_lmm(circumference ~ height, ~ 1 | Tree, d)), "not found"),
    list(quote(fit_lmm(circumference ~ age + I(2 * age), ~ 1 | Tree, d)), "rank deficient"),
    list(quote(fit_lmm(Tree ~ age, ~ 1 | Tree, d)), "numeric"),
    list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, d[1:2, ])), "too few observations"),
    list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, d, method = "OLS")), "should be one of"),
    list(quote(fit_lmm(circumference ~ age, ~ 1 | Tree, d, control = list(em_iterations = -1))), "non-negative"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])

  with_missing <- d
  with_missing$circumference[3] <- NA
  expect_message(fit <- fit_lmm(circumference ~ age, ~ 1 | Tree, with_missing), "^dropping 1 row with missing values\n$")
  expect_identical(nobs(fit), nrow(d) - 1L)
  expect_message(fit_lmm(circumference ~ age, ~ 1 | Tree, with_missing, na.action = na.exclude),
                 "leaving out 1 row with missing values \\(padded back with NA")
})

test_that("the maximum does not depend on the EM iterations of the start, and the status says so", {
  # Orange's random slope has two local maxima (an intercept variance near zero, and the
  # larger one at a correlation near -1); ChickWeight's random slope failed outright after
  # zero or one EM iteration.
  # The reference: the better of the dense interior maximum and the maximum over the
  # boundary, the relative covariances v v' of rank one.
  orange <- dense_model(Orange, "circumference", ~ age, function(d) cbind(1, d$age), "Tree")
  boundary <- function(v) -dense_profiled_loglik(orange, reml = TRUE, Psi = list(tcrossprod(v)))
  edge <- stats::optim(c(0.1, 0.001), boundary, control = list(reltol = 1e-14, maxit = 5000))
  edge <- stats::optim(edge$par, boundary, method = "BFGS", control = list(reltol = 1e-15))
  reference <- max(dense_maximum(orange, reml = TRUE)$loglik, -edge$value)
  values <- vapply(c(0, 1, 2, 4, 25), function(k) {
    fit <- fit_lmm(circumference ~ age, ~ age | Tree, Orange, control = list(em_iterations = k))
    expect_identical(fit$status, "converged")
    as.numeric(logLik(fit))
  }, 0)
  expect_lt(max(abs(values - reference)), 1e-4)
  expect_lt(max(values), reference + 1e-8)
  default <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
  for (k in 0:1) {
    fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight, control = list(em_iterations = k))
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(default)), tolerance = 1e-8)
    expect_equal(coef(fit), coef(default), tolerance = 1e-6)
  }
  expect_output(print(default), "REML: converged")
  expect_output(print(summary(default)), "Fit converged")
})

test_that("random effects that the data cannot identify are refused", {
  one_each <- transform(Orange[1:30, ], g = seq_len(30))
  twice <- transform(Orange, age2 = 2 * age)
  cases <- list(
    list(quote(fit_lmm(circumference ~ age, ~ age | g, one_each)), "at most 1 observation, no more than its 2"),
    list(quote(fit_lmm(circumference ~ age, ~ 1 | g, one_each)), "cannot be told apart"),
    list(quote(fit_lmm(circumference ~ age, ~ age + age2 | Tree, twice)), "collinear: 'age2'"),
    list(quote(fit_lmm(circumference ~ big, ~ 1 | Tree, transform(Orange, big = age * 1e200))),
         "'big' has values too large to square"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  # Groups of two with one random effect each are identified.
  pairs <- transform(Orange[1:30, ], g = rep(1:15, each = 2))
  expect_s3_class(fit_lmm(circumference ~ age, ~ 1 | g, pairs), "quor_lmm")
})

test_that("each level may have its own random-effects terms", {
  # Sites with a random intercept, subjects within them with a random intercept and slope.
  set.seed(8)
  d <- expand.grid(obs = 1:6, subject = 1:5, site = factor(1:6))
  d$subject <- factor(paste(d$site, d$subject))
  d$x <- stats::runif(nrow(d))
  b_site <- stats::rnorm(6, 0, 2)
  b_subject <- t(t(chol(matrix(c(1, 0.15, 0.15, 0.25), 2))) %*% matrix(stats::rnorm(60), 2))
  s <- as.integer(d$subject)
  d$y <- 1 + 2 * d$x + b_site[d$site] + b_subject[s, 1] + b_subject[s, 2] * d$x + stats::rnorm(nrow(d), 0, 0.5)
  model <- mixed_model(list(d$subject, d$site), list(cbind(1, d$x), matrix(1, nrow(d), 1)), cbind(1, d$x), d$y)
  # The dense log-likelihood over the relative covariances L L' of both levels (L lower
  # triangular with free entries, so that singular covariances are reached too).
  dense <- function(par, reml) {
    subject <- matrix(c(par[1], par[2], 0, par[3]), 2)
    dense_profiled_loglik(model, reml = reml, Psi = list(tcrossprod(subject), matrix(par[4]^2)))
  }
  for (method in c("ML", "REML")) {
    reml <- method == "REML"
    fit <- fit_lmm(y ~ x, list(site = ~ 1, subject = ~ x), d, method = method)
    expect_identical(fit$status, "converged", label = method)
    Psi <- rev(fit$relative_covariance)
    value <- dense_profiled_loglik(model, reml = reml, Psi = Psi)
    expect_equal(as.numeric(logLik(fit)), value, tolerance = 1e-10, label = method)
    # From the fit's covariances and from a start elsewhere, the dense maximum is no higher.
    L <- t(chol(Psi[[1]] + diag(1e-12, 2)))
    for (start in list(c(L[1, 1], L[2, 1], L[2, 2], sqrt(Psi[[2]][1, 1])), c(1, 0, 1, 1))) {
      best <- stats::optim(start, function(par) -dense(par, reml), method = "BFGS", control = list(reltol = 1e-14))
      expect_lt(-best$value - value, 1e-6 * abs(value), label = method)
    }
  }
  expect_false(is_boundary(fit))
  expect_named(fit$random_effects, c("site", "subject"))
  expect_identical(colnames(fit$random_effects$subject), c("(Intercept)", "x"))
  expect_identical(attr(logLik(fit), "df"), 2L + 1L + 3L + 1L)
  expect_equal(predict(fit, d), fitted(fit))
  expect_identical(rownames(confint(fit))[3:7], c("sd((Intercept)|site)", "sd((Intercept)|subject)", "sd(x|subject)",
                                                  "cor((Intercept),x|subject)", "sigma"))
  co2 <- transform(CO2, k = conc / 1000)
  # Terms computed in the formula; a general covariance does not depend on their scale.
  expect_equal(as.numeric(logLik(fit_lmm(uptake ~ k, list(Type = ~ 1, Plant = ~ I(conc / 1000)), co2))),
               as.numeric(logLik(fit_lmm(uptake ~ k, list(Type = ~ 1, Plant = ~ k), co2))), tolerance = 1e-8)
  # The same terms at every level: the list is the single formula, and update() replaces one
  # form by the other.
  listed <- fit_lmm(uptake ~ k, list(Type = ~ 1, Plant = ~ 1), co2)
  expect_equal(logLik(listed), logLik(fit_lmm(uptake ~ k, ~ 1 | Type / Plant, co2)))
  expect_equal(logLik(update(listed, random = ~ 1 | Type / Plant)), logLik(listed))
  refused <- list(
    list(quote(fit_lmm(uptake ~ k, list(~ 1, ~ k), co2)), "must name its grouping factors"),
    list(quote(fit_lmm(uptake ~ k, list(Type = ~ 1, Plant = ~ k | Plant), co2)), "one-sided formula of terms"),
    list(quote(fit_lmm(uptake ~ k, list(Type = ~ 1, Plant = "k"), co2)), "one-sided formula of terms"),
    list(quote(fit_lmm(uptake ~ k, list(Type = ~ 1, Plant = ~ k), co2, covariance = "compsymm")),
         "compound symmetry needs at least two"))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})


test_that("grouping levels that are not nested are refused with what the model can represent", {
  theoph_model <- conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) /
    (exp(lKa) - exp(lKe))
  refused <- list(
    list(quote(fit_lmm(weight ~ Time, ~ 1 | Chick + Diet, ChickWeight)), "'Chick \\+ Diet' is not a grouping factor"),
    list(quote(fit_lmm(weight ~ Time, ~ 1 | Chick * Diet, ChickWeight)), "crossed grouping factors cannot"),
    list(quote(fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick + Diet))), "not a grouping"),
    # Diet does not split the chicks: the same groups twice, in the wrong order.
    list(quote(fit_lmm(weight ~ Time, list(Chick = ~ 1, Diet = ~ 1), ChickWeight)),
         "groups of Diet within Chick are those of Chick.*Diet before Chick"),
    list(quote(fit_lmm(weight ~ Time, ~ 1 | Chick / Diet, ChickWeight)), "groups of Diet within Chick"),
    list(quote(fit_nlmm(theoph_model, Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa ~ 1, groups = ~ Subject / Dose,
                        start = c(lKe = -2.5, lKa = 0.5, lCl = -3))), "groups of Dose within Subject"),
    # Crossed factors in a list would be nested silently.
    list(quote(fit_lmm(breaks ~ 1, list(wool = ~ 1, tension = ~ 1), warpbreaks)),
         "tension's group 'L' occurs in 2 groups of wool.*~ 1 \\| wool/tension"))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # Nesting written as such fits: the combinations of wool and tension, as one factor.
  nested <- fit_lmm(breaks ~ 1, ~ 1 | wool / tension, warpbreaks)
  cells <- fit_lmm(breaks ~ 1, list(wool = ~ 1, cell = ~ 1), transform(warpbreaks, cell = interaction(wool, tension)))
  expect_equal(as.numeric(logLik(nested)), as.numeric(logLik(cells)), tolerance = 1e-10)
  expect_identical(fit_lmm(weight ~ Time, list(Diet = ~ 1, Chick = ~ 1), ChickWeight)$status, "converged")
})

test_that("a random slope's units do not change the fit, from 1e-12 to 1e12", {
  # The same model with the slope's covariate in other units: the same log-likelihood, the
  # fixed effects unchanged, the slope's standard deviation and effects in the new units.
  set.seed(1)
  d <- data.frame(g = factor(rep(1:30, each = 8)), time = rep(0:7, 30), site = factor(rep(1:6, each = 40)))
  d$x <- stats::rnorm(nrow(d))
  d$y <- 1 + d$x + stats::rnorm(30)[d$g] + stats::rnorm(30, sd = 0.5)[d$g] * d$time + stats::rnorm(6)[d$site] +
    stats::rnorm(nrow(d))
  models <- list(
    "random intercept and slope" = function(data, v) fit_lmm(y ~ x, stats::as.formula(paste("~", v, "| g")), data),
    "slope without intercept" = function(data, v) fit_lmm(y ~ x, stats::as.formula(paste("~ 0 +", v, "| g")), data),
    "diagonal, ML" = function(data, v)
      fit_lmm(y ~ x, stats::as.formula(paste("~", v, "| g")), data, covariance = "diagonal", method = "ML"),
    "AR(1) errors" = function(data, v)
      fit_lmm(y ~ x, stats::as.formula(paste("~", v, "| g")), data, correlation = cor_ar1()),
    "inner of two levels" = function(data, v)
      fit_lmm(y ~ x, list(site = ~ 1, g = stats::as.formula(paste("~", v))), data))
  # Under the memory checker, the extremes only.
  scalings <- if (under_memory_checker()) 10^c(-12, 12) else 10^c(-12, -6, -3, 3, 6, 12)
  for (name in names(models)) {
    reference <- models[[name]](d, "time")
    slope <- variance_components(reference)$g$sd[["time"]]
    for (s in scalings) {
      label <- sprintf("%s, time times %g", name, s)
      fit <- models[[name]](transform(d, tt = time * s), "tt")
      expect_identical(fit$status, "converged", label = label)
      expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(reference)), tolerance = 1e-9, label = label)
      expect_equal(coef(fit), coef(reference), tolerance = 1e-6, label = label)
      expect_equal(variance_components(fit)$g$sd[["tt"]] * s, slope, tolerance = 1e-5, label = label)
      expect_equal(random_effects(fit)$g[, "tt"] * s, random_effects(reference)$g[, "time"], tolerance = 1e-5,
                   label = label)
    }
  }
})
