# Every correlation class against its correlation formula written out here: the group
# matrices, factors F with F V F' = I, the accumulated log-determinants, the whitened rows,
# and the parameters written back.

sizes <- c(3L, 1L, 4L, 2L)
N <- sum(sizes)
first <- cumsum(c(0, sizes))[seq_along(sizes)]
obs <- lapply(seq_along(sizes), function(i) first[i] + seq_len(sizes[i]))  # rows of each group

set.seed(20)
times <- unlist(lapply(sizes, function(n) sort(stats::runif(n, 0, 5))))
int_times <- unlist(lapply(sizes, function(n) sort(sample(0:4, n))))
positions <- unlist(lapply(sizes, function(n) sample(0:3, n)))  # K = 4, distinct in a group
coords <- matrix(stats::runif(2 * N), N, 2)
distances <- unlist(lapply(obs, function(rows) { d <- as.matrix(dist(coords[rows, , drop = FALSE])); d[lower.tri(d)] }))
# dist() lists pairs column by column of the lower triangle: (1,0), (2,0), ..., which is the
# order (0,1), (0,2), ... that the spatial class reads.

K <- 4L
symm_L <- function(x) {
  L <- matrix(0, K, K)
  L[1, 1] <- 1
  for (i in 2:K) {
    e <- exp(x[(i - 1) * (i - 2) / 2 + seq_len(i - 1)])  # parameters of row i, in order
    angles <- pi * e / (1 + e)
    prods <- cumprod(c(1, sin(angles)))
    L[i, seq_len(i - 1)] <- cos(angles) * prods[seq_len(i - 1)]
    L[i, i] <- prods[i]
  }
  L
}
symm_pars <- c(0.3, -0.5, 0.8, 0.1, -1.2, 0.4)
symm_C <- tcrossprod(symm_L(symm_pars))
nat_pars <- c(0.2, -0.3, 0.1, 0.4, 0.0, -0.2)
# Correlations of the pairs (0,1), (0,2), ..., (1,2), ...: the upper triangle row by row.
nat_C <- diag(K)
nat_C[lower.tri(nat_C)] <- tanh(nat_pars / 2)  # column by column below = row by row above
nat_C[upper.tri(nat_C)] <- t(nat_C)[upper.tri(nat_C)]

arma_rho <- function(phi, theta, lag) unname(c(1, stats::ARMAacf(phi, theta, lag.max = lag)[-1]))
arma_phi <- function(x) tanh(x / 2)  # one partial correlation is the coefficient itself

kernels <- list(spherical = function(u) ifelse(u < 1, 1 - 1.5 * u + 0.5 * u^3, 0),
                exponential = function(u) exp(-u), gaussian = function(u) exp(-u^2),
                linear = function(u) pmax(1 - u, 0), rational = function(u) 1 / (u^2 + 1))

spatial_case <- function(code, nugget) {
  minD <- 0.05
  pars <- if (nugget) c(-0.7, 0.3) else -0.7
  range <- exp(-0.7) + if (code %in% c(1, 4)) minD else 0
  multiplier <- if (nugget) 1 / (exp(0.3) + 1) else 1
  k <- kernels[[code]]
  cor_class(
    paste("spatial", names(kernels)[code], if (nugget) "with nugget" else ""), pars,
    function(i) {
      d <- unname(as.matrix(dist(coords[obs[[i]], , drop = FALSE])))
      m <- k(d / range) * multiplier
      diag(m) <- 1
      m
    },
    function(p, g) .C(quor:::C_spatial_matList, pars = p, as.integer(nugget), distances, g, minD,
                      list = double(sum(sizes^2))),
    function(p, g, acc) .C(quor:::C_spatial_factList, pars = p, as.integer(nugget), distances, g,
                           minD, list = double(sum(sizes^2)), acc = acc),
    function(X, g, p, acc) .C(quor:::C_spatial_recalc, X = X, g, ncol(X), pars = p, distances,
                              minD, as.integer(nugget), acc = acc),
    spatial_class = code, distances = TRUE,
    natural = c(range, if (nugget) multiplier))
}

