# The mixed fits' objective on a model handle: the profiled log-likelihood in the relative
# covariance factors and its gradient against dense marginal likelihoods, the maps of the
# covariance kinds, and the maximum of the bounded search from several starts.

# A handle's objective of a simulated model (levels finest first) with random intercepts and
# slopes in x at every level.
objective_of <- function(model, kind, reml, keep_factors = TRUE) {
  layout <- model$layout
  decomposed <- quor:::decomposed_model(model$zx, model$dims)
  maps <- lapply(model$Z, function(Z) quor:::covariance_map(quor:::pd_kinds[[kind]], ncol(Z), quor:::design_scale(Z)))
  quor:::mixed_objective(decomposed, maps, reml, keep_factors)
}

simulated_model <- function(sizes, obs, seed, slope = 0.5) {
  d <- nested_data(sizes, obs, seed)
  Z <- lapply(seq_along(sizes), function(i) cbind(1, d$x))
  effects <- Reduce(`+`, lapply(d$groups, function(g) stats::rnorm(nlevels(g))[g] + slope * stats::rnorm(nlevels(g))[g] * d$x))
  y <- 1 + 0.5 * d$x + effects + stats::rnorm(d$N)
  mixed_model(d$groups, Z, cbind(1, d$x), y)
}

test_that("the objective is the dense profiled log-likelihood, its gradient the dense one's", {
  # Points inside the bounds and on them: a rank-one covariance (a zero diagonal entry of the
  # general factor) and a vanishing level.
  one <- simulated_model(12, 5, 1)
  two <- simulated_model(c(4, 3), 4, 2)
  cases <- list(
    list(model = one, kind = "logchol", theta = c(0.7, 0.2, 0.4)),
    list(model = one, kind = "logchol", theta = c(0.7, -0.3, 0)),
    list(model = one, kind = "diagonal", theta = c(0, 0.6)),
    list(model = one, kind = "identity", theta = 0.8),
    list(model = one, kind = "compsymm", theta = c(0.5, 0.9)),
    list(model = one, kind = "compsymm", theta = c(0, 0.9)),
    list(model = two, kind = "logchol", theta = c(0.6, 0.1, 0.3, 0, 0, 0)),
    list(model = two, kind = "diagonal", theta = c(0.5, 0.2, 0.4, 0.3)))
  for (case in cases) for (reml in c(FALSE, TRUE)) {
    objective <- objective_of(case$model, case$kind, reml)
    label <- paste(case$kind, paste(case$theta, collapse = " "), if (reml) "REML" else "ML")
    dense <- function(theta) {
      Psi <- lapply(objective$lambdas(theta), tcrossprod)
      dense_profiled_loglik(case$model, reml = reml, Psi = Psi)
    }
    value <- objective$evaluate(case$theta)$logLik + loglik_constant(case$model$N, case$model$p, reml)
    expect_equal(value, dense(case$theta), tolerance = 1e-12, label = label)
    if (objective$levels == 1L) {
      h <- 1e-5
      numeric_gradient <- vapply(seq_along(case$theta), function(k) {
        step <- replace(numeric(length(case$theta)), k, h)
        (dense(case$theta + step) - dense(case$theta - step)) / (2 * h)
      }, 0)
      expect_equal(objective$evaluate(case$theta, 1L)$gradient, numeric_gradient, tolerance = 1e-7, label = label)
      # At a sigma^2 of its own, the gradient of the log-likelihood there: with V the rows'
      # relative covariance and r'V^-1 r the generalized residual sum of squares,
      #   -(N - p reml) log(sigma^2) / 2 - log|V| / 2 - reml log|X'V^-1 X| / 2 - r'V^-1 r / (2 sigma^2).
      sigma2 <- 0.7
      at_sigma <- function(theta) {
        fit <- dense_gls(case$model, Psi = lapply(objective$lambdas(theta), tcrossprod))
        -(case$model$N - reml * case$model$p) / 2 * log(sigma2) - fit$logdetV / 2 -
          reml * as.numeric(determinant(fit$XtVX)$modulus) / 2 - fit$rss / (2 * sigma2)
      }
      numeric_gradient <- vapply(seq_along(case$theta), function(k) {
        step <- replace(numeric(length(case$theta)), k, h)
        (at_sigma(case$theta + step) - at_sigma(case$theta - step)) / (2 * h)
      }, 0)
      expect_equal(objective$evaluate(case$theta, 1L, sigma2)$gradient, numeric_gradient, tolerance = 1e-7,
                   label = paste(label, "at sigma^2"))
    }
  }
})

