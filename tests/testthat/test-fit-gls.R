# fit_gls() against lm() and against dense computations for every correlation structure.

test_that("without correlation the fit is lm()", {
  for (method in c("ML", "REML")) {
    fit <- fit_gls(mpg ~ wt + hp, mtcars, method = method)
    reference <- lm(mpg ~ wt + hp, mtcars)
    expect_equal(coef(fit), coef(reference), tolerance = 1e-10)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(reference, REML = method == "REML")), tolerance = 1e-10)
    if (method == "REML") expect_equal(vcov(fit), vcov(reference), tolerance = 1e-10)
  }
  w <- 1 / cars$speed
  fit <- fit_gls(dist ~ speed, cars, weights = w, method = "ML")
  reference <- lm(dist ~ speed, cars, weights = w)
  expect_equal(coef(fit), coef(reference), tolerance = 1e-10)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(reference)), tolerance = 1e-10)
})

# Data in groups: ChickWeight's first 12 chicks at times 0, 2, 4, 6, 8 (every chick has them).
chicks <- local({
  d <- as.data.frame(ChickWeight)
  d <- d[as.integer(as.character(d$Chick)) <= 12 & d$Time <= 8, ]
  d$Chick <- factor(as.character(d$Chick))
  d
})
set.seed(40)
chicks$x <- stats::runif(nrow(chicks))
chicks$y <- stats::runif(nrow(chicks))

structures <- list(
  list(cor = cor_ar1(~ 1 | Chick), C = function(fit, d)
    block_matrix(d$Chick, function(rows) fit$correlation[["Phi"]]^abs(outer(seq_along(rows), seq_along(rows), "-")))),
  list(cor = cor_car1(~ Time | Chick), C = function(fit, d)
    block_matrix(d$Chick, function(rows) fit$correlation[["Phi"]]^abs(outer(d$Time[rows], d$Time[rows], "-")))),
  list(cor = cor_arma(~ Time | Chick, p = 1, q = 1), C = function(fit, d) {
    rho <- c(1, stats::ARMAacf(fit$correlation[["Phi1"]], fit$correlation[["Theta1"]], lag.max = 8)[-1])
    block_matrix(d$Chick, function(rows) matrix(rho[abs(outer(d$Time[rows], d$Time[rows], "-")) + 1], length(rows)))
  }),
  list(cor = cor_exchangeable(~ 1 | Chick), C = function(fit, d)
    block_matrix(d$Chick, function(rows) { m <- matrix(fit$correlation[["Rho"]], length(rows), length(rows)); diag(m) <- 1; m })),
  list(cor = cor_unstructured(~ Time | Chick), C = function(fit, d) unstructured_matrix(fit, d)),
  list(cor = cor_unstructured(~ Time | Chick, parametrisation = "natural"), C = function(fit, d) unstructured_matrix(fit, d)),
  list(cor = cor_spatial(~ x + y | Chick), C = function(fit, d) spatial_matrix(fit, d, "exponential")),
  list(cor = cor_spatial(~ x + y | Chick, kernel = "gaussian", nugget = TRUE), C = function(fit, d) spatial_matrix(fit, d, "gaussian")),
  list(cor = cor_spatial(~ x + y | Chick, kernel = "spherical"), C = function(fit, d) spatial_matrix(fit, d, "spherical")))

unstructured_matrix <- function(fit, d) {
  positions <- sort(unique(d$Time))
  K <- length(positions)
  full <- diag(K)
  k <- 0
  for (a in 1:(K - 1)) for (b in (a + 1):K) {
    k <- k + 1
    full[a, b] <- full[b, a] <- fit$correlation[[k]]
  }
  block_matrix(d$Chick, function(rows) { i <- match(d$Time[rows], positions); full[i, i] })
}

spatial_matrix <- function(fit, d, kernel) {
  nugget <- if ("nugget" %in% names(fit$correlation)) fit$correlation[["nugget"]] else 0
  block_matrix(d$Chick, function(rows) {
    u <- as.matrix(dist(cbind(d$x, d$y)[rows, ])) / fit$correlation[["range"]]
    m <- kernel_values[[kernel]](u) * (1 - nugget)
    diag(m) <- 1
    m
  })
}

