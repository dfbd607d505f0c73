# A child R process running a script, started through the memory checker when the memory
# check asks for it (QUOR_CHILD_MEMCHECK holds the checker's command line); its output goes to
# `stdout`, a pipe by default.
child_r <- function(script, stdout = "|") {
  env <- c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  checker <- Sys.getenv("QUOR_CHILD_MEMCHECK")
  if (nzchar(checker)) {
    processx::process$new(file.path(R.home("bin"), "R"), c("-d", checker, "--vanilla", "--slave", "-f", script),
                          stdout = stdout, stderr = "2>&1", env = env)
  } else {
    processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = stdout, stderr = "2>&1", env = env)
  }
}

# Runs script lines in a child R process; its output lines, or NULL if it had not finished
# within `seconds` (it is then killed). The output goes to a file: a pipe nobody reads while
# the child runs holds the child up once it is full.
run_child <- function(lines, seconds) {
  script <- tempfile(fileext = ".R")
  output <- tempfile(fileext = ".txt")
  on.exit(unlink(c(script, output)))
  writeLines(lines, script)
  child <- child_r(script, output)
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  child$wait(seconds * 1000)
  if (child$is_alive()) return(NULL)
  readLines(output)
}

# Whether the tests run under the memory checker, which the simulations of many fits would keep
# busy for long and whose forked children would write into their parent's log.
under_memory_checker <- function() nzchar(Sys.getenv("QUOR_CHILD_MEMCHECK"))
