# A random-slope fit with AR(1) errors within 1,000 subjects of 10 visits against the same
# fit without the correlation, and with a power variance of the fitted values. Each figure is
# a ratio of median times measured in this run.

library(quor)

set.seed(1)
groups <- 1000
visits <- 10
d <- data.frame(subject = factor(rep(seq_len(groups), each = visits)), time = rep(seq_len(visits) - 1, groups))
e <- unlist(lapply(seq_len(groups), function(i) stats::arima.sim(list(ar = 0.5), visits)))
d$y <- 10 + 2 * d$time + rep(stats::rnorm(groups), each = visits) + rep(stats::rnorm(groups, sd = 0.3), each = visits) *
  d$time + e

median_time <- function(expression, repetitions) {
  expression <- substitute(expression)
  stats::median(replicate(repetitions, system.time(eval(expression))[["elapsed"]]))
}
plain <- median_time(fit_lmm(y ~ time, ~ time | subject, d), 5)
ar1 <- median_time(fit_lmm(y ~ time, ~ time | subject, d, correlation = cor_ar1(~ time)), 3)
power <- median_time(fit_lmm(y ~ time, ~ time | subject, d, weights = var_power()), 3)
cat(sprintf("fit_lmm random slopes with AR(1) errors / without, 1,000 groups: %.1f (target <= 5)\n", ar1 / plain))
cat(sprintf("fit_lmm random slopes with a power variance of the fitted values / without: %.1f\n", power / plain))
