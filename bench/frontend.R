# The user's fit against the engine and against a peer: fit_lmm() on groups of 10 (random
# intercept and slope, REML, one thread) against mixed_combined on the same model matrix at
# 1,000 and 100,000 groups; against statsmodels' MixedLM (Python) at 1,000 groups, ML and
# REML; and the peak memory of fit_lmm() on 100,000 groups in model matrices. Each figure is
# a ratio measured in this run.

library(quor)
options(quor.threads = 1)

simulated <- function(groups, size = 10) {
  set.seed(1)
  g <- rep(seq_len(groups), each = size)
  x <- rep(seq_len(size) - 1, groups)
  y <- 1 + 0.5 * x + stats::rnorm(groups)[g] + stats::rnorm(groups, sd = 0.3)[g] * x + stats::rnorm(groups * size)
  data.frame(y = y, x = x, g = factor(g))
}

engine_fit <- function(d) {
  layout <- quor:::mixed_dims(list(d$g), q = 2, p = 2)
  zx <- cbind(1, d$x, 1, d$x, d$y)[layout$order, ]
  function() .C(quor:::C_mixed_combined, zx, layout$dims, DmHalf = double(4), 25L, 4L, 1L, logLik = 0,
                double(6), 0, info = 0L)
}

once <- function(f, inner) system.time(for (i in seq_len(inner)) f())[["elapsed"]] / inner

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "memory") {
  # In a fresh process: resident memory with the package loaded and the data made, then the
  # peak of the fit.
  status <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE))) * 1024
  d <- simulated(as.integer(args[2]))
  invisible(gc())
  baseline <- status("^VmRSS")
  fit <- fit_lmm(y ~ x, ~ x | g, d)
  cat(status("^VmHWM") - baseline, 8 * nrow(d) * 5, "\n")
  quit(save = "no")
}

# The two timed in turn, so that the machine's drift over the run cancels, after `warmup`
# calls of each: a session's first fits grow R's heap, and until it has its working size the
# collector runs often, on the front end's allocations.
ratio_to_engine <- function(groups, repetitions, inner, warmup) {
  d <- simulated(groups)
  engine <- engine_fit(d)
  front <- function() fit_lmm(y ~ x, ~ x | g, d)
  for (i in seq_len(warmup)) {
    engine()
    front()
  }
  times <- replicate(repetitions, c(once(engine, inner), once(front, inner)))
  stats::median(times[2, ]) / stats::median(times[1, ])
}
cat(sprintf("fit_lmm / mixed_combined, 1,000 groups: %.2f (target <= 1.3)\n", ratio_to_engine(1000, 9, 10, 20)))
cat(sprintf("fit_lmm / mixed_combined, 100,000 groups: %.2f (target <= 0.6)\n", ratio_to_engine(100000, 5, 1, 2)))

peer <- "/usr/bin/python3"
script <- "../shared/peers/statsmodels_mixedlm.py"
if (file.exists(script) && system2(peer, c("-c", shQuote("import statsmodels")), stderr = FALSE) == 0) {
  d <- simulated(1000)
  csv <- tempfile(fileext = ".csv")
  utils::write.csv(d, csv, row.names = FALSE)
  parse_field <- function(result, method, field)
    as.numeric(sub(sprintf('.*"%s": \\{[^}]*"%s": ([-0-9.e+]+).*', method, field), "\\1", result))
  ours <- function(method) function() fit_lmm(y ~ x, ~ x | g, d, method = method)
  for (i in 1:20) ours("ML")()
  # The peer times one fit of each method per run; each of its five runs is followed by our
  # timings of both methods, so that the machine's drift over the run cancels.
  rounds <- lapply(1:5, function(i) {
    result <- paste(system2(peer, c(script, csv), stdout = TRUE), collapse = "")
    list(result = result, ML = once(ours("ML"), 20), REML = once(ours("REML"), 20))
  })
  for (method in c("ML", "REML")) {
    theirs <- stats::median(vapply(rounds, function(r) parse_field(r$result, method, "seconds"), 0))
    mine <- stats::median(vapply(rounds, `[[`, 0, method))
    fit <- ours(method)()
    cat(sprintf("statsmodels MixedLM / fit_lmm, %s, 1,000 groups: %.0f (target >= 300; log-likelihoods differ by %.1g)\n",
                method, theirs / mine, abs(as.numeric(logLik(fit)) - parse_field(rounds[[1]]$result, method, "llf"))))
  }
} else {
  cat("statsmodels MixedLM / fit_lmm: not measured (the peer or python3-statsmodels is missing)\n")
}

rscript <- file.path(R.home("bin"), "Rscript")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
memory <- scan(text = system2(rscript, c(self, "memory", "100000"), stdout = TRUE), quiet = TRUE)
cat(sprintf("fit_lmm peak memory over R with the data loaded, 100,000 groups: %.2f model matrices (target <= 2)\n",
            memory[1] / memory[2]))
