# Runs the package's testthat suite against the installed package and writes the number of
# passing and failing tests (a test_that block with any failure or error counts as failed).
args <- commandArgs(trailingOnly = TRUE)
result_file <- args[[1]]
results <- as.data.frame(testthat::test_dir("tests/testthat", package = "quor",
                                            load_package = "installed",
                                            reporter = "summary", stop_on_failure = FALSE))
failed <- results$failed > 0 | results$error
writeLines(sprintf("%d %d", sum(!failed & !results$skipped), sum(failed)), result_file)
