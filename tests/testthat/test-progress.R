# Progress reports: what options(quor.progress) shows of bootstrap(), profiles, a search and a
# source's passes, on the standard error.

# What `expression` writes to the standard error under options(quor.progress = setting).
progress_output <- function(expression, setting) {
  old <- options(quor.progress = setting)
  on.exit(options(old))
  paste(utils::capture.output(invisible(force(expression)), type = "message"), collapse = "\n")
}

test_that("long work reports its steps, the time taken and the time left, where the option asks", {
  fit <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight)
  shown <- progress_output(bootstrap(fit, 6, seed = 1), 0)
  # The bar after each replicate, then a line of blanks that clears it.
  expect_match(shown, "quor: bootstrap \\[=+ *\\] 1/6 replicates \\(17%\\), [0-9]+ s, about [0-9]+ s left")
  expect_match(shown, "quor: bootstrap \\[=+\\] 6/6 replicates \\(100%\\)")
  expect_match(shown, "\r +\r$")
  expect_match(progress_output(confint(fit, "sigma", method = "profile"), 0), "quor: profile intervals")
  expect_match(progress_output(profile(fit, "sigma"), 0), "quor: profiles")
  expect_match(progress_output(fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight), 0),
               "quor: searching: [0-9]+ evaluations")
  # A bootstrap's refits report nothing of their own.
  expect_no_match(progress_output(bootstrap(fit, 2, seed = 1), 0), "searching")
  # Silent where not asked for, by default outside an interactive session, and before the delay.
  for (setting in list(FALSE, NULL, 60)) expect_identical(progress_output(bootstrap(fit, 2, seed = 1), setting), "")
  expect_error(progress_output(bootstrap(fit, 2, seed = 1), "yes"), "must be TRUE, FALSE or a number of seconds")
  # An error within the work ends its report: the next one shows.
  expect_error(progress_output(bootstrap(fit, 2, statistic = function(f) stop("no")), 0))
  expect_match(progress_output(bootstrap(fit, 2, seed = 1), 0), "2/2 replicates")
})

test_that("a fit from a database reports the rows it reads", {
  skip_if_not_installed("RSQLite")
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, "chicks", transform(as.data.frame(ChickWeight), Chick = as.character(Chick)))
  shown <- progress_output(fit_lmm(weight ~ Time, ~ 1 | Chick, db_data(con, "chicks")), 0)
  expect_match(shown, sprintf("quor: reading the source: %s rows", format(nrow(ChickWeight), big.mark = ",")))
})
