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

# The names of the variables that a set of formulas and expressions use.
used_variables <- function(...) unique(unlist(lapply(list(...), all.vars)))

# Keeps the rows of `data` that have no missing value in `variables` (or in the extra
# vectors), saying how many were dropped.
complete_rows <- function(data, variables, extra = list(), what = "data") {
  missing <- setdiff(variables, names(data))
  if (length(missing))
    stop(sprintf("variable%s %s not found in '%s'", if (length(missing) > 1) "s" else "",
                 paste(sQuote(missing, FALSE), collapse = ", "), what), call. = FALSE)
  keep <- stats::complete.cases(data[variables])
  for (x in extra) if (!is.null(x)) keep <- keep & !is.na(x)
  if (!all(keep)) message(sprintf("dropping %d row%s with missing values", sum(!keep),
                                  if (sum(!keep) > 1) "s" else ""))
  keep
}

check_data <- function(data) {
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  if (!nrow(data)) stop("'data' has no rows", call. = FALSE)
}

# The fixed-effects model frame, response and design of `formula` on `data`.
fixed_design <- function(formula, data) {
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("the model must be a two-sided formula such as y ~ x", call. = FALSE)
  frame <- stats::model.frame(formula, data, na.action = stats::na.fail, drop.unused.levels = TRUE)
  y <- stats::model.response(frame)
  if (!is.numeric(y) || is.matrix(y)) stop("the response must be a numeric vector", call. = FALSE)
  if (any(!is.finite(y))) stop("the response has values that are not finite", call. = FALSE)
  terms <- stats::terms(frame)
  X <- stats::model.matrix(terms, frame)
  if (any(!is.finite(X))) stop("the fixed-effects design has values that are not finite", call. = FALSE)
  if (!ncol(X)) stop("the model has no fixed effects", call. = FALSE)
  decomposition <- qr(X)
  rank <- decomposition$rank
  if (rank < ncol(X))
    stop(sprintf("the fixed-effects design is rank deficient (rank %d for %d columns)", rank, ncol(X)),
         call. = FALSE)
  if (nrow(X) <= ncol(X))
    stop(sprintf("too few observations (%d) for %d fixed effects", nrow(X), ncol(X)), call. = FALSE)
  # With no residual variation there is no variance to estimate (weights and correlations
  # do not change that).
  scale <- max(abs(y))
  if (scale == 0 || sqrt(sum((qr.resid(decomposition, y) / scale)^2)) <= 1e-10 * sqrt(sum((y / scale)^2)))
    stop("the fixed effects fit the response exactly: there is no residual variation", call. = FALSE)
  list(X = X, y = as.double(y), terms = terms,
       xlevels = stats::.getXlevels(terms, frame), contrasts = attr(X, "contrasts"))
}

# The design of new data for the fixed effects of a fit.
new_design <- function(terms, xlevels, contrasts, newdata) {
  terms <- stats::delete.response(terms)
  frame <- stats::model.frame(terms, newdata, na.action = stats::na.pass, xlev = xlevels)
  stats::model.matrix(terms, frame, contrasts.arg = contrasts)
}

# Evaluates grouping expressions on data into factors (outermost first).
grouping_factors <- function(groups, data) {
  lapply(groups, function(e) {
    g <- eval(e, data, environment())
    if (length(g) != nrow(data)) stop(sprintf("grouping factor '%s' has the wrong length", deparse(e)),
                                      call. = FALSE)
    factor(g)
  })
}

# The fits' correlation and weights arguments, before any row is dropped.
check_correlation_and_weights <- function(correlation, weights, data) {
  if (!is.null(correlation) && !inherits(correlation, "quor_cor"))
    stop("'correlation' must come from one of the cor_* constructors", call. = FALSE)
  if (!is.null(weights) && length(weights) != nrow(data))
    stop("'weights' must have one value per row of 'data'", call. = FALSE)
}

check_weights <- function(weights, N) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(weights) != N)
    stop(sprintf("'weights' must be a numeric vector with one value per observation (%d)", N), call. = FALSE)
  if (any(!is.finite(weights) | weights <= 0)) stop("'weights' must be positive and finite", call. = FALSE)
  as.double(weights)
}

# The constant of a profiled log-likelihood, which the core leaves to the caller.
loglik_constant_terms <- function(N, p, reml) {
  Nr <- N - reml * p
  -Nr / 2 * (log(2 * pi) + 1 - log(Nr))
}
