# Satterthwaite's and Kenward and Roger's degrees of freedom: exact in balanced designs, and
# against the same approximations written out on the N x N covariance matrix.

# The error strata of aov(): each term's F and the residual df of its stratum.
strata_tests <- function(model, data) {
  rows <- list()
  for (stratum in summary(stats::aov(model, data))) {
    table <- stratum[[1]]
    terms <- trimws(rownames(table))
    residual <- table[terms == "Residuals", "Df"]
    for (term in setdiff(terms, "Residuals"))
      rows[[term]] <- c(F = table[terms == term, "F value"], df = residual)
  }
  do.call(rbind, rows)
}

test_that("in balanced designs both approximations give aov()'s error-strata F tests", {
  # The marginal tests are aov()'s under contrasts orthogonal in balanced data (sum-to-zero);
  # under treatment contrasts a main effect's columns are a simple effect, which draws on the
  # other strata.
  old <- options(contrasts = c("contr.sum", "contr.poly"))
  on.exit(options(old))
  set.seed(3)
  split <- expand.grid(B = factor(1:3), plot = factor(1:3), block = factor(1:6))
  split$A <- factor(as.integer(split$plot))
  split$y <- stats::rnorm(nrow(split)) + 2 * stats::rnorm(18)[interaction(split$block, split$plot)] +
    stats::rnorm(6)[split$block] + as.integer(split$A)
  cases <- list(
    list(y ~ A * B, ~ 1 | block/plot, split, y ~ A * B + Error(block/plot)),
    list(yield ~ N * P * K, ~ 1 | block, npk, yield ~ N * P * K + Error(block)))
  for (case in cases) for (ddf in c("satterthwaite", "kenward-roger")) {
    expected <- strata_tests(case[[4]], case[[3]])
    fit <- fit_lmm(case[[1]], case[[2]], case[[3]])
    label <- paste(deparse(case[[1]]), ddf)
    for (type in c("sequential", "marginal")) {
      table <- anova(fit, type = type, ddf = ddf)
      expect_equal(table[rownames(expected), "denDF"], unname(expected[, "df"]), tolerance = 1e-6, label = label)
      expect_equal(table[rownames(expected), "F value"], unname(expected[, "F"]), tolerance = 1e-6, label = label)
    }
  }
})

test_that("the paired t test is reproduced, in summary() and confint()", {
  fit <- fit_lmm(extra ~ group, ~ 1 | ID, sleep)
  paired <- stats::t.test(sleep$extra[sleep$group == "2"], sleep$extra[sleep$group == "1"], paired = TRUE)
  for (ddf in c("satterthwaite", "kenward-roger")) {
    table <- summary(fit, ddf = ddf)$fixed
    expect_equal(table["group2", "DF"], unname(paired$parameter), tolerance = 1e-6, label = ddf)
    expect_equal(table["group2", "t value"], unname(paired$statistic), tolerance = 1e-6, label = ddf)
    expect_equal(unname(confint(fit, "group2", ddf = ddf)[1, ]), as.vector(paired$conf.int), tolerance = 1e-6,
                 label = ddf)
  }
})

