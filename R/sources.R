# Data that a fit reads from elsewhere than a data frame in memory: a table or query on a DBI
# connection, read a block of whole outermost groups at a time, or the data frames that the
# workers of a parallel cluster hold, each its own share of whole outermost groups. Either
# source hands the fit its rows as blocks (data frames of whole groups); the fit reduces each
# block where it is and keeps only what the reduction leaves.

# A table (`table`) or query (`query`) on the DBI connection `con`; block_rows: the rows read
# at a time (a block holds whole outermost groups, and so may hold more).
db_data <- function(con, table = NULL, query = NULL, block_rows = 65536L) {
  if (!requireNamespace("DBI", quietly = TRUE)) stop("db_data() needs the DBI package: install it", call. = FALSE)
  if (!inherits(con, "DBIConnection")) stop("'con' must be a DBI connection (DBI::dbConnect())", call. = FALSE)
  if (is.null(table) == is.null(query)) stop("give db_data() either 'table' or 'query'", call. = FALSE)
  text <- function(x, name) {
    if (!is.character(x) || length(x) != 1L || is.na(x) || !nzchar(x))
      stop(sprintf("'%s' must be a single string", name), call. = FALSE)
    x
  }
  if (!is_count(block_rows) || block_rows < 1) stop("'block_rows' must be a positive whole number", call. = FALSE)
  sql <- if (!is.null(table)) paste("SELECT * FROM", DBI::dbQuoteIdentifier(con, text(table, "table")))
         else check_read_query(text(query, "query"))
  columns <- tryCatch(names(DBI::dbGetQuery(con, paste("SELECT * FROM (", sql, "\n) AS quor_source LIMIT 0"))),
                      error = function(e) stop(sprintf("cannot read the source: %s", conditionMessage(e)), call. = FALSE))
  structure(list(con = con, sql = sql, columns = columns, block_rows = as.integer(block_rows),
                 label = if (!is.null(table)) sprintf("table %s", table) else "a query"),
            class = c("quor_db_data", "quor_source"))
}

# A query as db_data() takes it: one statement that reads (SELECT or WITH, no ';' and no
# statement that writes outside its quoted strings, quoted names and comments), since the fit
# wraps it as a subquery and the driver would run whatever follows a ';'.
check_read_query <- function(sql) {
  bare <- sql_outside_quotes(sql)
  if (grepl(";", bare, fixed = TRUE))
    stop("'query' must be a single statement: it has a ';' outside its quotes", call. = FALSE)
  if (!grepl("^[[:space:](]*(select|with)\\b", bare, ignore.case = TRUE, perl = TRUE))
    stop("'query' must be a statement that reads, beginning with SELECT or WITH", call. = FALSE)
  writes <- "\\b(insert|update|delete|drop|create|alter|truncate|replace|merge|grant|revoke|attach|detach|pragma|vacuum|copy|call|exec|execute)\\b"
  found <- regmatches(bare, regexpr(writes, bare, ignore.case = TRUE, perl = TRUE))
  if (length(found))
    stop(sprintf("'query' must only read: it has %s outside its quotes", toupper(found)), call. = FALSE)
  sql
}

# The text of an SQL statement with its quoted strings ('...'), quoted names ("...", `...`,
# [...]) and comments (-- to the line's end, /* ... */) each replaced by a space.
sql_outside_quotes <- function(sql) {
  chars <- strsplit(sql, "")[[1]]
  n <- length(chars)
  out <- character(n)
  i <- 1L
  closing <- c("'" = "'", "\"" = "\"", "`" = "`", "[" = "]")
  while (i <= n) {
    ch <- chars[i]
    two <- if (i < n) paste0(ch, chars[i + 1L]) else ch
    if (ch %in% names(closing)) {
      end <- closing[[ch]]
      j <- i + 1L
      # A doubled closing quote inside is the quote itself.
      while (j <= n && (chars[j] != end || (j < n && chars[j + 1L] == end && end != "]"))) j <- j + if (chars[j] == end) 2L else 1L
      out[i] <- " "
      i <- j + 1L
    } else if (two == "--") {
      while (i <= n && chars[i] != "\n") i <- i + 1L
      out[i - 1L] <- " "
    } else if (two == "/*") {
      j <- i + 2L
      while (j < n && paste0(chars[j], chars[j + 1L]) != "*/") j <- j + 1L
      out[i] <- " "
      i <- j + 2L
    } else {
      out[i] <- ch
      i <- i + 1L
    }
  }
  paste(out, collapse = "")
}

