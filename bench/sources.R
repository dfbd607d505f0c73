# Fits from a source against the fits in memory: the peak memory of fit_lmm() on 20,000,000
# rows read from a SQLite file (written once to a temporary file) against what the fit of the
# same rows in memory needs (the rows read and the fit), the time of fit_lmm() on 5,000,000
# rows from a SQLite file against reading them and fitting them in memory, and the time of
# fit_lmm() on 10,000,000 rows held by 4 local workers against the fit of the same rows in
# memory. Each
# figure is a ratio measured in this run.

library(quor)

# Groups of 10 with random intercepts and slopes; `first` numbers the first group.
simulated <- function(groups, first = 1L, seed = 1L) {
  set.seed(seed)
  size <- 10L
  g <- rep(first - 1L + seq_len(groups), each = size)
  x <- rep(seq_len(size) - 1, groups)
  at <- rep(seq_len(groups), each = size)
  data.frame(y = 1 + 0.5 * x + stats::rnorm(groups)[at] + stats::rnorm(groups, sd = 0.3)[at] * x +
               stats::rnorm(groups * size), x = x, g = g)
}
status <- function(field) {
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE))) * 1024
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] %in% c("db", "memory")) {
  # In a fresh process: the peak over the resident memory with the package loaded and the
  # database open, of the fit from the database or of reading its rows and fitting them.
  con <- DBI::dbConnect(RSQLite::SQLite(), args[2])
  invisible(gc())
  baseline <- status("^VmRSS")
  if (args[1] == "db") {
    fit <- fit_lmm(y ~ x, ~ x | g, db_data(con, "rows"))
  } else {
    d <- DBI::dbGetQuery(con, "SELECT * FROM rows")
    fit <- fit_lmm(y ~ x, ~ x | g, d)
  }
  cat(status("^VmHWM") - baseline, fit$logLik, "\n")
  quit(save = "no")
}

rscript <- file.path(R.home("bin"), "Rscript")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
file <- tempfile(fileext = ".sqlite")
con <- DBI::dbConnect(RSQLite::SQLite(), file)
for (part in 1:10) {
  DBI::dbWriteTable(con, "rows", simulated(200000L, (part - 1L) * 200000L + 1L, seed = part), append = part > 1)
}
invisible(DBI::dbExecute(con, "CREATE INDEX rows_g ON rows (g)"))
DBI::dbDisconnect(con)
peaks <- lapply(c("db", "memory"), function(mode) scan(text = system2(rscript, c(self, mode, file), stdout = TRUE),
                                                       quiet = TRUE))
unlink(file)

# The time of a fit of 5,000,000 rows from a SQLite file against reading them and fitting
# them in memory, in turn.
file5 <- tempfile(fileext = ".sqlite")
con <- DBI::dbConnect(RSQLite::SQLite(), file5)
for (part in 1:5) {
  DBI::dbWriteTable(con, "rows", simulated(100000L, (part - 1L) * 100000L + 1L, seed = part), append = part > 1)
}
invisible(DBI::dbExecute(con, "CREATE INDEX rows_g ON rows (g)"))
once <- function(f) system.time(f())[["elapsed"]]
database_fit <- function() fit_lmm(y ~ x, ~ x | g, db_data(con, "rows"))
read_and_fit <- function() fit_lmm(y ~ x, ~ x | g, DBI::dbGetQuery(con, "SELECT * FROM rows"))
stopifnot(abs(database_fit()$logLik - read_and_fit()$logLik) <= 1e-8 * abs(read_and_fit()$logLik))
database_times <- replicate(3, c(once(database_fit), once(read_and_fit)))
DBI::dbDisconnect(con)
unlink(file5)
stopifnot(abs(peaks[[1]][2] - peaks[[2]][2]) <= 1e-8 * abs(peaks[[2]][2]))
cat(sprintf("fit_lmm peak memory, 20,000,000 rows from SQLite / in memory (rows read and fitted): %.3f (target < 0.25)\n",
            peaks[[1]][1] / peaks[[2]][1]))
cat(sprintf("fit_lmm on 5,000,000 rows from SQLite / reading them and fitting in memory: %.2f (time ratio, target <= 1.5)\n",
            stats::median(database_times[1, ]) / stats::median(database_times[2, ])))

# 10,000,000 rows: each of 4 workers simulates its quarter of the groups, and the master the
# same rows.
workers <- 4L
cl <- parallel::makeCluster(workers)
invisible(parallel::clusterCall(cl, eval, call(".libPaths", .libPaths()), envir = globalenv()))
parallel::clusterExport(cl, "simulated")
invisible(parallel::clusterApply(cl, seq_len(workers), function(k)
  assign("d", simulated(250000L, (k - 1L) * 250000L + 1L, seed = k), envir = globalenv())))
d <- do.call(rbind, lapply(seq_len(workers), function(k) simulated(250000L, (k - 1L) * 250000L + 1L, seed = k)))
once <- function(f) system.time(f())[["elapsed"]]
memory_fit <- function() fit_lmm(y ~ x, ~ x | g, d)
cluster_fit <- function() fit_lmm(y ~ x, ~ x | g, cluster_data(cl, "d"))
stopifnot(abs(memory_fit()$logLik - cluster_fit()$logLik) <= 1e-8 * abs(memory_fit()$logLik))
times <- replicate(3, c(once(memory_fit), once(cluster_fit)))
parallel::stopCluster(cl)
cat(sprintf("fit_lmm on 10,000,000 rows, %d local workers / in memory: %.2f (time ratio)\n", workers,
            stats::median(times[2, ]) / stats::median(times[1, ])))
