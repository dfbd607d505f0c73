# The fits as the easystats packages read them: insight's model information, formulas,
# degrees of freedom, statistics and variance components, performance's R2 and collinearity,
# parameters' tables. Each method is registered when its generic's package loads (.onLoad).

# The errors' family: every fit is of normal errors on the identity link.
family.quor_fit <- function(object, ...) stats::gaussian()

# The formulas: the model's (conditional), and the random effects' and the residual model's
# where the fit has them.
find_formula.quor_fit <- function(x, verbose = TRUE, ...) {
  random <- if (inherits(x, "quor_lmm")) random_formulas(x$random)
            else if (inherits(x, "quor_nlmm")) nonlinear_random_formula(x)
  formulas <- c(list(conditional = stats::formula(x)), if (length(random)) list(random = random),
                if (!is.null(x$residual$cor)) list(correlation = x$residual$cor$cor$form))
  structure(formulas, class = c("insight_formula", "list"))
}

# The random effects' formulas as insight reads them: one `~ terms | groups` each (a list where
# there are several; a list of the levels' formulas by name becomes one per level).
random_formulas <- function(random) {
  if (inherits(random, "formula")) return(random)
  formulas <- lapply(names(random), function(level)
    stats::as.formula(sprintf("~ %s | %s", deparse(random[[level]][[length(random[[level]])]]), level),
                      env = environment(random[[level]])))
  if (length(formulas) == 1L) formulas[[1]] else formulas
}

# A nonlinear mixed fit's random effects as insight reads them: `~ parameters | groups`.
nonlinear_random_formula <- function(x) {
  random <- x$call$random
  parameters <- if (inherits(random, "formula") || is.call(random)) all.vars(random[[2]]) else names(x$random_effects[[1]])
  stats::as.formula(paste("~", paste(parameters, collapse = " + "), "|", paste(x$levels, collapse = "/")))
}

# The degrees of freedom of the fixed effects' tests: the fit's rule (`ddf`, or
# options(quor.ddf); the types "satterthwaite" and "kenward" ask for those), or none ("normal");
# "model" the parameters' count.
get_df.quor_fit <- function(x, type = "residual", ...) {
  type <- match.arg(tolower(type), c("residual", "wald", "analytical", "any", "normal", "model", "satterthwaite",
                                      "kenward"))
  if (type == "normal") return(Inf)
  if (type == "model") return(attr(stats::logLik(x), "df"))
  method <- switch(type, satterthwaite = "satterthwaite", kenward = "kenward-roger", ddf_method(NULL, x))
  unname(coefficient_tests(x, ddf_terms(x, method))$df)
}

# The fixed effects' t statistics under the fit's rule for their standard errors.
get_statistic.quor_fit <- function(x, ...) {
  tests <- coefficient_tests(x, ddf_terms(x, ddf_method(NULL, x)))
  data.frame(Parameter = names(x$coefficients), Statistic = unname(x$coefficients / tests$se),
             stringsAsFactors = FALSE)
}

find_statistic.quor_fit <- function(x, ...) "t-statistic"

# The variance components of Nakagawa's R2 and of the ICC: the variance of the fixed part of
# the linear predictor over the rows; each level's random-effects variance over the rows, the
# mean of z_i' Sigma z_i (Johnson's extension to random slopes); the residual variance, the mean
# of sigma^2 / w_i (w the variance weights); and each level's intercept and slope variances and
# their correlations. A fit without random effects has none.
get_variance.quor_fit <- function(x, component = c("all", "fixed", "random", "residual", "distribution",
                                                   "dispersion", "intercept", "slope", "rho01", "rho00"),
                                  verbose = TRUE, ...) {
  component <- match.arg(component)
  parts <- variance_parts(x)
  if (component == "all") return(parts)
  parts[[switch(component, rho01 = "cor.slope_intercept", rho00 = "cor.slopes", paste0("var.", component))]]
}

variance_parts <- function(x) {
  if (inherits(x, "quor_nlmm") || inherits(x, "quor_gnls"))
    stop(paste("R2 and the ICC split the variance of a linear predictor: they are for the linear fits (fit_lmm(),",
               "fit_gls()), and a nonlinear model has none"), call. = FALSE)
  w <- x$weights
  residual <- x$sigma^2 * (if (is.null(w)) 1 else mean(1 / w))
  parts <- list(var.fixed = stats::var(as.vector(x$X %*% x$coefficients)), var.residual = residual,
                var.distribution = residual, var.dispersion = 0)
  if (!inherits(x, "quor_lmm")) return(parts)
  covariances <- lapply(variance_components(x)[x$levels], `[[`, "covariance")
  between <- vapply(x$levels, function(l) mean(rowSums((x$Z[[l]] %*% covariances[[l]]) * x$Z[[l]])), 0)
  entries <- function(pick) unlist(lapply(x$levels, function(l) {
    C <- covariances[[l]]
    terms <- colnames(C)
    values <- pick(C, terms)
    if (length(values)) stats::setNames(values, paste(l, names(values), sep = "."))
  }))
  intercepts <- unlist(lapply(x$levels, function(l)
    if ("(Intercept)" %in% colnames(covariances[[l]])) stats::setNames(covariances[[l]]["(Intercept)", "(Intercept)"], l)))
  slopes <- entries(function(C, terms) diag(C)[terms != "(Intercept)"])
  correlations <- entries(function(C, terms) {
    if (!"(Intercept)" %in% terms || length(terms) < 2) return(NULL)
    stats::cov2cor(C)["(Intercept)", terms != "(Intercept)"]
  })
  c(parts, list(var.random = sum(between), var.intercept = intercepts, var.slope = slopes,
                cor.slope_intercept = correlations))
}

