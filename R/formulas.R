# Reading the package's formulas and data: conditioning formulas `~ x | g` and `~ 1 | a/b`,
# rows with missing values, and the checks every fit makes before calling the core.

# Splits `~ lhs | groups` into the covariate part (a one-sided formula, or NULL without a
# bar) and the grouping factors' expressions, outermost first (`a/b` gives a, then b).
split_conditioning <- function(form, what = "formula") {
  if (!inherits(form, "formula") || length(form) != 2L)
    stop(sprintf("'%s' must be a one-sided formula such as ~ x | g", what), call. = FALSE)
  rhs <- form[[2L]]
  if (!is.call(rhs) || !identical(rhs[[1L]], as.name("|")))
    return(list(covariates = form, groups = list()))
  covariates <- stats::as.formula(call("~", rhs[[2L]]), env = environment(form))
  list(covariates = covariates, groups = nesting(rhs[[3L]]))
}

# The grouping expressions of `a/b/c`, outermost first.
nesting <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name("/"))) c(nesting(e[[2L]]), nesting(e[[3L]]))
  else list(e)
}

# The rows and variables a fit uses, read as lm() reads them: every variable of the fit's
# formulas, from `data` or else from the environment `env` (that of the model formula); the
# rows that `subset` (an unevaluated expression, or NULL) selects, evaluated in data; then
# `na.action` on rows with missing values. `weights` (a vector with one value per row of
# data, or NULL) travels with the rows. Names in `exclude` (a nonlinear model's parameters)
# are not variables. Returns the model frame: one column per variable, "(weights)" when
# given, the "na.action" attribute of the rows dropped for missing values, and "complete"
# (TRUE) where no column has a missing value.
fit_frame <- function(formulas, data, subset, weights, na.action, env, exclude = character()) {
  variables <- setdiff(unique(unlist(lapply(formulas, all.vars))), exclude)
  unknown <- variables[!variables %in% names(data) &
                       !vapply(variables, exists, NA, envir = env, inherits = TRUE)]
  if (length(unknown))
    stop(sprintf("variable%s %s not found in 'data' or in the formula's environment",
                 if (length(unknown) > 1) "s" else "", paste(sQuote(unknown, FALSE), collapse = ", ")),
         call. = FALSE)
  # A value of the environment that is not one per row (a constant, as k in I(y * k)) is no
  # column of the frame: the terms find it in the formula's environment.
  per_row <- function(v) v %in% names(data) || NROW(get(v, envir = env)) == nrow(data)
  variables <- variables[vapply(variables, per_row, NA)]
  rhs <- if (length(variables)) paste(sprintf("`%s`", variables), collapse = " + ") else "1"
  form <- stats::as.formula(paste("~", rhs), env = env)
  # The missing values are handled after the frame is built, and only where there are any:
  # na.omit() copies every column even when it drops no row.
  call <- as.call(list(quote(stats::model.frame), form, data = data, subset = subset, weights = weights,
                       na.action = NULL))
  before <- if (is.null(subset)) nrow(data) else subset_size(subset, data, env)
  checks <- NULL
  frame <- tryCatch({
    frame <- eval(call)
    checks <- lapply(frame, function(x) if (is.factor(x)) factor_checks(x))
    missing <- vapply(seq_along(frame), function(k) has_missing(frame[[k]], checks[[k]]), NA)
    if (!is.null(na.action) && any(missing)) {
      frame <- match.fun(na.action)(frame)
      checks <- NULL
    }
    if (!any(missing)) attr(frame, "complete") <- TRUE
    frame
  }, error = function(e) stop(sprintf("cannot build the model frame: %s", conditionMessage(e)), call. = FALSE))
  frame <- drop_unused_levels(frame, checks)
  dropped <- before - nrow(frame)
  if (dropped > 0) message(missing_rows_message(dropped, inherits(attr(frame, "na.action"), "exclude")))
  if (!nrow(frame)) stop("no rows left to fit (after 'subset' and missing values)", call. = FALSE)
  # How to build it again, for model.frame() of the fit.
  attr(frame, "recipe") <- list(formulas = formulas, exclude = exclude)
  frame
}