test_that("the estimates at given factors are the dense generalized least squares and predictions", {
  # Two levels; one level with groups of one to seven rows (fewer rows than random effects
  # too), where a rank-one factor is an ordinary point; and the one level's estimates beside
  # its gradient, which keep the groups' factors.
  set.seed(7)
  g <- factor(rep(1:8, c(1, 3, 5, 2, 6, 4, 1, 7)))
  x <- stats::rnorm(length(g))
  uneven <- mixed_model(list(g), list(cbind(1, x)), cbind(1, x), 1 + x + stats::rnorm(8)[g] + stats::rnorm(length(g)))
  cases <- list(list(model = simulated_model(c(4, 3), 4, 3), theta = c(0.6, 0.1, 0.3, 0.5, -0.2, 0), what = 2L),
                list(model = uneven, theta = c(0.6, 0.1, 0.3), what = 2L),
                list(model = uneven, theta = c(0.6, 0.1, 0), what = 2L),
                list(model = uneven, theta = c(0.6, 0.1, 0.3), what = 3L))
  for (case in cases) {
    model <- case$model
    Q <- length(model$Z)
    label <- sprintf("%d level(s), theta %s, what %d", Q, paste(case$theta, collapse = " "), case$what)
    objective <- objective_of(model, "logchol", TRUE)
    at <- objective$evaluate(case$theta, case$what)
    Psi <- lapply(objective$lambdas(case$theta), tcrossprod)
    dense <- dense_gls(model, Psi = Psi)
    expect_equal(at$beta, dense$beta, tolerance = 1e-10, ignore_attr = TRUE, label = label)
    # R_X' R_X = X' V^-1 X, and each level's b = Lambda u the best linear predictor.
    expect_equal(crossprod(at$fixed_factor), dense$XtVX, tolerance = 1e-10, ignore_attr = TRUE, label = label)
    expect_equal(at$logLik, objective$evaluate(case$theta)$logLik, tolerance = 1e-12, label = label)
    keys <- group_keys(model, Q)
    outer <- keys[[Q]]
    V <- matrix(0, model$N, model$N)
    for (rows in split(seq_len(model$N), outer)) V[rows, rows] <- dense_covariance(model, Psi, rows, keys)
    r <- solve(V, model$y - model$X %*% dense$beta)
    for (i in seq_len(Q)) {
      b <- at$lambda[[i]] %*% at$u[[i]]
      # The predictions of the groups in the engine's order: by their first row there.
      first <- model$layout$order[model$layout$starts[[i]] + 1L]
      expected <- vapply(keys[[i]][first], function(k) Psi[[i]] %*% crossprod(model$Z[[i]][keys[[i]] == k, , drop = FALSE],
                                                                               r[keys[[i]] == k]),
                         numeric(2))
      expect_equal(b, expected, tolerance = 1e-9, ignore_attr = TRUE, label = paste(label, "level", i))
    }
    # A handle that keeps no factors reduces the groups again, to the same values.
    if (Q == 1L) {
      lean <- objective_of(model, "logchol", TRUE, keep_factors = FALSE)
      for (what in c(1L, 3L))
        expect_identical(lean$evaluate(case$theta, what), objective$evaluate(case$theta, what), label = label)
    }
  }
})

