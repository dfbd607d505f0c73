# Fits from a database table read a block at a time, and from the shares of a cluster's
# workers, against the same fits of the rows in memory.

skip_if_not_installed("DBI")
skip_if_not_installed("RSQLite")

sqlite_with <- function(...) {
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  tables <- list(...)
  for (name in names(tables)) DBI::dbWriteTable(con, name, tables[[name]])
  con
}

# A local cluster of `workers` R processes that find this package where this one does.
local_cluster <- function(workers) {
  cl <- parallel::makeCluster(workers)
  parallel::clusterCall(cl, eval, call(".libPaths", .libPaths()), envir = globalenv())
  cl
}

# Gives each worker of cl its share of d: the rows of the groups (values of `by`) in shares[[k]].
share_rows <- function(cl, d, by, shares) {
  parts <- lapply(shares, function(g) d[d[[by]] %in% g, , drop = FALSE])
  parallel::clusterApply(cl, parts, function(part) assign("d", part, envir = globalenv()))
  invisible()
}

test_that("mixed fits from a SQLite table read in blocks equal the fits in memory", {
  frames <- list(chick = chick_weight(), nested = nested_rows())
  con <- sqlite_with(chick = frames$chick, nested = frames$nested)
  on.exit(DBI::dbDisconnect(con))
  for (name in names(mixed_cases)) {
    case <- mixed_cases[[name]]
    memory <- fit_case(case, frames[[case$data]])
    # Blocks of 37 rows: groups run across the reads, and most blocks lack some factor levels.
    expect_same_fit(fit_case(case, db_data(con, case$data, block_rows = 37)), memory, case_tolerance(case))
    # A query gives the same rows.
    query <- db_data(con, query = sprintf("SELECT * FROM %s", case$data))
    expect_equal(fit_case(case, query)$logLik, memory$logLik, tolerance = 1e-10)
  }
})

test_that("a database fit reads its rows once more for their stored rows only where they exceed its budget", {
  con <- sqlite_with(chick = chick_weight())
  on.exit(DBI::dbDisconnect(con))
  # The passes over the source: each a call of source_blocks().
  passes <- function(budget) {
    count <- 0
    suppressMessages(trace("source_blocks", function() count <<- count + 1, print = FALSE, where = asNamespace("quor")))
    on.exit(suppressMessages(untrace("source_blocks", where = asNamespace("quor"))))
    kept <- quor:::kept_stored_values
    assignInNamespace("kept_stored_values", budget, "quor")
    on.exit(assignInNamespace("kept_stored_values", kept, "quor"), add = TRUE)
    fit <- fit_lmm(weight ~ Time * Diet, ~ Time | Chick, db_data(con, "chick", block_rows = 50))
    list(fit = fit, count = count)
  }
  within <- passes(quor:::kept_stored_values)
  beyond <- passes(100)
  # The levels' pass and the descriptions'; beyond the budget, the stored rows' own pass.
  expect_identical(within$count, 2)
  expect_identical(beyond$count, 3)
  for (name in c("coefficients", "vcov", "logLik", "random_effects"))
    expect_identical(within$fit[[name]], beyond$fit[[name]], label = name)
})

test_that("least-squares fits from a SQLite table equal the fits in memory", {
  d <- chick_weight()
  con <- sqlite_with(chick = d)
  on.exit(DBI::dbDisconnect(con))
  for (name in names(gls_cases)) {
    case <- gls_cases[[name]]
    memory <- fit_gls(weight ~ Time * Diet, d, correlation = case$correlation, weights = case$weights, method = case$method)
    source <- fit_gls(weight ~ Time * Diet, db_data(con, "chick", block_rows = 50), correlation = case$correlation,
                      weights = case$weights, method = case$method)
    expect_same_fit(source, memory, case_tolerance(case))
    expect_equal(source$correlation, memory$correlation, tolerance = case_tolerance(case))
    expect_equal(source$variance, memory$variance, tolerance = case_tolerance(case))
  }
})

