# fit_gls by correlation structure and variance function on 200,004 rows in series of 12,
# against AR(1) on the same rows and AR(1) against lm(); the unstructured correlation with
# a variance per visit on 5,000 subjects; and AR(1) on one series of 200,000 rows against
# statsmodels' GLSAR. Each figure is a ratio of median times measured in this run, after a
# warm-up fit of each (a session's first fits grow R's heap).

library(quor)

set.seed(1)
n <- 200004
visits <- 12
d <- data.frame(x = stats::rnorm(n), series = rep(seq_len(n / visits), each = visits),
                visit = rep(seq_len(visits), n / visits))
errors <- as.numeric(stats::filter(stats::rnorm(n), 0.5, method = "recursive"))
d$y <- 20 + 2 * d$x + errors * (1 + d$visit / 12)

median_time <- function(f, repetitions) {
  f()
  stats::median(replicate(repetitions, system.time(f())[["elapsed"]]))
}
lm_time <- median_time(function() stats::lm(y ~ x, d), 7)
ar1 <- median_time(function() fit_gls(y ~ x, d, correlation = cor_ar1(~ 1 | series)), 5)
arma <- median_time(function() fit_gls(y ~ x, d, correlation = cor_arma(~ 1 | series, p = 2)), 3)
arma11 <- median_time(function() fit_gls(y ~ x, d, correlation = cor_arma(~ 1 | series, p = 1, q = 1)), 3)
exchangeable <- median_time(function() fit_gls(y ~ x, d, correlation = cor_exchangeable(~ 1 | series)), 3)
power <- median_time(function() fit_gls(y ~ x, d, weights = var_power()), 3)
unstructured <- median_time(function() fit_gls(y ~ x, d, correlation = cor_unstructured(~ visit | series)), 1)
cat(sprintf("fit_gls AR(1) in series of 12 / lm(), 200,004 rows: %.2f (target <= 3)\n", ar1 / lm_time))
cat(sprintf("fit_gls ARMA(2, 0) / AR(1), the same series: %.2f (target <= 2)\n", arma / ar1))
cat(sprintf("fit_gls ARMA(1, 1) / AR(1), the same series: %.2f\n", arma11 / ar1))
cat(sprintf("fit_gls exchangeable / AR(1), the same series: %.2f (target <= 1.5)\n", exchangeable / ar1))
cat(sprintf("fit_gls var_power() of the fitted values / AR(1), the same rows: %.2f (target <= 3)\n", power / ar1))
cat(sprintf("fit_gls unstructured over 12 visits / AR(1), the same series: %.1f (target <= 30)\n", unstructured / ar1))

trial <- d[d$series <= 5000, ]
trial$arm <- factor(trial$series %% 2)
strata <- median_time(function() fit_gls(y ~ x * arm, trial, correlation = cor_unstructured(~ visit | series),
                                         weights = var_strata(~ 1 | visit)), 1)
cat(sprintf("fit_gls unstructured with var_strata, 12 visits, 5,000 subjects: %.2f s (target <= 5 s)\n", strata))

set.seed(2)
long <- data.frame(x = stats::rnorm(200000))
long$y <- 1 + 2 * long$x + as.numeric(stats::filter(stats::rnorm(200000), 0.6, method = "recursive"))
ours <- median_time(function() fit_gls(y ~ x, long, correlation = cor_ar1()), 5)
peer <- "/usr/bin/python3"
script <- "../shared/peers/statsmodels_glsar.py"
if (file.exists(script) && system2(peer, c("-c", shQuote("import statsmodels")), stderr = FALSE) == 0) {
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(long, csv, row.names = FALSE)
  result <- paste(system2(peer, c(script, csv, "5"), stdout = TRUE), collapse = "")
  theirs <- as.numeric(sub('.*"glsar_iter": \\{"median": ([-0-9.e+]+).*', "\\1", result))
  rho <- as.numeric(sub('.*"rho": ([-0-9.e+]+).*', "\\1", result))
  fit <- fit_gls(y ~ x, long, correlation = cor_ar1())
  cat(sprintf(paste("statsmodels GLSAR / fit_gls, AR(1) on one series of 200,000 rows: %.2f",
                    "(target >= 1; Phi %.5f and %.5f)\n"), theirs / ours, fit$correlation[[1]], rho))
  unlink(csv)
} else {
  cat(sprintf("statsmodels GLSAR / fit_gls: not measured (the peer or python3-statsmodels is missing); %.3f s\n",
              ours))
}
