# Residuals, fitted values and diagnostic plots of the fitted models.

# The residuals r (data order) scaled and whitened by the residual model at theta (its
# variance function reading `fitted`) and divided by sigma: the residuals the model makes
# independent with unit variance. Without a residual model they are r / sigma.
normalized_residuals <- function(r, residual, theta, fitted, sigma) {
  if (is.null(residual)) return(r / sigma)
  order <- residual$order
  white <- residual$transform(matrix(r[order]), theta, fitted)
  if (is.null(white)) stop("the residual model is undefined at its estimates", call. = FALSE)
  value <- numeric(length(r))
  value[order] <- white$X[, 1] / sigma
  value
}

# The residuals of a mixed fit at `level` (0: the population; by default the finest grouping):
# the response less the fitted values at that level.
mixed_residuals <- function(object, level) {
  y <- object$fitted + object$residuals
  y - mixed_fitted(object, level)
}

# Fitted values of a mixed fit including the random effects of the `level` outermost levels;
# a nonlinear mixed fit keeps those of the population and the finest level.
mixed_fitted <- function(object, level) {
  Q <- length(object$levels)
  check_level(level, Q)
  if (inherits(object, "quor_lmm")) return(lmm_fitted(object, level))
  if (level == Q) return(object$fitted)
  if (level == 0) return(object$fitted_population)
  stop("a nonlinear mixed fit keeps the fitted values of level 0 and the finest level only ",
       "(predict() with 'newdata' computes the others)", call. = FALSE)
}

is_mixed <- function(object) inherits(object, c("quor_lmm", "quor_nlmm"))

# Residuals as R's model functions give them: "response" (observed less fitted), "pearson"
# (divided by the modelled standard deviation sigma / sqrt(w)) and "normalized" (also freed of
# the within-group correlation). `level` chooses the level of a mixed fit's residuals.
residuals.quor_fit <- function(object, type = c("response", "pearson", "normalized"), level, ...) {
  refuse_arguments(list(...), "residuals")
  type <- match.arg(type)
  if (!is_mixed(object) && !missing(level))
    stop("'level' applies to the residuals of mixed fits only", call. = FALSE)
  r <- if (is_mixed(object)) mixed_residuals(object, if (missing(level)) length(object$levels) else level)
       else object$residuals
  value <- switch(type,
    response = r,
    pearson = if (is.null(object$weights)) r / object$sigma else r * sqrt(object$weights) / object$sigma,
    normalized = if (is_mixed(object)) normalized_residuals(r, object$residual, object$theta, object$variance_fitted,
                                                            object$sigma) else object$normalized)
  stats::naresid(object$na.action, value)
}

# Fitted values; for a mixed fit at `level` (by default the finest).
fitted.quor_fit <- function(object, level, ...) {
  refuse_arguments(list(...), "fitted")
  if (!is_mixed(object) && !missing(level))
    stop("'level' applies to the fitted values of mixed fits only", call. = FALSE)
  value <- if (is_mixed(object) && !missing(level)) mixed_fitted(object, level) else object$fitted
  stats::napredict(object$na.action, value)
}

# The diagnostic plots, in base graphics, one per entry of `which`:
#   1  standardized (Pearson) residuals against fitted values;
#   2  a normal QQ plot of the normalized residuals;
#   3  normal QQ plots of the predicted random effects (mixed fits), each term standardized;
#   4  observed against fitted values per group, as small multiples (mixed fits: the finest
#      grouping; fits with a correlation structure: its groups).
# By default plots 1 to 4 of a mixed fit, 1 and 2 of the others; with several plots on an
# interactive device, each waits for the user.
plot.quor_fit <- function(x, which = NULL, ask = NULL, ...) {
  refuse_arguments(list(...), "plot")
  if (is.null(which)) which <- if (is_mixed(x)) 1:4 else 1:2
  if (is.null(ask)) ask <- length(which) > 1 && grDevices::dev.interactive()
  if (!is.numeric(which) || !length(which) || any(!which %in% 1:4))
    stop("'which' must hold plot numbers from 1 to 4", call. = FALSE)
  if (!is_mixed(x) && any(which == 3)) stop("plot 3 shows random effects: it needs a mixed fit", call. = FALSE)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (k in which) switch(k, plot_residuals_fitted(x), plot_residuals_qq(x), plot_random_qq(x), plot_groups(x))
  invisible(x)
}