# The two approximations written out on V (N x N, a function of the parameters theta in the
# fit's reported terms), its derivatives by central differences: for the rows L,
# Satterthwaite's df from the differences of L Phi(theta) L', Kenward and Roger's adjusted
# covariance, F and df. Returns a function of L giving both tests.
dense_tests <- function(X, beta, V_of, theta, reml = TRUE) {
  k <- length(theta)
  h <- 1e-4 * pmax(1, abs(theta))
  at <- function(...) {
    x <- theta
    for (s in list(...)) x[s[1]] <- x[s[1]] + s[2] * h[s[1]]
    x
  }
  V <- V_of(theta)
  Vi <- solve(V)
  Phi_of <- function(t) solve(t(X) %*% solve(V_of(t), X))
  Phi <- Phi_of(theta)
  dV <- lapply(seq_len(k), function(r) (V_of(at(c(r, 1))) - V_of(at(c(r, -1)))) / (2 * h[r]))
  d2V <- function(r, s) {
    if (r == s) return((V_of(at(c(r, 1))) - 2 * V + V_of(at(c(r, -1)))) / h[r]^2)
    (V_of(at(c(r, 1), c(s, 1))) - V_of(at(c(r, 1), c(s, -1))) - V_of(at(c(r, -1), c(s, 1))) +
       V_of(at(c(r, -1), c(s, -1)))) / (4 * h[r] * h[s])
  }
  projection <- if (reml) Vi - Vi %*% X %*% Phi %*% t(X) %*% Vi else Vi
  information <- matrix(0, k, k)
  for (r in seq_len(k)) for (s in seq_len(k))
    information[r, s] <- sum(diag(projection %*% dV[[r]] %*% projection %*% dV[[s]])) / 2
  W <- solve(information)
  P <- lapply(dV, function(D) t(X) %*% Vi %*% D %*% Vi %*% X)
  U <- 0
  for (r in seq_len(k)) for (s in seq_len(k)) {
    Q <- t(X) %*% Vi %*% dV[[r]] %*% Vi %*% dV[[s]] %*% Vi %*% X
    R <- t(X) %*% Vi %*% d2V(r, s) %*% Vi %*% X
    U <- U + W[r, s] * (Q - P[[r]] %*% Phi %*% P[[s]] - R / 4)
  }
  adjusted <- Phi + 2 * Phi %*% U %*% Phi
  Phi_steps <- lapply(seq_len(k), function(r) list(Phi_of(at(c(r, 1))), Phi_of(at(c(r, -1)))))
  satterthwaite_one <- function(l) {
    g <- vapply(seq_len(k), function(r)
      drop(l %*% (Phi_steps[[r]][[1]] - Phi_steps[[r]][[2]]) %*% l) / (2 * h[r]), 0)
    2 * drop(l %*% Phi %*% l)^2 / drop(t(g) %*% W %*% g)
  }
  function(L) {
    q <- nrow(L)
    M <- L %*% Phi %*% t(L)
    b <- L %*% beta
    e <- eigen(M, symmetric = TRUE)
    nu <- vapply(seq_len(q), function(j) satterthwaite_one(drop(t(e$vectors[, j]) %*% L)), 0)
    E <- sum(nu[nu > 2] / (nu[nu > 2] - 2))
    Theta <- t(L) %*% solve(M) %*% L
    A <- lapply(P, function(Pr) Theta %*% Phi %*% Pr %*% Phi)
    A1 <- sum(W * outer(vapply(A, function(a) sum(diag(a)), 0), vapply(A, function(a) sum(diag(a)), 0)))
    A2 <- sum(W * outer(seq_len(k), seq_len(k), Vectorize(function(r, s) sum(diag(A[[r]] %*% A[[s]])))))
    B <- (A1 + 6 * A2) / (2 * q)
    g <- ((q + 1) * A1 - (q + 4) * A2) / ((q + 2) * A2)
    c1 <- g / (3 * q + 2 * (1 - g))
    c2 <- (q - g) / (3 * q + 2 * (1 - g))
    c3 <- (q + 2 - g) / (3 * q + 2 * (1 - g))
    Estar <- 1 / (1 - A2 / q)
    Vstar <- 2 / q * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
    m <- 4 + (q + 2) / (q * Vstar / (2 * Estar^2) - 1)
    list(satterthwaite = c(F = drop(t(b) %*% solve(M, b)) / q, df = if (q == 1) nu else 2 * E / (E - q)),
         "kenward-roger" = c(F = m / (Estar * (m - 2)) * drop(t(b) %*% solve(L %*% adjusted %*% t(L), b)) / q,
                             df = m),
         se = sqrt(diag(adjusted)))
  }
}

# Block-diagonal sum of Z_g D Z_g' over the groups g.
group_covariance <- function(Z, groups, D) {
  V <- matrix(0, nrow(Z), nrow(Z))
  for (rows in split(seq_len(nrow(Z)), groups)) V[rows, rows] <- Z[rows, , drop = FALSE] %*% D %*% t(Z[rows, , drop = FALSE])
  V
}
ar1_matrix <- function(groups, phi) {
  C <- matrix(0, length(groups), length(groups))
  for (rows in split(seq_along(groups), groups)) C[rows, rows] <- phi^abs(outer(seq_along(rows), seq_along(rows), "-"))
  C
}

