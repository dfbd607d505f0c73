# The linear mixed fit's own figures: a singular fit against a regular one of the same size
# (3,000 groups of 8, random intercept and slope, the slopes a multiple of the intercepts in
# the singular data), fit_lmm() on 100,000 groups on eight threads against one and on a
# machine busy with other work on all the cores against one, the time of a fit of 1,000,000
# groups of 10 on eight threads, and the peak memory of fit_lmm() on 1,000,000 groups in model
# matrices. Each figure is a ratio (or a time) measured in this run.

library(quor)

# Random intercepts and slopes; with `singular` the slopes a multiple of the intercepts and
# the errors orthogonal to each group's design, so that the groups' least-squares
# coefficients have a covariance of rank one and the fit lies on the boundary.
simulated <- function(groups, size, singular = FALSE) {
  set.seed(1)
  g <- rep(seq_len(groups), each = size)
  x <- rep(seq_len(size) - 1, groups)
  intercepts <- stats::rnorm(groups)
  slopes <- if (singular) 0.3 * intercepts else stats::rnorm(groups, sd = 0.3)
  e <- matrix(stats::rnorm(groups * size), size)
  if (singular) e <- qr.resid(qr(cbind(1, seq_len(size) - 1)), e)
  data.frame(y = 1 + 0.5 * x + intercepts[g] + slopes[g] * x + as.vector(e), x = x, g = factor(g))
}
once <- function(f) system.time(f())[["elapsed"]]
fit <- function(d) function() fit_lmm(y ~ x, ~ x | g, d)
with_threads <- function(n, f) function() {
  old <- options(quor.threads = n)
  on.exit(options(old))
  f()
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "memory") {
  # In a fresh process: resident memory with the package loaded and the data made, then the
  # peak of the fit.
  status <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE))) * 1024
  d <- simulated(as.integer(args[2]), 10)
  invisible(gc())
  baseline <- status("^VmRSS")
  f <- fit_lmm(y ~ x, ~ x | g, d)
  cat(status("^VmHWM") - baseline, 8 * nrow(d) * 5, "\n")
  quit(save = "no")
}

options(quor.threads = 1)
regular <- fit(simulated(3000, 8))
singular <- fit(simulated(3000, 8, singular = TRUE))
stopifnot(is_boundary(singular()), !is_boundary(regular()))
for (i in 1:3) {
  regular()
  singular()
}
times <- replicate(9, c(once(regular), once(singular)))
cat(sprintf("fit_lmm singular / regular fit, 3,000 groups of 8: %.2f (target <= 1.5)\n",
            stats::median(times[2, ]) / stats::median(times[1, ])))

large <- fit(simulated(100000, 10))
# The cores this process may run on (its affinity, as the package's threads count them).
cores <- length(parallel::mcaffinity())
eight <- min(8L, cores)
invisible(large())
times <- replicate(5, c(once(with_threads(1, large)), once(with_threads(eight, large))))
cat(sprintf("fit_lmm on 100,000 groups, one thread / %d threads: %.2f (target >= 5)\n", eight,
            stats::median(times[1, ]) / stats::median(times[2, ])))

spinners <- lapply(seq_len(cores), function(k)
  processx::process$new("timeout", c("60", "sh", "-c", "while :; do :; done")))
Sys.sleep(1)
busy <- replicate(9, c(once(with_threads(1, large)), once(with_threads(cores, large))))
for (spinner in spinners) spinner$kill()
cat(sprintf("fit_lmm on 100,000 groups on a machine busy with %d spinning processes, one thread / %d threads: %.2f (target >= 1)\n",
            cores, cores, stats::median(busy[1, ]) / stats::median(busy[2, ])))
rm(large)

huge <- fit(simulated(1000000, 10))
seconds <- stats::median(replicate(3, once(with_threads(eight, huge))))
cat(sprintf("fit_lmm on 1,000,000 groups of 10, random intercept and slope, %d threads: %.1f s (target <= 5 s)\n",
            eight, seconds))
rm(huge)

rscript <- file.path(R.home("bin"), "Rscript")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
memory <- scan(text = system2(rscript, c(self, "memory", "1000000"), stdout = TRUE), quiet = TRUE)
cat(sprintf("fit_lmm peak memory over R with the data loaded, 1,000,000 groups: %.2f model matrices (target <= 2)\n",
            memory[1] / memory[2]))
