# The work around the fit, each figure a ratio of times in this run: predictions with standard
# errors against the same predictions without, 10^6 new rows of a fit of 10,000 groups (the
# median of three, timed in turn); the parametric bootstrap on several cores against one;
# profile intervals against the fit; a small fit on eight threads against one; an integer
# grouping column against a factor; GLS with a variance function of a covariate.

library(quor)

set.seed(1)
groups <- 10000
d <- data.frame(g = factor(rep(seq_len(groups), each = 10)), x = stats::rnorm(10 * groups))
d$y <- 1 + 0.5 * d$x + stats::rnorm(groups)[d$g] + stats::rnorm(groups, sd = 0.3)[d$g] * d$x + stats::rnorm(nrow(d))
fit <- fit_lmm(y ~ x, ~ x | g, d)
new <- data.frame(g = factor(sample(levels(d$g), 1e6, TRUE), levels = levels(d$g)), x = stats::rnorm(1e6))

timed <- function(f) system.time(f())[["elapsed"]]
in_turn <- function(plain, measured, repetitions = 3) {
  plain()
  measured()
  times <- replicate(repetitions, c(timed(plain), timed(measured)))
  stats::median(times[2, ]) / stats::median(times[1, ])
}
cat(sprintf("predict(se.fit = TRUE) against predict(), 10^6 new rows of 10,000 groups: %.2f (target <= 3)\n",
            in_turn(function() predict(fit, new), function() predict(fit, new, se.fit = TRUE))))

# The parametric bootstrap of a fit of 1,000 groups, 256 replicates, on 4 cores against 1.
small <- droplevels(d[as.integer(d$g) <= 1000, ])
small_fit <- fit_lmm(y ~ x, ~ x | g, small)
cores <- min(4L, length(parallel::mcaffinity()))
one_core <- timed(function() bootstrap(small_fit, 256, seed = 1))
on_cores <- timed(function() bootstrap(small_fit, 256, seed = 1, cores = cores))
cat(sprintf("bootstrap(), 256 replicates of a fit of 1,000 groups, 1 core against %d: %.2f (target >= 3)\n",
            cores, one_core / on_cores))

# Profile intervals of the variance parameters against the fit, random intercept and slope
# (one thread), 1,000 and 10,000 groups of 10.
options(quor.threads = 1)
profile_ratio <- function(groups) {
  rows <- d[as.integer(d$g) <= groups, ]
  rows$g <- droplevels(rows$g)
  fit <- fit_lmm(y ~ x, ~ x | g, rows)
  for (i in 1:5) fit_lmm(y ~ x, ~ x | g, rows)
  fit_time <- stats::median(replicate(9, timed(function() fit_lmm(y ~ x, ~ x | g, rows))))
  profile_time <- stats::median(replicate(3, timed(function() stats::confint(fit, method = "profile"))))
  profile_time / fit_time
}
for (groups in c(1000, 10000))
  cat(sprintf("confint(method = \"profile\") against the fit, %s groups: %.1f (target <= 30)\n",
              format(groups, big.mark = ","), profile_ratio(groups)))

# A fit of 1,000 groups of 10 (random intercept) on eight threads (or the cores there are)
# against one, 40 fits each, in turn, the median of nine rounds: a loop too short to share
# runs on the calling thread.
small_fit_time <- function(threads, fit) {
  options(quor.threads = threads)
  timed(function() for (i in 1:40) fit())
}
intercepts <- function() fit_lmm(y ~ x, ~ 1 | g, small)
threads <- min(8L, length(parallel::mcaffinity()))
for (i in 1:5) intercepts()
rounds <- replicate(9, c(small_fit_time(threads, intercepts), small_fit_time(1, intercepts)))
cat(sprintf("fit_lmm, 1,000 groups of 10, %d threads against 1: %.2f (target <= 1.05)\n", threads,
            stats::median(rounds[1, ]) / stats::median(rounds[2, ])))

# An integer grouping column against the same groups as a factor, 10^6 groups of 10, one
# thread and eight.
million <- data.frame(id = rep(seq_len(1e6), each = 10), x = stats::rnorm(1e7))
million$y <- million$x + stats::rnorm(1e6)[million$id] + stats::rnorm(1e7)
million$g <- factor(million$id)
for (threads in unique(c(1L, min(8L, length(parallel::mcaffinity()))))) {
  options(quor.threads = threads)
  rounds <- replicate(3, c(timed(function() fit_lmm(y ~ x, ~ 1 | id, million)),
                           timed(function() fit_lmm(y ~ x, ~ 1 | g, million))))
  cat(sprintf("fit_lmm with an integer grouping column against a factor, 10^6 groups, %d thread%s: %.2f (target <= 1.1)\n",
              threads, if (threads > 1) "s" else "", stats::median(rounds[1, ]) / stats::median(rounds[2, ])))
}

# GLS with AR(1) errors and a power variance of a covariate against AR(1) alone, 24,000
# series of 10 (240,000 rows), the median of three in turn.
options(quor.threads = 1)
series <- data.frame(g = factor(rep(seq_len(24000), each = 10)), t = rep(1:10, 24000), x = stats::rnorm(240000))
series$y <- 1 + series$x + as.vector(t(apply(matrix(stats::rnorm(240000), 24000), 1, function(z)
  stats::filter(z, 0.5, "recursive")))) * series$t^0.3
cat(sprintf("fit_gls AR(1) with var_power(~ t) against AR(1) alone, 240,000 rows: %.2f (target <= 3)\n",
            in_turn(function() fit_gls(y ~ x, series, correlation = cor_ar1(~ 1 | g)),
                    function() fit_gls(y ~ x, series, correlation = cor_ar1(~ 1 | g), weights = var_power(~ t)))))