# The data frames named `name` that the workers of the cluster `cl` (parallel::makeCluster())
# hold, each with its own share of whole outermost groups.
cluster_data <- function(cl, name) {
  if (!inherits(cl, "cluster") || !length(cl)) stop("'cl' must be a cluster from parallel::makeCluster()", call. = FALSE)
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name))
    stop("'name' must be the name of a data frame that every worker holds", call. = FALSE)
  check_worker_package(cl)
  shapes <- on_workers(cl, worker_frame_shape, name)
  columns <- shapes[[1]]$columns
  for (k in seq_along(shapes)) if (!identical(shapes[[k]]$columns, columns))
    stop(sprintf("the workers' data frames '%s' differ: worker %d has columns %s, worker 1 %s", name, k,
                 paste(shapes[[k]]$columns, collapse = ", "), paste(columns, collapse = ", ")), call. = FALSE)
  structure(list(cl = cl, name = name, columns = columns, rows = vapply(shapes, `[[`, 0, "rows"),
                 label = sprintf("'%s' on %d workers", name, length(cl))),
            class = c("quor_cluster_data", "quor_source"))
}

print.quor_source <- function(x, ...) {
  cat(sprintf("Rows of %s: columns %s\n", x$label, paste(x$columns, collapse = ", ")))
  invisible(x)
}

is_count <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x) && x == round(x) && x <= .Machine$integer.max

# Refuses a cluster any of whose workers cannot load this package, or loads another version of
# it: the workers run the package's own functions on their shares.
check_worker_package <- function(cl) {
  # Made in the base environment, so that a worker reads it without the package.
  probe <- function(package) {
    loaded <- suppressWarnings(requireNamespace(package, quietly = TRUE))
    list(version = if (loaded) as.character(utils::packageVersion(package)), paths = .libPaths())
  }
  environment(probe) <- baseenv()
  version <- as.character(utils::packageVersion("quor"))
  answers <- cluster_call(cl, probe, "quor")
  for (k in seq_along(answers)) {
    found <- answers[[k]]$version
    if (is.null(found))
      stop(sprintf(paste("worker %d cannot load the package quor (its library paths: %s): install quor there,",
                         "or give the workers the library this session loaded it from, e.g. by",
                         "parallel::clusterEvalQ(cl, .libPaths(%s))"),
                   k, paste(answers[[k]]$paths, collapse = ", "), deparse(dirname(find.package("quor")))),
           call. = FALSE)
    if (!identical(found, version))
      stop(sprintf("worker %d has quor %s where this session has %s: install the same version on every worker",
                   k, found, version), call. = FALSE)
  }
}

# The columns and rows of the worker's data frame `name` (run on a worker).
worker_frame_shape <- function(name) {
  d <- get(name, envir = globalenv())
  if (!is.data.frame(d)) stop(sprintf("'%s' is not a data frame", name), call. = FALSE)
  list(columns = names(d), rows = nrow(d))
}

# Calls fun(...) on every worker of cl, one result per worker. A worker's error ends the call
# with that error and the worker's number, once every worker has answered, so that the
# cluster is ready for the next call.
on_workers <- function(cl, fun, ...) {
  results <- cluster_call(cl, worker_call, fun, ...)
  for (k in seq_along(results)) {
    if (inherits(results[[k]], "quor_worker_error"))
      stop(sprintf("worker %d: %s", k, results[[k]]$message), call. = FALSE)
  }
  results
}

