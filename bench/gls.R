# Generalized least squares against lm() on 200,000 rows: AR(1) errors within 20,000 series
# of 10, CAR(1) errors on the same series, and AR(1) errors on one series of all the rows;
# and the two parametrisations of an unstructured correlation. Each figure is a ratio of
# median times measured in this run.

library(quor)

set.seed(1)
n <- 200000
series <- rep(seq_len(n / 10), each = 10)
errors <- as.numeric(stats::filter(stats::rnorm(n), 0.6, method = "recursive"))
d <- data.frame(x = stats::rnorm(n), series = series, time = rep(0:9, n / 10) + stats::runif(n, 0, 0.5))
d$y <- 1 + 2 * d$x + errors

median_time <- function(expression, repetitions) {
  expression <- substitute(expression)
  stats::median(replicate(repetitions, system.time(eval(expression))[["elapsed"]]))
}
lm_time <- median_time(stats::lm(y ~ x, d), 7)
ar1 <- median_time(fit_gls(y ~ x, d, correlation = cor_ar1(~ 1 | series)), 3)
car1 <- median_time(fit_gls(y ~ x, d, correlation = cor_car1(~ time | series)), 3)
long <- median_time(fit_gls(y ~ x, d, correlation = cor_ar1()), 3)
cat(sprintf("fit_gls AR(1) in series of 10 / lm(), 200,000 rows: %.1f (target <= 10)\n", ar1 / lm_time))
cat(sprintf("fit_gls CAR(1) / AR(1), the same series: %.2f (target <= 1.5)\n", car1 / ar1))
cat(sprintf("fit_gls AR(1) on one series of 200,000 rows / lm(): %.1f (seconds: %.2f)\n", long / lm_time, long))

# The unstructured correlation of ChickWeight's 12 times within chicks, in its natural
# parametrisation against the spherical one.
spherical <- median_time(fit_gls(weight ~ Time * Diet, ChickWeight,
                                 correlation = cor_unstructured(~ Time | Chick, "spherical")), 1)
natural <- median_time(fit_gls(weight ~ Time * Diet, ChickWeight,
                               correlation = cor_unstructured(~ Time | Chick, "natural")), 1)
cat(sprintf("fit_gls unstructured correlation of 12 times, natural / spherical: %.2f (target <= 3)\n",
            natural / spherical))
