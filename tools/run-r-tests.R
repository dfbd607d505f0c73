# Runs the package's testthat suite (or the test files named after the result file) against
# the installed package and writes the numbers of passing, failing and skipped tests (a
# test_that block with any failure or error counts as failed; one that skipped, as skipped).
# The summary reporter prints each skip with its reason.
args <- commandArgs(trailingOnly = TRUE)
result_file <- args[[1]]
files <- args[-1]
filter <- if (length(files)) paste0("^(", paste(sub("^test-?(.*)\\.[rR]$", "\\1", basename(files)),
                                                collapse = "|"), ")$")
results <- as.data.frame(testthat::test_dir("tests/testthat", filter = filter, package = "quor",
                                            load_package = "installed",
                                            reporter = "summary", stop_on_failure = FALSE))
failed <- results$failed > 0 | results$error
skipped <- !failed & results$skipped
writeLines(sprintf("%d %d %d", sum(!failed & !skipped), sum(failed), sum(skipped)), result_file)
