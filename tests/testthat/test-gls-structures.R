# The correlation structures as the fits evaluate them (the core's registry, with ARMA whitening
# by the Kalman filter and exchangeable whitening in closed form), and the search's
# log-likelihood on the groups' shapes.

# The core's group description of contiguous groups of the given sizes.
group_description <- function(sizes)
  as.integer(c(sum(sizes), length(sizes), 0L, 0L, sizes, cumsum(c(0L, sizes))[seq_along(sizes)]))

# A structure of the core's registry on rows in groups of the given sizes: kind, groups,
# parameters theta, the kind's own integers and reals, and its group matrices computed here.
structure_case <- function(kind, sizes, theta, integers = integer(), reals = double(), groups = NULL, dense = NULL)
  list(kind = kind, sizes = sizes, groups = if (is.null(groups)) group_description(sizes) else groups,
       theta = theta, integers = as.integer(integers), reals = as.double(reals), dense = dense)

# The pairs of rows of a group of n, row by row as the spatial structure lists their distances.
row_pairs <- function(n) {
  pairs <- which(upper.tri(diag(n)), arr.ind = TRUE)
  pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
}

test_that("every structure of the registry whitens by the inverse Cholesky factors of its matrices", {
  set.seed(2)
  # Unequal lengths (and a group of one); whole-number times with gaps for ARMA and CAR(1).
  times <- list(1:6, c(1L, 2L, 4L, 7L, 8L), 3L, c(2L, 5L, 6L, 9L, 10L, 11L, 15L), c(1L, 3L, 5L))
  sizes <- lengths(times)
  t <- unlist(times)
  lag <- max(vapply(times, function(x) diff(range(x)), 0L))
  N <- sum(sizes)
  X <- cbind(1, stats::rnorm(N), stats::rnorm(N))
  within <- function(f) lapply(seq_along(sizes), function(g) f(g, sizes[g]))
  # Positions 0..3 within groups (distinct in each), for the unstructured correlation.
  positions <- unlist(lapply(sizes, function(n) sort(sample(0:6, n)) %% 7L))
  coordinates <- matrix(stats::runif(2 * N), N)
  first <- cumsum(c(0L, sizes))
  rows_of <- function(g) first[g] + seq_len(sizes[g])
  distances <- unlist(lapply(seq_along(sizes), function(g) {
    d <- as.matrix(stats::dist(coordinates[rows_of(g), , drop = FALSE]))
    d[row_pairs(sizes[g])]
  }))
  pair_starts <- cumsum(c(0, sizes * (sizes - 1) / 2))[seq_along(sizes)]
  spatial_groups <- as.integer(c(N, length(sizes), 2L, 0L, sizes, pair_starts))
  group_distances <- function(g) unname(as.matrix(stats::dist(coordinates[rows_of(g), , drop = FALSE])))
  cases <- c(
    list(structure_case("ar1", sizes, 2 * atanh(0.6), dense = within(function(g, n) 0.6^abs(outer(1:n, 1:n, "-")))),
         structure_case("ar1", sizes, 2 * atanh(-0.8), dense = within(function(g, n) (-0.8)^abs(outer(1:n, 1:n, "-")))),
         structure_case("car1", sizes, stats::qlogis(0.7), reals = t / 2,
                        dense = within(function(g, n) 0.7^abs(outer(times[[g]], times[[g]], "-") / 2))),
         structure_case("exchangeable", sizes, compsymm_theta(0.3, -1 / 6), reals = -1 / 6,
                        dense = within(function(g, n) 0.7 * diag(n) + 0.3)),
         structure_case("exchangeable", sizes, compsymm_theta(-0.15, -1 / 6), reals = -1 / 6,
                        dense = within(function(g, n) 1.15 * diag(n) - 0.15)),
         structure_case("spatial", sizes, log(0.4), 0L, c(min(distances), distances), groups = spatial_groups,
                        dense = within(function(g, n) exp(-group_distances(g) / 0.4))),
         structure_case("unstructured", sizes, stats::rnorm(21, 0, 0.3), c(7L, 0L, positions)),
         structure_case("unstructured", sizes, stats::rnorm(21, 0, 0.05), c(7L, 1L, positions))),
    # Every order of ARMA, its matrices the core's own table of lag correlations.
    lapply(list(c(1, 0), c(2, 0), c(0, 1), c(1, 1), c(2, 2), c(3, 1)), function(order)
      structure_case("arma", sizes, stats::runif(sum(order), -1.5, 1.5), c(order, lag, t))))
  for (case in cases) {
    label <- sprintf("%s (%s)", case$kind, paste(format(utils::head(case$theta, 2), digits = 3), collapse = ", "))
    values <- .Call(C_quor_correlation_matrices, case$kind, case$groups, case$theta, case$integers, case$reals)
    white <- .Call(C_quor_correlation_whiten, case$kind, X, case$groups, case$theta, case$integers, case$reals)
    ends <- cumsum(sizes^2)
    logdet <- 0
    for (g in seq_along(sizes)) {
      n <- sizes[g]
      V <- matrix(values[ends[g] - n^2 + seq_len(n^2)], n)
      if (!is.null(case$dense)) expect_equal(V, case$dense[[g]], tolerance = 1e-12, label = paste(label, "group", g))
      L <- t(chol(V))
      expect_equal(white$X[rows_of(g), , drop = FALSE], forwardsolve(L, X[rows_of(g), , drop = FALSE]),
                   tolerance = 1e-10, label = paste(label, "group", g))
      logdet <- logdet - sum(log(diag(L)))
    }
    expect_equal(white$logdet, logdet, tolerance = 1e-10, label = label)
  }
})

