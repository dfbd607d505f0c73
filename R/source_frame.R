# The model frame of a fit from a source, a block at a time. Every block must build the same
# columns: the levels of the factors (character and logical columns, factors, and factors that
# a formula makes, such as factor(x)) are settled in a first pass over all the blocks, as
# factor() would set them on all the rows, and every block's factors take them.

# What a fit reads from a source: the variables of its formulas (`formulas`, the model formula
# first; `designs`, the formulas whose model frames build design columns), the grouping
# expressions `groups` (outermost first) whose first cuts the blocks, and whether rows with
# missing values are dropped (na.omit) or refused (na.fail).
source_plan <- function(source, formulas, designs, groups, na.action) {
  variables <- unique(unlist(lapply(formulas, all.vars)))
  absent <- setdiff(variables, source$columns)
  if (length(absent))
    stop(sprintf("%s %s not a column of the source (%s): a fit from a source reads its variables there",
                 paste(sQuote(absent, FALSE), collapse = ", "), if (length(absent) > 1) "are" else "is", source$label),
         call. = FALSE)
  if (length(groups) && !is.name(groups[[1]]))
    stop(sprintf("the outermost grouping '%s' must be a column of the source: its groups are read whole",
                 deparse(groups[[1]])), call. = FALSE)
  omit <- if (identical(na.action, stats::na.omit) || identical(na.action, "na.omit")) TRUE
          else if (identical(na.action, stats::na.fail) || identical(na.action, "na.fail")) FALSE
          else stop("a fit from a source takes na.action = na.omit or na.fail", call. = FALSE)
  # The formulas travel to the workers: their environment is the global one there.
  designs <- lapply(designs, function(f) {
    environment(f) <- globalenv()
    f
  })
  plan <- list(variables = variables, designs = designs, groups = groups, by = if (length(groups)) as.character(groups[[1]]),
               omit = omit, levels = list(), xlev = list(), shared = inherits(source, "quor_cluster_data"))
  settle_levels(source, plan)
}

# The plan with the factors' levels settled from a pass over the source (block_levels() of
# every block), and the rows counted.
settle_levels <- function(source, plan) {
  seen <- source_blocks(source, plan$variables, plan$by, block_levels, plan)
  rows <- sum(vapply(seen, `[[`, 0, "rows"))
  dropped <- sum(vapply(seen, `[[`, 0, "dropped"))
  if (rows + dropped == 0) stop("the source has no rows", call. = FALSE)
  if (rows == 0) stop("no rows left to fit (after missing values)", call. = FALSE)
  kinds <- do.call(rbind, lapply(seen, `[[`, "kinds"))
  for (name in colnames(kinds)) if (length(unique(kinds[, name])) > 1L)
    stop(sprintf("the column %s of the source is of different types in different blocks (%s)", sQuote(name, FALSE),
                 paste(unique(kinds[, name]), collapse = ", ")), call. = FALSE)
  merged <- function(part) {
    names <- unique(unlist(lapply(seen, function(s) names(s[[part]]))))
    stats::setNames(lapply(names, function(n) merge_levels(lapply(seen, function(s) s[[part]][[n]]), n)), names)
  }
  plan$levels <- merged("variables")
  plan$xlev <- merged("columns")
  plan$rows <- rows
  plan$dropped <- dropped
  plan$shares <- lapply(seen, `[[`, "outer")
  if (plan$dropped > 0)
    message(missing_rows_message(plan$dropped))
  plan
}

# What the first pass learns of a block: its rows with complete values and those dropped, the
# levels of its factor variables and of the factors its design formulas make (each as
# list(levels, sorting)), and, for the shares of a cluster (plan$shared), the groups of the
# outermost grouping.
block_levels <- function(rows, plan) {
  frame <- block_frame(rows, plan)
  factor_columns <- function(d) {
    kept <- vapply(d, function(x) is.factor(x) || is.character(x) || is.logical(x), NA)
    lapply(d[kept], observed_levels)
  }
  columns <- list()
  for (formula in plan$designs) {
    mf <- stats::model.frame(formula, frame, na.action = stats::na.pass)
    terms <- attr(mf, "terms")
    if (!identical(attr(terms, "predvars"), attr(terms, "variables")))
      stop(sprintf(paste("a term of %s depends on all the rows (as poly(), scale() or ns() do): a fit from a source",
                         "builds its columns a block at a time; compute the term in the source"), deparse(formula)),
           call. = FALSE)
    made <- setdiff(names(mf), plan$variables)
    columns <- c(columns, factor_columns(mf[made]))
  }
  kind <- function(x) if (is.numeric(x) && !is.object(x)) "numeric" else class(x)[1]
  list(rows = nrow(frame), dropped = attr(frame, "dropped"), variables = factor_columns(frame[plan$variables]),
       kinds = vapply(frame[plan$variables], kind, ""),
       columns = columns[unique(names(columns))],
       outer = if (plan$shared && length(plan$by)) unique(as.character(frame[[plan$by]])))
}