# Nakagawa's R2: marginal, the fixed part's share of the total variance, and conditional, the
# fixed and random parts' (the same for a fit without random effects).
r2.quor_fit <- function(model, ...) {
  v <- variance_parts(model)
  random <- if (is.null(v$var.random)) 0 else v$var.random
  total <- v$var.fixed + random + v$var.residual
  structure(list(R2_conditional = c(`Conditional R2` = (v$var.fixed + random) / total),
                 R2_marginal = c(`Marginal R2` = v$var.fixed / total)), class = c("r2_nakagawa", "list"))
}

# The variance inflation of each fixed-effects term (Fox and Monette's generalized form for a
# term of several columns): det(R_tt) det(R_oo) / det(R) of the correlations R of the fixed
# effects' estimates without the intercept, t the term's columns and o the others.
check_collinearity.quor_fit <- function(x, ci = 0.95, verbose = TRUE, ...) {
  assign <- attr(x$X, "assign")
  keep <- assign > 0
  labels <- attr(stats::terms(x), "term.labels")
  if (length(labels) < 2) {
    if (verbose) warning("the model has fewer than two terms: there is no collinearity to check", call. = FALSE)
    return(NULL)
  }
  R <- stats::cov2cor(x$vcov[keep, keep, drop = FALSE])
  assign <- assign[keep]
  vif <- vapply(seq_along(labels), function(k) {
    t <- assign == k
    det(R[t, t, drop = FALSE]) * det(R[!t, !t, drop = FALSE]) / det(R)
  }, 0)
  table <- data.frame(Term = labels, VIF = vif, SE_factor = sqrt(vif), Tolerance = 1 / vif, stringsAsFactors = FALSE)
  structure(table, data = table, class = c("check_collinearity", "see_check_collinearity", "data.frame"))
}

# The parameters' table: the fixed effects with their standard errors, intervals, t statistics,
# degrees of freedom (the fit's rule, or `ddf`) and p-values; for a mixed fit, with effects
# "all" or "random", each level's standard deviations and correlations and the residual
# standard deviation.
model_parameters.quor_fit <- function(model, ci = 0.95, effects = c("all", "fixed", "random"), ddf = NULL, ...) {
  effects <- match.arg(effects)
  fixed <- tidy.quor_fit(model, effects = "fixed", conf.int = TRUE, conf.level = ci, ddf = ddf)
  table <- data.frame(Parameter = fixed$term, Coefficient = fixed$estimate, SE = fixed$std.error, CI = ci,
                      CI_low = fixed$conf.low, CI_high = fixed$conf.high, t = fixed$statistic, df_error = fixed$df,
                      p = fixed$p.value, stringsAsFactors = FALSE)
  if (inherits(model, c("quor_lmm", "quor_nlmm"))) {
    table <- cbind(table, Effects = "fixed", Group = "", stringsAsFactors = FALSE)
    if (effects != "fixed") table <- rbind(if (effects == "all") table, variance_rows(model, ci))
  }
  rownames(table) <- NULL
  structure(table, ci = ci, object_name = deparse(substitute(model)), model_class = class(model),
            class = c("parameters_model", "see_parameters_model", "data.frame"))
}

# The random effects' rows of model_parameters() of a mixed fit: per level its standard
# deviations and correlations (confint()'s sd(term|level) and cor(a,b|level)) and sigma, with
# confint()'s intervals.
variance_rows <- function(model, ci) {
  values <- variance_estimates(model)
  wanted <- grepl("^(sd|cor)\\(.*\\|", names(values)) | names(values) == "sigma"
  values <- values[wanted]
  intervals <- stats::confint(model, names(values), level = ci)
  inside <- gsub("(Intercept)", "Intercept", sub("^(sd|cor)\\((.*)\\|([^|]*)\\)$", "\\2", names(values)),
                 fixed = TRUE)
  group <- ifelse(names(values) == "sigma", "Residual", sub("^.*\\|([^|]*)\\)$", "\\1", names(values)))
  parameter <- ifelse(names(values) == "sigma", "SD (Observations)",
                      ifelse(startsWith(names(values), "sd("), sprintf("SD (%s)", inside),
                             sprintf("Cor (%s)", sub(",", "~", inside, fixed = TRUE))))
  data.frame(Parameter = parameter, Coefficient = unname(values), SE = NA_real_, CI = ci,
             CI_low = unname(intervals[, 1]), CI_high = unname(intervals[, 2]), t = NA_real_, df_error = NA_real_,
             p = NA_real_, Effects = "random", Group = group, stringsAsFactors = FALSE)
}
