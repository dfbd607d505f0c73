# The searches of the correlation structures' parameters against dense maxima: one parameter
# over its whole range and in any units, several maxima of an unstructured correlation, and a
# maximum at the edge of the range.

test_that("a one-parameter correlation reaches its best maximum from any start and in any units", {
  # Loblolly's heights within a seed over ages 3 to 25: the likelihood in the range has a
  # maximum far from independence, and flat stretches where a local search stalls.
  d <- as.data.frame(Loblolly)
  X <- cbind(1, d$age)
  dense <- function(kernel, scale = 1) {
    profile <- function(log_range) {
      C <- block_matrix(d$Seed, function(rows) {
        m <- kernel_values[[kernel]](abs(outer(d$age[rows], d$age[rows], "-")) * scale / exp(log_range))
        diag(m) <- 1
        m
      })
      value <- tryCatch(dense_gls_loglik(X, d$height, C, FALSE), error = function(e) -Inf)
      if (is.finite(value)) value else -Inf
    }
    grid <- seq(log(0.3 * scale), log(300 * scale), length.out = 240)
    values <- vapply(grid, profile, 0)
    k <- which.max(values)
    stats::optimize(profile, grid[c(max(k - 1, 1), min(k + 1, length(grid)))], maximum = TRUE, tol = 1e-9)
  }
  for (kernel in names(kernel_values)) {
    best <- dense(kernel)
    for (range in list(NULL, 2.5, 9, 40)) {
      label <- paste(kernel, if (is.null(range)) "default start" else range)
      fit <- fit_gls(height ~ age, d, correlation = cor_spatial(~ age | Seed, kernel = kernel, range = range),
                     method = "ML")
      expect_identical(fit$status, "converged", label = label)
      expect_equal(fit$logLik, best$objective, tolerance = 1e-8, label = label)
      expect_equal(fit$correlation[["range"]], exp(best$maximum), tolerance = 1e-3, label = label)
    }
    # Ages in other units give the same maximum, its range in those units.
    for (scale in c(1e-3, 1e4)) {
      scaled <- transform(d, age = age * scale)
      fit <- fit_gls(height ~ age, scaled, correlation = cor_spatial(~ age | Seed, kernel = kernel), method = "ML")
      expect_equal(fit$logLik, best$objective, tolerance = 1e-8, label = paste(kernel, scale))
      expect_equal(fit$correlation[["range"]], scale * exp(best$maximum), tolerance = 1e-3, label = paste(kernel, scale))
    }
  }
  # The exponential kernel in one dimension is the continuous AR(1): Phi = exp(-1 / range).
  car1 <- fit_gls(height ~ age, d, correlation = cor_car1(~ age | Seed), method = "ML")
  spatial <- fit_gls(height ~ age, d, correlation = cor_spatial(~ age | Seed), method = "ML")
  expect_equal(car1$logLik, spatial$logLik, tolerance = 1e-9)
  expect_equal(car1$correlation[["Phi"]], exp(-1 / spatial$correlation[["range"]]), tolerance = 1e-5)
})

test_that("a continuous AR(1) fit does not depend on the units of its times, or says to rescale them", {
  days <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight, correlation = cor_car1(~ Time | Chick))
  expect_identical(days$status, "converged")
  for (scale in c(24, 0.1, 30)) {
    scaled <- transform(ChickWeight, t = Time * scale)
    fit <- fit_lmm(weight ~ Time, ~ Time | Chick, scaled, correlation = cor_car1(~ t | Chick))
    expect_identical(fit$status, "converged", label = paste(scale))
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(days)), tolerance = 1e-9, label = paste(scale))
    expect_equal(fit$correlation[["Phi"]]^scale, days$correlation[["Phi"]], tolerance = 1e-6, label = paste(scale))
    gls <- fit_gls(weight ~ Time, scaled, correlation = cor_car1(~ t | Chick, value = 0.9))
    expect_equal(gls$logLik, fit_gls(weight ~ Time, ChickWeight, correlation = cor_car1(~ Time | Chick))$logLik,
                 tolerance = 1e-9, label = paste(scale))
  }
  for (scale in c(1e-6, 1e12)) {
    scaled <- transform(ChickWeight, t = Time * scale)
    expect_error(fit_gls(weight ~ Time, scaled, correlation = cor_car1(~ t | Chick)), "rescale the times",
                 label = paste(scale))
  }
})