# The levels that occur in x, and how factor() would order them: a factor's own levels in
# their order, a logical's FALSE and TRUE, a character vector's sorted values.
observed_levels <- function(x) {
  if (is.factor(x)) return(list(levels = levels(x)[tabulate(x, nlevels(x)) > 0], own = levels(x),
                                sorting = "own", ordered = is.ordered(x)))
  values <- unique(as.character(x[!is.na(x)]))
  list(levels = values, own = values, sorting = if (is.logical(x)) "logical" else "sorted", ordered = FALSE)
}

# One factor's settled levels from the blocks' observed_levels() (NULL where a block has no
# such column): those that occur anywhere, in factor()'s order; a factor's own order where the
# blocks agree on it.
merge_levels <- function(seen, name) {
  seen <- Filter(Negate(is.null), seen)
  occurring <- unique(unlist(lapply(seen, `[[`, "levels")))
  sorting <- unique(vapply(seen, `[[`, "", "sorting"))
  levels <- if (identical(sorting, "logical")) intersect(c("FALSE", "TRUE"), occurring)
            else if (identical(sorting, "sorted")) sort(occurring)
            else {
              order <- unique(unlist(lapply(seen, `[[`, "own")))
              for (s in seen) if (!identical(intersect(order, s$own), s$own))
                stop(sprintf("the factor %s has its levels in different orders in different blocks of the source",
                             sQuote(name, FALSE)), call. = FALSE)
              intersect(order, occurring)
            }
  list(levels = levels, ordered = any(vapply(seen, `[[`, NA, "ordered")))
}

# A block's rows as the fit reads them: its factor variables with their settled levels, and
# the rows with missing values dropped (their number in attribute "dropped") or refused.
block_frame <- function(rows, plan) {
  for (name in names(plan$levels)) {
    settled <- plan$levels[[name]]
    rows[[name]] <- factor(as.character(rows[[name]]), levels = settled$levels, ordered = settled$ordered)
  }
  complete <- stats::complete.cases(rows)
  dropped <- sum(!complete)
  if (dropped && !plan$omit) stop("the source has missing values (na.action = na.fail)", call. = FALSE)
  if (dropped) rows <- rows[complete, , drop = FALSE]
  attr(rows, "dropped") <- dropped
  rows
}

# The fixed-effects design of the block's frame: as fixed_design() builds it, with the
# settled levels and without the checks that need all the rows.
block_fixed_design <- function(formula, frame, plan) {
  mf <- stats::model.frame(formula, frame, na.action = stats::na.fail, xlev = plan_xlev(plan, formula))
  response <- frame_response(mf)
  terms <- stats::terms(mf)
  X <- stats::model.matrix(terms, mf)
  rownames(X) <- NULL
  if (!all_finite(X)) stop("the fixed-effects design has values that are not finite", call. = FALSE)
  list(X = X, y = response$y, offset = response$offset, terms = terms,
       xlevels = stats::.getXlevels(terms, mf), contrasts = attr(X, "contrasts"))
}

# A level's random-effects design on the block's frame, with the settled levels.
block_random_design <- function(formula, frame, plan) {
  mf <- stats::model.frame(formula, frame, na.action = stats::na.fail, xlev = plan_xlev(plan, formula))
  Z <- stats::model.matrix(formula, mf)
  rownames(Z) <- NULL
  if (!all_finite(Z)) stop("the random-effects design has values that are not finite", call. = FALSE)
  Z
}

# The settled levels of the factors that the formula's terms make.
plan_xlev <- function(plan, formula) {
  made <- vapply(as.list(attr(stats::terms(formula), "variables"))[-1L], function(e) paste(deparse(e), collapse = " "), "")
  lapply(plan$xlev[intersect(names(plan$xlev), made)], `[[`, "levels")
}
