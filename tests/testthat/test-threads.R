# The loops over groups on several threads: the same bits for every thread count, and errors
# and warnings raised in a threaded loop reaching R as on one thread.

with_threads <- function(n, expr) {
  old <- options(quor.threads = n)
  on.exit(options(old))
  expr
}

test_that("fits are identical to the last bit on one and on four threads (or the cores there are)", {
  # Large enough for the linear mixed fit's search by the analytic gradient.
  set.seed(5)
  d <- data.frame(site = factor(rep(1:40, each = 40)), subject = factor(rep(1:400, each = 4)), x = rnorm(1600))
  d$y <- 1 + d$x + rnorm(40)[d$site] + rnorm(400)[d$subject] + rnorm(400, sd = 0.5)[d$subject] * d$x + rnorm(1600)
  fits <- lapply(c(1, within_threads(4)), function(n) with_threads(n, list(
    lmm = fit_lmm(y ~ x, ~ x | site/subject, d),
    gls = fit_gls(y ~ x, d, correlation = cor_ar1(~ 1 | subject)),
    estimate = call_mixed_estimate(mixed_model(list(d$subject, d$site), list(cbind(1, d$x), cbind(1, d$x)),
                                               cbind(1, d$x), d$y),
                                   list(diag(2), diag(2)), 1, 1))))
  for (part in c("logLik", "coefficients", "factors", "random_effects", "sigma")) {
    expect_identical(fits[[1]]$lmm[[part]], fits[[2]]$lmm[[part]], info = part)
  }
  parts <- c("logLik", "coefficients", "theta")
  expect_identical(fits[[1]]$gls[parts], fits[[2]]$gls[parts])
  expect_identical(fits[[1]]$estimate, fits[[2]]$estimate)
  # The prediction errors, block by block and row by row, of seen and unseen groups.
  new <- data.frame(x = rnorm(3000), site = factor(sample(1:41, 3000, TRUE)), subject = factor(sample(1:410, 3000, TRUE)))
  errors <- lapply(c(1, within_threads(4)), function(n) with_threads(n, list(
    se = predict(fits[[1]]$lmm, new, se.fit = TRUE)$se.fit, effects = random_effects(fits[[1]]$lmm, se = TRUE))))
  expect_identical(errors[[1]], errors[[2]])
})

test_that("the passes over long runs of rows give the same bits on every thread count, and their results", {
  # Longer than the stretches, row chunks and runs of groups the passes split their work into.
  set.seed(8)
  N <- 140001
  X <- cbind(1, rnorm(N), rnorm(N) * 1e3)
  g <- sample(6000L, N, replace = TRUE)
  b <- matrix(rnorm(12000), 6000)
  layout <- quor:::mixed_layout(list(factor(g)), 2L, 3L, seq_len(N))
  Z <- cbind(1, ifelse(g %% 10L == 0L, 5, stats::rnorm(N)))
  passes <- list(
    triangle = function() quor:::reduced_rows(X),
    predictor = function() .Call(quor:::C_quor_linear_predictor, NULL, list(X, X[, 1:2]),
                                 list(matrix(c(1, 2, 3), 1), b), list(NULL, g)),
    rows = function() quor:::group_rows(layout, N),
    squares = function() quor:::column_squares(X),
    finite = function() c(quor:::all_finite(X), quor:::all_finite(replace(X, 3 * N - 5, Inf))),
    scattered_means = function() .Call(quor:::C_quor_group_means, X, g, 6000L),
    sorted_means = function() .Call(quor:::C_quor_group_means, X, sort(g), 6000L),
    # One group over two whole stretches of rows, one of a single row, and one without rows.
    long_means = function() .Call(quor:::C_quor_group_means, X, c(rep(1L, N - 1L), 3L), 4L),
    # Against a random slope, constant within every tenth group (where the groups' own rows
    # do not determine it) and within the groups of one row.
    remainders = function() .Call(quor:::C_quor_group_remainders, X, Z, g, 6000L),
    sorted_remainders = function() .Call(quor:::C_quor_group_remainders, X[order(g), ], Z[order(g), ], sort(g), 6000L),
    starts = function() .Call(quor:::C_quor_group_starts, list(g, g %/% 7L), NULL, TRUE),
    ordered_starts = function() .Call(quor:::C_quor_group_starts, list(g, g %/% 7L), order(g %/% 7L, g), TRUE),
    layout = function() quor:::mixed_dims(list(g, g %/% 7L), c(2L, 1L), 3L))
  one <- lapply(passes, function(f) with_threads(1, f()))
  several <- lapply(passes, function(f) with_threads(within_threads(4), f()))
  expect_identical(one, several)
  expect_equal(crossprod(one$triangle), crossprod(X), tolerance = 1e-12)
  expect_equal(one$predictor, drop(X %*% c(1, 2, 3)) + rowSums(X[, 1:2] * b[g, ]), tolerance = 1e-12)
  expect_equal(one$squares, colSums(X^2), tolerance = 1e-12)
  expect_identical(one$finite, c(TRUE, FALSE))
  means <- function(codes, m) {
    sums <- matrix(0, m, ncol(X))
    sums[sort(unique(codes)), ] <- rowsum(X, codes)
    sums / pmax(tabulate(codes, m), 1)
  }
  expect_equal(one$scattered_means, means(g, 6000), tolerance = 1e-12)
  expect_equal(one$sorted_means, means(sort(g), 6000), tolerance = 1e-12)
  expect_equal(one$long_means, means(c(rep(1L, N - 1L), 3L), 4), tolerance = 1e-12)
  # The remainders' inner products are those of X less its least-squares fit on Z, group by
  # group.
  within <- Reduce(`+`, lapply(split(seq_len(N), g), function(rows) {
    r <- qr.resid(qr(Z[rows, , drop = FALSE]), X[rows, , drop = FALSE])
    crossprod(r)
  }))
  for (stack in c("remainders", "sorted_remainders"))
    expect_equal(crossprod(one[[stack]]), within, tolerance = 1e-10, label = stack)
  expect_error(.Call(quor:::C_quor_group_remainders, X, Z, replace(g, 9, 6001L), 6000L), "codes from 1 to 6000")
  expect_error(.Call(quor:::C_quor_group_remainders, X, Z[-1, ], g, 6000L), "rows of 'x'")
  # A group starts wherever its code or a coarser one changes along the ordered rows.
  starts <- function(fine, coarse) list(which(c(TRUE, diff(fine) != 0 | diff(coarse) != 0)) - 1L,
                                        which(c(TRUE, diff(coarse) != 0)) - 1L)
  expect_identical(one$starts, starts(g, g %/% 7L))
  o <- order(g %/% 7L, g)
  expect_identical(one$ordered_starts, starts(g[o], g[o] %/% 7L))
  # A coarser group that changes within a finer one, in the second stretch of rows.
  coarse <- rep(1:2, c(70000, N - 70000))
  for (n in c(1, within_threads(4)))
    expect_error(with_threads(n, .Call(quor:::C_quor_group_starts, list(rep(1L, N), coarse), NULL, FALSE)),
                 "grouping factor 1 is not nested in grouping factor 2")
  # Groups numbered by their first rows in the layout's order (the codes sorted).
  expect_identical(one$rows[[1]], g)
})