test_that("each correlation structure: the fitted value is the dense one and a local maximum", {
  X <- cbind(1, chicks$Time)
  for (s in structures) for (method in c("ML", "REML")) {
    fit <- fit_gls(weight ~ Time, chicks, correlation = s$cor, method = method)
    label <- paste(s$cor$kind, s$cor$parametrisation, s$cor$kernel, method)
    dense <- dense_gls_loglik(X, chicks$weight, s$C(fit, chicks), method == "REML")
    expect_equal(as.numeric(logLik(fit)), dense, tolerance = 1e-8, label = label)
    # No nearby parameter value is better (to 1e-6: the spherical kernel is not smooth
    # where a distance crosses the range).
    structure <- quor:::prepare_correlation(s$cor, chicks)
    at <- function(theta) {
      white <- structure$recalc(cbind(X, chicks$weight)[structure$order, ], theta)
      if (is.null(white)) return(-Inf)  # outside the positive-definite region
      res <- .C(quor:::C_gls_loglik, as.double(white$X), as.integer(c(nrow(X), 2, method == "REML")),
                loglik = white$logdet, 0, NAOK = TRUE)
      res$loglik
    }
    best <- at(fit$theta)
    for (k in seq_along(fit$theta)) for (delta in c(-1e-3, 1e-3)) {
      nearby <- fit$theta
      nearby[k] <- nearby[k] + delta
      expect_lte(at(nearby), best + 1e-6, label = label)
    }
  }
})

test_that("methods, weights with correlation, and refused input", {
  fit <- fit_gls(weight ~ Time, chicks, correlation = cor_ar1(~ 1 | Chick), weights = 1 / (1 + chicks$Time))
  expect_equal(fitted(fit) + residuals(fit), chicks$weight)
  expect_equal(predict(fit, chicks[1:3, ]), fitted(fit)[1:3], ignore_attr = TRUE)
  expect_identical(attr(logLik(fit), "df"), 2L + 1L + 1L)
  expect_output(print(summary(fit)), "Correlation parameters")
  w <- 1 / (1 + chicks$Time)
  C <- block_matrix(chicks$Chick, function(rows) fit$correlation[["Phi"]]^abs(outer(seq_along(rows), seq_along(rows), "-")))
  expect_equal(as.numeric(logLik(fit)), dense_gls_loglik(cbind(1, chicks$Time), chicks$weight, C, TRUE, w), tolerance = 1e-8)

  cases <- list(
    list(quote(fit_gls(weight ~ Time, chicks, correlation = "ar1")), "cor_\\* constructors"),
    list(quote(fit_gls(weight ~ Time, chicks, weights = -chicks$Time)), "positive"),
    list(quote(fit_gls(weight ~ Time, chicks, weights = 1:3)), "one value per row"),
    list(quote(fit_gls(weight ~ Time, chicks, correlation = cor_car1(~ 1 | Chick))), "time covariate"),
    list(quote(fit_gls(weight ~ Time, chicks, correlation = cor_unstructured(~ 1 | Diet))), "position covariate"),
    list(quote(fit_gls(weight ~ Time, chicks, correlation = cor_car1(~ Time | Diet))), "distinct times"),
    list(quote(cor_ar1(value = 1)), "strictly between"),
    list(quote(cor_arma(~ Time | Chick)), "not both zero"),
    list(quote(cor_spatial(~ x | g, kernel = "cubic")), "should be one of"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("both unstructured parametrisations reach the same maximum, above the AR(1) one", {
  ar1 <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
  spherical <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_unstructured(~ Time | Chick))
  natural <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_unstructured(~ Time | Chick, "natural"))
  expect_equal(as.numeric(logLik(natural)), as.numeric(logLik(spherical)), tolerance = 1e-8)
  expect_gt(as.numeric(logLik(spherical)), as.numeric(logLik(ar1)))
  expect_equal(natural$correlation, spherical$correlation, tolerance = 1e-3)
  # Simulated groups with known correlations: both recover them.
  set.seed(41)
  truth <- c(0.6, 0.3, 0.1, 0.5, 0.2, 0.4)  # pairs (1,2), (1,3), (1,4), (2,3), (2,4), (3,4)
  C <- diag(4)
  C[lower.tri(C)] <- truth  # column by column below the diagonal: the same pairs
  C <- C + t(C) - diag(4)
  G <- 300
  d <- data.frame(g = rep(seq_len(G), each = 4), pos = rep(1:4, G), x = rnorm(4 * G))
  d$y <- 1 + d$x + as.vector(t(matrix(rnorm(4 * G), G) %*% chol(C)))
  for (parametrisation in c("spherical", "natural")) {
    fit <- fit_gls(y ~ x, d, correlation = cor_unstructured(~ pos | g, parametrisation))
    expect_lt(max(abs(fit$correlation - truth)), 0.1, label = parametrisation)
  }
})

test_that("ARMA orders above one fit from any start; a failed trial is not the end of the fit", {
  set.seed(42)
  series <- do.call(rbind, lapply(1:40, function(g)
    data.frame(g = g, t = 1:30, x = rnorm(30), e = as.vector(stats::arima.sim(list(ar = c(0.5, 0.3)), 30)))))
  series$y <- 1 + 2 * series$x + series$e
  zero <- fit_gls(y ~ x, series, correlation = cor_arma(~ t | g, p = 2))
  started <- fit_gls(y ~ x, series, correlation = cor_arma(~ t | g, p = 2, value = c(0.4, 0.2)))
  expect_equal(as.numeric(logLik(started)), as.numeric(logLik(zero)), tolerance = 1e-8)
  expect_lt(max(abs(zero$correlation - c(0.5, 0.3))), 0.1)
  mixed <- fit_gls(y ~ x, series, correlation = cor_arma(~ t | g, p = 1, q = 1))
  expect_true(all(abs(mixed$correlation) < 1))
})

test_that("a serial structure's covariate orders each group; AR(1) refuses uneven times", {
  set.seed(43)
  d <- data.frame(g = rep(1:20, each = 6), t = rep(seq(0, 10, by = 2), 20), x = rnorm(120))
  d$y <- d$x + as.vector(replicate(20, stats::arima.sim(list(ar = 0.7), 6)))
  sorted <- fit_gls(y ~ x, d, correlation = cor_ar1(~ 1 | g))
  shuffled <- d[sample(nrow(d)), ]
  by_time <- fit_gls(y ~ x, shuffled, correlation = cor_ar1(~ t | g))
  expect_equal(as.numeric(logLik(by_time)), as.numeric(logLik(sorted)), tolerance = 1e-8)
  expect_equal(by_time$correlation, sorted$correlation, tolerance = 1e-6)
  expect_error(fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ Time | Chick)),
               "equally spaced times; for uneven times use cor_car1\\(\\), or cor_arma\\(p = 1\\)")
  # CAR(1) is unchanged by the order of the rows.
  car <- function(data) as.numeric(logLik(fit_gls(y ~ x, data, correlation = cor_car1(~ t | g))))
  expect_equal(car(shuffled), car(d), tolerance = 1e-8)
})