test_that("the search reaches the dense maximum from several starts, singular covariances included", {
  # Balanced groups whose residuals are orthogonal to each group's own design, so that the
  # groups' least-squares coefficients are the fixed effects plus their random effects
  # exactly: independent ones (a maximum of full rank), slopes a multiple of the intercepts
  # (their covariance of rank one, less sigma^2 (X'X)^-1 indefinite: the supremum has rank
  # one) and none (the supremum at no random effects). The dense reference is the supremum
  # over the matrices of that rank, and every start reaches it.
  set.seed(5)
  g <- factor(rep(1:40, each = 6))
  x <- rep(0:5, 40)
  e <- unlist(lapply(split(stats::rnorm(240), g), function(r) stats::resid(stats::lm(r ~ x[1:6]))))
  b <- stats::rnorm(40)
  cases <- list(full = b[g] + stats::rnorm(40, sd = 0.4)[g] * x, rank_one = b[g] * (1 + 0.3 * x), zero = 0 * x)
  for (name in names(cases)) for (reml in c(FALSE, TRUE)) {
    y <- 2 + 0.5 * x + cases[[name]] + e
    model <- mixed_model(list(g), list(cbind(1, x)), cbind(1, x), y)
    dense <- function(L) dense_profiled_loglik(model, reml = reml, Psi = list(tcrossprod(L)))
    reference <- switch(name,
      full = -stats::optim(c(1, 0, 0.3), function(v) -dense(matrix(c(v[1], v[2], 0, v[3]), 2)),
                           method = "BFGS", control = list(reltol = 1e-14))$value,
      rank_one = -stats::optim(c(1, 0.3), function(v) -dense(cbind(v, 0)), method = "BFGS",
                               control = list(reltol = 1e-14))$value,
      zero = dense(matrix(0, 2, 2)))
    objective <- objective_of(model, "logchol", reml)
    control <- quor:::mixed_control(list())
    label <- paste(name, if (reml) "REML" else "ML")
    for (start in list(c(1, 0, 1), c(0.1, 0.5, 0.01), c(3, -2, 0), c(0, 0, 0.5))) {
      found <- quor:::maximize_mixed(objective, start, control)
      value <- found$value + loglik_constant(model$N, model$p, reml)
      expect_identical(found$status, "converged", label = paste(label, "from", paste(start, collapse = " ")))
      expect_lt(abs(value - reference), 1e-6, label = label)
      expect_lt(value, reference + 1e-8, label = label)
      if (name == "zero") expect_identical(found$theta, c(0, 0, 0))
      if (name == "rank_one") expect_identical(found$theta[3], 0)
    }
  }
})

test_that("the search starts from the moment estimate of the relative covariance", {
  # Unbalanced groups, one of them a single row (its design not of full rank, so left out of
  # the means), and a fixed covariate w outside the random effects' design.
  set.seed(4)
  sizes <- c(1, 2, 3, 5, 6, 7, 4, 8, 9, 5, 6, 3)
  g <- factor(rep(seq_along(sizes), sizes))
  N <- length(g)
  x <- stats::rnorm(N)
  w <- stats::rnorm(N)
  y <- 1 + 0.5 * x - 0.3 * w + stats::rnorm(12)[g] + 0.4 * stats::rnorm(12)[g] * x + stats::rnorm(N)
  X <- cbind(1, x, w)
  Z <- cbind(1, x)
  objective <- objective_of(mixed_model(list(g), list(Z), X, y), "logchol", FALSE)
  # With beta the least-squares coefficients, each group's least-squares effects have the
  # covariance D + sigma^2 (Z_j' Z_j)^-1; sigma^2 from the fit with the groups' own
  # intercepts and slopes.
  beta <- qr.coef(qr(X), y)
  terms <- lapply(which(sizes >= 2), function(j) {
    i <- which(g == j)
    A <- crossprod(Z[i, ])
    b <- solve(A, crossprod(Z[i, ], y[i] - X[i, ] %*% beta))
    list(bb = tcrossprod(b), V = solve(A))
  })
  within <- stats::lm(y ~ 0 + g + g:x + w)
  sigma2 <- sum(stats::residuals(within)^2) / within$df.residual
  mean_of <- function(name) Reduce(`+`, lapply(terms, `[[`, name)) / length(terms)
  expect_equal(.Call(quor:::C_quor_mixed_moments, objective$handle), unname(mean_of("bb") - sigma2 * mean_of("V")) / sigma2,
               tolerance = 1e-8)
  # The fit from it, and from EM iterations after it, reach the dense maximum.
  data <- data.frame(y, x, w, g)
  # A maximum of one basin: the dense search's first start reaches it.
  dense <- dense_maximum(mixed_model(list(g), list(Z), X, y), FALSE, starts = 1L)$loglik
  for (control in list(list(), list(em_iterations = 5L)))
    expect_equal(as.numeric(logLik(fit_lmm(y ~ x + w, ~ x | g, data, method = "ML", control = control))), dense,
                 tolerance = 1e-8)
  # Not determined: a model of two levels, and groups that leave no residual degrees of
  # freedom (the search then starts from the engine's built-in start).
  expect_null(.Call(quor:::C_quor_mixed_moments, objective_of(simulated_model(c(4, 3), 4, 2), "logchol", FALSE)$handle))
  pairs <- factor(rep(1:8, each = 2))
  xp <- rep(c(0, 1), 8)
  saturated <- mixed_model(list(pairs), list(cbind(1, xp)), cbind(1, xp), stats::rnorm(16))
  expect_null(.Call(quor:::C_quor_mixed_moments, objective_of(saturated, "logchol", FALSE)$handle))
})

