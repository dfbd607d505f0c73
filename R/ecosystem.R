# Methods for the generics of other packages that users combine with model fits: emmeans's
# reference grids, the tidy tables of generics (broom) and the easystats packages' readers
# (easystats.R). Those packages are suggested, not required: each method is registered when
# its generic's package is loaded.

# The generics of each package that the fits have methods for (<generic>.quor_fit).
foreign_generics <- list(
  emmeans = c("recover_data", "emm_basis"),
  generics = c("tidy", "glance", "augment"),
  insight = c("find_formula", "get_df", "get_statistic", "find_statistic", "get_variance"),
  performance = c("r2", "check_collinearity"),
  parameters = "model_parameters")

.onLoad <- function(libname, pkgname) {
  for (package in names(foreign_generics))
    for (generic in foreign_generics[[package]])
      register_method(package, generic, "quor_fit", get(paste0(generic, ".quor_fit")))
}

# Registers method as generic's method for class in package's namespace, now if the package
# is loaded and again whenever it is.
register_method <- function(package, generic, class, method) {
  # The arguments are taken now: the hook runs after the caller's loop has moved on.
  force(generic)
  force(class)
  force(method)
  register <- function(...) registerS3method(generic, class, method, envir = asNamespace(package))
  if (isNamespaceLoaded(package)) register()
  setHook(packageEvent(package, "onLoad"), register)
}

# emmeans: the data of a fit, recovered from its call as for lm(), with the terms of its
# formula or, for a nonlinear fit, of one parameter's predictor (`param`; see
# nonlinear_parameter()).
recover_data.quor_fit <- function(object, param = NULL, ...) {
  needs_rows(object, "emmeans")
  terms <- if (!is.null(object$terms)) object$terms
           else stats::terms(object$predictors$formulas[[nonlinear_parameter(object, param)]])
  emmeans::recover_data(data_call(object), stats::delete.response(terms), object$na.action, ...)
}

# The fit's call as it reads its rows: a variance function in `weights` (var_power() and the
# others) is no column of weights, and goes.
data_call <- function(object) {
  call <- object$call
  if (!is.null(call$weights) && inherits(eval(call$weights, environment(stats::formula(object))), "quor_var"))
    call$weights <- NULL
  call
}

# emmeans: the reference grid's model matrix, the coefficients and their covariance (of the
# parameter `param` for a nonlinear fit), and the degrees of freedom of a linear combination k
# of the coefficients by the fit's rule (or by `ddf`, see ddf_method(): under Kenward-Roger the
# adjusted covariance).
emm_basis.quor_fit <- function(object, trms, xlev, grid, ddf = NULL, param = NULL, ...) {
  frame <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  terms <- ddf_terms(object, ddf_method(ddf, object))
  V <- if (!is.null(terms) && terms$method == "kenward-roger") terms$adjusted else object$vcov
  if (!is.null(object$terms)) {
    X <- stats::model.matrix(trms, frame, contrasts.arg = object$contrasts)
    columns <- seq_along(object$coefficients)
  } else {
    name <- nonlinear_parameter(object, param)
    X <- stats::model.matrix(trms, frame)
    coefficients <- names(object$coefficients)
    columns <- which(coefficients == name | startsWith(coefficients, paste0(name, ".")))
  }
  list(X = X, bhat = unname(object$coefficients[columns]), nbasis = matrix(NA_real_),
       V = V[columns, columns, drop = FALSE],
       # emmeans calls dffun in an environment of its own: the function travels in dfargs.
       dffun = function(k, dfargs) dfargs$df(dfargs$object, dfargs$terms, replace(numeric(dfargs$p), dfargs$columns, k)),
       dfargs = list(object = object, terms = terms, df = combination_df, columns = columns,
                     p = length(object$coefficients)), misc = list())
}

# The parameter of a nonlinear fit whose predictor emmeans is to read: `param`, or the one
# parameter that has covariates.
nonlinear_parameter <- function(object, param) {
  formulas <- object$predictors$formulas
  varying <- names(formulas)[vapply(formulas, function(f) length(all.vars(f)) > 0, NA)]
  if (is.null(param)) {
    if (length(varying) == 1) return(varying)
    stop(sprintf("a nonlinear fit's marginal means are of one parameter's predictor: give param = %s",
                 if (length(varying)) paste(sprintf("\"%s\"", varying), collapse = " or ")
                 else "a parameter with covariates (this fit has none)"), call. = FALSE)
  }
  if (!is.character(param) || length(param) != 1 || !param %in% names(formulas))
    stop(sprintf("'param' must name one of the fit's parameters: %s", paste(names(formulas), collapse = ", ")),
         call. = FALSE)
  param
}