test_that("in unbalanced designs both approximations agree with their dense forms", {
  set.seed(11)
  # A split plot with missing sub-plots.
  split <- expand.grid(B = factor(1:3), plot = factor(1:3), block = factor(1:5))
  split$A <- factor(as.integer(split$plot))
  split$y <- stats::rnorm(nrow(split)) + stats::rnorm(15)[interaction(split$block, split$plot)] +
    stats::rnorm(5)[split$block] + as.integer(split$A)
  split <- split[-c(2, 7, 8, 20, 31), ]
  split_fit <- fit_lmm(y ~ A + B, ~ 1 | block/plot, split)
  # Random intercepts and slopes in groups of 3 to 9 rows.
  sizes <- c(3, 9, 4, 7, 5, 8, 3, 6)
  slopes <- data.frame(g = factor(rep(seq_along(sizes), sizes)))
  slopes$x <- stats::runif(nrow(slopes), 0, 4)
  slopes$z <- factor(sample(c("u", "v"), nrow(slopes), replace = TRUE))
  slopes$y <- 1 + slopes$x + stats::rnorm(8)[slopes$g] + stats::rnorm(8, sd = 0.5)[slopes$g] * slopes$x +
    stats::rnorm(nrow(slopes))
  # AR(1) errors within subjects.
  serial <- data.frame(g = factor(rep(1:7, c(5, 8, 6, 4, 7, 8, 5))))
  serial$x <- stats::rnorm(nrow(serial))
  serial$arm <- factor(rep(c("a", "b", "a", "b", "a", "b", "a"), c(5, 8, 6, 4, 7, 8, 5)))
  serial$y <- serial$x + stats::rnorm(7)[serial$g] + as.vector(stats::filter(stats::rnorm(nrow(serial)), 0.6, "recursive"))
  serial$v <- stats::runif(nrow(serial), 1, 3)
  # An unstructured correlation over three visits with a variance per visit, visits missing.
  trial <- data.frame(id = factor(rep(1:15, each = 3)), visit = rep(1:3, 15),
                      arm = factor(rep(rep(c("p", "t"), length.out = 15), each = 3)))
  trial$y <- as.vector(t(matrix(stats::rnorm(45), 15) %*% chol(matrix(c(1, 0.6, 0.3, 0.6, 2, 0.9, 0.3, 0.9, 3), 3))))
  trial <- trial[-c(2, 9, 16, 30, 44), ]
  trial$fvisit <- factor(trial$visit)
  exchangeable <- function(groups, rho) {
    C <- diag(length(groups))
    for (rows in split(seq_along(groups), groups)) C[rows, rows] <- rho + (1 - rho) * diag(length(rows))
    C
  }

  cases <- list(
    list(fit = split_fit, V_of = function(t) {
      Zb <- matrix(1, nrow(split), 1)
      t[1] * group_covariance(Zb, split$block, diag(1)) +
        t[2] * group_covariance(Zb, interaction(split$block, split$plot), diag(1)) + t[3] * diag(nrow(split))
    }, theta = c(variance_components(split_fit)$block$covariance, variance_components(split_fit)$plot$covariance,
                 sigma(split_fit)^2)),
    list(fit = fit_lmm(y ~ x + z, ~ x | g, slopes), data = slopes),
    list(fit = fit_lmm(y ~ x + z, ~ x | g, slopes, method = "ML"), data = slopes, reml = FALSE),
    list(fit = fit_lmm(y ~ x + arm, ~ 1 | g, serial, correlation = cor_ar1()), V_of = function(t)
      t[1] * group_covariance(matrix(1, nrow(serial), 1), serial$g, diag(1)) + t[2] * ar1_matrix(serial$g, t[3])),
    list(fit = fit_gls(y ~ x + arm, serial, correlation = cor_ar1(~ 1 | g), weights = var_power(~ v)),
         V_of = function(t) t[1] * diag(serial$v^t[3]) %*% ar1_matrix(serial$g, t[2]) %*% diag(serial$v^t[3])),
    list(fit = fit_gls(y ~ fvisit + arm, trial, correlation = cor_unstructured(~ visit | id),
                       weights = var_strata(~ 1 | fvisit)), V_of = function(t) {
      C <- diag(3)
      C[cbind(c(1, 1, 2), c(2, 3, 3))] <- C[cbind(c(2, 3, 3), c(1, 1, 2))] <- t[2:4]
      V <- matrix(0, nrow(trial), nrow(trial))
      sd <- c(1, t[5:6])[trial$visit]
      for (rows in split(seq_len(nrow(trial)), trial$id))
        V[rows, rows] <- t[1] * outer(sd[rows], sd[rows]) * C[trial$visit[rows], trial$visit[rows]]
      V
    }),
    list(fit = fit_gls(y ~ x + arm, serial, correlation = cor_exchangeable(~ 1 | g)),
         V_of = function(t) t[1] * exchangeable(serial$g, t[2])))
  cases[[2]]$V_of <- cases[[3]]$V_of <- function(t) {
    D <- matrix(c(t[1], t[2], t[2], t[3]), 2)
    group_covariance(cbind(1, slopes$x), slopes$g, D) + t[4] * diag(nrow(slopes))
  }
  D_of <- function(fit) {
    D <- variance_components(fit)$g$covariance
    D[lower.tri(D, diag = TRUE)]
  }
  cases[[2]]$theta <- c(D_of(cases[[2]]$fit), sigma(cases[[2]]$fit)^2)
  cases[[3]]$theta <- c(D_of(cases[[3]]$fit), sigma(cases[[3]]$fit)^2)
  cases[[4]]$theta <- c(variance_components(cases[[4]]$fit)$g$covariance, sigma(cases[[4]]$fit)^2,
                        cases[[4]]$fit$correlation)
  cases[[5]]$theta <- c(sigma(cases[[5]]$fit)^2, cases[[5]]$fit$correlation, cases[[5]]$fit$variance)
  cases[[6]]$theta <- c(sigma(cases[[6]]$fit)^2, cases[[6]]$fit$correlation, cases[[6]]$fit$variance[-1])
  cases[[7]]$theta <- c(sigma(cases[[7]]$fit)^2, cases[[7]]$fit$correlation)

  for (i in seq_along(cases)) {
    case <- cases[[i]]
    fit <- case$fit
    reml <- is.null(case$reml)
    X <- model.matrix(fit)
    beta <- coef(fit)
    dense <- dense_tests(X, beta, case$V_of, case$theta, reml)
    expect_equal(solve(t(X) %*% solve(case$V_of(case$theta), X)), vcov(fit), ignore_attr = TRUE,
                 tolerance = 1e-6, label = paste("case", i, "covariance"))
    terms <- fixed_terms(fit)
    basis <- list(sequential = chol(solve(vcov(fit))), marginal = diag(length(beta)))
    for (ddf in c("satterthwaite", if (reml) "kenward-roger")) {
      label <- paste("case", i, ddf)
      for (type in names(basis)) {
        table <- anova(fit, type = type, ddf = ddf)
        for (term in names(terms)) {
          k <- terms[[term]]
          expected <- dense(solve(basis[[type]][k, k, drop = FALSE], basis[[type]][k, , drop = FALSE]))[[ddf]]
          expect_equal(table[term, "denDF"], unname(expected["df"]), tolerance = 1e-6, label = paste(label, type, term))
          expect_equal(table[term, "F value"], unname(expected["F"]), tolerance = 1e-6, label = paste(label, type, term))
        }
      }
      coefficients <- summary(fit, ddf = ddf)$fixed
      for (j in seq_along(beta)) {
        single <- dense(diag(length(beta))[j, , drop = FALSE])
        expect_equal(coefficients[j, "DF"], unname(single[[ddf]]["df"]), tolerance = 1e-6, label = paste(label, j))
        if (ddf == "kenward-roger")
          expect_equal(coefficients[j, "Std. Error"], unname(single$se[j]), tolerance = 1e-6, label = paste(label, j))
      }
    }
  }
})