test_that("the finishing Newton step of the search stays within the bounds", {
  # A quadratic whose unconstrained maximum c lies below the second parameter's bound 0: the
  # step puts that parameter on the bound and the first at its maximum there,
  # c1 - A12 (0 - c2) / A11; a parameter on its bound stays there.
  A <- matrix(c(2, 0.5, 0.5, 1), 2)
  centre <- c(1, -0.5)
  f <- function(theta) -drop(t(theta - centre) %*% A %*% (theta - centre)) / 2
  lower <- c(-Inf, 0)
  derivatives <- function(theta) list(value = f(theta), gradient = -drop(A %*% (theta - centre)), hessian = -A)
  cases <- list(list(from = c(0.3, 0.2), to = c(1 - 0.5 * 0.5 / 2, 0)),
                list(from = c(0.3, 0), to = c(1 - 0.5 * 0.5 / 2, 0)),
                list(from = c(0.3, 0.2), to = centre + c(0, 1), shift = c(0, 1)))
  for (case in cases) {
    shift <- if (is.null(case$shift)) 0 else case$shift
    g <- function(theta) f(theta - shift)
    d <- derivatives(case$from - shift)
    expect_equal(quor:::newton_finish(g, case$from, d, lower), case$to, tolerance = 1e-12)
  }
  # A step that would lower the value is not taken.
  expect_identical(quor:::newton_finish(function(theta) -Inf, c(0.3, 0.2), derivatives(c(0.3, 0.2)), lower), c(0.3, 0.2))
})

test_that("an evaluation is the same to the last bit on every number of threads", {
  model <- simulated_model(600, 4, 7)
  objective <- objective_of(model, "logchol", TRUE)
  at <- function(n) {
    old <- options(quor.threads = within_threads(n))
    on.exit(options(old))
    objective$evaluate(c(0.6, 0.1, 0.3), 3L)
  }
  one <- at(1)
  for (n in c(2, 3, 8)) expect_identical(at(n), one)
  # Without the estimates a model of one level is reduced chunk by chunk, with them as a
  # whole: the same log-likelihood and gradient up to rounding.
  alone <- objective$evaluate(c(0.6, 0.1, 0.3), 1L)
  expect_equal(alone$logLik, one$logLik, tolerance = 1e-13)
  expect_equal(alone$gradient, one$gradient, tolerance = 1e-9)
})