# The number of rows that a subset expression selects, as model.frame() reads it (logical,
# positive or negative indices).
subset_size <- function(subset, data, env) {
  rows <- eval(subset, data, env)
  if (is.logical(rows)) sum(rows & !is.na(rows)) else length(seq_len(nrow(data))[rows])
}

# The model formula with `.` expanded to the other columns of data, as lm() reads it.
expand_dot <- function(formula, data) {
  if (!"." %in% all.vars(formula)) return(formula)
  stats::formula(stats::terms(formula, data = data))
}

check_data <- function(data) {
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  if (!nrow(data)) stop("'data' has no rows", call. = FALSE)
}

check_model_formula <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("the model must be a two-sided formula such as y ~ x", call. = FALSE)
}

# The fixed-effects model frame, response, offset and design of `formula` on `data`, checked,
# with the least-squares coefficients; with check_rank = FALSE the caller checks the design's
# rank and the residual variation (check_fixed_rank()) itself, and there are none.
fixed_design <- function(formula, data, check_rank = TRUE) {
  check_model_formula(formula)
  frame <- drop_unused_levels(complete_frame(formula, data))
  response <- frame_response(frame)
  y <- response$y
  offset <- response$offset
  terms <- stats::terms(frame)
  X <- design_matrix(terms, frame)
  check_design_values(X, "fixed-effects")
  if (!ncol(X)) stop("the model has no fixed effects", call. = FALSE)
  if (nrow(X) <= ncol(X))
    stop(sprintf("too few observations (%d) for %d fixed effects", nrow(X), ncol(X)), call. = FALSE)
  least_squares <- NULL
  if (check_rank) {
    scale <- response_scale(y)
    reduced <- reduced_rows(X, y, scale)
    check_fixed_rank(reduced, ncol(X))
    least_squares <- triangle_coefficients(reduced, ncol(X), scale)
  }
  list(X = X, y = y, offset = offset, terms = terms,
       xlevels = stats::.getXlevels(terms, frame), contrasts = attr(X, "contrasts"), least_squares = least_squares)
}

# The model matrix of `terms` on a model frame, without row names. model.matrix() names the
# rows after the frame's, and taking the names off copies the matrix; a frame of plain numeric
# variables, which model.matrix() reads without changing it, is given to it without its row
# names, so that the matrix is made without them. Where those variables are plain vectors and
# each term is one of them, the matrix is theirs (numeric_design()).
design_matrix <- function(terms, frame) {
  if (length(frame) && all(vapply(frame, function(v) is.numeric(v) && !is.object(v), NA))) {
    if (all(attr(terms, "order") == 1L) && all(vapply(frame, function(v) is.null(dim(v)), NA)))
      return(numeric_design(terms, frame))
    attr(frame, "row.names") <- NULL
    return(stats::model.matrix(terms, frame))
  }
  X <- stats::model.matrix(terms, frame)
  rownames(X) <- NULL
  X
}

# The model matrix of terms that are each one numeric vector of the model frame: the column of
# ones where the terms have an intercept, then each term's variable, named by its label, as
# model.matrix() makes it; filled in compiled code on the call's threads, where model.matrix()
# fills a large design in one pass of its own. The frame's columns are the terms' variables in
# their order, so a term's variable is the frame column of its row of the terms' factors.
numeric_design <- function(terms, frame) {
  labels <- attr(terms, "term.labels")
  intercept <- attr(terms, "intercept") == 1L
  variables <- vapply(seq_along(labels), function(k) which(attr(terms, "factors")[, k] > 0L), 0L)
  X <- .Call(C_quor_design_columns, unclass(frame)[variables], intercept, nrow(frame))
  dimnames(X) <- list(NULL, c(if (intercept) "(Intercept)", labels))
  attr(X, "assign") <- c(if (intercept) 0L, seq_along(labels))
  X
}

