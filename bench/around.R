# The work around the fit, each figure a ratio of times in this run: predictions with standard
# errors against the same predictions without, 10^6 new rows of a fit of 10,000 groups (the
# median of three, timed in turn); the parametric bootstrap on several cores against one.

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