classes <- list(
  cor_class("AR1", 0.7, function(i) { n <- sizes[i]; tanh(0.35)^abs(outer(1:n, 1:n, "-")) },
            function(p, g) .C(quor:::C_AR1_matList, pars = p, g, list = double(sum(sizes^2))),
            function(p, g, acc) .C(quor:::C_AR1_factList, pars = p, g, list = double(sum(sizes^2)), acc = acc),
            function(X, g, p, acc) .C(quor:::C_AR1_recalc, X = X, g, ncol(X), pars = p, acc = acc),
            natural = tanh(0.35)),
  cor_class("CAR1", -0.4, function(i) { t <- times[obs[[i]]]; plogis(-0.4)^abs(outer(t, t, "-")) },
            function(p, g) .C(quor:::C_CAR1_matList, pars = p, times, g, list = double(sum(sizes^2))),
            function(p, g, acc) .C(quor:::C_CAR1_factList, pars = p, times, g, list = double(sum(sizes^2)), acc = acc),
            function(X, g, p, acc) .C(quor:::C_CAR1_recalc, X = X, g, ncol(X), pars = p, times, acc = acc),
            natural = plogis(-0.4)),
  cor_class("ARMA(1,1)", c(0.8, -0.6),
            function(i) { t <- int_times[obs[[i]]]; rho <- arma_rho(arma_phi(0.8), arma_phi(-0.6), 4)
                          matrix(rho[abs(outer(t, t, "-")) + 1], length(t)) },
            function(p, g) .C(quor:::C_ARMA_matList, pars = p, 1L, 1L, int_times, 4L, g, list = double(sum(sizes^2))),
            function(p, g, acc) .C(quor:::C_ARMA_factList, pars = p, 1L, 1L, int_times, 4L, g,
                                   list = double(sum(sizes^2)), acc = acc),
            function(X, g, p, acc) .C(quor:::C_ARMA_recalc, X = X, g, ncol(X), pars = p, 1L, 1L,
                                      int_times, 4L, acc = acc),
            natural = c(arma_phi(0.8), arma_phi(-0.6))),
  cor_class("compound symmetry", 0.2,
            function(i) { n <- sizes[i]; rho <- (-0.1 + exp(0.2)) / (1 + exp(0.2)); m <- matrix(rho, n, n); diag(m) <- 1; m },
            function(p, g) .C(quor:::C_compSymm_matList, pars = p, -0.1, g, list = double(sum(sizes^2))),
            function(p, g, acc) .C(quor:::C_compSymm_factList, pars = p, -0.1, g, list = double(sum(sizes^2)), acc = acc),
            function(X, g, p, acc) .C(quor:::C_compSymm_recalc, X = X, g, ncol(X), pars = p, -0.1, acc = acc),
            natural = (-0.1 + exp(0.2)) / (1 + exp(0.2))),
  cor_class("general symmetric", symm_pars,
            function(i) symm_C[positions[obs[[i]]] + 1, positions[obs[[i]]] + 1, drop = FALSE],
            function(p, g) .C(quor:::C_symm_matList, pars = p, positions, K, g, list = double(sum(sizes^2))),
            function(p, g, acc) .C(quor:::C_symm_factList, pars = p, positions, K, g, list = double(sum(sizes^2)), acc = acc),
            function(X, g, p, acc) .C(quor:::C_symm_recalc, X = X, g, ncol(X), pars = p, positions, K, acc = acc),
            natural = symm_pars),
  cor_class("natural", nat_pars,
            function(i) nat_C[positions[obs[[i]]] + 1, positions[obs[[i]]] + 1, drop = FALSE],
            function(p, g) .C(quor:::C_nat_matList, pars = p, positions, K, g, list = double(sum(sizes^2))),
            function(p, g, acc) .C(quor:::C_nat_factList, pars = p, positions, K, g, list = double(sum(sizes^2)), acc = acc),
            function(X, g, p, acc) .C(quor:::C_nat_recalc, X = X, g, ncol(X), pars = p, positions, K, acc = acc),
            natural = nat_pars))
