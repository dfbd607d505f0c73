# Fits from a PostgreSQL server against the same fits in memory. The tests start a server of
# their own: a cluster made by initdb in a temporary folder (as the unprivileged user nobody
# where they run as root), listening on 127.0.0.1 alone at a free port, stopped and removed at
# the end; skipped, saying why, where no server can start.

skip_if_not_installed("DBI")
skip_if_not_installed("RPostgreSQL")
# The fits take the paths of the SQLite tests, which the memory checker runs: the server adds
# no code of the package's to check.
skip_if(under_memory_checker(), "the SQLite tests check the same code under the memory checker")

# The programs of the newest PostgreSQL installed.
postgres_bin <- function() {
  bins <- Sys.glob("/usr/lib/postgresql/*/bin")
  if (length(bins)) bins[order(as.numeric(basename(dirname(bins))), decreasing = TRUE)][1] else ""
}

# Runs a PostgreSQL program as the server's user; its status. The server's programs run without
# the libraries a checker preloads into the tests (a sanitizer's runtime hangs them), and within
# two minutes.
run_as <- function(user, program, args) {
  command <- if (is.null(user)) c(program, args) else c("runuser", "-u", user, "--", program, args)
  system2(command[1], command[-1], stdout = FALSE, stderr = FALSE, env = "LD_PRELOAD=", timeout = 120)
}

# A private server: list(connect(), stop()), or the reason it cannot start.
start_postgres <- function() {
  bin <- postgres_bin()
  if (!nzchar(bin)) return("no PostgreSQL server is installed (Debian's postgresql)")
  root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  user <- if (root) "nobody"
  if (root && !nzchar(Sys.which("runuser"))) return("running as root without runuser to start the server as nobody")
  # Below /tmp: the session's temporary folder is closed to other users.
  folder <- file.path("/tmp", basename(tempfile("quor-postgres-")))
  dir.create(folder, mode = "0700")
  if (root) system2("chown", c("nobody:nogroup", folder), env = "LD_PRELOAD=")
  data <- file.path(folder, "data")
  status <- run_as(user, file.path(bin, "initdb"), c("-D", data, "-A", "trust", "-U", "quor", "-E", "UTF8",
                                                     "--no-sync", "--no-instructions"))
  if (status != 0) {
    unlink(folder, recursive = TRUE)
    return("initdb could not make a cluster")
  }
  for (attempt in 1:5) {
    port <- sample(20000:40000, 1)
    options <- sprintf("-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off", port, folder)
    status <- run_as(user, file.path(bin, "pg_ctl"), c("-D", data, "-o", shQuote(options), "-l",
                                                         file.path(folder, "log"), "-w", "-t", "60", "start"))
    if (status == 0) break
  }
  stop_server <- function() {
    run_as(user, file.path(bin, "pg_ctl"), c("-D", data, "-m", "fast", "-w", "stop"))
    unlink(folder, recursive = TRUE)
  }
  if (status != 0) {
    stop_server()
    return("the server would not start on 127.0.0.1")
  }
  list(connect = function() DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = "127.0.0.1", port = port,
                                           user = "quor", dbname = "postgres"),
       stop = stop_server, data = data)
}

server <- start_postgres()
if (is.character(server)) skip(server)

test_that("mixed and least-squares fits from a PostgreSQL table equal the fits in memory", {
  # The server goes with the file's last test that uses it, whatever it ends in.
  con <- server$connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE, after = FALSE)
  frames <- list(chick = chick_weight(), nested = nested_rows())
  for (name in names(frames)) DBI::dbWriteTable(con, name, frames[[name]], row.names = FALSE)
  for (name in names(mixed_cases)) {
    case <- mixed_cases[[name]]
    memory <- fit_case(case, frames[[case$data]])
    # Blocks of 37 rows: groups run across the reads.
    expect_same_fit(fit_case(case, db_data(con, case$data, block_rows = 37)), memory, case_tolerance(case))
    query <- db_data(con, query = sprintf("SELECT * FROM %s", case$data))
    expect_equal(fit_case(case, query)$logLik, memory$logLik, tolerance = 1e-10, label = name)
  }
  for (name in names(gls_cases)) {
    case <- gls_cases[[name]]
    memory <- fit_gls(weight ~ Time * Diet, frames$chick, correlation = case$correlation, weights = case$weights,
                      method = case$method)
    source <- fit_gls(weight ~ Time * Diet, db_data(con, "chick", block_rows = 50), correlation = case$correlation,
                      weights = case$weights, method = case$method)
    expect_same_fit(source, memory, case_tolerance(case))
  }
  # The methods read the rows again, as the fit did (in the server's order of the rows within
  # a chick, which a table does not fix).
  fit <- fit_lmm(weight ~ Time, ~ Time | Chick, db_data(con, "chick"))
  memory <- fit_lmm(weight ~ Time, ~ Time | Chick, frames$chick)
  expect_equal(sort(fitted(fit)), sort(unname(fitted(memory))), tolerance = 1e-8)
  expect_equal(confint(fit), confint(memory), tolerance = 1e-6)
})

test_that("a fit from PostgreSQL reads one snapshot of a table that another connection keeps changing", {
  on.exit(server$stop())
  skip_if(under_memory_checker(), "a forked writer would write into the checker's log")
  con <- server$connect()
  on.exit(DBI::dbDisconnect(con), add = TRUE, after = FALSE)
  DBI::dbWriteTable(con, "changing", chick_weight(), row.names = FALSE)
  expect_fits_of_one_state(con, server$connect, "changing",
                           list(gls = function(data) fit_gls(weight ~ Time, data, correlation = cor_ar1(~ visit | Chick)),
                                lmm = function(data) fit_lmm(weight ~ Time, ~ 1 | Chick, data)), 6)
})

test_that("the tests leave no PostgreSQL server running", {
  server$stop()
  # The processes whose command names the server's folder (the postmaster has it in its
  # arguments), other than the one asking.
  processes <- system2("ps", c("-eo", "stat=,args="), stdout = TRUE, env = "LD_PRELOAD=")
  running <- grep(dirname(server$data), processes, fixed = TRUE, value = TRUE)
  running <- running[!grepl("^\\s*Z", running) & !grepl("^\\S+\\s+ps ", running)]
  expect_length(running, 0)
  expect_false(dir.exists(dirname(server$data)))
})
