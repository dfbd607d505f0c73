\name{quor-ecosystem}
\alias{quor-ecosystem}
\title{quor's Fits with emmeans, Tidy Tables and the easystats Packages}
\description{
Methods for the generics of packages that users combine with model fits, registered when
those packages are loaded (all are suggested, not required): estimated marginal means and
contrasts with \pkg{emmeans}, tidy tables with the generics of \pkg{generics} (which
\pkg{broom} re-exports), and the readers of \pkg{insight} with what \pkg{performance} and
\pkg{parameters} compute from them.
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

\strong{insight.} Every fit's formulas (\code{find_formula}: the model's, the random
effects' as \code{~ terms | groups}, the correlation's), its parameters, covariance,
t statistics and degrees of freedom (\code{get_df(fit, type)}: the fit's rule, as
\code{getOption("quor.ddf")} sets it, for \code{"residual"} and \code{"wald"};
\code{"satterthwaite"}, \code{"kenward"}, \code{"normal"} (\code{Inf}) and
\code{"model"} (the parameters' count) on request), and for the linear fits the variance
components (\code{get_variance}): \code{var.fixed}, the variance over the rows of the fixed
part of the linear predictor; \code{var.random}, the sum over the levels of the mean over the
rows of \eqn{z_i' \Sigma z_i}{z_i' Sigma z_i} (Johnson's extension of Nakagawa's R2 to random
slopes); \code{var.residual}, the mean over the rows of \eqn{\sigma^2 / w_i}{sigma^2 / w_i}
(\eqn{w} the variance weights, 1 without a variance function); and each level's intercept and
slope variances and their correlations. \code{stats::family(fit)} is \code{gaussian()}.

\strong{performance.} \code{icc(fit)} and \code{r2(fit)} (Nakagawa's marginal and
conditional R2) from those components, for \code{fit_lmm} fits, and \code{r2} of a
\code{fit_gls} fit (marginal and conditional alike); a nonlinear fit has no linear predictor
to split, and \code{r2} refuses it. \code{check_collinearity(fit)}: each fixed-effects term's
variance inflation from the correlations \eqn{R} of the estimates without the intercept,
\eqn{\det R_{tt} \det R_{oo} / \det R}{det(R_tt) det(R_oo) / det(R)} for the term's columns
\eqn{t} and the others \eqn{o} (Fox and Monette's generalized form; \eqn{1 / (1 - R_j^2)} for a
term of one column of a least-squares fit).

\strong{parameters.} \code{model_parameters(fit, ci = 0.95, effects = c("all", "fixed",
"random"), ddf = NULL)}: the fixed effects with their standard errors, intervals, t statistics,
degrees of freedom and p-values (those of \code{tidy}); for a mixed fit, then each level's
standard deviations and correlations and the residual standard deviation with
\code{confint}'s intervals.
}
\examples{
fit <- fit_lmm(weight ~ Time + Diet, ~ Time | Chick, ChickWeight)
if (requireNamespace("emmeans", quietly = TRUE))
  emmeans::emmeans(fit, pairwise ~ Diet, ddf = "kenward-roger")
if (requireNamespace("generics", quietly = TRUE)) {
  generics::tidy(fit, conf.int = TRUE)
  generics::glance(fit)
}
if (requireNamespace("performance", quietly = TRUE)) {
  performance::icc(fit)
  performance::r2(fit)
}
if (requireNamespace("parameters", quietly = TRUE))
  parameters::model_parameters(fit)
}
\keyword{models}