for (code in 1:5) classes[[length(classes) + 1]] <- spatial_case(code, nugget = code == 2)
classes[[length(classes) + 1]] <- spatial_case(3, nugget = TRUE)

test_that("matrices, factors, log-determinants and whitened rows agree with the formulas", {
  set.seed(21)
  X <- matrix(stats::rnorm(N * 3), N, 3)
  for (cl in classes) {
    g <- cor_groups(sizes, cl$spatial_class, cl$distances)
    V <- lapply(seq_along(sizes), cl$expected)
    half_logdet <- sum(vapply(V, function(v) as.numeric(determinant(v)$modulus), 0)) / 2

    m <- cl$matList(cl$pars, g)
    expect_equal(split_blocks(m$list, sizes), V, tolerance = 1e-12, label = cl$name)
    expect_equal(m$pars, cl$natural, tolerance = 1e-12, label = cl$name)

    f <- cl$factList(cl$pars, g, 2.5)
    Fs <- split_blocks(f$list, sizes)
    for (i in seq_along(sizes))
      expect_equal(Fs[[i]] %*% V[[i]] %*% t(Fs[[i]]), diag(sizes[i]), tolerance = 1e-10,
                   label = paste(cl$name, "group", i))
    expect_equal(f$acc, 2.5 - half_logdet, tolerance = 1e-12, label = cl$name)
    expect_equal(f$pars, cl$natural, tolerance = 1e-12, label = cl$name)

    r <- cl$recalc(X, g, cl$pars, 0)
    expect_equal(r$X, block_diagonal(Fs) %*% X, tolerance = 1e-12, label = cl$name)
    expect_equal(r$acc, -half_logdet, tolerance = 1e-12, label = cl$name)
    expect_equal(r$pars, cl$natural, tolerance = 1e-12, label = cl$name)
    if (!cl$distances) {
      framework <- .C(quor:::C_corStruct_recalc, X = X, g, 3L, f$list)
      expect_equal(r$X, framework$X, tolerance = 1e-14, label = cl$name)
    }
  }
})

test_that("the framework factors user matrices and whitens with their factors", {
  set.seed(22)
  blocks <- lapply(sizes, function(n) { a <- matrix(stats::rnorm(n * n), n); crossprod(a) + diag(n) })
  mats <- unlist(blocks)
  g <- cor_groups(sizes)
  res <- .C(quor:::C_corStruct_factList, mat = mats, g, list = double(sum(sizes^2)), acc = 1)
  R <- split_blocks(res$mat, sizes)
  Fs <- split_blocks(res$list, sizes)
  for (i in seq_along(sizes)) {
    expect_equal(R[[i]], chol(blocks[[i]]), tolerance = 1e-12)
    expect_true(all(Fs[[i]][upper.tri(Fs[[i]])] == 0))
    expect_equal(Fs[[i]] %*% blocks[[i]] %*% t(Fs[[i]]), diag(sizes[i]), tolerance = 1e-10)
  }
  expect_equal(res$acc, 1 - sum(vapply(blocks, function(b) determinant(b)$modulus, 0)) / 2,
               tolerance = 1e-12)

  X <- matrix(stats::rnorm(N * 2), N, 2)
  whitened <- .C(quor:::C_corStruct_recalc, X = X, g, 2L, res$list)$X
  expect_equal(whitened, block_diagonal(Fs) %*% X, tolerance = 1e-12)
  identity <- unlist(lapply(sizes, diag))
  expect_identical(.C(quor:::C_corStruct_recalc, X = X, g, 2L, identity)$X, X)

  none <- .C(quor:::C_corStruct_factList, mat = 0, c(0L, 0L, 0L, 0L), list = 0, acc = 3)
  expect_identical(none$acc, 3)
})