# The model frame of `formula` on a fit's frame (fit_frame()), whose rows are complete unless
# its na.action kept missing values (na.pass), which the fits refuse. A column that is one of
# a complete fit frame's own (a variable rather than an expression of them) is not read again.
complete_frame <- function(formula, data) {
  frame <- stats::model.frame(formula, data, na.action = NULL)
  known <- if (isTRUE(attr(data, "complete"))) data else list()
  unread <- vapply(names(frame), function(name) !identical(frame[[name]], known[[name]]), NA)
  if (any(vapply(frame[unread], has_missing, NA)))
    stop("the model's variables have missing values: give na.action = na.omit or na.exclude to drop their rows",
         call. = FALSE)
  frame
}

# The response of a model frame less its offset, and the offset (the number 0 without an
# offset term), checked.
frame_response <- function(frame) {
  # The response is the frame's first column, read as it is: model.response() would copy it to
  # give it the rows' names (one string per row), which would only take memory.
  y <- frame[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) y <- as.vector(y)
  if (!is.numeric(y) || is.matrix(y)) stop("the response must be a numeric vector", call. = FALSE)
  if (!all_finite(y)) stop("the response has values that are not finite", call. = FALSE)
  offset <- stats::model.offset(frame)
  offset <- if (is.null(offset)) 0 else as.double(offset)
  if (!all_finite(offset)) stop("the offset has values that are not finite", call. = FALSE)
  list(y = as.double(if (identical(offset, 0)) y else y - offset), offset = offset)
}

# Refuses a fixed-effects design of lower rank than its p columns, and a response that it fits
# exactly, from rows R (p columns, then the response's) with the inner products of cbind(X, y).
check_fixed_rank <- function(R, p) {
  decomposition <- qr(R[, seq_len(p), drop = FALSE])
  if (decomposition$rank < p)
    stop(sprintf("the fixed-effects design is rank deficient (rank %d for %d columns)", decomposition$rank, p),
         call. = FALSE)
  # With no residual variation there is no variance to estimate (weights and correlations
  # do not change that).
  ry <- R[, p + 1L]
  if (no_residual_variation(qr.resid(decomposition, ry), ry))
    stop("the fixed effects fit the response exactly: there is no residual variation", call. = FALSE)
}

# Whether residuals r leave no variation of the response y: their length at most 1e-10 of
# y's. Both are scaled to y's largest value against overflow.
no_residual_variation <- function(r, y) {
  scale <- max(abs(y))
  scale == 0 || sqrt(sum((r / scale)^2)) <= 1e-10 * sqrt(sum((y / scale)^2))
}

# a - b (double vectors of one length) in compiled code on the call's threads: the residuals
# of a fit of many rows.
difference <- function(a, b) .Call(C_quor_difference, a, b)

# Whether every value of x is finite, without a logical vector as long as x: doubles in one
# compiled pass, other numbers by their smallest and largest (a value that is not finite
# makes one of them not finite).
all_finite <- function(x) {
  if (is.double(x)) return(.Call(C_quor_all_finite, x))
  !length(x) || (is.finite(min(x)) && is.finite(max(x)))
}

# A matrix as .C() reads it, with no copy where it holds doubles already.
double_matrix <- function(X) if (is.double(X)) X else as.double(X)

# The sums of squares of the columns of the matrix X, without a squared copy of it.
column_squares <- function(X) {
  if (!is.double(X)) storage.mode(X) <- "double"
  .Call(C_quor_column_squares, X)
}

# A matrix as doubles with its dimensions, without a copy where it is one already.
double_design <- function(M) {
  if (is.double(M)) return(M)
  storage.mode(M) <- "double"
  M
}

# The triangular factor R of cbind(X, y / scale) (y: NULL for X alone), reduced in the core a
# block of rows at a time: a short matrix with the inner products of cbind(X, y / scale), and
# so its rank, column norms and residual norms, without a copy of the whole.
reduced_rows <- function(X, y = NULL, scale = 1)
  .Call(C_quor_stacked_triangle, double_design(X), if (!is.null(y)) as.double(y), as.double(scale))