# fun(...) on every worker of cl, one result per worker, as parallel::clusterCall() makes it,
# with a tag of the call's own: an interrupt leaves the answers of the call it stopped in the
# workers' connections, and the next call reads past them to its own. Each message is sent
# and read whole, with interrupts held (held()), so that none is left half-read; the wait for
# an answer takes them. A failure of the cluster itself is said as such.
cluster_call <- function(cl, fun, ...) {
  send <- utils::getFromNamespace("sendCall", "parallel")
  receive <- utils::getFromNamespace("recvData", "parallel")
  cluster_calls$count <- cluster_calls$count + 1
  tag <- sprintf("quor %d %.0f", Sys.getpid(), cluster_calls$count)
  arguments <- list(...)
  answer <- function(node) {
    repeat {
      wait_for_answer(node)
      message <- held(function() receive(node))
      if (identical(message$tag, tag)) return(message$value)
    }
  }
  values <- tryCatch({
    for (node in cl) held(function() send(node, fun, arguments, tag = tag))
    lapply(cl, answer)
  }, error = function(e) stop(sprintf("the cluster failed: %s", conditionMessage(e)), call. = FALSE))
  failed <- which(vapply(values, inherits, NA, "try-error"))
  if (length(failed)) stop(sprintf("the cluster failed: worker %d: %s", failed[1], trimws(values[[failed[1]]])), call. = FALSE)
  values
}

# f() with R's interrupts held: SIGINT blocked, so that no system call of f() is broken off,
# and R's own checks suspended, for an interrupt R took just before. One that arrives meanwhile
# is taken once f() is done.
held <- function(f) {
  .Call(C_quor_hold_interrupts, TRUE)
  on.exit(.Call(C_quor_hold_interrupts, FALSE))
  suspendInterrupts(f())
}

# The calls this process has made to clusters, counted for their tags.
cluster_calls <- new.env(parent = emptyenv())
cluster_calls$count <- 0

# Returns once the worker's connection holds an answer (at once for a node that is not a
# socket's: its read waits).
wait_for_answer <- function(node) {
  if (inherits(node$con, "sockconn")) while (!socketSelect(list(node$con), timeout = 1)) NULL
}

# fun(...) on a worker, its error (or interrupt) returned as a value that on_workers() reads.
# An interrupt reaches the worker within fun(...) alone: from its end SIGINT is held and one
# that R took meanwhile is dropped, so that none breaks off the answer half-sent (a
# terminal's interrupt reaches the workers of a local cluster too) or the next call half-read;
# one held until the next call is dropped at its start, as the worker's loop would have
# dropped it.
worker_call <- function(fun, ...) {
  .Call(C_quor_drop_held_interrupt)
  .Call(C_quor_hold_interrupts, FALSE)
  on.exit({
    .Call(C_quor_hold_interrupts, TRUE)
    tryCatch(.Call(C_quor_take_interrupt), interrupt = function(e) NULL)
  })
  tryCatch(fun(...), error = function(e) structure(list(message = conditionMessage(e)), class = "quor_worker_error"),
           interrupt = function(e) structure(list(message = "interrupted"), class = "quor_worker_error"))
}

# The rows of a block read from a database after which its temporaries are collected.
collect_block_rows <- 4096L

# Calls each(block) on the source's rows (the columns `columns`) a block of whole groups at a
# time, and returns the results: the rows ordered by the columns `by` (the outermost grouping
# first), cut between groups of by[1]; with `first`, the first block only. A cluster's blocks are
# its workers' shares, and each(block) runs there.
source_blocks <- function(source, columns, by, each, ..., first = FALSE) {
  check <- pass_check(source$read, first)
  if (inherits(source, "quor_cluster_data")) {
    shares <- on_workers(if (first) source$cl[1] else source$cl, worker_block, source$name, columns, printed(each), ...)
    values <- lapply(Filter(function(share) check$block(share$print), shares), `[[`, "value")
    check$done()
    return(values)
  }
  con <- source$con
  quoted <- function(x) paste(DBI::dbQuoteIdentifier(con, x), collapse = ", ")
  sql <- paste("SELECT", quoted(columns), "FROM (", source$sql, "\n) AS quor_source",
               if (length(by)) paste("ORDER BY", quoted(by)))
  result <- tryCatch(DBI::dbSendQuery(con, sql),
                     error = function(e) stop(sprintf("cannot read the source: %s", conditionMessage(e)), call. = FALSE))
  on.exit(DBI::dbClearResult(result))
  values <- list()
  carried <- NULL
  progress <- progress_bar(NA, "quor: reading the source", " rows")
  on.exit(progress$done(), add = TRUE)
  repeat {
    fetched <- DBI::dbFetch(result, n = source$block_rows)
    done <- DBI::dbHasCompleted(result)
    rows <- if (is.null(carried)) fetched else joined_rows(carried, fetched)
    carried <- NULL
    if (!done && length(by) && nrow(rows)) {
      # The last group may go on in the next rows: it waits for them.
      key <- rows[[by[1]]]
      last <- which(key %in% key[nrow(rows)])
      carried <- taken_rows(rows, last)
      rows <- taken_rows(rows, seq_len(last[1] - 1L))
    }
    if (nrow(rows) && check$block(rows_print(rows))) values[length(values) + 1L] <- list(each(rows, ...))
    progress$step(nrow(rows))
    if (done || (first && length(values))) break
    # A large block's temporaries are collected before the next block is read: left to the
    # collector, many blocks' would pile up before a collection. A small block leaves too
    # little to pay for one.
    collect <- nrow(fetched) >= collect_block_rows
    rows <- fetched <- NULL
    if (collect) invisible(gc(verbose = FALSE, full = FALSE))
  }
  check$done()
  values
}