test_that("fits on the shares of 2 and 3 workers equal the fits in memory", {
  frames <- list(chick = chick_weight(), nested = nested_rows())
  # (A check that limits the cores to 2, as R CMD check --as-cran does, runs 2 workers only;
  # so does the memory checker, for whom a third share takes the same paths.)
  limited <- isTRUE(as.logical(Sys.getenv("_R_CHECK_LIMIT_CORES_", "FALSE"))) || under_memory_checker()
  for (workers in if (limited) 2L else 2:3) {
    cl <- local_cluster(workers)
    on.exit(parallel::stopCluster(cl))
    # Uneven shares of whole groups.
    by <- list(chick = "Chick", nested = "school")
    for (data in names(frames)) {
      groups <- unique(as.character(frames[[data]][[by[[data]]]]))
      share <- split(groups, cut(seq_along(groups), c(0, 2, if (workers == 3) 5, length(groups))))
      parts <- lapply(share, function(g) frames[[data]][frames[[data]][[by[[data]]]] %in% g, ])
      parallel::clusterApply(cl, parts, function(part, name) assign(name, part, envir = globalenv()),
                             name = paste0("d_", data))
    }
    for (name in names(mixed_cases)) {
      case <- mixed_cases[[name]]
      expect_same_fit(fit_case(case, cluster_data(cl, paste0("d_", case$data))), fit_case(case, frames[[case$data]]),
                      case_tolerance(case))
    }
    for (name in names(gls_cases)) {
      case <- gls_cases[[name]]
      memory <- fit_gls(weight ~ Time * Diet, frames$chick, correlation = case$correlation, weights = case$weights,
                        method = case$method)
      source <- fit_gls(weight ~ Time * Diet, cluster_data(cl, "d_chick"), correlation = case$correlation,
                        weights = case$weights, method = case$method)
      expect_same_fit(source, memory, case_tolerance(case))
    }
    parallel::stopCluster(cl)
    on.exit()
  }
})

test_that("fitted values and residuals of a fit from a source are computed there", {
  d <- chick_weight()
  con <- sqlite_with(chick = d)
  on.exit(DBI::dbDisconnect(con))
  memory <- fit_lmm(weight ~ Time, ~ Time | Chick, d)
  source <- fit_lmm(weight ~ Time, ~ Time | Chick, db_data(con, "chick", block_rows = 64))
  # The source's rows come ordered by the outermost grouping.
  read <- order(as.character(d$Chick))
  for (level in 0:1) {
    expect_equal(fitted(source, level = level), unname(fitted(memory, level = level))[read], tolerance = 1e-8)
    expect_equal(residuals(source, level = level), unname(residuals(memory, level = level))[read], tolerance = 1e-6)
  }
  expect_equal(residuals(source, type = "pearson"), unname(residuals(memory, type = "pearson"))[read], tolerance = 1e-6)
  new <- d[c(1, 100, 400), ]
  expect_equal(predict(source, new), predict(memory, new), tolerance = 1e-8)
  expect_equal(anova(source), anova(memory), tolerance = 1e-8)
  expect_equal(confint(source), confint(memory), tolerance = 1e-6)
  gls <- fit_gls(weight ~ Time, db_data(con, "chick"), correlation = cor_ar1(~ visit | Chick))
  expect_error(residuals(gls, type = "normalized"), "not available")
  # With a residual model, intervals of the variance parameters evaluate on the source.
  power <- var_power(~ I(Time + 1))
  expect_equal(confint(fit_lmm(weight ~ Time, ~ 1 | Chick, db_data(con, "chick"), weights = power)),
               confint(fit_lmm(weight ~ Time, ~ 1 | Chick, d, weights = power)), tolerance = 1e-5)
  for (call in list(quote(plot(source)), quote(predict(source)), quote(model.frame(source)), quote(bootstrap(source, 2)),
                    quote(coef(source, level = 1)), quote(summary(source, ddf = "satterthwaite")),
                    quote(anova(source, source)), quote(random_effects(source, se = TRUE)),
                    quote(predict(source, d[1:3, ], se.fit = TRUE)),
                    quote(predict(source, d[1:3, ], interval = "prediction"))))
    expect_error(eval(call), "not for a fit from a source", info = deparse(call))
  # At the population the prediction errors are the fixed effects' alone, which the fit has.
  expect_equal(predict(source, d[1:3, ], level = 0, se.fit = TRUE)$se.fit,
               predict(memory, d[1:3, ], level = 0, se.fit = TRUE)$se.fit, tolerance = 1e-6)
})

