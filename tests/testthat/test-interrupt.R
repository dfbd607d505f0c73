# A long computation in the core can be interrupted at any moment; the interrupt reaches R as
# an interrupt condition and R goes on. Tested with signals sent to a child R process (which
# the memory check runs under its checker) at random moments of each long loop.

# Each case prepares its data, then defines run(), a computation that lasts far longer than
# the longest wait before an interrupt.
long_runs <- list(
  # On four threads (or the cores there are): the interrupt arrives between the threaded
  # loops over groups.
  "EM iterations" = c(
    sprintf("options(quor.threads = %d)", within_threads(4)),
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
  # The mixed fits' bounded search, on four threads: the interrupt arrives in the search's R
  # code or between the threaded loops of an evaluation.
  "the mixed fits' search" = c(
    sprintf("options(quor.threads = %d)", within_threads(4)),
    "g <- factor(rep(seq_len(20000), each = 5)); x <- rnorm(1e5)",
    "d <- data.frame(y = 1 + x + rnorm(20000)[g] * (1 + x) + rnorm(1e5), x = x, g = g)",
    "run <- function() repeat fit_lmm(y ~ x, ~ x | g, d)"),
  "the nonlinear fit's iterations" = c(
    "slow <- function(x) { Sys.sleep(0.05); x }",
    "run <- function() fit_gnls(rate ~ slow(Vm * conc / (K + conc)), Puromycin, start = c(Vm = 150, K = 0.02),",
    "                           control = list(max_iterations = 1e6, tolerance = 0))"),
  # Many subjects and a general covariance: most of the time goes to the optimizer of the
  # factors, between calls of the model.
  "the nonlinear mixed fit" = c(
    "copies <- 400",
    "data <- do.call(rbind, lapply(seq_len(copies), function(k) transform(as.data.frame(Theoph),",
    "  Subject = paste(Subject, k), conc = conc * exp(rnorm(length(conc), sd = 0.1)))))",
    "run <- function() fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) *",
    "    (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)), data,",
    "  fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1, groups = ~ Subject,",
    "  start = c(lKe = -2.5, lKa = 0.5, lCl = -3), covariance = 'logchol',",
    "  control = list(max_iterations = 1e6, tolerance = 0))"))

# The child's output, read line by line: next_line(pattern, deadline) returns the next line
# matching pattern (NULL if the child ends or the deadline passes first); `seen` keeps every
# line read.
output_reader <- function(child) {
  pending <- character()
  seen <- character()
  next_line <- function(pattern, deadline) {
    repeat {
      hit <- grep(pattern, pending)
      if (length(hit)) {
        line <- pending[hit[1]]
        pending <<- pending[-seq_len(hit[1])]
        return(line)
      }
      if (Sys.time() > deadline || !child$is_alive()) return(NULL)
      child$poll_io(200)
      lines <- child$read_output_lines()
      pending <<- c(pending, lines)
      seen <<- c(seen, lines)
    }
  }
  rest <- function() {
    lines <- tryCatch(child$read_all_output_lines(), error = function(e) character())
    seen <<- c(seen, lines)
    seen
  }
  list(next_line = next_line, rest = rest, seen = function() seen)
}

# Runs the script lines of `run` (see long_runs) in a child R process and interrupts run() at
# `repeats` random moments, each once it is under way; expects every interrupt caught as an
# interrupt condition and R to go on to the end. Where the lines define after(), the child
# calls it after each interrupt, and it must say "right". `group`: whether each interrupt goes
# to the child's process group (recycled over the interrupts), as a terminal sends it, rather
# than to the child alone; the child leads a group of its own and its workers.
expect_interrupts_caught <- function(case, lines, repeats, group = FALSE) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(quor)", "set.seed(2)", lines,
               sprintf("for (k in seq_len(%d)) {", repeats),
               # 'ready' is said inside the handler's scope: every interrupt after it is caught.
               "  res <- tryCatch({ cat('ready\\n'); flush(stdout()); run(); 'finished' },",
               "                  interrupt = function(e) 'interrupted')",
               "  if (exists('after')) res <- paste(res, after())",
               "  cat('outcome', res, '\\n'); flush(stdout())", "}", "print(sum(1:10))"), script)
  child <- child_r(script)
  reader <- output_reader(child)
  outcomes <- character()
  for (k in seq_len(repeats)) {
    ready <- reader$next_line("^ready", Sys.time() + 300)
    expect_false(is.null(ready), label = paste(case, "is running"), info = paste(reader$seen(), collapse = "\n"))
    if (is.null(ready)) break
    # A moment from 20 ms to 1.5 s, uniform in its logarithm: every scale of the computation's
    # phases (its first steps, its loops, its later rounds) is met, at a mean wait of 0.34 s.
    Sys.sleep(exp(stats::runif(1, log(0.02), log(1.5))))
    if (rep_len(group, k)[k]) system2("/bin/kill", c("-s", "INT", "--", paste0("-", child$get_pid())))
    else child$interrupt()
    # Caught within the time limit, however busy the core was.
    outcome <- reader$next_line("^outcome", Sys.time() + 120)
    expect_false(is.null(outcome), label = paste(case, "caught interrupt", k),
                 info = paste(c(reader$seen(), if (!child$is_alive()) paste("exit status", child$get_exit_status())),
                              collapse = "\n"))
    if (is.null(outcome)) break
    outcomes <- c(outcomes, outcome)
  }
  if (length(outcomes) == repeats) child$wait(120000)
  expect_false(child$is_alive(), label = paste(case, "has ended"))
  if (child$is_alive()) child$kill()
  output <- reader$rest()
  expected <- trimws(paste("outcome interrupted", if (any(grepl("^after <-", lines))) "right"))
  expect_identical(trimws(outcomes), rep(expected, repeats), label = case)
  expect_true("[1] 55" %in% output, label = case)
}

