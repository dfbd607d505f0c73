# The README's examples, run as a user would run them: every R block of README.md in order, in
# a fresh session with the installed package, in a folder of its own. A warning fails too.

readme_blocks <- function(path) {
  lines <- readLines(path)
  fences <- grep("^```", lines)
  opening <- fences[c(TRUE, FALSE)]
  closing <- fences[c(FALSE, TRUE)]
  r <- lines[opening] == "```r"
  unlist(Map(function(from, to) c(lines[seq_len(to - from - 1L) + from], ""), opening[r], closing[r]))
}

test_that("every R example of the README runs without an error or a warning", {
  readme <- normalizePath(file.path("..", "..", "README.md"), mustWork = FALSE)
  skip_if_not(file.exists(readme), "README.md is beside the sources, not in an installed package's tests")
  skip_if(under_memory_checker(), "the README's fits are the other tests' paths; under the checker they take minutes")
  code <- readme_blocks(readme)
  expect_gt(length(code), 50)
  folder <- tempfile("readme")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  output <- run_child(c(sprintf("setwd(%s)", deparse(folder)), "options(warn = 2)", "library(quor)", code,
                        "cat('the README ran to its end\\n')"), 600)
  expect_false(is.null(output), label = "the README's examples finished within 10 minutes")
  expect_true("the README ran to its end" %in% output, label = paste(utils::tail(output, 20), collapse = "\n"))
})
