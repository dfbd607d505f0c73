# The containment degrees of freedom of the fixed effects: each term's, from the level at
# which its columns vary.

# Denominator degrees of freedom of the fixed effects by containment. A term belongs to the
# outermost level within whose groups what it adds to the terms before it (in its own linear
# predictor) is constant: where its columns lie in the span of the earlier columns and that
# level's group indicators, so that with the groups' means taken out of every column it adds
# no direction to the earlier columns. It gets that level's groups less the enclosing level's
# less the columns estimated at the level. A term that adds variation within the finest
# groups, and the intercept, get the observations' degrees: N less the finest groups less the
# columns estimated there. Deciding on what a term adds rather than on its columns makes the
# rule independent of the contrasts and of the order of the terms' columns: in a balanced
# design it gives the error strata of aov().
# A term that varies within a level's groups as that level's random slopes do (its columns, less
# their projection group by group onto the level's random-effects design Z, add no direction:
# a slope, or a slope by a factor constant within the groups) is tested against the slopes'
# stratum: that level's groups less the enclosing slopes' level's groups (none at the
# outermost) less the columns estimated in the stratum, the population's slope among them. In a
# balanced design that is the test of the groups' own slopes.
# terms: each column's term (the model matrix's "assign"); predictors: each column's linear
# predictor (a nonlinear model has one per parameter, fitted separately); intercepts marks the
# intercept columns; rows: each level's group of every row (group_rows()); Z: each level's
# random-effects design (outermost first), or NULL where random effects are not columns of
# the rows (a nonlinear model's).
containment_df <- function(X, outer, layout, N, intercepts = colnames(X) == "(Intercept)",
                           terms = attr(X, "assign"), predictors = rep(1L, ncol(X)), rows = group_rows(layout, N),
                           Z = NULL) {
  Q <- length(outer)
  # Levels outermost first: 1 .. Q, then the observations at Q + 1.
  ngroups <- c(1, rev(vapply(layout$starts[seq_len(Q)], length, 0L)), N)
  stacks <- containment_stacks(X, rows, ngroups, predictors, Z)
  containment_levels(stacks, ngroups, colnames(X), intercepts, if (is.null(terms)) seq_len(ncol(X)) else terms,
                     predictors)
}

# The stacked triangular factors that containment decides on, per linear predictor (columns
# `predictors`) of X: of its columns (whole), of its columns less their group means at each
# level (within, outermost first; groups: each level's group of every row, ngroups the levels'
# group counts as containment_df() has them) and, at each level whose design Z[[k]] has slopes,
# of its columns less their projection group by group onto Z[[k]] (slopes; NULL elsewhere).
# Rows of whole groups factor on their own, so the stacks of blocks of whole groups stack to
# those of all the rows.
containment_stacks <- function(X, groups, ngroups, predictors, Z = NULL) {
  lapply(unique(predictors), function(b) {
    columns <- which(predictors == b)
    values <- double_design(if (identical(columns, seq_len(ncol(X)))) X else X[, columns, drop = FALSE])
    block_rows <- stacked_block_rows(nrow(values))
    list(whole = .Call(C_quor_block_factors, values, NULL, NULL, block_rows),
         within = lapply(seq_along(groups), function(k) {
           means <- .Call(C_quor_group_means, values, groups[[k]], as.integer(ngroups[k + 1L]))
           .Call(C_quor_block_factors, values, groups[[k]], means, block_rows)
         }),
         slopes = lapply(seq_along(groups), function(k) {
           if (!has_slopes(Z[[k]])) return(NULL)
           .Call(C_quor_group_remainders, values, double_design(Z[[k]]), groups[[k]], as.integer(ngroups[k + 1L]))
         }))
  })
}

# Whether a level's random-effects design has more than a constant in each group: columns
# other than an intercept.
has_slopes <- function(Z) !is.null(Z) && !identical(colnames(Z), "(Intercept)")

