# The fast paths of the GLS residual models: ARMA whitening by the Kalman filter, and the
# search's log-likelihood on the groups' shapes.

# The core's group description of contiguous groups of the given sizes.
group_description <- function(sizes)
  as.integer(c(sum(sizes), length(sizes), 0L, 0L, sizes, cumsum(c(0L, sizes))[seq_along(sizes)]))

test_that("the ARMA filter whitens as the dense correlation matrices' Cholesky factors", {
  set.seed(2)
  # Unequal lengths, whole-number times with gaps (and a group of one).
  times <- list(1:6, c(1L, 2L, 4L, 7L, 8L), 3L, c(2L, 5L, 6L, 9L, 10L, 11L, 15L), c(1L, 3L, 5L))
  sizes <- lengths(times)
  t <- unlist(times)
  lag <- max(vapply(times, function(x) diff(range(x)), 0L))
  X <- cbind(1, stats::rnorm(sum(sizes)), stats::rnorm(sum(sizes)))
  orders <- list(c(1, 0), c(2, 0), c(0, 1), c(1, 1), c(2, 2), c(3, 1))
  for (order in orders) {
    p <- as.integer(order[1])
    q <- as.integer(order[2])
    theta <- stats::runif(p + q, -1.5, 1.5)
    filtered <- .Call(C_quor_arma_whiten, X, group_description(sizes), theta, c(p, q), t)
    C <- .C(C_ARMA_matList, pars = theta, p, q, t, as.integer(lag), group_description(sizes),
            m = double(sum(sizes^2)))$m
    ends <- cumsum(sizes^2)
    first <- cumsum(c(0L, sizes))
    logdet <- 0
    for (g in seq_along(sizes)) {
      n <- sizes[g]
      L <- t(chol(matrix(C[ends[g] - n^2 + seq_len(n^2)], n)))
      rows <- first[g] + seq_len(n)
      expect_equal(filtered$X[rows, , drop = FALSE], forwardsolve(L, X[rows, , drop = FALSE]), tolerance = 1e-10,
                   label = sprintf("ARMA(%d, %d), group %d", p, q, g))
      logdet <- logdet - sum(log(diag(L)))
    }
    expect_equal(filtered$logdet, logdet, tolerance = 1e-10, label = sprintf("ARMA(%d, %d)", p, q))
  }
  refusals <- list(
    list(quote(.Call(C_quor_arma_whiten, X[-1, ], group_description(sizes), 0.1, c(1L, 0L), t)), "describes 22 rows"),
    list(quote(.Call(C_quor_arma_whiten, X, group_description(sizes), c(0.1, 0.2), c(1L, 0L), t)), "p \\+ q values"),
    list(quote(.Call(C_quor_arma_whiten, X, group_description(sizes), numeric(), c(0L, 0L), t)), "not both zero"),
    list(quote(.Call(C_quor_arma_whiten, X, group_description(sizes), 0.1, c(1L, 0L), rev(t))), "must increase"),
    list(quote(.Call(C_quor_arma_whiten, X, group_description(sizes), 0.1, c(1L, 0L), t[-1])), "integer vector"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("the serial structures' start is the residuals' lag-one correlation within groups", {
  # Groups of 3, 1, 5 and 2 values: neighbours across groups do not count.
  sizes <- c(3L, 1L, 5L, 2L)
  r <- c(1, -2, 0.5, 4, 1, 1, -1, 2, 0.25, -3, 3)
  within <- c(1 * -2 + -2 * 0.5, 1 * 1 + 1 * -1 + -1 * 2 + 2 * 0.25, -3 * 3)
  lag2 <- c(1 * 0.5, 1 * -1 + 1 * 2 + -1 * 0.25)
  expect_equal(.Call(C_quor_neighbour_products, r, group_description(sizes), 2L), c(sum(r^2), sum(within), sum(lag2)),
               tolerance = 1e-15)
  expect_equal(lag_correlation(r, group_description(sizes)), sum(within) / sum(r^2), tolerance = 1e-15)
  # A correlation beyond the search's range is kept within it.
  expect_identical(lag_correlation(rep(1, 20), group_description(20L)), 0.9)
  expect_identical(lag_correlation(rep(c(1, -1), 10), group_description(20L)), -0.9)
  expect_identical(lag_correlation(rep(1, 20), group_description(rep(1L, 20))), 0)
  expect_equal(lag_correlation(r, group_description(sizes), 2L), c(sum(within), sum(lag2)) / sum(r^2),
               tolerance = 1e-15)
  expect_error(.Call(C_quor_neighbour_products, r[-1], group_description(sizes), 1L), "describes 11 rows")
  expect_error(.Call(C_quor_neighbour_products, 1:11, group_description(sizes), 1L), "double vector")
  expect_error(.Call(C_quor_neighbour_products, r, group_description(sizes), -1L), "from 0 to 1000")
})

test_that("the exchangeable whitening is the dense matrices' inverse Cholesky factor", {
  set.seed(3)
  sizes <- c(4L, 1L, 7L, 2L, 5L)
  X <- cbind(1, stats::rnorm(sum(sizes)))
  first <- cumsum(c(0L, sizes))
  for (rho in c(-0.16, 0, 0.3, 0.95)) {
    white <- .Call(C_quor_exchangeable_whiten, X, group_description(sizes), rho)
    logdet <- 0
    for (g in seq_along(sizes)) {
      n <- sizes[g]
      L <- t(chol((1 - rho) * diag(n) + rho))
      rows <- first[g] + seq_len(n)
      expect_equal(white$X[rows, , drop = FALSE], forwardsolve(L, X[rows, , drop = FALSE]), tolerance = 1e-12,
                   label = sprintf("rho %g, group %d", rho, g))
      logdet <- logdet - sum(log(diag(L)))
    }
    expect_equal(white$logdet, logdet, tolerance = 1e-12, label = sprintf("rho %g", rho))
  }
  expect_error(.Call(C_quor_exchangeable_whiten, X, group_description(sizes), -0.2), "not positive definite")
  expect_error(.Call(C_quor_exchangeable_whiten, X, group_description(sizes), NA_real_), "finite number")
})

# The search's log-likelihood of a GLS model at theta on its reduction, and on its rows, with
# a variance covariate of fitted values at the least-squares fit's.
reduced_and_rows <- function(model, data, correlation = NULL, weights = NULL, reml = TRUE) {
  frame <- fit_frame(c(list(model), residual_formulas(correlation, weights)), data, NULL, known_weights(weights),
                     stats::na.omit, environment(model))
  design <- fixed_design(model, frame)
  residual <- residual_model(correlation, weights, frame)
  Xy <- cbind(design$X, design$y)[residual$order, , drop = FALSE]
  p <- ncol(design$X)
  dims <- as.integer(c(nrow(Xy), p, reml))
  constant <- loglik_constant_terms(nrow(Xy), p, reml)
  fitted <- least_squares_fitted(design)
  list(residual = residual, reduction = row_reduction(Xy, p, residual, frame, correlation),
       rows = function(structure, theta) gls_profile(Xy, structure, dims, constant, fitted)(theta),
       reduced = function(reduction, structure, theta) reduction$loglik(structure, theta, reml, constant, fitted),
       gradient = function(reduction, structure, theta) reduction$gradient(structure, theta, reml, constant, fitted))
}

test_that("the log-likelihood on the shapes, the lags or the weighted rows is that of the whitened rows", {
  set.seed(5)
  # 150 subjects at up to 6 visits, some dropping out, a few missing a visit in between; two
  # arms with their own visit variances.
  trial <- expand.grid(visit = 1:6, subject = 1:150)
  last <- sample(3:6, 150, replace = TRUE, prob = c(0.1, 0.1, 0.2, 0.6))
  trial <- trial[trial$visit <= last[trial$subject] & !(trial$subject %% 25 == 0 & trial$visit == 2), ]
  trial$arm <- factor(trial$subject %% 2)
  trial$x <- stats::rnorm(nrow(trial))
  trial$y <- 10 + trial$x + trial$visit + stats::rnorm(150)[trial$subject] + stats::rnorm(nrow(trial))
  trial$stratum <- interaction(trial$arm, trial$visit)
  trial$time <- trial$visit + stats::runif(nrow(trial), 0, 0.3)
  # One series, and a few long ones of unequal lengths.
  series <- data.frame(x = stats::rnorm(700), g = rep(1:3, c(400, 299, 1)))
  series$y <- 2 + series$x + as.numeric(stats::filter(stats::rnorm(700), c(0.5, 0.2), "recursive"))
  cases <- list(
    ar1 = list(y ~ x, cor_ar1(~ 1 | subject), NULL),
    ar1_times = list(y ~ x + visit, cor_ar1(~ visit | subject), NULL, trial[trial$subject %% 25 != 0, ]),
    exchangeable = list(y ~ x, cor_exchangeable(~ 1 | subject), NULL),
    arma = list(y ~ x, cor_arma(~ visit | subject, p = 2, q = 1), NULL),
    spherical = list(y ~ x * arm, cor_unstructured(~ visit | subject), var_strata(~ 1 | stratum)),
    natural = list(y ~ x + factor(visit), cor_unstructured(~ visit | subject, "natural"), var_strata(~ 1 | visit)),
    strata = list(y ~ x, NULL, var_strata(~ 1 | stratum)),
    lags_ar1 = list(y ~ x, cor_ar1(), NULL, series),
    lags_ar2 = list(y ~ x, cor_arma(~ 1 | g, p = 2), NULL, series),
    power = list(y ~ x, NULL, var_power(~ visit | arm)),
    power_fitted = list(y ~ x, NULL, var_power()),
    car1 = list(y ~ x, cor_car1(~ time | subject), NULL),
    exp = list(y ~ x, NULL, var_exp(~ x)),
    known = list(y ~ x, NULL, 1 / trial$visit),
    ar1_power = list(y ~ x, cor_ar1(~ 1 | subject), var_power(~ visit)),
    unstructured_exp = list(y ~ x, cor_unstructured(~ visit | subject), var_exp(~ visit | arm)),
    exchangeable_const_power = list(y ~ x, cor_exchangeable(~ 1 | subject), var_const_power(~ visit)))
  for (name in names(cases)) {
    case <- cases[[name]]
    data <- if (length(case) > 3) case[[4]] else trial
    for (reml in c(TRUE, FALSE)) {
      both <- reduced_and_rows(case[[1]], data, case[[2]], case[[3]], reml)
      expect_false(is.null(both$reduction), label = name)
      structures <- list(both$residual, both$residual$surrogate$structure)
      for (structure in Filter(Negate(is.null), structures)) {
        for (draw in 1:3) {
          theta <- structure$start + stats::rnorm(structure$npar, sd = 0.3)
          rows <- both$rows(structure, theta)
          reduced <- both$reduced(both$reduction, structure, theta)
          label <- sprintf("%s, REML %s, draw %d", name, reml, draw)
          if (!is.finite(rows$loglik)) {
            expect_equal(reduced$loglik, -Inf, label = label)
            next
          }
          expect_equal(reduced$loglik, rows$loglik, tolerance = 1e-9, label = label)
          expect_equal(reduced$s2, rows$s2, tolerance = 1e-9, label = label)
          # The shapes' gradient against central differences of the rows' log-likelihood.
          if (!is.null(both$reduction$gradient)) {
            h <- 1e-5
            differences <- vapply(seq_along(theta), function(r) {
              step <- replace(numeric(length(theta)), r, h)
              (both$rows(structure, theta + step)$loglik - both$rows(structure, theta - step)$loglik) / (2 * h)
            }, 0)
            expect_equal(both$gradient(both$reduction, structure, theta), differences, tolerance = 1e-6,
                         label = paste(label, "gradient"))
          }
        }
      }
    }
  }
  # Models without a reduction take their rows: a correlation with a variance of the fitted
  # values, of a covariate with a value of its own in most rows, or with known weights, a
  # spatial correlation.
  unreduced <- list(
    list(y ~ x, cor_spatial(~ time | subject), NULL),
    list(y ~ x, cor_ar1(~ 1 | subject), var_power()),
    list(y ~ x, cor_ar1(~ 1 | subject), var_power(~ time)),
    list(y ~ x, cor_ar1(~ 1 | subject), 1 / trial$visit))
  for (case in unreduced) expect_null(reduced_and_rows(case[[1]], trial, case[[2]], case[[3]])$reduction,
                                      label = deparse(case[[2]]$form))
})

test_that("fits on the groups' shapes reach the maxima of fits on the rows", {
  # The shapes' search against a dense restricted likelihood of an exchangeable correlation
  # with visit variances, maximized by optim() in the test.
  set.seed(11)
  d <- expand.grid(visit = 1:4, subject = 1:40)
  d <- d[-c(3, 10, 11, 30, 57), ]
  d$x <- stats::rnorm(nrow(d))
  d$y <- 1 + d$x + stats::rnorm(40)[d$subject] + stats::rnorm(nrow(d), sd = c(1, 1.5, 2, 1)[d$visit])
  fit <- fit_gls(y ~ x, d, correlation = cor_exchangeable(~ 1 | subject), weights = var_strata(~ 1 | visit))
  X <- model.matrix(~ x, d)
  rows <- split(seq_len(nrow(d)), d$subject)
  restricted <- function(par) {
    # Above -1/3, which keeps the matrices of four visits positive definite.
    rho <- (-1 / 3 + exp(par[1])) / (1 + exp(par[1]))
    s <- c(1, exp(par[2:4]))
    quadratic <- 0
    logdet <- 0
    XVX <- matrix(0, 2, 2)
    XVy <- numeric(2)
    for (i in rows) {
      S <- s[d$visit[i]]
      V <- outer(S, S) * (rho + (1 - rho) * diag(length(i)))
      Vi <- solve(V)
      logdet <- logdet + determinant(V)$modulus
      XVX <- XVX + t(X[i, ]) %*% Vi %*% X[i, ]
      XVy <- XVy + t(X[i, ]) %*% Vi %*% d$y[i]
    }
    beta <- solve(XVX, XVy)
    for (i in rows) {
      S <- s[d$visit[i]]
      e <- d$y[i] - X[i, ] %*% beta
      quadratic <- quadratic + drop(t(e) %*% solve(outer(S, S) * (rho + (1 - rho) * diag(length(i)))) %*% e)
    }
    n <- nrow(d) - 2
    # sigma^2 profiled out: quadratic / n.
    -0.5 * (logdet + determinant(XVX)$modulus + n * log(quadratic / n) + n)
  }
  best <- stats::optim(c(0, 0, 0, 0), function(p) -restricted(p), method = "L-BFGS-B", lower = -4, upper = 4,
                       control = list(factr = 1, pgtol = 1e-12, maxit = 1000))
  constant <- -(nrow(d) - 2) / 2 * log(2 * pi)
  expect_equal(as.numeric(logLik(fit)), -best$value + constant, tolerance = 1e-8)
  expect_equal(unname(fit$correlation), (-1 / 3 + exp(best$par[1])) / (1 + exp(best$par[1])), tolerance = 1e-5)
})