# The fitted values of the design's least-squares fit, the offset included.
least_squares_fitted <- function(design) {
  coefficients <- design$least_squares
  if (is.null(coefficients)) {
    scale <- response_scale(design$y)
    coefficients <- triangle_coefficients(reduced_rows(design$X, design$y, scale), ncol(design$X), scale)
  }
  drop(design$X %*% coefficients) + design$offset
}

# The largest magnitude of the response y (at least the smallest double): the scale it is
# divided by in a triangle of [X y], against overflow.
response_scale <- function(y) max(-min(y), max(y), .Machine$double.xmin)

# The least-squares coefficients of y on the p columns of X from the triangle R of
# cbind(X, y / scale) (reduced_rows()).
triangle_coefficients <- function(R, p, scale) qr.coef(qr(R[, seq_len(p), drop = FALSE]), R[, p + 1L]) * scale

# Refuses a design (`what`: its name) with values that are not finite or too large to square:
# where every column's sum of squares is finite, neither, from one pass over X.
check_design_values <- function(X, what) {
  if (all(is.finite(column_squares(X)))) return(invisible())
  if (!all_finite(X)) stop(sprintf("the %s design has values that are not finite", what), call. = FALSE)
  check_magnitude(X, what)
}

# Refuses design columns whose squares overflow: the decompositions work with sums of
# squares, and such a column would end in a singular factor far from its cause.
check_magnitude <- function(X, what) {
  if (!length(X) || is.finite(nrow(X) * max(-min(X), max(X))^2)) return(invisible())
  huge <- !is.finite(column_squares(X))
  if (any(huge))
    stop(sprintf("the %s column %s has values too large to square (up to %g): rescale it", what,
                 sQuote(colnames(X)[huge][1], FALSE), max(abs(X[, huge][is.finite(X[, huge])]))), call. = FALSE)
}

# Refuses random effects that the data cannot tell from the residual: groups at the finest
# level (q random-effects terms; `sizes`, its groups' sizes) that are all no larger than the
# number of terms (each group's effects would fit its observations exactly, leaving nothing
# for the residual variance).
check_random_identified <- function(q, sizes, group_exprs) {
  largest <- max(sizes)
  if (largest <= q)
    stop(sprintf(paste("every group of %s has at most %d observation%s, no more than its %d random effect%s:",
                       "the random effects and the residual cannot be told apart"),
                 deparse(group_exprs[[length(group_exprs)]]), largest, if (largest > 1) "s" else "", q,
                 if (q > 1) "s" else ""), call. = FALSE)
}

# The fixed-effects part of new data's predictions: the design times the coefficients, plus
# the formula's offset.
new_fixed_part <- function(object, newdata) {
  terms <- stats::delete.response(object$terms)
  check_new_variables(terms, newdata, environment(terms), "the fixed effects' formula")
  frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = object$xlevels)
  X <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
  offset <- stats::model.offset(frame)
  list(X = X, value = as.vector(X %*% object$coefficients) + if (is.null(offset)) 0 else offset)
}

# What a fit says of the rows its missing values leave out: dropped, or under na.exclude left
# out of the fit and padded back with NA in what it gives per row.
missing_rows_message <- function(rows, padded = FALSE) {
  sprintf(if (padded) "leaving out %d row%s with missing values (padded back with NA in fitted() and residuals())"
          else "dropping %d row%s with missing values", rows, if (rows > 1) "s" else "")
}

# Refuses a newdata that lacks a variable of `what` (a formula, an expression or the variables'
# names) found neither among its columns nor, as a value, in env: R's "object not found" names
# no data frame.
check_new_variables <- function(what, newdata, env, role) {
  variables <- if (is.character(what)) what else all.vars(what)
  found <- function(v) v %in% names(newdata) || !is.function(get0(v, envir = env, ifnotfound = identity))
  absent <- variables[!vapply(variables, found, NA)]
  if (length(absent))
    stop(sprintf("'newdata' has no column %s, which %s needs", paste0("'", absent, "'", collapse = ", "), role),
         call. = FALSE)
}

