# The methods of fits from a source. The rows stay in the source: the fitted values and
# residuals are computed there, a block at a time, when asked for; the methods that need the
# rows otherwise say so.

# Whether a fit read its rows from a source (db_data(), cluster_data()).
from_source <- function(object) !is.null(object$source)

# Refuses `what` on a fit from a source.
needs_rows <- function(object, what) {
  if (from_source(object))
    stop(sprintf("%s: not for a fit from a source, whose rows stay there (%s); fit the rows in memory for it", what,
                 object$source$label), call. = FALSE)
}

# The fitted values (with the random effects of the `level` outermost levels of a mixed fit)
# and the response of a fit from its source: list(fitted, y), the rows in the order the fit
# read them (a database's by the outermost grouping, a cluster's worker by worker).
source_fitted <- function(object, level = 0L) {
  estimates <- list(coefficients = object$coefficients, random_effects = object$random_effects, levels = object$levels)
  parts <- source_blocks(object$source, object$plan$variables, object$plan$by, block_fitted, object$plan, estimates,
                         level)
  list(fitted = unlist(lapply(parts, `[[`, "fitted")), y = unlist(lapply(parts, `[[`, "y")))
}

# The fitted values and the response of a block (block_fitted() of source_fitted()).
block_fitted <- function(rows, plan, estimates, level) {
  frame <- block_frame(rows, plan)
  design <- block_fixed_design(plan$designs[[1]], frame, plan)
  fixed <- drop(design$X %*% estimates$coefficients) + design$offset
  fitted <- if (level == 0L) fixed else {
    Z <- lapply(plan$designs[1L + seq_len(level)], block_random_design, frame = frame, plan = plan)
    groups <- stats::setNames(grouping_factors(plan$groups, frame), estimates$levels)
    lmm_fitted(estimates, level, fixed, Z, groups)
  }
  list(fitted = unname(fitted), y = design$y + design$offset)
}

# fitted() and residuals() of a fit from a source (see their methods); level NULL: the finest.
source_residuals <- function(object, type, level, fitted = FALSE) {
  Q <- if (is_mixed(object)) length(object$levels) else 0L
  if (is.null(level)) level <- Q
  if (Q) check_level(level, Q)
  if (type != "response" && !is.null(object$residual))
    stop(sprintf("%s residuals of a fit from a source with a residual model are not available", type), call. = FALSE)
  at <- source_fitted(object, level)
  if (fitted) return(at$fitted)
  r <- at$y - at$fitted
  if (type == "response") r else r / object$sigma
}