test_that("methods of a fit from a source refuse rows that changed since the fit read them, naming what changed", {
  d <- chick_weight()
  con <- sqlite_with(chick = d)
  on.exit(DBI::dbDisconnect(con))
  source <- db_data(con, "chick", block_rows = 64)
  gls <- fit_gls(weight ~ Time, source, correlation = cor_ar1(~ visit | Chick))
  lmm <- fit_lmm(weight ~ Time, ~ 1 | Chick, source, weights = var_power(~ I(Time + 1)))
  before <- list(residuals(gls), fitted(lmm), confint(gls), confint(lmm))
  methods <- list(function() residuals(gls), function() fitted(lmm), function() confint(gls), function() confint(lmm))
  restore <- function() {
    DBI::dbExecute(con, "DELETE FROM chick")
    DBI::dbWriteTable(con, "chick", d, append = TRUE)
  }
  changes <- list(
    "ten chicks deleted" = list(sql = "DELETE FROM chick WHERE Chick IN ('1','2','3','4','5','6','7','8','9','10')",
                                says = sprintf("it holds %d rows where the fit read %d", sum(!d$Chick %in% 1:10), nrow(d))),
    "a weight changed" = list(sql = "UPDATE chick SET weight = weight + 1 WHERE Chick = '20' AND Time = 4",
                              says = sprintf("its %d rows hold other values than the fit read", nrow(d))),
    "a chick added" = list(sql = paste("INSERT INTO chick SELECT weight, Time, 'new', Diet, visit FROM chick",
                                       "WHERE Chick = '1'"),
                           says = sprintf("it holds %d rows where the fit read %d", nrow(d) + sum(d$Chick == "1"), nrow(d))))
  for (change in names(changes)) {
    DBI::dbExecute(con, changes[[change]]$sql)
    for (m in methods)
      expect_error(m(), paste0("the source changed since the fit read it: ", changes[[change]]$says, "; fit it again"),
                   fixed = TRUE, info = change)
    # The same rows again: the methods read them as the fit did.
    restore()
    expect_equal(list(residuals(gls), fitted(lmm), confint(gls), confint(lmm)), before, info = change)
  }
  # A later fit of the changed table reads it afresh.
  DBI::dbExecute(con, changes[[1]]$sql)
  expect_equal(length(residuals(fit_gls(weight ~ Time, source, correlation = cor_ar1(~ visit | Chick)))),
               sum(!d$Chick %in% 1:10))
  # A worker's share of a cluster, likewise.
  cl <- local_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  chicks <- levels(d$Chick)
  share_rows(cl, d, "Chick", list(chicks[1:20], chicks[21:50]))
  shared <- fit_lmm(weight ~ Time, ~ 1 | Chick, cluster_data(cl, "d"))
  kept <- fitted(shared)
  share_rows(cl, d[d$Time < 20, ], "Chick", list(chicks[1:20], chicks[21:50]))
  expect_error(fitted(shared), sprintf("it holds %d rows where the fit read %d", sum(d$Time < 20), nrow(d)), fixed = TRUE)
  share_rows(cl, d, "Chick", list(chicks[1:20], chicks[21:50]))
  expect_equal(fitted(shared), kept)
})