test_that("the closed-form factors have the documented entries", {
  h <- sqrt(0.75)
  ar <- .C(quor:::C_AR1_factList, pars = log(3), cor_groups(3L), list = double(9), acc = 0)
  expect_equal(ar$pars, 0.5)
  expect_equal(matrix(ar$list, 3), rbind(c(1, 0, 0), c(-0.5 / h, 1 / h, 0), c(0, -0.5 / h, 1 / h)))
  expect_equal(ar$acc, -2 * log(h))

  cs <- .C(quor:::C_compSymm_factList, pars = 0, 0, cor_groups(2L), list = double(4), acc = 0)
  expect_equal(cs$pars, 0.5)
  expect_equal(matrix(cs$list, 2), rbind(c(1, 1) / sqrt(3), c(-1, 1)))
  expect_equal(cs$acc, -0.5 * log(1.5) - 0.5 * log(0.5))

  one <- .C(quor:::C_AR1_factList, pars = 2, cor_groups(1L), list = 0, acc = 0)
  expect_identical(c(one$list, one$acc), c(1, 0))
})

test_that("ARMA lag correlations are those of the process", {
  lag_corr <- function(coef, p, q, lag) {
    # The unconstrained values that map to these coefficients, then the matrix of one group
    # with times 0 .. lag, whose first row holds rho(0 .. lag).
    pars <- .C(quor:::C_ARMA_unconstCoef, as.integer(p), as.integer(q), pars = coef)$pars
    res <- .C(quor:::C_ARMA_matList, pars = pars, as.integer(p), as.integer(q), 0:lag,
              as.integer(lag), cor_groups(lag + 1L), list = double((lag + 1)^2))
    expect_equal(res$pars, coef, tolerance = 1e-12)
    matrix(res$list, lag + 1)[1, ]
  }
  expect_equal(lag_corr(0.5, 1, 0, 5), 0.5^(0:5), tolerance = 1e-12)
  expect_equal(lag_corr(0.5, 0, 1, 3), c(1, 0.4, 0, 0), tolerance = 1e-12)
  expect_equal(lag_corr(c(0.5, 0, 0.5), 1, 2, 4), c(1, 5 / 8, 9 / 16, 9 / 32, 9 / 64), tolerance = 1e-12)
  expect_equal(lag_corr(c(0.6, -0.3, 0.4), 2, 1, 6), arma_rho(c(0.6, -0.3), 0.4, 6), tolerance = 1e-12)
  expect_equal(lag_corr(numeric(), 0, 0, 2), c(1, 0, 0))
})

test_that("ARMA coefficient transforms invert each other", {
  set.seed(23)
  for (pq in list(c(1, 0), c(0, 2), c(3, 2), c(2, 3))) {
    x <- stats::rnorm(sum(pq))
    coef <- .C(quor:::C_ARMA_constCoef, as.integer(pq[1]), as.integer(pq[2]), pars = x)$pars
    back <- .C(quor:::C_ARMA_unconstCoef, as.integer(pq[1]), as.integer(pq[2]), pars = coef)$pars
    expect_equal(back, x, tolerance = 1e-10)
  }
  expect_error(.C(quor:::C_ARMA_unconstCoef, 1L, 0L, 1.0),
               "All parameters must be less than 1 in absolute value")
})

test_that("the classes' errors and refused indices", {
  g <- cor_groups(c(2L, 2L))
  # An AR coefficient of 1 has no stationary correlation.
  expect_error(.C(quor:::C_ARMA_matList, pars = 1e3, 1L, 0L, c(0L, 1L, 0L, 1L), 1L, g, double(8)),
               "Coefficient matrix not invertible")
  for (code in c(0L, 6L))
    expect_error(.C(quor:::C_spatial_matList, 0, 0L, c(1, 1), cor_groups(c(2L, 2L), code, TRUE), 0,
                    double(8)), "Unknown spatial correlation class")
  expect_error(.C(quor:::C_ARMA_matList, 0.1, 1L, 0L, c(0L, 5L, 0L, 1L), 1L, g, double(8)),
               "exceeds the largest lag")
  expect_error(.C(quor:::C_symm_matList, 0, c(0L, 2L, 0L, 1L), 2L, g, double(8)), "position index 2")
  expect_error(.C(quor:::C_nat_matList, 0, c(1L, 1L, 0L, 1L), 2L, g, double(8)), "repeated")
  expect_error(.C(quor:::C_AR1_recalc, double(4), c(4L, 2L, 0L, 0L, 2L, 2L, 0L, 3L), 1L, 0, 0),
               "lies outside")
})

