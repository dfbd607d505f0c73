# The designs of the linear mixed fit: the random-effects terms of each level, their designs
# and checks, and the designs' shapes, by which they are taken back from the model matrix.

# The attributes of the fixed-effects design X and of each level's random-effects design in
# Z but their rows: what system_designs() needs to take them back from the engine's matrix.
design_shapes <- function(X, Z) {
  shape <- function(M) {
    a <- attributes(M)
    a$dim <- NULL
    a
  }
  list(X = shape(X), Z = lapply(Z, shape))
}

# The designs X and Z (levels outermost first) in the data's order from the columns of the
# engine's matrix zx (rows in the order `order`), with the attributes `shapes`.
system_designs <- function(zx, order, shapes) {
  position <- if (is.unsorted(order)) order(order)
  take <- function(columns, shape) {
    M <- if (is.null(position)) zx[, columns, drop = FALSE] else zx[position, columns, drop = FALSE]
    attributes(M) <- c(list(dim = dim(M)), shape)
    M
  }
  columns <- system_columns(shapes)
  Z <- lapply(seq_along(shapes$Z), function(k) take(columns$Z[[k]], shapes$Z[[k]]))
  names(Z) <- names(shapes$Z)
  list(X = take(columns$X, shapes$X), Z = Z)
}

# The columns of the engine's matrix that hold each level's random-effects design (levels
# outermost first; the matrix has them finest first), the fixed effects and the response, from
# the designs' shapes (design_shapes()).
system_columns <- function(shapes) {
  q <- vapply(shapes$Z, function(s) length(s$dimnames[[2]]), 0L)
  p <- length(shapes$X$dimnames[[2]])
  first <- rev(cumsum(c(0L, rev(q))))[-1L]
  list(Z = lapply(seq_along(q), function(k) first[k] + seq_len(q[k])), X = sum(q) + seq_len(p), y = sum(q) + p + 1L)
}

# The grouping levels of `random`, outermost first: a formula ~ terms | a/b gives every
# level the same terms; a named list of one-sided formulas, list(a = ~ 1, b = ~ x), gives
# each level its own (the list's names are the grouping variables, a level nested in the
# ones before it). Returns the levels' grouping expressions, their covariate formulas, and a
# formula of the grouping variables.
random_levels <- function(random) {
  if (is.list(random) && !inherits(random, "formula")) {
    if (!length(random) || is.null(names(random)) || any(!nzchar(names(random))))
      stop("a list 'random' must name its grouping factors: list(site = ~ 1, subject = ~ x)", call. = FALSE)
    for (name in names(random)) {
      f <- random[[name]]
      if (!inherits(f, "formula") || length(f) != 2L || length(split_conditioning(f, "random")$groups))
        stop(sprintf("random[[\"%s\"]] must be a one-sided formula of terms, such as ~ 1 or ~ x", name), call. = FALSE)
    }
    groups <- lapply(names(random), as.name)
    covariates <- unname(random)
  } else {
    parts <- split_conditioning(random, "random")
    if (!length(parts$groups)) stop("'random' must name grouping factors, as in ~ x | g or ~ 1 | a/b", call. = FALSE)
    groups <- parts$groups
    covariates <- rep(list(parts$covariates), length(groups))
  }
  grouping <- stats::as.formula(call("~", Reduce(function(a, b) call("+", a, b), groups)),
                                env = environment(covariates[[1]]))
  list(groups = groups, covariates = covariates, grouping = grouping,
       listed = is.list(random) && !inherits(random, "formula"))
}

# One level's random-effects design from its covariate formula, checked. The formula gets a
# model frame of its own: `data` is the fit's frame, whose columns are the variables, not the
# formula's terms (such as I(x / 10)).
random_design <- function(formula, data, covariance) {
  frame <- complete_frame(formula, data)
  Z <- design_matrix(stats::terms(frame), frame)
  random_design_checks(Z, covariance)
  Z
}

# Refuses a random-effects design without columns, with values that are not finite or too
# large to square (with `values`: a design shared with the fixed effects has had that check),
# or too narrow for compound symmetry.
random_design_checks <- function(Z, covariance, values = TRUE) {
  if (ncol(Z) == 0) stop("'random' has no random-effects terms", call. = FALSE)
  if (values) check_design_values(Z, "random-effects")
  if (covariance == "compsymm" && ncol(Z) < 2)
    stop("compound symmetry needs at least two random-effects terms", call. = FALSE)
}

# Refuses a level's random-effects terms (their names) that are zero throughout or collinear,
# from rows R with the inner products of the level's design.
check_random_columns <- function(R, names) {
  zero <- colSums(abs(R)) == 0
  if (any(zero)) stop(sprintf("the random-effects term %s is zero throughout", sQuote(names[zero][1], FALSE)),
                      call. = FALSE)
  decomposition <- qr(R)
  if (decomposition$rank < length(names)) {
    dependent <- names[decomposition$pivot[(decomposition$rank + 1L):length(names)]]
    stop(sprintf("the random-effects terms are collinear: %s is a combination of the others",
                 sQuote(dependent[1], FALSE)), call. = FALSE)
  }
}

# The checks of a mixed model's designs and response on the rows of its decomposed model
# matrix, whose inner products are those of the model matrix: each level's random-effects
# terms (check_random_columns()), the rank of the fixed effects and the residual variation
# (check_fixed_rank()). shapes: the designs' column names (design_shapes()), levels outermost
# first.
check_system <- function(model, shapes) {
  # A few rows with the inner products of the stored matrix's columns.
  take <- function(columns) stored_triangle(model, columns)
  columns <- system_columns(shapes)
  for (k in seq_along(shapes$Z)) check_random_columns(take(columns$Z[[k]]), shapes$Z[[k]]$dimnames[[2]])
  check_fixed_rank(take(c(columns$X, columns$y)), length(columns$X))
}

# The triangular factor of the columns `columns` of a decomposed model's stored matrix (its
# rows as the dims give them), formed in the core without a copy of the columns.
stored_triangle <- function(model, columns)
  .Call(C_quor_column_triangle, model$zx, as.integer(model$dims[2L]), as.integer(columns))

# Each level's random-effects design (covariates: the levels' formulas, outermost first) from
# the model frame `data`. A level's design equal to the fixed effects' X (as in y ~ x with
# ~ x | g) shares its storage: the same right-hand side gives the same columns of the same rows.
random_designs <- function(covariates, fixed, X, data, covariance) {
  lapply(covariates, function(terms) {
    if (!identical(terms[[length(terms)]], fixed[[3L]])) {
      M <- random_design(terms, data, covariance)
      return(if (identical(M, X)) X else M)
    }
    random_design_checks(X, covariance, values = FALSE)
    X
  })
}