plot_residuals_fitted <- function(x) {
  r <- residuals.quor_fit(x, "pearson")
  f <- fitted.quor_fit(x)
  graphics::plot(f, r, xlab = "Fitted values", ylab = "Standardized residuals", main = "Residuals against fitted")
  graphics::abline(h = 0, lty = 2, col = "grey40")
  # A smooth of the residuals shows a trend the model misses.
  ok <- is.finite(f) & is.finite(r)
  if (sum(ok) > 3) graphics::lines(stats::lowess(f[ok], r[ok]), col = "firebrick")
}

plot_residuals_qq <- function(x) {
  r <- residuals.quor_fit(x, "normalized")
  stats::qqnorm(r, main = "Normal QQ plot of normalized residuals", ylab = "Normalized residuals")
  graphics::abline(0, 1, lty = 2, col = "grey40")
}

plot_random_qq <- function(x) {
  effects <- do.call(rbind, lapply(names(x$random_effects), function(level) {
    b <- x$random_effects[[level]]
    do.call(rbind, lapply(colnames(b), function(term) {
      s <- stats::sd(b[, term])
      data.frame(label = sprintf("%s | %s", term, level), value = if (s > 0) b[, term] / s else b[, term] * 0)
    }))
  }))
  labels <- unique(effects$label)
  colours <- grDevices::hcl.colors(max(length(labels), 2), "Dark 3")[seq_along(labels)]
  # Each term against the normal quantiles of its own number of groups.
  qq <- lapply(labels, function(l) stats::qqnorm(effects$value[effects$label == l], plot.it = FALSE))
  graphics::plot(range(unlist(lapply(qq, `[[`, "x"))), range(effects$value), type = "n", xlab = "Normal quantiles",
                 ylab = "Standardized random effects", main = "Normal QQ plot of random effects")
  for (k in seq_along(qq)) graphics::points(qq[[k]], col = colours[k], pch = 16)
  graphics::abline(0, 1, lty = 2, col = "grey40")
  graphics::legend("topleft", legend = labels, col = colours, pch = 16, bty = "n", cex = 0.8)
}

plot_groups <- function(x) {
  groups <- diagnostic_groups(x)
  y <- x$fitted + x$residuals
  f <- x$fitted
  keys <- unique(groups)
  shown <- keys[seq_len(min(length(keys), 36))]
  n <- length(shown)
  columns <- ceiling(sqrt(n))
  old <- graphics::par(mfrow = c(ceiling(n / columns), columns), mar = c(2, 2, 1.5, 0.5), mgp = c(1.2, 0.4, 0),
                       cex = 0.7)
  on.exit(graphics::par(old))
  limits <- range(y, f)
  for (key in shown) {
    rows <- groups == key
    graphics::plot(f[rows], y[rows], xlim = limits, ylim = limits, main = key, xlab = "Fitted", ylab = "Observed",
                   pch = 16)
    graphics::abline(0, 1, col = "grey40")
  }
  if (length(keys) > n) message(sprintf("plot 4 shows the first %d of %d groups", n, length(keys)))
}

# The groups of plot 4: the finest grouping of a mixed fit, the correlation structure's groups,
# or one group of all observations.
diagnostic_groups <- function(x) {
  if (is_mixed(x)) {
    return(group_key(x$groups, length(x$groups)))
  }
  cor <- x$residual$cor
  if (is.null(cor)) return(rep("all observations", x$nobs))
  run <- rep(seq_along(cor$sizes), cor$sizes)
  value <- character(x$nobs)
  value[cor$order] <- paste("group", run)
  value
}
