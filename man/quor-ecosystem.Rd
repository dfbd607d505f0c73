\name{quor-ecosystem}
\alias{quor-ecosystem}
\title{quor's Fits with emmeans and Tidy Tables}
\description{
Methods for the generics of packages that users combine with model fits, registered when
those packages are loaded (both are suggested, not required): estimated marginal means and
contrasts with \pkg{emmeans}, and tidy tables with the generics of \pkg{generics} (which
\pkg{broom} re-exports).
}
\details{
\strong{emmeans.} \code{emmeans::emmeans(fit, ...)} works on \code{fit_lmm} and
\code{fit_gls} fits: the reference grid is built from the fit's call and formula as for
\code{lm}, the coefficients and their covariance are the fit's, and the degrees of freedom
of a linear combination \eqn{k'\beta}{k' beta} are the smallest of its coefficients' under the
containment rule, Satterthwaite's otherwise. \code{ddf = "satterthwaite"} or
\code{"kenward-roger"} (passed through \code{emmeans(...)}) chooses the method, the default
being \code{getOption("quor.ddf")}; under Kenward-Roger the adjusted covariance is used (see
\code{\link{quor-inference}}). For \code{fit_gnls} and \code{fit_nlmm} fits the means are
those of one parameter's linear predictor (\code{fixed = list(Vm ~ state, K ~ 1)}):
\code{emmeans(fit, ~ state, param = "Vm")}, \code{param} being needed where more than one
parameter has covariates; their df are the residual df (\code{fit_gnls}) or the containment
rule's (\code{fit_nlmm}).

\strong{tidy(fit, effects = c("fixed", "ran_pars"), conf.int = FALSE, conf.level = 0.95,
ddf = NULL)}: a data frame with a row per fixed effect (\code{effect} \code{"fixed"}: its
\code{estimate}, \code{std.error}, t \code{statistic}, \code{df} by \code{ddf} and
\code{p.value}), then per variance, correlation and residual parameter (\code{"ran_pars"},
named as \code{confint} names them: \code{sd(<term>|<level>)},
\code{cor(<term>,<term>|<level>)}, the correlation and variance parameters, \code{sigma});
with \code{conf.int} the limits \code{conf.low} and \code{conf.high} of \code{confint}.

\strong{glance(fit)}: one row of \code{nobs}, \code{sigma}, \code{logLik}, \code{AIC},
\code{BIC}, \code{df} (the parameters) and \code{df.residual}.

\strong{augment(fit, data = NULL, newdata = NULL)}: the data (by default the fit's, from its
call) with \code{.fitted} and \code{.resid} at the finest level (\code{NA} at rows excluded
by \code{na.exclude}, rows dropped by \code{na.omit} left out); with \code{newdata}, its rows
with \code{.fitted}.
}
\examples{
fit <- fit_lmm(weight ~ Time + Diet, ~ Time | Chick, ChickWeight)
if (requireNamespace("emmeans", quietly = TRUE))
  emmeans::emmeans(fit, pairwise ~ Diet, ddf = "kenward-roger")
if (requireNamespace("generics", quietly = TRUE)) {
  generics::tidy(fit, conf.int = TRUE)
  generics::glance(fit)
}
}
\keyword{models}
