# Methods of the fitted models: the usual accessors of R's model objects.

# Every fit (classes quor_lmm, quor_gls, quor_gnls, quor_nlmm, each also "quor_fit") keeps
# its coefficients, their covariance, fitted values, residuals and log-likelihood.
coef.quor_fit <- function(object, ...) object$coefficients
vcov.quor_fit <- function(object, ...) object$vcov
nobs.quor_fit <- function(object, ...) object$nobs
fitted.quor_fit <- function(object, ...) object$fitted
residuals.quor_fit <- function(object, ...) object$residuals

# The log-likelihood with its degrees of freedom; under REML R's convention of N - p
# observations.
logLik.quor_fit <- function(object, ...) {
  structure(object$logLik, df = object$df,
            nobs = object$nobs - if (object$method == "REML") object$p else 0L, class = "logLik")
}

random_effects <- function(object) {
  if (!inherits(object, "quor_lmm")) stop("'object' must be a fit from fit_lmm()", call. = FALSE)
  lapply(object$random_effects, as.data.frame)
}

variance_components <- function(object) {
  if (!inherits(object, "quor_lmm")) stop("'object' must be a fit from fit_lmm()", call. = FALSE)
  rows <- lapply(stats::setNames(object$levels, object$levels), function(level)
    level_variance(object$factors[[level]], object$sigma, colnames(object$random_effects[[level]])))
  rows$Residual <- list(sd = c(Residual = object$sigma))
  rows
}

# The covariance sigma^2 (D'D)^-1 of a level's random effects from its factor D, with the
# standard deviations and correlations.
level_variance <- function(D, sigma, names) {
  Psi <- sigma^2 * tcrossprod(solve(D))
  dimnames(Psi) <- list(names, names)
  list(sd = sqrt(diag(Psi)), correlation = stats::cov2cor(Psi), covariance = Psi)
}

# Refuses a prediction level outside 0 (population) .. Q (the finest grouping).
check_level <- function(level, Q) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level < 0 || level > Q || level != round(level))
    stop(sprintf("'level' must be a whole number from 0 to %d", Q), call. = FALSE)
}

# The labels that name each row's group at grouping level k (1 = outermost): the values of
# the k outermost grouping factors joined by "/", as the fits name their groups.
group_key <- function(groups, k) do.call(paste, c(lapply(groups[seq_len(k)], as.character), sep = "/"))

predict.quor_lmm <- function(object, newdata = NULL, level = length(object$levels), ...) {
  Q <- length(object$levels)
  check_level(level, Q)
  if (is.null(newdata)) return(lmm_fitted(object, level))
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  X <- new_design(object$terms, object$xlevels, object$contrasts, newdata)
  if (level == 0) return(as.vector(X %*% object$coefficients))
  Z <- stats::model.matrix(object$random_covariates, stats::model.frame(object$random_covariates, newdata,
                                                                          na.action = stats::na.pass))
  groups <- lapply(object$random_groups, function(e) eval(e, newdata, environment()))
  # Groups that the fit did not see have no prediction at this level.
  lmm_fitted(object, level, X, Z, groups)
}

predict.quor_gls <- function(object, newdata = NULL, ...) {
  if (is.null(newdata)) return(object$fitted)
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  as.vector(new_design(object$terms, object$xlevels, object$contrasts, newdata) %*% object$coefficients)
}

fixed_table <- function(object, df) {
  se <- sqrt(diag(object$vcov))
  t <- object$coefficients / se
  cbind(Estimate = object$coefficients, "Std. Error" = se, DF = df, "t value" = t,
        "Pr(>|t|)" = 2 * stats::pt(-abs(t), df))
}

information_criteria <- function(object) {
  ll <- logLik.quor_fit(object)
  c(logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll))
}

summary.quor_lmm <- function(object, ...) {
  structure(list(call = object$call, method = object$method, covariance = object$covariance,
                 fixed = fixed_table(object, object$fixed_df), variance = variance_components(object),
                 criteria = information_criteria(object), nobs = object$nobs,
                 groups = vapply(object$random_effects, nrow, 0L)),
            class = "summary.quor_lmm")
}

summary.quor_gls <- function(object, ...) {
  structure(list(call = object$call, method = object$method,
                 fixed = fixed_table(object, object$nobs - object$p), sigma = object$sigma,
                 correlation = object$correlation, criteria = information_criteria(object),
                 nobs = object$nobs),
            class = "summary.quor_gls")
}

print_criteria <- function(x) {
  cat(sprintf("Log-likelihood %.4f, AIC %.4f, BIC %.4f\n", x$criteria[["logLik"]], x$criteria[["AIC"]],
              x$criteria[["BIC"]]))
}

print.summary.quor_lmm <- function(x, digits = 4, ...) {
  cat("Linear mixed-effects model fit by", x$method, "\n")
  print_criteria(x)
  cat("\nRandom effects (", x$covariance, " covariance):\n", sep = "")
  for (level in names(x$groups)) {
    v <- x$variance[[level]]
    cat(sprintf(" %s (%d groups): standard deviations\n", level, x$groups[[level]]))
    print(signif(v$sd, digits))
    if (length(v$sd) > 1) {
      cat("  correlations\n")
      print(signif(v$correlation, digits))
    }
  }
  cat(sprintf(" Residual standard deviation: %s\n", format(signif(x$variance$Residual$sd, digits))))
  cat("\nFixed effects:\n")
  stats::printCoefmat(x$fixed, digits = digits, has.Pvalue = TRUE, P.values = TRUE, cs.ind = 1:2, tst.ind = 4)
  cat(sprintf("\nObservations: %d\n", x$nobs))
  invisible(x)
}

print.summary.quor_gls <- function(x, digits = 4, ...) {
  cat("Generalized least squares fit by", x$method, "\n")
  print_criteria(x)
  if (length(x$correlation)) {
    cat("\nCorrelation parameters:\n")
    print(signif(x$correlation, digits))
  }
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$fixed, digits = digits, has.Pvalue = TRUE, P.values = TRUE, cs.ind = 1:2, tst.ind = 4)
  cat(sprintf("\nResidual standard error: %s on %d observations\n", format(signif(x$sigma, digits)), x$nobs))
  invisible(x)
}

print.quor_lmm <- function(x, ...) {
  cat("Linear mixed-effects model fit by", x$method, "\n")
  cat(sprintf("Log-likelihood: %.4f\nFixed effects:\n", x$logLik))
  print(x$coefficients)
  cat(sprintf("Residual standard deviation: %.4g; groups: %s\n", x$sigma,
              paste(sprintf("%s %d", names(x$random_effects), vapply(x$random_effects, nrow, 0L)), collapse = ", ")))
  invisible(x)
}

print.quor_gls <- function(x, ...) {
  cat("Generalized least squares fit by", x$method, "\n")
  cat(sprintf("Log-likelihood: %.4f\nCoefficients:\n", x$logLik))
  print(x$coefficients)
  if (length(x$correlation)) {
    cat("Correlation parameters:\n")
    print(x$correlation)
  }
  cat(sprintf("Residual standard error: %.4g\n", x$sigma))
  invisible(x)
}