test_that("an unstructured correlation with several maxima reaches the best, in both parametrisations", {
  # The chicks' first four visits: the likelihood has maxima at -555.74 and -553.57 (ML) and
  # a flat stretch toward a singular matrix where a search from the moment start runs off.
  d <- subset(as.data.frame(ChickWeight), Time <= 6)
  d$position <- match(d$Time, sort(unique(d$Time)))
  X <- cbind(1, d$Time)
  # The dense maximum over correlation matrices C = L L' scaled to unit diagonal, L lower
  # triangular and free, from structured and random starts.
  correlation_of <- function(par) {
    L <- diag(4)
    L[lower.tri(L)] <- par
    stats::cov2cor(tcrossprod(L))
  }
  # The GLS likelihood group by group: the chicks with the same positions share their block
  # of C, whose Cholesky factor whitens all their rows of [X y] at once.
  Xy <- cbind(X, d$weight)
  patterns <- lapply(split(seq_len(nrow(d)), d$Chick, drop = TRUE), function(rows) rows[order(d$position[rows])])
  keys <- vapply(patterns, function(rows) paste(d$position[rows], collapse = ""), "")
  stacks <- lapply(split(patterns, keys), function(groups) {
    positions <- d$position[groups[[1]]]
    # One column per chick and column of [X y]: rows are the positions.
    list(positions = positions, groups = length(groups),
         values = do.call(cbind, lapply(groups, function(rows) Xy[rows, , drop = FALSE])))
  })
  grouped_loglik <- function(C, reml) {
    N <- nrow(X)
    p <- ncol(X)
    logdet <- 0
    white <- lapply(stacks, function(stack) {
      L <- t(chol(C[stack$positions, stack$positions, drop = FALSE]))
      logdet <<- logdet + 2 * stack$groups * sum(log(diag(L)))
      W <- forwardsolve(L, stack$values)
      matrix(aperm(array(W, c(nrow(W), p + 1, stack$groups)), c(1, 3, 2)), ncol = p + 1)
    })
    R <- qr.R(qr(do.call(rbind, white)))
    rss <- R[p + 1, p + 1]^2
    n <- if (reml) N - p else N
    -n / 2 * log(2 * pi * rss / n) - logdet / 2 - n / 2 - if (reml) sum(log(abs(diag(R)[seq_len(p)]))) else 0
  }
  dense <- function(reml) {
    f <- function(par) grouped_loglik(correlation_of(par), reml)
    set.seed(12)
    starts <- c(list(numeric(6), t(chol(0.5^abs(outer(1:4, 1:4, "-"))))[lower.tri(diag(4))]),
                lapply(1:3, function(k) stats::rnorm(6)))
    best <- -Inf
    for (start in starts) {
      found <- stats::optim(start, f, control = list(fnscale = -1, maxit = 2000, reltol = 1e-10))
      found <- stats::optim(found$par, f, method = "BFGS", control = list(fnscale = -1, reltol = 1e-14))
      best <- max(best, found$value)
    }
    best
  }
  for (method in c("ML", "REML")) {
    best <- dense(method == "REML")
    for (parametrisation in c("spherical", "natural")) {
      label <- paste(method, parametrisation)
      fit <- fit_gls(weight ~ Time, d, correlation = cor_unstructured(~ position | Chick, parametrisation), method = method)
      expect_identical(fit$status, "converged", label = label)
      expect_equal(fit$logLik, best, tolerance = 1e-7, label = label)
      C <- diag(4)
      C[lower.tri(C)] <- fit$correlation
      C <- C + t(C) - diag(4)
      expect_gt(min(eigen(C, symmetric = TRUE, only.values = TRUE)$values), 1e-3)
    }
  }
})

test_that("a correlation whose maximum lies at the edge of its range is fitted there and flagged", {
  # No serial correlation: the continuous AR(1)'s likelihood rises toward Phi = 0 all the way.
  set.seed(1)
  d <- data.frame(g = factor(rep(1:30, each = 5)), x = stats::rnorm(150))
  d$y <- d$x + stats::rnorm(150)
  fit <- fit_gls(y ~ x, d, correlation = cor_car1(~ x | g), method = "ML")
  expect_identical(fit$status, "converged")
  expect_true(is_boundary(fit))
  expect_output(print(fit), "boundary fit: the correlation's Phi = .* lies at the edge of its range")
  expect_output(print(summary(fit)), "boundary fit:")
  expect_lt(fit$correlation[["Phi"]], 1e-20)
  # The same supremum as the exponential kernel's, no lower than independence.
  spatial <- fit_gls(y ~ x, d, correlation = cor_spatial(~ x | g), method = "ML")
  expect_equal(fit$logLik, spatial$logLik, tolerance = 1e-8)
  expect_gte(fit$logLik, fit_gls(y ~ x, d, method = "ML")$logLik)
  expect_false(is_boundary(fit_gls(weight ~ Time, ChickWeight, correlation = cor_car1(~ Time | Chick))))
  # So does a nonlinear least-squares fit of the same (linear) model.
  gnls <- fit_gnls(y ~ a + b * x, d, start = c(a = 0, b = 1), correlation = cor_car1(~ x | g))
  expect_true(is_boundary(gnls))
  expect_output(print(gnls), "boundary fit: the correlation's Phi")
  expect_equal(gnls$logLik, fit$logLik, tolerance = 1e-8)
})