# The degrees of freedom of the combination k' beta: the smallest of its coefficients' under
# the containment rule, otherwise Satterthwaite's (which Kenward-Roger's is for one row).
combination_df <- function(object, terms, k) {
  k <- as.vector(k)
  if (is.null(terms)) {
    used <- k != 0
    return(if (any(used)) min(coefficient_df(object)[used]) else NA_real_)
  }
  L <- matrix(k, 1)
  satterthwaite_df(terms, L, L %*% terms$Phi %*% t(L))
}

# tidy(): a row per fixed effect (effect "fixed"), then per variance, correlation and residual
# parameter (effect "ran_pars", the names of confint()), with the estimate and, for the fixed
# effects, its standard error, t statistic, df (by `ddf`) and p-value; with conf.int the
# limits (confint()'s Wald intervals).
tidy.quor_fit <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE, conf.level = 0.95, ddf = NULL,
                          ...) {
  refuse_arguments(list(...), "tidy")
  effects <- match.arg(effects, several.ok = TRUE)
  rows <- list()
  method <- ddf_method(ddf, x)
  tests <- NULL
  if ("fixed" %in% effects) {
    tests <- coefficient_tests(x, ddf_terms(x, method))
    statistic <- x$coefficients / tests$se
    rows$fixed <- data.frame(effect = "fixed", term = names(x$coefficients), estimate = unname(x$coefficients),
                             std.error = unname(tests$se), statistic = unname(statistic), df = unname(tests$df),
                             p.value = unname(2 * stats::pt(-abs(statistic), tests$df)), stringsAsFactors = FALSE)
  }
  if ("ran_pars" %in% effects) {
    values <- variance_estimates(x)
    rows$ran_pars <- data.frame(effect = "ran_pars", term = names(values), estimate = unname(values),
                                std.error = NA_real_, statistic = NA_real_, df = NA_real_, p.value = NA_real_,
                                stringsAsFactors = FALSE)
  }
  table <- do.call(rbind, unname(rows))
  if (conf.int) {
    check_interval_arguments(FALSE, conf.level)
    intervals <- parameter_intervals(x, table$term, conf.level, method, "wald", tests)
    table$conf.low <- unname(intervals[table$term, 1])
    table$conf.high <- unname(intervals[table$term, 2])
  }
  rownames(table) <- NULL
  table
}

# The variance parameters' estimates under confint()'s names: per level the standard
# deviations and correlations, the residual model's parameters, sigma.
variance_estimates <- function(x) {
  parameters <- variance_parameters(x)
  values <- parameters$inverse(parameters$scale(parameters$phi))
  stats::setNames(values[parameters$rows], parameters$names)
}

# glance(): one row of the fit's summaries.
glance.quor_fit <- function(x, ...) {
  refuse_arguments(list(...), "glance")
  ll <- stats::logLik(x)
  table <- data.frame(nobs = x$nobs, sigma = x$sigma, logLik = as.numeric(ll), AIC = stats::AIC(ll),
                      BIC = stats::BIC(ll), df = attr(ll, "df"), df.residual = x$nobs - x$p)
}

# augment(): the data (by default the fit's, from its call and subset) with the fitted values and
# residuals (at the finest level of a mixed fit) of the rows the fit used (NA where it
# excluded a row); with newdata, its predictions.
augment.quor_fit <- function(x, data = NULL, newdata = NULL, ...) {
  refuse_arguments(list(...), "augment")
  if (is.null(newdata)) needs_rows(x, "augment() without 'newdata'")
  if (!is.null(newdata)) {
    newdata$.fitted <- stats::predict(x, newdata)
    return(newdata)
  }
  if (is.null(data)) {
    env <- environment(stats::formula(x))
    data <- eval(x$call$data, env)
    # The rows of the call's subset, as the fit took them.
    if (!is.null(x$call$subset)) {
      rows <- eval(x$call$subset, data, env)
      data <- data[if (is.logical(rows)) which(rows) else rows, , drop = FALSE]
    }
  }
  if (inherits(x$na.action, "omit")) data <- data[-x$na.action, , drop = FALSE]
  fitted <- stats::napredict(x$na.action, x$fitted)
  if (length(fitted) != nrow(data))
    stop(sprintf("'data' has %d rows where the fit has %d: give the data the fit was made from", nrow(data),
                 length(fitted)), call. = FALSE)
  data$.fitted <- fitted
  data$.resid <- stats::naresid(x$na.action, x$residuals)
  data
}
