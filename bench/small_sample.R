# The small-sample tables of a random intercept and slope model with AR(1) errors on 10,000
# groups of 10: the Kenward-Roger anova() table in seconds and against the fit, the
# Satterthwaite table in seconds, and the peak memory of each over the fit's. Each figure is
# measured in this run.

library(quor)

simulated <- function(groups = 10000, size = 10) {
  set.seed(1)
  g <- rep(seq_len(groups), each = size)
  t <- rep(seq_len(size) - 1, groups)
  errors <- as.vector(replicate(groups, stats::arima.sim(list(ar = 0.5), size)))
  arm <- rep(sample(c("a", "b"), groups, replace = TRUE), each = size)
  x <- stats::rnorm(groups * size)
  data.frame(y = 1 + x + 0.2 * t + stats::rnorm(groups)[g] + stats::rnorm(groups, sd = 0.3)[g] * t + errors,
             x = x, t = t, arm = factor(arm), g = factor(g))
}
fit_of <- function(d) fit_lmm(y ~ x + t * arm, ~ t | g, d, correlation = cor_ar1())
once <- function(f) system.time(f())[["elapsed"]]

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "memory") {
  # In a fresh process: resident memory with the data made, the peak of the fit over it, then
  # (the peak reset) the peak of the table over it.
  status <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE))) * 1024
  d <- simulated()
  invisible(gc())
  baseline <- status("^VmRSS")
  fit <- fit_of(d)
  fit_peak <- status("^VmHWM") - baseline
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  invisible(anova(fit, ddf = args[2]))
  cat(status("^VmHWM") - baseline, fit_peak, "\n")
  quit(save = "no")
}

d <- simulated()
fit <- fit_of(d)
fit_time <- stats::median(replicate(3, once(function() fit_of(d))))
kenward_roger <- stats::median(replicate(5, once(function() anova(fit, ddf = "kenward-roger"))))
satterthwaite <- stats::median(replicate(5, once(function() anova(fit, ddf = "satterthwaite"))))
cat(sprintf("Kenward-Roger anova() table, random intercept and slope with AR(1) errors, 10,000 groups of 10: %.2f s (target <= 10 s)\n",
            kenward_roger))
cat(sprintf("Kenward-Roger table / the fit (%.2f s): %.2f (target <= 3)\n", fit_time, kenward_roger / fit_time))
cat(sprintf("Satterthwaite anova() table, the same model: %.2f s (target <= 2 s)\n", satterthwaite))

rscript <- file.path(R.home("bin"), "Rscript")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
for (ddf in c("kenward-roger", "satterthwaite")) {
  memory <- scan(text = system2(rscript, c(self, "memory", ddf), stdout = TRUE), quiet = TRUE)
  cat(sprintf("%s table's peak memory over the fit's: %.2f (target <= 1.5)\n",
              if (ddf == "satterthwaite") "Satterthwaite" else "Kenward-Roger", memory[1] / memory[2]))
}
