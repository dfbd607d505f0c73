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
  if (from_source(object)) return(source_residuals(object, type, if (!missing(level)) level))
  r <- if (is_mixed(object)) mixed_residuals(object, if (missing(level)) length(object$levels) else level)
       else object$residuals
  value <- switch(type,
    response = r,
    pearson = if (is.null(object$weights)) r / object$sigma else r * sqrt(object$weights) / object$sigma,
    normalized = normalized_residuals(r, object$residual, object$theta, object$variance_fitted, object$sigma))
  stats::naresid(object$na.action, value)
}

# Fitted values; for a mixed fit at `level` (by default the finest).
fitted.quor_fit <- function(object, level, ...) {
  refuse_arguments(list(...), "fitted")
  if (!is_mixed(object) && !missing(level))
    stop("'level' applies to the fitted values of mixed fits only", call. = FALSE)
  if (from_source(object)) return(source_residuals(object, "response", if (!missing(level)) level, fitted = TRUE))
  value <- if (is_mixed(object) && !missing(level)) mixed_fitted(object, level) else object$fitted
  stats::napredict(object$na.action, value)
}

# The diagnostic plots, in base graphics, one per entry of `which`:
#   1  standardized (Pearson) residuals against fitted values;
#   2  a normal QQ plot of the normalized residuals;
#   3  normal QQ plots of the predicted random effects (mixed fits), each term standardized;
#   4  observed against fitted values per group, as small multiples (mixed fits: the finest
#      grouping; fits with a correlation structure: its groups);
#   5  a caterpillar plot of the random effects (mixed fits): each level's and term's
#      predictions in order, with 95% intervals from their prediction errors (linear fits);
#   6  per group of the finest level (mixed fits), the observations against `covariate` with
#      the population's and the group's fitted curves.
# Plots of groups show at most 16 (plot 5: as many as its panels' labels fit at a readable
# size), `groups` choosing which, with a message when there are more. By default plots 1 to 4
# of a mixed fit, 1 and 2 of the others; with several plots on an interactive device, each
# waits for the user.
plot.quor_fit <- function(x, which = NULL, ask = NULL, covariate = NULL, groups = NULL, ...) {
  refuse_arguments(list(...), "plot")
  needs_rows(x, "plot()")
  if (is.null(which)) which <- if (is_mixed(x)) 1:4 else 1:2
  if (is.null(ask)) ask <- length(which) > 1 && grDevices::dev.interactive()
  if (!is.numeric(which) || !length(which) || any(!which %in% 1:6))
    stop("'which' must hold plot numbers from 1 to 6", call. = FALSE)
  if (!is_mixed(x) && any(which %in% c(3, 5, 6)))
    stop("plots 3, 5 and 6 show random effects and groups' curves: they need a mixed fit", call. = FALSE)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  for (k in which) switch(k, plot_residuals_fitted(x), plot_residuals_qq(x), plot_random_qq(x), plot_groups(x, groups),
                          plot_caterpillar(x, groups), plot_group_curves(x, covariate, groups))
  invisible(x)
}

# The groups to show of `keys` (unique, in order): `groups` (labels) if given, else all of
# them up to `most`, a message saying how many were left out.
shown_groups <- function(keys, groups, most, plot) {
  if (!is.null(groups)) {
    unknown <- setdiff(as.character(groups), keys)
    if (length(unknown)) stop(sprintf("'groups' names groups the fit does not have: %s", unknown[1]), call. = FALSE)
    return(as.character(groups))
  }
  if (length(keys) <= most) return(keys)
  message(sprintf("plot %d shows %d of %d groups, spread over them; 'groups' chooses others", plot, most,
                  length(keys)))
  keys[unique(round(seq(1, length(keys), length.out = most)))]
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

plot_groups <- function(x, chosen = NULL) {
  groups <- diagnostic_groups(x)
  y <- x$fitted + x$residuals
  f <- x$fitted
  shown <- shown_groups(unique(groups), chosen, most_group_panels, 4)
  old <- group_panels(length(shown))
  on.exit(graphics::par(old))
  limits <- range(y, f, na.rm = TRUE)
  for (key in shown) {
    rows <- groups == key
    graphics::plot(f[rows], y[rows], xlim = limits, ylim = limits, main = key, xlab = "", ylab = "", pch = 16)
    graphics::abline(0, 1, col = "grey40")
  }
  panel_margins("Fitted values", paste("Observed", response_label(x)))
}

# The most groups that plots 4 and 6 show on one page, each panel large enough to read at the
# default device size.
most_group_panels <- 16

# The response as the model formula writes it.
response_label <- function(x) deparse1(stats::formula(x)[[2L]])

# Small multiples of n panels: a near-square grid with room in the outer margins for the axes'
# labels (and a legend, where `legend`), which panel_margins() writes once the panels are
# drawn. Returns the graphical parameters to restore.
group_panels <- function(n, legend = FALSE) {
  columns <- ceiling(sqrt(n))
  graphics::par(mfrow = c(ceiling(n / columns), columns), mar = c(2, 2, 1.5, 0.5), mgp = c(1.2, 0.4, 0),
                oma = c(if (legend) 4 else 2.5, 2.5, 0, 0), cex = 0.7)
}

# The axes' labels of a page of small multiples, and a legend (legend()'s arguments in ...)
# across its bottom.
panel_margins <- function(xlab, ylab, ...) {
  legend <- length(list(...)) > 0
  graphics::mtext(xlab, side = 1, line = 1, outer = TRUE, cex = 0.8)
  graphics::mtext(ylab, side = 2, line = 1, outer = TRUE, cex = 0.8)
  if (!legend) return(invisible())
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), cex = 0.8, new = TRUE)
  graphics::plot.new()
  graphics::legend("bottom", horiz = TRUE, bty = "n", inset = 0.005, seg.len = 2.5, ...)
}