test_that("the handle refuses what it cannot evaluate", {
  model <- simulated_model(6, 4, 8)
  decomposed <- quor:::decomposed_model(model$zx, model$dims)
  handle <- .Call(quor:::C_quor_mixed_model, decomposed$zx, decomposed$dims, TRUE, TRUE)
  cases <- list(
    list(quote(.Call(quor:::C_quor_mixed_model, decomposed$zx[-1], decomposed$dims, TRUE, TRUE)), "values where the dims"),
    list(quote(.Call(quor:::C_quor_mixed_model, decomposed$zx, decomposed$dims[-1], TRUE, TRUE)), "invalid dims"),
    list(quote(.Call(quor:::C_quor_mixed_model, decomposed$zx, as.double(decomposed$dims), TRUE, TRUE)), "integer vector"),
    list(quote(.Call(quor:::C_quor_mixed_model, as.double(model$zx), model$dims, TRUE, TRUE)), "not decomposed"),
    list(quote(.Call(quor:::C_quor_mixed_model, decomposed$zx, decomposed$dims, NA, TRUE)), "TRUE or FALSE"),
    list(quote(.Call(quor:::C_quor_mixed_model, decomposed$zx, decomposed$dims, TRUE, NA)), "keep_factors"),
    list(quote(.Call(quor:::C_quor_mixed_evaluate, handle, c(1, 0, 0), 0L, 0)), "4 values"),
    list(quote(.Call(quor:::C_quor_mixed_evaluate, handle, c(1, 0, 0, 1), 4L, 0)), "'what'"),
    list(quote(.Call(quor:::C_quor_mixed_evaluate, handle, c(1, 0, 0, 1), 1L, -1)), "'sigma2'"),
    list(quote(.Call(quor:::C_quor_mixed_evaluate, decomposed, c(1, 0, 0, 1), 0L, 0)), "not a mixed model handle"),
    list(quote(.Call(quor:::C_quor_mixed_em, handle, c(1, 0, 1), 2L, 1L)), "4 values"),
    list(quote(.Call(quor:::C_quor_mixed_em, handle, c(1, 0, 0, 1), -1L, 1L)), "non-negative"),
    list(quote(.Call(quor:::C_quor_mixed_em, handle, c(1, 0, 0, 1), 2L, c(1L, 1L))), "each of the 1 levels"),
    list(quote(.Call(quor:::C_quor_mixed_em, handle, c(1, 0, 0, 1), 2L, 99L)), "pdKind|kind"))
  # The compiled decomposition and group means refuse inputs that do not fit their layout.
  one <- quor:::mixed_dims(list(factor(rep(1:6, each = 4))), 2L, 2L)
  two <- quor:::mixed_dims(list(factor(rep(1:6, each = 4)), factor(rep(1:2, each = 12))), c(2L, 1L), 2L)
  designs <- list(cbind(1, rnorm(24)), cbind(1, rnorm(24)), rnorm(24))
  cases <- c(cases, list(
    list(quote(.Call(quor:::C_quor_mixed_decompose, designs[-3], one$order, one$dims)), "columns where the dims"),
    list(quote(.Call(quor:::C_quor_mixed_decompose, designs, one$order[-1], one$dims)), "the model's 24 rows"),
    list(quote(.Call(quor:::C_quor_mixed_decompose, designs, replace(one$order, 1, 99L), one$dims)), "rows from 1"),
    list(quote(.Call(quor:::C_quor_mixed_decompose, list(1:24), one$order, one$dims)), "double matrix"),
    list(quote(.Call(quor:::C_quor_mixed_decompose, designs, one$order, two$dims)), "one level"),
    list(quote(.Call(quor:::C_quor_group_means, matrix(1, 4, 2), c(1L, 2L, 3L, 4L), 3L)), "codes from 1 to 3"),
    list(quote(.Call(quor:::C_quor_group_means, matrix(1, 4, 2), 1:3, 3L)), "each row's group"),
    list(quote(.Call(quor:::C_quor_group_starts, list(1:4, 1:3), NULL, TRUE)), "one value per row"),
    list(quote(.Call(quor:::C_quor_group_starts, list(1:4), c(1L, 2L, 5L, 3L), TRUE)), "rows from 1 to 4"),
    list(quote(.Call(quor:::C_quor_group_starts, list(1:4), 1:3, TRUE)), "one row per row"),
    list(quote(.Call(quor:::C_quor_group_starts, list(c(1, 2)), NULL, TRUE)), "integer vectors"),
    list(quote(.Call(quor:::C_quor_grouped_dims, list(c(0L, 3L, 2L)), 1L, 1L, 6L)), "rise from 0 within the 6 rows"),
    list(quote(.Call(quor:::C_quor_grouped_dims, list(c(0L, 6L)), 1L, 1L, 6L)), "rise from 0 within the 6 rows"),
    list(quote(.Call(quor:::C_quor_grouped_dims, list(integer()), 1L, 1L, 6L)), "rise from 0 within the 6 rows"),
    list(quote(.Call(quor:::C_quor_grouped_dims, list(c(0L, 3L)), c(1L, 1L), 1L, 6L)), "one column count per level"),
    list(quote(.Call(quor:::C_quor_grouped_dims, list(c(0, 3)), 1L, 1L, 6L)), "integer vectors"),
    list(quote(.Call(quor:::C_quor_grouped_dims, list(c(0L, 3L)), 1L, 1L, NA_integer_)), "'N' must be a count"),
    list(quote(.Call(quor:::C_quor_grouped_dims, list(0L), 200000L, 1L, 20000L)), "too large for 32-bit offsets"),
    list(quote(.Call(quor:::C_quor_group_rows, list(c(0L, 2L)), 4L, c(1L, 2L, 5L, 3L))), "rows from 1 to 4"),
    list(quote(.Call(quor:::C_quor_group_rows, list(c(0L, 2L)), 4L, 1:3)), "one row per row"),
    list(quote(.Call(quor:::C_quor_group_rows, list(c(1L, 2L)), 4L, NULL)), "rise from 0 within the 4 rows"),
    list(quote(.Call(quor:::C_quor_group_rows, list(c(0L, 4L)), 4L, NULL)), "rise from 0 within the 4 rows"),
    list(quote(.Call(quor:::C_quor_factor_checks, c(1L, 3L), 2L)), "outside its 2 levels"),
    list(quote(.Call(quor:::C_quor_factor_checks, c(1, 2), 2L)), "a factor's codes"),
    list(quote(.Call(quor:::C_quor_decomposed_dims, c(one$dims, 0L))), "does not match its groups"),
    list(quote(.Call(quor:::C_quor_decomposed_dims, 1:3)), "integer vector"),
    list(quote(.Call(quor:::C_quor_mixed_decomposed, model$zx[-1], model$dims)), "rows and .* columns of 'dims'"),
    list(quote(.Call(quor:::C_quor_mixed_decomposed, model$zx, model$dims[-1])), "invalid dims"),
    list(quote(.Call(quor:::C_quor_mixed_decomposed, 1:4, model$dims)), "double matrix"),
    list(quote(.Call(quor:::C_quor_column_squares, 1:4)), "double matrix"),
    list(quote(.Call(quor:::C_quor_all_finite, 1:4)), "double vector"),
    list(quote(.Call(quor:::C_quor_block_factors, matrix(1, 4, 2), 1:4, matrix(0, 3, 2), 2L)), "codes from 1 to 3"),
    list(quote(.Call(quor:::C_quor_block_factors, matrix(1, 4, 2), 1:4, matrix(0, 4, 3), 2L)), "group means"),
    list(quote(.Call(quor:::C_quor_block_factors, 1:4, NULL, NULL, 2L)), "double matrix"),
    list(quote(.Call(quor:::C_quor_linear_predictor, c(0, 0), list(matrix(1, 2, 1)), list(matrix(1, 2, 1)), list(c(1L, 3L)))),
         "groups from 1 to 2"),
    list(quote(.Call(quor:::C_quor_linear_predictor, c(0, 0), list(matrix(1, 3, 1)), list(matrix(1, 2, 1)), list(1:2))),
         "of 2 rows"),
    list(quote(.Call(quor:::C_quor_linear_predictor, c(0, 0), list(matrix(1, 2, 1)), list(), list(1:2))), "one entry per level"),
    list(quote(.Call(quor:::C_quor_linear_predictor, NULL, list(matrix(1, 2, 1)), list(matrix(1, 2, 1)), list(NULL))),
         "each row's group"),
    list(quote(.Call(quor:::C_quor_linear_predictor, NULL, list(), list(), list())), "'base' must be a double vector")))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  # The handle views the rows it was made from: changing them in R changes a copy.
  rows <- decomposed$zx + 0  # a vector of one reference, which R would change in place
  viewing <- .Call(quor:::C_quor_mixed_model, rows, decomposed$dims, TRUE, TRUE)
  before <- .Call(quor:::C_quor_mixed_evaluate, viewing, c(1, 0, 0, 1), 0L, 0)
  rows[1] <- rows[1] + 100
  expect_identical(.Call(quor:::C_quor_mixed_evaluate, viewing, c(1, 0, 0, 1), 0L, 0), before)
  # A handle that has lost its model (as a saved one does) is refused, not read.
  lost <- unserialize(serialize(handle, NULL))
  expect_error(.Call(quor:::C_quor_mixed_evaluate, lost, c(1, 0, 0, 1), 0L, 0), "does not survive")
  nested <- simulated_model(c(3, 2), 3, 9)
  nested_decomposed <- quor:::decomposed_model(nested$zx, nested$dims)
  two_levels <- .Call(quor:::C_quor_mixed_model, nested_decomposed$zx, nested_decomposed$dims, FALSE, TRUE)
  expect_error(.Call(quor:::C_quor_mixed_evaluate, two_levels, as.double(c(diag(2), diag(2))), 1L, 0), "one level only")
})