test_that("a fit from a database reads one state of a table that another connection keeps changing", {
  skip_if(under_memory_checker(), "a forked writer would write into the checker's log")
  path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit({
    DBI::dbDisconnect(con)
    unlink(path)
  })
  DBI::dbWriteTable(con, "chick", chick_weight())
  # In write-ahead mode the writer goes on while the fit reads: each read sees the latest
  # state unless the fit holds one.
  DBI::dbGetQuery(con, "PRAGMA journal_mode = WAL")
  DBI::dbExecute(con, "PRAGMA busy_timeout = 60000")
  connect <- function() {
    own <- DBI::dbConnect(RSQLite::SQLite(), path)
    DBI::dbExecute(own, "PRAGMA busy_timeout = 60000")
    own
  }
  expect_fits_of_one_state(con, connect, "chick",
                           list(gls = function(data) fit_gls(weight ~ Time, data, correlation = cor_ar1(~ visit | Chick)),
                                lmm = function(data) fit_lmm(weight ~ Time, ~ 1 | Chick, data)), 12)
})

test_that("the levels of factors and missing values are settled over the whole source", {
  d <- chick_weight()
  d$weight[c(3, 200, 577)] <- NA
  d$Diet <- as.character(d$Diet)
  # (SQLite has no logical type: a logical column comes back as 0 and 1.)
  d$heavy <- ifelse(d$Chick %in% c("1", "2", "3"), "yes", "no")
  con <- sqlite_with(chick = d)
  on.exit(DBI::dbDisconnect(con))
  memory <- fit_lmm(weight ~ Time + Diet + heavy + factor(Time > 10), ~ 1 | Chick, d)
  expect_message(source <- fit_lmm(weight ~ Time + Diet + heavy + factor(Time > 10), ~ 1 | Chick,
                                   db_data(con, "chick", block_rows = 20)), "dropping 3 rows")
  expect_same_fit(source, memory)
  expect_equal(source$xlevels, memory$xlevels)
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, db_data(con, "chick"), na.action = na.fail), "missing values")
})

test_that("a source refuses what it cannot fit, with what to change", {
  d <- chick_weight()
  con <- sqlite_with(chick = d)
  on.exit(DBI::dbDisconnect(con))
  source <- db_data(con, "chick")
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, source, subset = Time > 2), "select the rows in the source's query")
  expect_error(fit_lmm(weight ~ Time + height, ~ 1 | Chick, source), "'height' is not a column")
  expect_error(fit_lmm(weight ~ poly(Time, 2), ~ 1 | Chick, source), "depends on all the rows")
  expect_error(fit_lmm(weight ~ Time, ~ 1 | factor(Chick), source), "must be a column of the source")
  expect_error(fit_gls(weight ~ Time, source, weights = rep(1, 578)), "var_fixed")
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, source, weights = var_power()), "fitted values")
  # A table keeps no order of its rows: a correlation over their order needs it as a covariate.
  for (correlation in list(cor_ar1(~ 1 | Chick), cor_arma(~ 1 | Chick, p = 1))) {
    expect_error(fit_gls(weight ~ Time, source, correlation = correlation), "give their order as a covariate")
    expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, source, correlation = correlation), "~ visit | Chick")
  }
  expect_error(db_data(con), "either 'table' or 'query'")
  expect_error(db_data(con, "none"), "cannot read the source")
  expect_error(db_data(con, "chick", block_rows = 0), "positive whole number")
  # A query is one statement that reads; what a driver would run after a ';' never reaches it.
  queries <- list(
    list("SELECT * FROM chick) AS a; DROP TABLE chick; --", "a ';' outside its quotes"),
    list("SELECT * FROM chick;", "a ';' outside its quotes"),
    list("DELETE FROM chick", "beginning with SELECT or WITH"),
    list("WITH gone AS (DELETE FROM chick RETURNING *) SELECT * FROM gone", "has DELETE outside its quotes"))
  for (case in queries) expect_error(db_data(con, query = case[[1]]), case[[2]], label = case[[1]])
  expect_identical(DBI::dbGetQuery(con, "SELECT count(*) AS n FROM chick")$n, nrow(d))
  quoted <- db_data(con, query = "SELECT * FROM chick WHERE Diet <> 'x;drop' -- a comment; not a statement")
  expect_identical(quoted$columns, names(d))
  expect_equal(fit_lmm(weight ~ Time, ~ 1 | Chick, quoted)$logLik, fit_lmm(weight ~ Time, ~ 1 | Chick, d)$logLik,
               tolerance = 1e-10)
  expect_error(db_data(list(), "chick"), "DBI connection")
  expect_error(cluster_data(list(), "d"), "cluster")
  DBI::dbWriteTable(con, "empty", d[0, ])
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, db_data(con, "empty")), "the source has no rows")
  DBI::dbWriteTable(con, "holes", transform(d, weight = NA_real_))
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, db_data(con, "holes")), "no rows left to fit")
  # A worker that cannot load the package is named, with how to give it the package.
  cl <- parallel::makeCluster(1)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterEvalQ(cl, .libPaths(character()))
  parallel::clusterCall(cl, assign, "d", d, envir = globalenv())
  expect_error(cluster_data(cl, "d"), "worker 1 cannot load the package quor .*install quor there, or give the workers")
  # Its advice, followed, mends it.
  advice <- sub(".*e.g. by ", "", tryCatch(cluster_data(cl, "d"), error = conditionMessage))
  eval(parse(text = advice))
  expect_s3_class(cluster_data(cl, "d"), "quor_cluster_data")
  # A query whose rows differ from one read to the next (a third of them left out at random
  # each time) is caught where a later pass finds other blocks.
  shifting <- db_data(con, query = "SELECT * FROM chick WHERE abs(random()) % 3 > 0", block_rows = 40)
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, shifting), "the source changed while the fit read it")
})

