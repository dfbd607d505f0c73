# Whole fits: mixed_combined's time per group for 1,000, 10,000 and 100,000 groups of 10
# observations (random intercept and slope) on one thread, the speed-up of the largest on
# eight threads and, on a machine busy with other work, on all the cores, and the peak memory
# of the largest fit. Each figure is a ratio measured in this run.

library(quor)

model_matrix <- function(groups, size = 10) {
  set.seed(1)
  g <- rep(seq_len(groups), each = size)
  t <- rep(seq_len(size) - 1, groups)
  y <- 1 + 0.5 * t + stats::rnorm(groups)[g] + stats::rnorm(groups, sd = 0.3)[g] * t + stats::rnorm(groups * size)
  layout <- quor:::mixed_dims(list(g), q = 2, p = 2)
  stopifnot(identical(layout$order, seq_along(g)))  # generated in group order already
  list(zx = cbind(1, t, 1, t, y), dims = layout$dims)
}

fit <- function(model) {
  .C(quor:::C_mixed_combined, model$zx, model$dims, DmHalf = double(4), 25L, 4L, 1L, logLik = 0,
     double(6), 0, info = 0L)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "memory") {
  # In a fresh process: resident memory with the package loaded, then the peak of the fit.
  status <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE))) * 1024
  baseline <- status("^VmRSS")
  model <- model_matrix(as.integer(args[2]))
  invisible(gc())
  res <- fit(model)
  cat(status("^VmHWM") - baseline, object.size(model$zx), res$info, "\n")
  quit(save = "no")
}

seconds_per_group <- function(groups, repetitions) {
  model <- model_matrix(groups)
  stopifnot(fit(model)$info == 0L)
  times <- replicate(repetitions, system.time(fit(model))[["elapsed"]])
  stats::median(times) / groups
}
# Threads: the 100,000-group fit on eight threads against one, the two timed in turn (the
# machine's speed drifts over a run) and each the median of five.
threaded <- function(n, model) {
  old <- options(quor.threads = n)
  on.exit(options(old))
  system.time(fit(model))[["elapsed"]]
}
large_model <- model_matrix(100000)
# The cores this process may run on (its affinity, as the package's threads count them).
cores <- length(parallel::mcaffinity())
eight <- min(8L, cores)
times <- replicate(5, c(threaded(1, large_model), threaded(eight, large_model)))
one_thread <- stats::median(times[1, ])
eight_threads <- stats::median(times[2, ])
# A machine busy with other work: as many spinning processes as cores (stopped after a
# minute at the latest), then one thread against as many threads as the machine has.
spinners <- lapply(seq_len(cores), function(k)
  processx::process$new("timeout", c("60", "sh", "-c", "while :; do :; done")))
Sys.sleep(1)
busy <- replicate(5, c(threaded(1, large_model), threaded(cores, large_model)))
for (spinner in spinners) spinner$kill()
busy_one <- stats::median(busy[1, ])
busy_all <- stats::median(busy[2, ])
rm(large_model)

options(quor.threads = 1)
small <- seconds_per_group(1000, 21)
middle <- seconds_per_group(10000, 7)
large <- seconds_per_group(100000, 5)
cat(sprintf("scaling, 10,000 vs 1,000 groups: %.3f (target <= 1.20)\n", middle / small))
cat(sprintf("scaling, 100,000 vs 1,000 groups: %.3f (target <= 1.20)\n", large / small))
cat(sprintf("threads, 100,000 groups, one thread / %d threads: %.2f (target >= 4)\n", eight, one_thread / eight_threads))
cat(sprintf("threads on a busy machine, 100,000 groups, one thread / %d threads: %.2f (target >= 1)\n", cores,
            busy_one / busy_all))

rscript <- file.path(R.home("bin"), "Rscript")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
memory <- scan(text = system2(rscript, c(script, "memory", "100000"), stdout = TRUE), quiet = TRUE)
cat(sprintf("peak memory over the loaded package, 100,000 groups: %.2f model matrices (target <= 4)\n",
            memory[1] / memory[2]))