test_that("the small-sample degrees of freedom do not depend on the response's units", {
  # The response times k: the covariance parameters' scales change by k^2 (and the information's
  # rows and columns with them), the fixed effects by k, the df not at all. Kenward and Roger's
  # adjusted covariance is invariant where the parameters change linearly with the units; a
  # power of the fitted values couples sigma and the power (sigma k^(1 - power)), and there it
  # depends on the parametrisation, as the method does.
  fits <- list(
    "GLS, AR(1)" = function(k) fit_gls(I(weight * k) ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick)),
    "GLS, power of a covariate" = function(k)
      fit_gls(I(weight * k) ~ Time, ChickWeight, weights = var_power(~ I(Time + 1))),
    "GLS, power of the mean" = function(k) fit_gls(I(weight * k) ~ Time, ChickWeight, weights = var_power()),
    "random slopes, CAR(1)" = function(k)
      fit_lmm(I(weight * k) ~ Time, ~ Time | Chick, ChickWeight, correlation = cor_car1(~ Time)),
    "random intercept, power of the mean" = function(k)
      fit_lmm(I(weight * k) ~ Time, ~ 1 | Chick, ChickWeight, weights = var_power()))
  linear_in_units <- !grepl("power of the mean", names(fits))
  # Under the memory checker, the extremes only.
  unit_factors <- if (under_memory_checker()) c(1e-4, 1e4) else c(1e-4, 1e-2, 1e2, 1e4)
  # A fit at other units stops at its own tolerance: the df agree to its digits.
  tolerance <- 1e-4
  for (i in seq_along(fits)) {
    reference <- fits[[i]](1)
    fixed <- names(coef(reference))
    for (k in unit_factors) {
      fit <- fits[[i]](k)
      for (ddf in c("satterthwaite", "kenward-roger")) {
        at <- sprintf("%s, units times %g, %s", names(fits)[i], k, ddf)
        expect_equal(coef(summary(fit, ddf = ddf))[, "DF"], coef(summary(reference, ddf = ddf))[, "DF"],
                     tolerance = tolerance, label = at)
        expect_equal(anova(fit, ddf = ddf)$denDF, anova(reference, ddf = ddf)$denDF, tolerance = tolerance, label = at)
        if (requireNamespace("emmeans", quietly = TRUE)) {
          means <- function(f) summary(emmeans::emmeans(f, ~ Time, at = list(Time = 10), ddf = ddf, data = ChickWeight))
          expect_equal(means(fit)$df, means(reference)$df, tolerance = tolerance, label = at)
        }
        if (ddf == "satterthwaite" || linear_in_units[i])
          expect_equal(confint(fit, fixed, ddf = ddf) / k, confint(reference, fixed, ddf = ddf), tolerance = tolerance,
                       label = at)
      }
    }
  }
})