# The containment degrees of freedom from the stacks of containment_stacks() (names: the
# columns' names; intercepts, terms, predictors as containment_df() has them).
containment_levels <- function(stacks, ngroups, names, intercepts, terms, predictors) {
  Q <- length(ngroups) - 2L
  term <- paste(predictors, terms)
  level <- rep(Q + 1L, length(names))
  slope <- logical(length(names))
  added <- logical(length(names))
  sloped <- rep(FALSE, Q)
  for (b in seq_along(stacks)) {
    columns <- which(predictors == unique(predictors)[b])
    # What each column adds to those before it: its diagonal entry of the factor of the
    # block's columns in order (none for a column that depends on the earlier ones).
    factor <- stack_factor(stacks[[b]]$whole)
    scale <- numeric(length(columns))
    scale[factor$pivot] <- abs(diag(factor$R)[seq_along(factor$pivot)])
    added[columns[factor$pivot]] <- TRUE
    # adds[j, k]: column j adds a direction within the groups of level k; beyond[j, k]: one
    # that level k's random slopes do not take in.
    adds_within <- function(stack) new_directions(stack_factor(stack)$full, scale)
    adds <- matrix(vapply(stacks[[b]]$within, adds_within, logical(length(columns))), length(columns), Q)
    beyond <- matrix(vapply(seq_len(Q), function(k)
      if (is.null(stacks[[b]]$slopes[[k]])) rep(TRUE, length(columns)) else adds_within(stacks[[b]]$slopes[[k]]),
      logical(length(columns))), length(columns), Q)
    sloped <- sloped | !vapply(stacks[[b]]$slopes, is.null, NA)
    for (t in unique(term[columns])) {
      at <- term[columns] == t
      constant <- !apply(adds[at, , drop = FALSE], 2, any)
      spanned <- !apply(beyond[at, , drop = FALSE], 2, any)
      within <- which(constant | spanned)
      level[columns[at]] <- if (length(within)) min(within) else Q + 1L
      slope[columns[at]] <- length(within) > 0 && !constant[min(within)]
    }
  }
  level[intercepts] <- Q + 1L
  slope[intercepts] <- FALSE
  estimated <- added & !intercepts
  counts <- tabulate(level[estimated & !slope], Q + 1L)
  slope_counts <- tabulate(level[estimated & slope], Q + 1L)
  # The slopes' enclosing stratum: the groups of the nearest outer level with slopes.
  enclosing <- vapply(seq_len(Q), function(k) {
    outer <- which(sloped[seq_len(k - 1L)])
    if (length(outer)) ngroups[max(outer) + 1L] else 0
  }, 0)
  df <- ifelse(slope, ngroups[level + 1L] - enclosing[pmin(level, Q)] - slope_counts[level],
               ngroups[level + 1L] - ngroups[level] - counts[level])
  stats::setNames(as.integer(df), names)
}

# The triangular factor of the columns of a matrix whose inner products are those of the rows
# `stacked` (the stacked factors of its blocks of rows, as the core forms them), the columns
# taken in order. Returns R over the columns that do not depend on those before them (qr()'s
# decisions), their positions pivot, and full: a factor of all the columns in their order
# (full' full is the columns' crossproduct).
stack_factor <- function(stacked) {
  decomposition <- qr(stacked)
  kept <- seq_len(decomposition$rank)
  R <- qr.R(decomposition)
  list(R = R[kept, kept, drop = FALSE], pivot = decomposition$pivot[kept],
       full = R[, order(decomposition$pivot), drop = FALSE])
}

# Which columns of a factor F (columns in order) add a direction to the columns before them:
# a remainder, after the directions of the earlier columns are taken out, longer than the
# tolerance times the column's `scale` (what it adds in the model matrix; 0 for a column
# that adds nothing there).
new_directions <- function(F, scale) {
  directions <- matrix(0, nrow(F), 0)
  adds <- logical(ncol(F))
  for (j in seq_len(ncol(F))) {
    if (scale[j] == 0) next
    v <- F[, j]
    for (pass in 1:2) v <- v - directions %*% crossprod(directions, v)
    length <- sqrt(sum(v^2))
    if (length > constant_within_tolerance * scale[j]) {
      adds[j] <- TRUE
      directions <- cbind(directions, v / length)
    }
  }
  adds
}

# What a column adds within the groups of a level, against what it adds in the model matrix,
# below this is none (rounding leaves remainders near 1e-15 of the column's scale).
constant_within_tolerance <- 1e-7
