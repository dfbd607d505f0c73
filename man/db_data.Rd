\name{db_data}
\alias{db_data}
\alias{cluster_data}
\title{Fits of data in a database or spread over a cluster}
\description{
  Sources of rows for \code{\link{fit_lmm}} and \code{\link{fit_gls}} in place of a data frame:
  a table or query on a DBI connection, read a block of whole outermost groups at a time, or
  the data frames that the workers of a \pkg{parallel} cluster hold. The fit reduces each block
  where it is and keeps only what the reduction leaves: the master never holds the whole model
  matrix, and a cluster's rows never leave its workers.
}
\usage{
db_data(con, table = NULL, query = NULL, block_rows = 65536L)
cluster_data(cl, name)
}
\arguments{
  \item{con}{a DBI connection (\code{DBI::dbConnect()}), for any DBI backend.}
  \item{table, query}{the name of a table, or the text of a query, of \code{con}: give one. A
    query is one statement that reads (\code{SELECT} or \code{WITH}): one with a \code{;} or a
    statement that writes outside its quoted strings, quoted names and comments is refused,
    since the fit reads it as a subquery.}
  \item{block_rows}{the rows read at a time; a block holds whole outermost groups, and so may
    hold more.}
  \item{cl}{a cluster of \code{parallel::makeCluster()} (socket workers on this machine or on
    others), each of whose workers has this package installed.}
  \item{name}{the name of the data frame, in each worker's global environment, that holds the
    worker's share of the rows: whole outermost groups (of the correlation's groups for
    \code{fit_gls()}), loaded there by the user (\code{clusterEvalQ()},
    \code{clusterApply()}).}
}
\details{
  The variables of the fit's formulas are columns of the source. A first pass settles the
  levels of the factors (character columns, factors, and factors the formulas make, such as
  \code{factor(x)}) as \code{factor()} would set them on all the rows, and counts the rows with
  missing values (\code{na.action} is \code{na.omit} or \code{na.fail}); every block then builds
  the same columns. A database's rows are read ordered by the outermost grouping (by
  \code{fit_gls()}'s correlation groups), a block of whole groups at a time; a cluster's
  workers each reduce their share, and a group found on two workers is refused with its name.

  \code{fit_lmm()} on a source reduces each block to its groups' stored rows and a triangular
  factor of its fixed effects and response; the blocks' reductions make up the reduction of all
  the rows, on which the search runs as it does for a data frame. A database's blocks bring
  their stored rows with their descriptions while those take at most 64 MiB; beyond that they
  are read once more for their stored rows, which go straight into the reduction of all the
  rows: the fit then holds that reduction and one block. Its peak memory
  against reading the same rows into a data frame and fitting them there (random intercept and
  slope, groups of 10, SQLite) is about a fifth at 20,000,000 rows and two fifths at 2,000,000,
  where the fit's fixed costs weigh more. With a residual model
  (\code{correlation}, \code{weights}) each evaluation of its parameters transforms and reduces
  every block where it is; \code{fit_gls()} with one gathers only each block's
  log-determinant and small triangular factor. A cluster's workers keep their rows for the fit;
  a database is read again at each evaluation.

  The fit is the same as from a data frame. Its methods that read the estimates (\code{print},
  \code{summary}, \code{anova}, \code{confint}, \code{predict} with \code{newdata},
  \code{random_effects}) work as usual; \code{fitted()} and \code{residuals()} are computed
  in the source when asked for, in the order the fit read the rows (a database's by the
  grouping, a cluster's worker by worker). Those that need the rows in memory (plots,
  \code{simulate}, \code{bootstrap}, Satterthwaite and Kenward-Roger degrees of freedom, the
  prediction errors of the random effects: \code{random_effects(se = TRUE)} and standard
  errors or intervals of predictions at the groups' levels; those at \code{level = 0} are
  given) refuse, saying so. A worker's error or interrupt ends the fit with the worker's number and message,
  and leaves the cluster ready for its next call; so does an interrupt of the session, whose
  unfinished call's answers the next call reads past.

  A fit reads one state of its source. A database's passes run within one transaction where the
  connection opens one (a connection already within a transaction reads within that one): in
  SQLite a read transaction, which holds one snapshot in write-ahead mode and otherwise holds
  writers off until the fit ends; on a server (PostgreSQL) a transaction of isolation
  REPEATABLE READ, one snapshot for all its statements. The fit keeps each block's count of rows and checksum from its
  first pass, and every later pass, the fit's and its methods', must find them: a fit whose
  source changes while it reads stops with "the source changed while the fit read it", and a
  method that reads the source again (\code{fitted()}, \code{residuals()}, \code{confint()} with
  a residual model) refuses rows that changed since the fit, naming what changed. A table keeps
  no order of its rows: a server returns a group's rows in any order, and \code{fitted()} and
  \code{residuals()} come in the order of that read. A correlation structure that follows the
  rows' order within a group (\code{cor_ar1(~ 1 | g)}, \code{cor_arma(~ 1 | g)}) is refused on a
  database: give the order as a covariate (\code{cor_ar1(~ visit | g)}).

  Not taken from a source: \code{subset} (select the rows in the query), known weights other
  than \code{var_fixed(~ w)} of a column, variance functions of the fitted values, terms whose
  values depend on all the rows (\code{poly()}, \code{scale()}, \code{ns()}: compute them in the
  source).
}
\value{An object of class \code{"quor_source"} to pass as a fit's \code{data}.}
\examples{
if (requireNamespace("RSQLite", quietly = TRUE)) {
  d <- as.data.frame(datasets::ChickWeight)
  class(d) <- "data.frame"
  d$Chick <- factor(as.character(d$Chick))
  con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(con, "chicks", d)
  fit <- fit_lmm(weight ~ Time, ~ Time | Chick, data = db_data(con, "chicks", block_rows = 100))
  print(fit)
  all.equal(logLik(fit), logLik(fit_lmm(weight ~ Time, ~ Time | Chick, data = d)))
  DBI::dbDisconnect(con)
}
\dontrun{
cl <- parallel::makeCluster(c("node1", "node2"))
parallel::clusterEvalQ(cl, d <- readRDS("my_share.rds"))
fit_lmm(y ~ x, ~ 1 | school/class, data = cluster_data(cl, "d"))
}
}