# A fit's own read of a source (read_of()): an environment that keeps the fingerprint of the
# rows its first whole pass read, each block's count and checksum (rows_print()), against which
# every later pass, the fit's and its methods', is checked (pass_check()).
read_of <- function(source) {
  source$read <- new.env(parent = emptyenv())
  source
}

# fit(source) on the fit's own read of the source. A database's passes run within one
# transaction where the connection opens one (SQLite's read transaction holds one state of the
# table, by a snapshot or by holding writers off, until it ends; PostgreSQL's is made
# REPEATABLE READ, one snapshot; a connection already within a transaction reads within that
# one), so that they read one state of the data; the checks of pass_check() stop the fit where
# they do not. A cluster's workers keep the states their first
# pass built.
fit_from_source <- function(source, fit) {
  source <- read_of(source)
  source$read$fitting <- TRUE
  on.exit(source$read$fitting <- FALSE)
  if (inherits(source, "quor_db_data") && tryCatch({
    DBI::dbBegin(source$con)
    TRUE
  }, error = function(e) FALSE)) {
    on.exit(tryCatch(DBI::dbRollback(source$con), error = function(e) NULL), add = TRUE)
    snapshot_isolation(source$con)
  }
  fit(source)
}

# Within a transaction just begun, its isolation of one snapshot for all its statements where
# the server has it (PostgreSQL's and the standard's REPEATABLE READ; its default, READ
# COMMITTED, takes a new snapshot for each statement). SQLite's read transaction holds one
# state already, and has no such statement.
snapshot_isolation <- function(con) {
  if (inherits(con, "SQLiteConnection")) return(invisible())
  tryCatch(DBI::dbExecute(con, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"), error = function(e) NULL)
  invisible()
}

# The check of a pass over a source's blocks against its read (read_of(); NULL: no check):
# block(print) for each block read, in order, with its rows_print() (whether the block is as
# the read's first pass found it, and so worth its computation), done() at the pass's end. The
# first whole pass of a read keeps its fingerprint; every later pass (the first block alone,
# with `first`) must find the same blocks, or stops: within the fit, the source changed while
# the fit read it; after it, the methods would compute on other rows than the fit's.
pass_check <- function(read, first = FALSE) {
  reference <- if (!is.null(read)) read$reference
  prints <- list()
  changed <- FALSE
  block <- function(print) {
    if (is.null(read)) return(TRUE)
    k <- length(prints) + 1L
    prints[[k]] <<- print
    if (!is.null(reference) && !identical(print, reference[k][[1]])) changed <<- TRUE
    if (changed && isTRUE(read$fitting)) changed_while_read()
    !changed
  }
  done <- function() {
    if (is.null(read)) return(invisible())
    if (is.null(reference)) {
      if (!first) read$reference <- prints
      return(invisible())
    }
    if (!first && length(prints) != length(reference)) changed <- TRUE
    if (!changed) return(invisible())
    if (isTRUE(read$fitting)) changed_while_read()
    read_rows <- sum(vapply(reference, `[[`, 0, "rows"))
    rows <- sum(vapply(prints, `[[`, 0, "rows"))
    stop(sprintf("the source changed since the fit read it: %s; fit it again",
                 if (first) "its first rows differ"
                 else if (rows != read_rows) sprintf("it holds %.0f rows where the fit read %.0f", rows, read_rows)
                 else sprintf("its %.0f rows hold other values than the fit read", read_rows)), call. = FALSE)
  }
  list(block = block, done = done)
}

# The error of a fit whose source changed while the fit read it.
changed_while_read <- function() stop("the source changed while the fit read it", call. = FALSE)

# A block's count of rows and checksum of its columns.
rows_print <- function(rows) list(rows = nrow(rows), checksum = .Call(C_quor_rows_checksum, checksum_columns(rows)))

# each(rows, ...) with the rows' print beside its value, for a worker to send both.
printed <- function(each) {
  force(each)
  function(rows, ...) list(print = rows_print(rows), value = each(rows, ...))
}

# The columns of a block as its checksum takes them: numbers, logicals and strings as they
# are, factors as their labels, any other kind serialized.
checksum_columns <- function(rows) {
  lapply(rows, function(x) {
    if (is.factor(x)) as.character(x)
    else if (typeof(x) %in% c("double", "integer", "logical", "character")) unclass(x)
    else serialize(x, NULL)
  })
}

# The rows of data frames a and b (the same columns) one after the other, and the rows i of a
# data frame: without the row names that rbind() and `[` make unique, one string per row.
joined_rows <- function(a, b) rows_frame(Map(c, a, b))
taken_rows <- function(d, i) rows_frame(lapply(d, `[`, i))
rows_frame <- function(columns) {
  structure(columns, class = "data.frame", row.names = c(NA_integer_, -length(columns[[1L]])))
}

# each(block) on the worker's data frame `name` (its columns `columns`), on a worker.
worker_block <- function(name, columns, each, ...) {
  d <- get(name, envir = globalenv())
  missing <- setdiff(columns, names(d))
  if (length(missing)) stop(sprintf("'%s' has no column %s", name, sQuote(missing[1], FALSE)), call. = FALSE)
  each(d[columns], ...)
}

# A source's blocks prepared once for repeated evaluations: build(rows, ...) makes each block's
# state (its model matrix and residual model), and map(f, ...) returns f(state, ...) for every
# block. A cluster's workers build and keep their states (until close()); a database's blocks
# are read and built again at each map(), so that no more than one exists at a time.
source_session <- function(source, plan, build, ...) {
  if (inherits(source, "quor_db_data")) {
    arguments <- list(...)
    each <- function(rows, f, ...) f(do.call(build, c(list(rows), arguments)), ...)
    return(list(map = function(f, ...) source_blocks(source, plan$variables, plan$by, each, f, ...),
                first = function(f, ...) source_blocks(source, plan$variables, plan$by, each, f, ..., first = TRUE)[[1]],
                close = function() invisible()))
  }
  cl <- source$cl
  sessions$count <- sessions$count + 1
  id <- sprintf("%d-%.0f", Sys.getpid(), sessions$count)
  on_workers(cl, worker_build, id, source$name, plan$variables, build, ...)
  list(map = function(f, ...) on_workers(cl, worker_apply, id, f, ...),
       first = function(f, ...) on_workers(cl[1], worker_apply, id, f, ...)[[1]],
       close = function() tryCatch(on_workers(cl, worker_forget, id), error = function(e) NULL))
}

# The sessions opened by this process, counted for their ids.
sessions <- new.env(parent = emptyenv())
sessions$count <- 0

# The states that workers keep for the sessions of source_session(), by the session's id.
worker_states <- new.env(parent = emptyenv())

worker_build <- function(id, name, columns, build, ...) {
  assign(id, worker_block(name, columns, build, ...), envir = worker_states)
  NULL
}
worker_apply <- function(id, f, ...) {
  if (!exists(id, envir = worker_states, inherits = FALSE))
    stop("this worker holds no rows of the fit (was it restarted?)", call. = FALSE)
  f(get(id, envir = worker_states), ...)
}
worker_forget <- function(id) {
  if (exists(id, envir = worker_states, inherits = FALSE)) rm(list = id, envir = worker_states)
  NULL
}