# The grouping factors' values at newdata's rows, each expression checked for its variables.
new_group_values <- function(groups, newdata, env) {
  lapply(groups, function(e) {
    check_new_variables(e, newdata, env, sprintf("the grouping '%s'", deparse(e)))
    eval(e, newdata, env)
  })
}

# The random-effects designs of newdata's rows, one per formula.
new_random_designs <- function(formulas, newdata) {
  lapply(formulas, function(f) {
    check_new_variables(f, newdata, environment(f), "the random effects' formula")
    stats::model.matrix(f, stats::model.frame(f, newdata, na.action = stats::na.pass))
  })
}

# Evaluates grouping expressions on data into factors (outermost first).
grouping_factors <- function(groups, data) {
  lapply(groups, function(e) {
    if (is.call(e) && as.character(e[[1L]]) %in% c("+", "*"))
      stop(sprintf(paste("'%s' is not a grouping factor: grouping levels are nested, written outermost first",
                         "as in ~ 1 | a/b (b within a); crossed grouping factors cannot be fitted"),
                   deparse(e)), call. = FALSE)
    g <- eval(e, data, environment())
    if (length(g) != nrow(data)) stop(sprintf("grouping factor '%s' has the wrong length", deparse(e)),
                                      call. = FALSE)
    checks <- if (is.factor(g)) factor_checks(g)
    if (has_missing(g, checks))
      stop(sprintf("grouping factor '%s' has missing values: give na.action = na.omit or na.exclude to drop their rows",
                   deparse(e)), call. = FALSE)
    grouping_factor(g, checks)
  })
}

# Refuses grouping levels (factors outermost first, named `names`) that the nested model
# cannot represent: a level whose groups within the level before it are that level's groups
# (it splits none of them; the two are perhaps given in the wrong order), and, for levels
# given as a list (`listed`), an inner factor whose labels recur across the groups of the
# level before: a list names each level's factor, which must then nest in the one before it
# by its labels (crossed factors would otherwise be silently nested).
check_nested_levels <- function(outer, names, listed = FALSE) {
  for (i in seq_along(outer)[-1]) {
    enclosing <- combined_groups(outer[seq_len(i - 1L)])
    within <- combined_groups(list(enclosing, outer[[i]]))
    if (nlevels(within) == nlevels(enclosing)) {
      reversed <- length(unique(outer[[i]])) < nlevels(enclosing)
      stop(sprintf(paste("the groups of %s within %s are those of %s: each level must split the groups of the",
                         "one before it%s"), names[i], names[i - 1L], names[i - 1L],
                   if (reversed) sprintf(" (give the levels outermost first: %s before %s)", names[i], names[i - 1L])
                   else ""), call. = FALSE)
    }
    if (listed) {
      shared <- tapply(as.integer(enclosing), outer[[i]], function(g) length(unique(g)))
      if (any(shared > 1, na.rm = TRUE))
        stop(sprintf(paste("%s's group %s occurs in %d groups of %s: in a list of levels each factor must nest",
                           "in the one before it by its labels. For %s within %s write ~ 1 | %s/%s (or give %s",
                           "labels unique across %s); crossed grouping factors cannot be fitted"),
                     names[i], sQuote(names(shared)[which.max(shared)], FALSE), max(shared, na.rm = TRUE),
                     names[i - 1L], names[i], names[i - 1L], names[i - 1L], names[i], names[i], names[i - 1L]),
             call. = FALSE)
    }
  }
}

# The factor of a grouping variable, as factor() makes it: the sorted values that occur as
# levels. A tidy factor is itself; integers are coded in compiled code by a table over their
# range (sorted and matched where they spread too far for one); other numbers are matched
# against their sorted distinct values (factor() turns every one into a string first), unless
# two of those print alike.
grouping_factor <- function(g, checks = if (is.factor(g)) factor_checks(g)) {
  if (is_tidy_factor(g, checks)) return(g)
  if (is.integer(g) && !is.object(g)) {
    groups <- .Call(C_quor_integer_groups, g)
    if (is.null(groups)) {
      values <- sort(unique(g))
      groups <- list(codes = match(g, values), values = values)
    }
    return(structure(groups$codes, levels = as.character(groups$values), class = "factor"))
  }
  if (is.numeric(g) && !is.object(g)) {
    values <- sort(unique(g))
    labels <- as.character(values)
    if (!anyDuplicated(labels)) return(structure(match(g, values), levels = labels, class = "factor"))
  }
  factor(g)
}