# Plot 5: per level and term, the groups' predicted effects in increasing order with their 95%
# intervals (predictions less or plus 1.96 prediction-error standard deviations). Each panel
# shows as many groups as its height fits at a readable size, and a left margin as wide as
# their labels.
plot_caterpillar <- function(x, chosen = NULL) {
  se <- if (inherits(x, "quor_lmm")) random_effects(x, se = TRUE)
  panels <- unlist(lapply(names(x$random_effects), function(level)
    lapply(colnames(x$random_effects[[level]]), function(term) list(level = level, term = term))), recursive = FALSE)
  label_size <- 0.7
  # Panels side by side, three to a row: each as tall as the page allows.
  columns <- min(length(panels), 3L)
  old <- graphics::par(mfrow = c(ceiling(length(panels) / columns), columns), mar = c(3, 1, 2, 0.5),
                       mgp = c(1.6, 0.5, 0))
  on.exit(graphics::par(old))
  # Labels a line apart at their size.
  fit_rows <- max(5L, floor(graphics::par("pin")[2] / (label_size * graphics::par("csi"))))
  for (panel in panels) {
    b <- x$random_effects[[panel$level]][, panel$term]
    keys <- rownames(x$random_effects[[panel$level]])
    shown <- shown_groups(keys, if (!is.null(chosen) && all(chosen %in% keys)) chosen, fit_rows, 5)
    at <- match(shown, keys)
    half <- if (!is.null(se)) 1.96 * se[[panel$level]]$se[at, panel$term] else 0
    ordering <- order(b[at])
    values <- b[at][ordering]
    half <- rep_len(half, length(at))[ordering]
    y <- seq_along(values)
    width <- max(graphics::strwidth(shown, units = "inches", cex = label_size))
    graphics::par(mar = c(3, 1 + width / graphics::par("csi"), 2, 0.5))
    graphics::plot(values, y, xlim = range(values - half, values + half), ylim = c(0.5, length(y) + 0.5), pch = 16,
                   yaxt = "n", ylab = "", xlab = panel$term, main = sprintf("%s | %s", panel$term, panel$level))
    if (!is.null(se)) graphics::segments(values - half, y, values + half, y, col = "grey40")
    graphics::axis(2, at = y, labels = shown[ordering], las = 1, cex.axis = label_size, tick = FALSE,
                   mgp = c(0, 0.3, 0))
    graphics::abline(v = 0, lty = 2, col = "grey60")
  }
}

# Plot 6: per group of the finest level, the observations against the covariate (by default
# the first numeric variable of the model), the population's curve (dashed) and the group's:
# on a grid of the covariate where the model's other variables are constant within the group,
# through the fitted values at the observations otherwise.
plot_group_curves <- function(x, covariate = NULL, chosen = NULL) {
  frame <- stats::model.frame(x)
  covariate <- group_covariate(x, frame, covariate)
  keys <- group_key(x$groups, length(x$groups))
  shown <- shown_groups(unique(keys), chosen, most_group_panels, 6)
  y <- x$fitted + x$residuals
  old <- group_panels(length(shown), legend = TRUE)
  on.exit(graphics::par(old))
  others <- setdiff(names(frame), c(covariate, all.vars(stats::formula(x)[[2L]])))
  limits <- range(y, x$fitted, na.rm = TRUE)
  for (key in shown) {
    rows <- which(keys == key)
    t <- frame[[covariate]][rows]
    graphics::plot(t, y[rows], ylim = limits, main = key, xlab = "", ylab = "", pch = 16)
    constant <- all(vapply(others, function(v) length(unique(frame[[v]][rows])) == 1, NA))
    if (constant && length(unique(t)) > 1) {
      grid <- frame[rep(rows[1], 101), , drop = FALSE]
      grid[[covariate]] <- seq(min(t), max(t), length.out = 101)
      graphics::lines(grid[[covariate]], stats::predict(x, grid, level = 0), lty = 2, col = "grey40")
      graphics::lines(grid[[covariate]], stats::predict(x, grid), col = "firebrick")
    } else {
      ordering <- order(t)
      graphics::lines(t[ordering], mixed_fitted(x, 0)[rows][ordering], lty = 2, col = "grey40")
      graphics::lines(t[ordering], x$fitted[rows][ordering], col = "firebrick")
    }
  }
  panel_margins(covariate, response_label(x), legend = c("observed", "population's curve", "group's curve"),
                pch = c(16, NA, NA), lty = c(NA, 2, 1), col = c("black", "grey40", "firebrick"))
}

# The covariate of plot 6: `covariate` (a name) or the first numeric variable of the model
# besides its response that varies within the groups.
group_covariate <- function(x, frame, covariate) {
  response <- all.vars(stats::formula(x)[[2L]])
  candidates <- setdiff(names(frame)[vapply(frame, is.numeric, NA)], response)
  if (is.null(covariate)) {
    keys <- group_key(x$groups, length(x$groups))
    varying <- candidates[vapply(candidates, function(v) any(tapply(frame[[v]], keys, function(t) length(unique(t)) > 1)),
                                 NA)]
    if (!length(varying)) stop("plot 6 needs a numeric covariate that varies within groups: give 'covariate'",
                               call. = FALSE)
    return(varying[1])
  }
  if (!is.character(covariate) || length(covariate) != 1 || !covariate %in% candidates)
    stop(sprintf("'covariate' must name a numeric variable of the model: %s", paste(candidates, collapse = ", ")),
         call. = FALSE)
  covariate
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
