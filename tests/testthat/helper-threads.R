# The threads the package's loops may use on this machine, as its refusal of more says; and
# n threads or, on a machine with fewer cores, all of them.
threads_available <- local({
  count <- NULL
  function() {
    if (is.null(count)) {
      old <- options(quor.threads = .Machine$integer.max)
      on.exit(options(old))
      refusal <- tryCatch(fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight[1:60, ]), error = conditionMessage)
      count <<- as.integer(sub(".*more than the ([0-9]+) threads.*", "\\1", refusal))
    }
    count
  }
})
within_threads <- function(n) min(n, threads_available())