# The groups of the combinations of the factors (a list) that occur, in lexical order of the
# factors' levels: interaction(drop = TRUE, lex.order = TRUE), a single tidy factor as it is.
combined_groups <- function(factors) {
  if (length(factors) == 1L && is_tidy_factor(factors[[1]])) return(factors[[1]])
  interaction(factors, drop = TRUE, lex.order = TRUE)
}

# The groups of the factor g within the groups of the factor `outer` (of the same rows): the
# pairs of their levels that occur, in lexical order of outer's levels then g's, as
# interaction(outer, g, drop = TRUE, lex.order = TRUE) has them, without its labels.
nested_groups <- function(outer, g) {
  key <- (as.double(as.integer(outer)) - 1) * nlevels(g) + as.integer(g)
  pairs <- sort(unique(key), method = "radix")
  structure(match(key, pairs), levels = as.character(seq_along(pairs)), class = "factor")
}

# Whether x is a factor without missing values whose levels all occur: what factor() would
# make of it, so that it can be used as it is (factor() sorts and matches every value).
is_tidy_factor <- function(x, checks = factor_checks(x)) is.factor(x) && !checks[1L] && checks[2L]

# Whether every level of the factor x occurs in it.
all_levels_occur <- function(x, checks = factor_checks(x)) checks[2L]

# Whether the factor x has a missing value, whether each of its levels occurs in it, and
# whether its codes (those not missing) never fall: the `checks` that the functions above take
# where the caller has them already.
factor_checks <- function(x) .Call(C_quor_factor_checks, if (typeof(x) == "integer") x else as.integer(unclass(x)), nlevels(x))

# Whether the variable x has a missing value (a factor's codes read in place; doubles that are
# all finite, as the compiled pass on the call's threads finds most, have none).
has_missing <- function(x, checks = factor_checks(x)) {
  if (is.factor(x)) return(checks[1L])
  if (is.double(x) && all_finite(x)) return(FALSE)
  anyNA(x)
}

# The model frame with the levels that do not occur dropped from its factors, as
# model.frame(drop.unused.levels = TRUE) does, without sorting the values of the factors that
# keep all theirs.
drop_unused_levels <- function(frame, checks = NULL) {
  for (k in seq_along(frame)) {
    x <- frame[[k]]
    if (is.factor(x) && !all_levels_occur(x, if (is.null(checks)) factor_checks(x) else checks[[k]])) {
      frame[[k]] <- x[, drop = TRUE]
      if (!identical(attr(frame[[k]], "contrasts"), attr(x, "contrasts")))
        warning(sprintf("contrasts dropped from factor %s due to missing levels", names(frame)[k]), call. = FALSE)
    }
  }
  frame
}

# The fits' correlation and weights arguments, before any row is dropped.
check_weights <- function(weights, N) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != N)
    stop(sprintf("'weights' must be a numeric vector with one value per observation (%d)", N), call. = FALSE)
  if (any(!is.finite(weights) | weights <= 0)) stop("'weights' must be positive and finite", call. = FALSE)
  as.double(weights)
}

# A fit's status is "converged" or says why not; anything else is also a warning from `fit`.
warn_unless_converged <- function(status, fit) {
  if (status != "converged") warning(sprintf("%s(): %s", fit, status), call. = FALSE)
  invisible(status)
}

# The constant of a profiled log-likelihood, which the core leaves to the caller.
loglik_constant_terms <- function(N, p, reml) {
  Nr <- N - reml * p
  -Nr / 2 * (log(2 * pi) + 1 - log(Nr))
}