test_that("the registry's entry points refuse inputs that do not describe a structure on the rows", {
  sizes <- c(3L, 4L)
  X <- matrix(stats::rnorm(14), 7)
  g <- group_description(sizes)
  whiten <- function(kind, theta, integers = integer(), reals = double(), groups = g, x = X)
    .Call(C_quor_correlation_whiten, kind, x, groups, theta, integers, reals)
  t <- c(1L, 2L, 3L, 1L, 2L, 3L, 4L)
  # The spatial structure's groups (kernel `code`, each group's first distance `firsts`).
  spatial <- function(nugget, distances, code = 2L, firsts = c(0L, 3L))
    whiten("spatial", 0, nugget, c(0.1, distances), c(7L, 2L, code, 0L, sizes, firsts))
  cases <- list(
    list(quote(whiten("ar2", 0.1)), "no correlation structure is called 'ar2'"),
    list(quote(whiten(NA_character_, 0.1)), "name of a correlation structure"),
    list(quote(whiten("ar1", c(0.1, 0.2))), "takes 1 parameters, not 2"),
    list(quote(whiten("ar1", 0.1, 1L)), "takes 0 integers, not 1"),
    list(quote(whiten("ar1", 0.1, x = X[-1, ])), "describes 7 rows, 'X' has 6"),
    list(quote(whiten("ar1", 0.1, x = as.vector(X))), "double matrix"),
    list(quote(whiten("ar1", 0.1, groups = as.double(g))), "group description"),
    list(quote(whiten("ar1", 0.1, groups = c(7L, 2L, 0L, 0L, 3L, 4L, 0L, 2L))), "group 2 does not follow"),
    list(quote(whiten("ar1", 0.1, groups = c(7L, 2L, 0L, 0L, 3L, 3L, 0L, 3L))), "hold 6 rows, not 7"),
    list(quote(whiten("ar1", 0.1, groups = g[-1])), "4 \\+ 2 M values"),
    list(quote(whiten("car1", 0.1, reals = 1:6 + 0)), "takes 7 reals, not 6"),
    list(quote(whiten("arma", 0.1, c(1L, 0L, 3L, t[-1]))), "takes 10 integers, not 9"),
    list(quote(whiten("arma", numeric(), c(0L, 0L, 3L, t))), "nor both zero"),
    list(quote(whiten("arma", 0.1, c(1L, 0L, 3L, rev(t)))), "must increase"),
    list(quote(whiten("arma", 0.1, 1:2)), "p, q, the largest lag"),
    list(quote(whiten("exchangeable", 0.1)), "takes 1 reals, not 0"),
    list(quote(whiten("unstructured", numeric(3), c(3L, 0L, 0:2, 0:2, 5L))), "position index 5 outside"),
    list(quote(whiten("unstructured", numeric(3), c(3L, 2L, 0:2, 0:3))), "0 or 1 for its parametrisation"),
    list(quote(spatial(0L, rep(1, 8))), "have 9 distances, not 8"),
    list(quote(spatial(0L, rep(1, 9), firsts = c(0L, 2L))), "distances do not follow"),
    list(quote(spatial(0L, rep(1, 9), code = 9L)), "Unknown spatial"),
    list(quote(spatial(2L, rep(1, 9))), "whether it has a nugget"),
    list(quote(spatial(1L, rep(1, 9))), "takes 2 parameters, not 1"),
    list(quote(whiten("exchangeable", compsymm_theta(-0.4, -1), reals = -1)), "not positive definite"),
    list(quote(.Call(C_quor_correlation_matrices, "ar1", c(7L, 1L, 0L, 0L, 7L), 0.1, integer(), double())),
         "4 \\+ 2 M values"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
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