test_that("a worker that fails or is interrupted ends the fit with a clear error and leaves the cluster usable", {
  d <- chick_weight()
  cl <- local_cluster(2)
  on.exit(parallel::stopCluster(cl))
  chicks <- levels(d$Chick)
  share_rows(cl, d, "Chick", list(chicks[1:20], chicks[21:50]))
  fit <- fit_lmm(weight ~ Time, ~ 1 | Chick, cluster_data(cl, "d"))
  expect_equal(fit$logLik, fit_lmm(weight ~ Time, ~ 1 | Chick, d)$logLik, tolerance = 1e-10)
  # A group on both workers.
  share_rows(cl, d, "Chick", list(chicks[1:21], chicks[21:50]))
  expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, cluster_data(cl, "d")), "group '.*' of Chick is split across workers 1 and 2")
  share_rows(cl, d, "Chick", list(chicks[1:20], chicks[21:50]))
  source <- cluster_data(cl, "d")
  # The second worker's rows fail when read, then are interrupted when read.
  failing <- function(signal) {
    rows <- get("d", envir = globalenv())
    rm("d", envir = globalenv())
    makeActiveBinding("d", function() if (signal) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(2)
    } else stop("the disk is gone"), globalenv())
    assign("kept", rows, envir = globalenv())
  }
  restore <- function() {
    rm("d", envir = globalenv())
    assign("d", get("kept", envir = globalenv()), envir = globalenv())
  }
  for (signal in c(FALSE, TRUE)) {
    parallel::clusterCall(cl[2], failing, signal)
    expect_error(fit_lmm(weight ~ Time, ~ 1 | Chick, source), if (signal) "worker 2: interrupted" else "worker 2: the disk is gone")
    expect_equal(unlist(parallel::clusterEvalQ(cl, 1 + 1)), c(2, 2))
    parallel::clusterCall(cl[2], restore)
    expect_equal(fit_lmm(weight ~ Time, ~ 1 | Chick, source)$logLik, fit$logLik)
  }
})