test_that("interrupts at random moments of a long computation unwind the core and R goes on", {
  skip_if_not_installed("processx")
  set.seed(17)
  for (case in names(long_runs)) expect_interrupts_caught(case, long_runs[[case]], 12L)
})

test_that("interrupts at random moments of a bootstrap on forks, with the package's threads on, never end R", {
  # The parent's threads sleep between loops while parallel forks, collects and, at the
  # interrupt, kills its children; a signal handled on one of them (SIGCHLD's edits parallel's
  # list of children) would race with R's thread. The forks' output would go to the memory
  # checker's log.
  skip_if_not_installed("processx")
  skip_if(under_memory_checker(), "forked children write into the checker's log")
  set.seed(23)
  expect_interrupts_caught("the bootstrap on forks", c(
    sprintf("options(quor.threads = %d)", within_threads(2)),
    "g <- factor(rep(seq_len(3000), each = 8)); x <- rnorm(24000)",
    "d <- data.frame(y = 1 + x + rnorm(3000)[g] + rnorm(24000), x = x, g = g)",
    "fit <- fit_lmm(y ~ x, ~ 1 | g, d)",
    "run <- function() repeat bootstrap(fit, 40, seed = 1, cores = 2)"), 60L)
})

test_that("after interrupts at random moments of fits from a cluster, the next fit is right", {
  # The workers still send the answers of the call an interrupt stopped (a least-squares fit
  # with AR(1) errors makes a call per evaluation): the next call must read past them to its
  # own, and never take one of them for its answer. Every other interrupt reaches the workers
  # too, as a terminal's does, at any moment of theirs.
  skip_if_not_installed("processx")
  set.seed(29)
  expect_interrupts_caught("the fit from a cluster", c(
    "g <- factor(rep(seq_len(400), each = 6)); x <- rnorm(2400)",
    "d <- data.frame(y = 1 + x + rnorm(400)[g] + as.vector(filter(rnorm(2400), 0.5, 'recursive')), x = x, g = g)",
    "cl <- parallel::makeCluster(2)",
    "invisible(parallel::clusterCall(cl, .libPaths, .libPaths()))",
    "invisible(parallel::clusterApply(cl, split(d, as.integer(d$g) > 200), function(s) assign('d', s, globalenv())))",
    "source <- cluster_data(cl, 'd')",
    "in_memory <- fit_lmm(y ~ x, ~ 1 | g, d)",
    "run <- function() repeat fit_gls(y ~ x, source, correlation = cor_ar1(~ 1 | g))",
    # A fit of few calls, each of which would take the first answer left over.
    "after <- function() {",
    "  again <- tryCatch(fit_lmm(y ~ x, ~ 1 | g, source), error = conditionMessage)",
    "  if (!inherits(again, 'quor_fit')) return(paste('wrong:', again))",
    "  same <- isTRUE(all.equal(c(coef(again), again$logLik), c(coef(in_memory), in_memory$logLik), tolerance = 1e-8))",
    "  if (same) 'right' else 'wrong: other estimates'",
    "}"), 50L, group = c(FALSE, TRUE))
})