test_that("lag bounds below the orders still give every lag", {
  res <- .C(quor:::C_ARMA_matList, pars = c(0.3, 0.2, 0.4), 2L, 1L, 0:2, 0L, cor_groups(3L),
            list = double(9))
  phi <- res$pars[1:2]
  expect_equal(matrix(res$list, 3)[1, ], arma_rho(phi, res$pars[3], 2), tolerance = 1e-12)
})

test_that("parameters far out map to the limits of their ranges, never to NaN", {
  far <- c(-800, 800)
  # Each case: the routine's correlation(s) at the two parameters, and the limits.
  cases <- list(
    natural = list(function(x) .C(quor:::C_nat_fullCorr, x, 2L, crr = 0)$crr, c(-1, 1)),
    spherical = list(function(x) .C(quor:::C_symm_fullCorr, x, 2L, crr = 0)$crr, c(1, -1)),
    ar1 = list(function(x) .C(quor:::C_AR1_factList, par = x, cor_groups(1L), double(1), 0)$par, c(-1, 1)),
    car1 = list(function(x) .C(quor:::C_CAR1_factList, par = x, 0, cor_groups(1L), double(1), 0)$par, c(0, 1)),
    arma = list(function(x) .C(quor:::C_ARMA_constCoef, 1L, 0L, pars = x)$pars, c(-1, 1)),
    natural_pd = list(function(x) .C(quor:::C_natural_pd, double(4), 2L, theta = c(0, 0, x))$theta[3], c(-1, 1)))
  for (name in names(cases)) {
    values <- vapply(far, cases[[name]][[1]], 0)
    expect_identical(values, cases[[name]][[2]], label = name)
  }
})

test_that("AR(1) and CAR(1) whiten long groups through their bidiagonal factor, as the dense one does", {
  # One long series and two short groups; CAR(1) times increasing, decreasing, and unordered
  # within a group (which takes the general factor).
  set.seed(31)
  sizes <- c(400L, 3L, 5L)
  g <- cor_groups(sizes)
  N <- sum(sizes)
  X <- matrix(stats::rnorm(N * 2), N, 2)
  rows <- split(seq_len(N), rep(seq_along(sizes), sizes))
  dense <- function(V) {
    R <- lapply(V, chol)
    list(X = do.call(rbind, lapply(seq_along(V), function(i) forwardsolve(t(R[[i]]), X[rows[[i]], , drop = FALSE]))),
         acc = -sum(vapply(R, function(r) sum(log(diag(r))), 0)))
  }
  ar1 <- .C(quor:::C_AR1_recalc, X = X, g, 2L, 0.9, acc = 0)
  phi <- tanh(0.45)
  expected <- dense(lapply(sizes, function(n) phi^abs(outer(seq_len(n), seq_len(n), "-"))))
  expect_equal(ar1$X, expected$X, tolerance = 1e-12)
  expect_equal(ar1$acc, expected$acc, tolerance = 1e-12)
  # Gaps of at least 0.2 keep the dense reference well conditioned.
  orders <- list(increasing = identity, decreasing = rev, unordered = sample)
  for (name in names(orders)) {
    times <- unlist(lapply(sizes, function(n) orders[[name]](cumsum(stats::runif(n, 0.2, 1)))))
    car1 <- .C(quor:::C_CAR1_recalc, X = X, g, 2L, 0.3, times, acc = 0)
    expected <- dense(lapply(rows, function(r) stats::plogis(0.3)^abs(outer(times[r], times[r], "-"))))
    expect_equal(car1$X, expected$X, tolerance = 1e-12, label = name)
    expect_equal(car1$acc, expected$acc, tolerance = 1e-12, label = name)
  }
})