test_that("every fit reports its status, and a fit that did not converge warns", {
  fit <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
  expect_identical(fit$status, "converged")
  expect_identical(fit_gls(dist ~ speed, cars)$status, "converged")
  expect_output(print(summary(fit)), "Fit converged")
  treated <- Puromycin[Puromycin$state == "treated", ]
  expect_warning(stopped <- fit_gnls(rate ~ Vm * conc / (K + conc), treated, start = c(Vm = 200, K = 0.1),
                                     control = list(max_iterations = 1)),
                 "fit_gnls\\(\\): iteration limit reached")
  expect_identical(stopped$status, "iteration limit reached")
  expect_warning(fit_nlmm(circumference ~ Asym / (1 + exp((xmid - age) / 350)), Orange, fixed = Asym + xmid ~ 1,
                          random = Asym ~ 1, groups = ~ Tree, start = c(Asym = 190, xmid = 700),
                          control = list(max_iterations = 1)),
                 "fit_nlmm\\(\\): iteration limit reached")
})

test_that("one long series with AR(1) errors is arima()'s exact maximum-likelihood regression", {
  set.seed(2)
  n <- 20000
  d <- data.frame(x = stats::rnorm(n))
  d$y <- 1 + 2 * d$x + as.numeric(stats::arima.sim(list(ar = 0.6), n))
  fit <- fit_gls(y ~ x, d, correlation = cor_ar1(), method = "ML")
  reference <- stats::arima(d$y, c(1, 0, 0), xreg = d$x, method = "ML")
  # arima()'s optimizer stops a little short of the maximum that fit_gls() reaches.
  expect_lt(abs(fit$logLik - reference$loglik), 1e-4)
  expect_gte(fit$logLik, reference$loglik - 1e-8)
  expect_equal(fit$correlation[["Phi"]], unname(coef(reference)["ar1"]), tolerance = 1e-4)
  expect_identical(fit$status, "converged")
})
