# A long computation in the core can be interrupted; the interrupt reaches R as an interrupt
# condition and R goes on. Tested with a signal sent to a child R process (which the memory
# check runs under its checker).

# Each case prepares its data, then runs a computation that lasts far longer than the second
# the test waits before it sends the interrupt.
long_runs <- list(
  "EM iterations" = c(
    "layout <- quor:::mixed_dims(list(ChickWeight$Chick), 2, 2)",
    "zx <- cbind(1, ChickWeight$Time, 1, ChickWeight$Time, ChickWeight$weight)[layout$order, ]",
    "run <- function() .C(quor:::C_mixed_EM, as.double(zx), layout$dims, DmHalf = c(1, 0, 0, 1),",
    "                     100000000L, 4L, 0L, logLik = 0, double(4), 0)"),
  "the optimizer" = c(
    "set.seed(1); n <- 40000; q <- 10; g <- factor(sample(2000, n, TRUE))",
    "Z <- cbind(1, matrix(rnorm(n * (q - 1)), n)); X <- cbind(1, rnorm(n))",
    "layout <- quor:::mixed_dims(list(g), q, 2L)",
    "zx <- cbind(Z, X, rnorm(n) + Z %*% rnorm(q))[layout$order, ]",
    "run <- function() .C(quor:::C_mixed_combined, as.double(zx), layout$dims, double(q * q), 0L, 4L, 0L,",
    "                     0, double(6), 0, 0L)"),
  "the nonlinear fit's iterations" = c(
    "slow <- function(x) { Sys.sleep(0.2); x }",
    "run <- function() fit_gnls(rate ~ slow(Vm * conc / (K + conc)), Puromycin, start = c(Vm = 150, K = 0.02),",
    "                           control = list(max_iterations = 1e6))"),
  "the nonlinear mixed fit's outer iterations" = c(
    "slow <- function(x) { Sys.sleep(0.2); x }",
    "run <- function() fit_nlmm(circumference ~ slow(Asym / (1 + exp((xmid - age) / 350))), Orange,",
    "                           fixed = Asym + xmid ~ 1, random = Asym ~ 1, groups = ~ Tree,",
    "                           start = c(Asym = 190, xmid = 700), control = list(max_iterations = 1e6))"))

test_that("an interrupt during a long computation unwinds the core and R goes on", {
  skip_if_not_installed("processx")
  for (case in names(long_runs)) {
    script <- tempfile(fileext = ".R")
    writeLines(c("library(quor)", long_runs[[case]], "cat('ready\\n')",
                 "res <- tryCatch({ run(); 'finished' }, interrupt = function(e) 'interrupted')",
                 "print(res)", "print(sum(1:10))"), script)
    child <- child_r(script)
    output <- character()
    deadline <- Sys.time() + 300
    while (!"ready" %in% output && Sys.time() < deadline && child$is_alive()) {
      child$poll_io(1000)
      output <- c(output, child$read_output_lines())
    }
    expect_true("ready" %in% output, label = case, info = paste(output, collapse = "\n"))
    Sys.sleep(1)
    child$interrupt()
    child$wait(300000)
    output <- c(output, child$read_all_output_lines())
    expect_false(child$is_alive(), label = case)
    if (child$is_alive()) child$kill()
    expect_true('[1] "interrupted"' %in% output, label = case)
    expect_true("[1] 55" %in% output, label = case)
  }
})
