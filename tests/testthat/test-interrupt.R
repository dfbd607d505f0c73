# A long computation in the core can be interrupted; the interrupt reaches R as an interrupt
# condition and R goes on. Tested with a signal sent to a child R process.

test_that("an interrupt during EM iterations unwinds the core and R goes on", {
  skip_if_not_installed("processx")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(quor)",
    "layout <- quor:::mixed_dims(list(ChickWeight$Chick), 2, 2)",
    "zx <- cbind(1, ChickWeight$Time, 1, ChickWeight$Time, ChickWeight$weight)[layout$order, ]",
    "cat('ready\\n')",
    "res <- tryCatch(.C(quor:::C_mixed_EM, as.double(zx), layout$dims, DmHalf = c(1, 0, 0, 1), 100000000L,",
    "                   4L, 0L, logLik = 0, double(4), 0), interrupt = function(e) 'interrupted')",
    "print(res)",
    "print(sum(1:10))"), script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|", stderr = "2>&1",
                                 env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)))
  on.exit(child$kill(), add = TRUE)
  output <- character()
  deadline <- Sys.time() + 60
  while (!"ready" %in% output && Sys.time() < deadline && child$is_alive()) {
    child$poll_io(1000)
    output <- c(output, child$read_output_lines())
  }
  expect_true("ready" %in% output)
  Sys.sleep(1)  # well inside the iterations
  child$interrupt()
  child$wait(60000)
  output <- c(output, child$read_all_output_lines())
  expect_false(child$is_alive())
  expect_true('[1] "interrupted"' %in% output)
  expect_true("[1] 55" %in% output)
})