test_that("with random slopes, Kenward-Roger and containment intervals cover near the nominal level", {
  skip_if(under_memory_checker(), "a simulation of many fits; its paths are the tests' above")
  # Random slopes on six subjects of unequal sizes: the slope's variance comes from six
  # subjects' slopes, so its df are the subjects' (containment: 6 - 1); the same interval on the
  # observations' df (N less the subjects less one) falls short.
  set.seed(2026)
  sizes <- c(4, 9, 5, 12, 6, 8)
  d <- data.frame(g = factor(rep(seq_along(sizes), sizes)))
  d$x <- unlist(lapply(sizes, function(n) seq(0, 3, length.out = n)))
  replicates <- 1000
  methods <- c("containment", "kenward-roger", "observations")
  covered <- matrix(FALSE, replicates, 3, dimnames = list(NULL, methods))
  for (r in seq_len(replicates)) {
    d$y <- 2 + d$x + stats::rnorm(6)[d$g] + stats::rnorm(6, sd = 0.7)[d$g] * d$x + stats::rnorm(nrow(d), sd = 0.5)
    fit <- suppressWarnings(fit_lmm(y ~ x, ~ x | g, d))
    for (ddf in methods[1:2]) {
      ci <- confint(fit, "x", ddf = ddf)
      covered[r, ddf] <- ci[1, 1] < 1 && 1 < ci[1, 2]
    }
    half <- stats::qt(0.975, nrow(d) - 6 - 1) * sqrt(vcov(fit)["x", "x"])
    covered[r, "observations"] <- abs(coef(fit)[["x"]] - 1) < half
  }
  coverage <- 100 * colMeans(covered)
  # A binomial standard error of 0.7 points at 1,000 replicates: both methods within 1.5
  # points of 95, the observations' df more than 1.5 points short.
  expect_lt(abs(coverage[["kenward-roger"]] - 95), 1.5)
  expect_lt(abs(coverage[["containment"]] - 95), 1.5)
  expect_lt(coverage[["observations"]], 95 - 1.5)
})

