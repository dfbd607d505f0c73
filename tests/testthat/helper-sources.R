# The fixtures of the fits from a source (a database, a cluster): the rows, the models and the
# comparison with the fits in memory.

chick_weight <- function() {
  d <- as.data.frame(datasets::ChickWeight)
  class(d) <- "data.frame"
  d$Chick <- factor(as.character(d$Chick))
  # A chick's weighings in order: a database keeps no order of its rows.
  d$visit <- stats::ave(d$Time, d$Chick, FUN = seq_along)
  d$Diet <- factor(as.character(d$Diet))
  d
}

# Two nested levels (classes within schools) of uneven sizes, with a character covariate.
nested_rows <- function() {
  set.seed(33)
  schools <- 12
  classes <- sample(2:4, schools, replace = TRUE)
  rows <- do.call(rbind, lapply(seq_len(schools), function(s) do.call(rbind, lapply(seq_len(classes[s]), function(k) {
    n <- sample(3:8, 1)
    data.frame(school = sprintf("s%02d", s), class = k, x = rnorm(n), kind = sample(c("a", "b", "c"), n, TRUE))
  }))))
  school_effect <- rnorm(schools, sd = 1)[as.integer(factor(rows$school))]
  class_effect <- rnorm(1000, sd = 0.6)[as.integer(interaction(rows$school, rows$class, drop = TRUE))]
  rows$y <- 1 + 0.5 * rows$x + (rows$kind == "b") + school_effect + class_effect + rnorm(nrow(rows), sd = 0.5)
  rows
}

expect_same_fit <- function(source_fit, memory_fit, estimates = 1e-8) {
  expect_equal(source_fit$logLik, memory_fit$logLik, tolerance = 1e-10)
  expect_equal(coef(source_fit), coef(memory_fit), tolerance = estimates)
  expect_equal(vcov(source_fit), vcov(memory_fit), tolerance = estimates)
  expect_equal(sigma(source_fit), sigma(memory_fit), tolerance = estimates)
  expect_equal(nobs(source_fit), nobs(memory_fit))
  if (inherits(memory_fit, "quor_lmm")) {
    expect_equal(source_fit$random_effects, memory_fit$random_effects, tolerance = 1e-6)
    expect_equal(source_fit$relative_covariance, memory_fit$relative_covariance, tolerance = 1e-6)
    expect_equal(source_fit$fixed_df, memory_fit$fixed_df)
  }
  expect_equal(source_fit$theta, memory_fit$theta, tolerance = estimates)
}

mixed_cases <- list(
  "random intercepts, ML" = list(data = "chick", fixed = weight ~ Time * Diet, random = ~ 1 | Chick, method = "ML"),
  "random slopes, REML" = list(data = "chick", fixed = weight ~ Time * Diet, random = ~ Time | Chick, method = "REML"),
  "two nested levels, REML" = list(data = "nested", fixed = y ~ x + kind, random = ~ 1 | school/class, method = "REML"),
  "two nested levels, slopes, ML" = list(data = "nested", fixed = y ~ x + kind, random = ~ x | school/class,
                                         method = "ML"),
  "AR(1) errors, REML" = list(data = "chick", fixed = weight ~ Time * Diet, random = ~ 1 | Chick, method = "REML",
                              correlation = cor_ar1(~ visit | Chick)),
  # The joint search ends within about 1e-8 of the variance power; the coefficients' covariance
  # follows it.
  "power variance, ML" = list(data = "chick", fixed = weight ~ Time, random = ~ Time | Chick, method = "ML",
                              weights = var_power(~ I(Time + 1)), estimates = 1e-6),
  "known weights, REML" = list(data = "chick", fixed = weight ~ Time, random = ~ 1 | Chick, method = "REML",
                               weights = var_fixed(~ I(Time + 1))))

# The relative tolerance of a case's estimates.
case_tolerance <- function(case) if (is.null(case$estimates)) 1e-8 else case$estimates

# The mixed fit of a case on `data`.
fit_case <- function(case, data) {
  fit_lmm(case$fixed, case$random, data, method = case$method, correlation = case$correlation, weights = case$weights)
}

# A search of the residual parameters stops where a Newton step would gain less than about
# 1e-12 of the log-likelihood; from their different starts (the source's moments are read on
# one block) the two searches end within about 1e-7 of each other.
gls_cases <- list(
  "independent errors" = list(correlation = NULL, weights = NULL, method = "REML"),
  "known weights" = list(correlation = NULL, weights = var_fixed(~ I(Time + 1)), method = "ML"),
  "AR(1) errors" = list(correlation = cor_ar1(~ visit | Chick), weights = NULL, method = "REML", estimates = 1e-6),
  "power variance" = list(correlation = NULL, weights = var_power(~ I(Time + 1)), method = "ML", estimates = 1e-6),
  "AR(1) errors and a power variance" = list(correlation = cor_ar1(~ visit | Chick), weights = var_power(~ I(Time + 1)),
                                             method = "ML", estimates = 1e-6))

# Fits (`fits`, functions of a data source, each `repeats` times) of `table` read from `con`
# while a forked writer, on its own connection from connect(), adds a chick and deletes it again
# every 20 ms: each fit must be that of the rows with the chick or of those without, never of a
# mixture of the two, nor refused. The table holds chick_weight()'s rows.
expect_fits_of_one_state <- function(con, connect, table, fits, repeats) {
  d <- chick_weight()
  extra <- transform(d[d$Chick == "1", ], Chick = "new", weight = weight * 1.3)
  writing <- tempfile()
  writer <- parallel::mcparallel({
    own <- connect()
    file.create(writing)
    deletion <- sprintf("DELETE FROM %s WHERE %s = 'new'", table, DBI::dbQuoteIdentifier(own, "Chick"))
    repeat {
      DBI::dbWriteTable(own, table, extra, append = TRUE, row.names = FALSE)
      Sys.sleep(0.02)
      DBI::dbExecute(own, deletion)
      Sys.sleep(0.02)
    }
  })
  on.exit({
    tools::pskill(writer$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(writer))
    unlink(writing)
  })
  deadline <- Sys.time() + 60
  while (!file.exists(writing) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(writing))
  states <- list(d, rbind(d, extra))
  estimates <- function(fit) c(coef(fit), sigma = sigma(fit), logLik = fit$logLik)
  for (kind in names(fits)) {
    in_memory <- lapply(states, function(s) estimates(fits[[kind]](s)))
    for (k in seq_len(repeats)) {
      # A fit of a mixture does not converge, or converges elsewhere.
      expect_no_warning(found <- estimates(fits[[kind]](db_data(con, table, block_rows = 40))))
      expect_true(any(vapply(in_memory, function(m) isTRUE(all.equal(found, m, tolerance = 1e-6)), NA)),
                  label = sprintf("%s fit %d of one state", kind, k))
    }
  }
  # Still writing: nothing above failed for want of a change.
  expect_null(parallel::mccollect(writer, wait = FALSE))
}