test_that("a factor's checks read its codes in stretches and join them as one pass would", {
  # Codes that rise but for one fall, placed within a stretch of 65,536 codes or across the
  # boundary of two, missing values at the boundaries, an unused level.
  N <- 140001
  rising <- sort(rep_len(1:5000, N))
  cases <- list(sorted = rising,
                fall_within = replace(rising, 100, rising[100] - 1L),
                fall_across = replace(rising, 65537, rising[65536] - 1L),
                missing_at_boundary = replace(rising, c(65536, 65537), NA),
                missing_first = replace(rising, 1:65536, NA),
                unused_level = replace(rising, rising == 17L, 18L),
                unsorted = sample(rising))
  for (name in names(cases)) {
    codes <- cases[[name]]
    expected <- c(anyNA(codes), all(1:5000 %in% codes), !is.unsorted(codes[!is.na(codes)]))
    for (n in c(1, within_threads(4)))
      expect_identical(with_threads(n, .Call(quor:::C_quor_factor_checks, codes, 5000L)), expected, label = name)
  }
})

# A random intercept of 400 groups of 3 whose design vanishes in one group: singular there
# with a zero factor.
many_groups_one_singular <- function(singular) {
  g <- factor(rep(1:400, each = 3))
  z <- matrix(1, 1200, 1)
  z[g == singular] <- 0
  mixed_model(list(g), list(z), matrix(1, 1200, 1), seq_len(1200) / 100)
}

test_that("a threaded loop names the first singular group, warns or errs as on one thread", {
  for (n in c(1, within_threads(4))) with_threads(n, {
    model <- many_groups_one_singular(251)
    run <- function() call_mixed_loglik(model$zx, model$dims, 0, c(0L, 1L, 0L, 0L))$logLik
    expect_warning(value <- run(), "Singular precision matrix in level -1, block 251", fixed = TRUE)
    expect_identical(value, -.Machine$double.xmax)
    with_warn <- options(warn = 2)
    expect_error(run(), "Singular precision matrix in level -1, block 251", fixed = TRUE)
    options(with_warn)
    expect_error(suppressWarnings(call_mixed_estimate(model, list(matrix(0, 1, 1)), 0, 0)),
                 "Singularity in backsolve at level 0, block 1", fixed = TRUE)
  })
})

test_that("the thread count must be a whole number the machine can run", {
  model <- many_groups_one_singular(1)
  for (bad in list("two", 0, 1.5, c(1, 2), NA)) with_threads(bad, {
    expect_error(call_mixed_loglik(model$zx, model$dims, 1, c(0L, 1L, 0L, 0L)), "options\\(quor.threads\\)")
  })
  # Counts beyond the machine's cores are refused before any thread starts.
  for (bad in c(5e4, 1e5, 1e6, 1e12)) with_threads(bad, {
    expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight),
                 "options\\(quor.threads\\) is [0-9e+]+, more than the [0-9]+ threads this machine can run")
  })
  # Within OMP_THREAD_LIMIT where it is set.
  script <- "options(quor.threads = 3); r <- try(quor::fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight), silent = TRUE);
             cat(if (inherits(r, 'try-error')) conditionMessage(attr(r, 'condition')) else 'fitted')"
  limited <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)), stdout = TRUE, stderr = TRUE,
                     env = c("OMP_THREAD_LIMIT=2", paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_match(paste(limited, collapse = "\n"),
               sprintf("more than the %d threads this machine can run", within_threads(2)))
})

test_that("a process forked after threaded loops runs its own", {
  skip_on_os("windows")
  set.seed(8)
  d <- data.frame(g = factor(rep(1:300, each = 5)), x = stats::rnorm(1500))
  d$y <- d$x + stats::rnorm(300)[d$g] + stats::rnorm(1500)
  with_threads(within_threads(2), {
    parent <- fit_lmm(y ~ x, ~ x | g, d)
    children <- parallel::mclapply(1:2, function(k) as.numeric(logLik(fit_lmm(y ~ x, ~ x | g, d))), mc.cores = 2)
  })
  expect_identical(unlist(children), rep(as.numeric(logLik(parent)), 2))
})