test_that("the method is chosen by argument or option, said in the tables, and refused where it does not apply", {
  fit <- fit_lmm(extra ~ group, ~ 1 | ID, sleep)
  old <- options(quor.ddf = "kenward-roger")
  on.exit(options(old))
  expect_match(attr(anova(fit), "heading"), "Kenward-Roger")
  expect_output(print(summary(fit)), "Fixed effects \\(Kenward-Roger degrees of freedom\\)")
  options(quor.ddf = NULL)
  expect_match(attr(anova(fit), "heading"), "containment")
  expect_output(print(summary(fit_gls(extra ~ group, sleep), ddf = "satterthwaite")),
                "Coefficients \\(Satterthwaite degrees of freedom\\)")
  gnls <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                   start = c(Vm = 200, K = 0.1))
  refusals <- list(
    list(quote(anova(fit, ddf = "kr")), "'ddf' must be one of"),
    list(quote(summary(fit, ddf = c("satterthwaite", "kenward-roger"))), "'ddf' must be one of"),
    list(quote(anova(fit, fit, ddf = "satterthwaite")), "apply to the Wald tests of one fit"),
    list(quote(anova(fit_lmm(extra ~ group, ~ 1 | ID, sleep, method = "ML"), ddf = "kenward-roger")),
         "for REML fits"),
    list(quote(confint(gnls, ddf = "satterthwaite")), "for the linear fits"),
    list(quote(summary(fit, dff = "satterthwaite")), "does not offer"))
  long <- data.frame(t = 1:1500, y = as.vector(stats::arima.sim(list(ar = 0.5), 1500, rand.gen = function(n, ...) sin(1:n))))
  refusals <- c(refusals, list(list(quote(anova(fit_gls(y ~ t, long, correlation = cor_ar1()), ddf = "satterthwaite")),
                                    "the largest group of this fit has 1500 rows")))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # Without a residual model a GLS fit's df are lm()'s.
  expect_equal(anova(fit_gls(extra ~ group, sleep), ddf = "kenward-roger")[, "denDF"], c(18, 18), tolerance = 1e-8)
  # Under the option a wrong value is refused when used.
  options(quor.ddf = "satterwaite")
  expect_error(anova(fit), "'ddf' must be one of")
})

test_that("the blocks' terms are the same on every number of threads, and refuse what they cannot read", {
  set.seed(5)
  d <- data.frame(g = factor(rep(1:300, each = 4)), x = stats::rnorm(1200))
  d$y <- d$x + stats::rnorm(300)[d$g] + stats::rnorm(1200)
  fit <- fit_lmm(y ~ x, ~ x | g, d, correlation = cor_ar1())
  blocks <- marginal_blocks(fit)
  terms_on <- function(threads) {
    old <- options(quor.threads = within_threads(threads))
    on.exit(options(old))
    .Call(C_quor_marginal_terms, blocks$X, blocks$blocks, blocks$residual, blocks$levels)
  }
  one <- terms_on(1)
  for (threads in c(2, 3, 8)) expect_identical(terms_on(threads), one, label = paste(threads, "threads"))
  residual <- blocks$residual
  bad_starts <- replace(blocks$levels[[1]], 2, list(c(0L, 3L, blocks$levels[[1]]$starts[-(1:2)])))
  refusals <- list(
    list(list(blocks$X, c(0L, 5L), residual, blocks$levels), "must start at row 0 and end at row"),
    list(list(blocks$X, blocks$blocks, residual[-1], blocks$levels), "must be a list of sigma2"),
    list(list(blocks$X, blocks$blocks, replace(residual, 6, list(1)), blocks$levels), "'s' must be a double vector"),
    list(list(blocks$X, blocks$blocks, replace(residual, 3, list(1)), blocks$levels), "'C' must be a double vector"),
    list(list(blocks$X, blocks$blocks, residual, list(bad_starts)), "spans two blocks"),
    list(list(blocks$X, blocks$blocks, residual, list(blocks$levels[[1]][-4])), "a list of Z, starts, D and basis"))
  for (case in refusals) expect_error(do.call(.Call, c(list(C_quor_marginal_terms), case[[1]])), case[[2]])
})
