\name{quor-predict}
\alias{quor-predict}
\alias{predict.quor_lmm}
\alias{predict.quor_gls}
\alias{predict.quor_gnls}
\alias{predict.quor_nlmm}
\alias{simulate.quor_fit}
\alias{coef.quor_lmm}
\alias{model.frame.quor_fit}
\alias{weights.quor_fit}
\alias{deviance.quor_fit}
\alias{marginal_covariance}
\title{Predictions with Intervals, Simulation and Extractors of quor's Fits}
\description{
Predictions of the fits with standard errors and confidence or prediction intervals,
simulated responses from any fit, and the pieces of a fit that users reach for: per-group
coefficients, the model frame, weights, the deviance, and the marginal covariance of one
group's observations.
}
\usage{
\method{predict}{quor_lmm}(object, newdata = NULL, level = length(object$levels), se.fit = FALSE,
        interval = c("none", "confidence", "prediction"), conf.level = 0.95,
        new_groups = c("population", "error"), ...)
\method{predict}{quor_gls}(object, newdata = NULL, se.fit = FALSE,
        interval = c("none", "confidence", "prediction"), conf.level = 0.95, ...)
\method{predict}{quor_gnls}(object, newdata = NULL, se.fit = FALSE,
        interval = c("none", "confidence", "prediction"), conf.level = 0.95, ...)
\method{predict}{quor_nlmm}(object, newdata = NULL, level = length(object$levels), se.fit = FALSE,
        interval = c("none", "confidence", "prediction"), conf.level = 0.95,
        new_groups = c("population", "error"), ...)
\method{simulate}{quor_fit}(object, nsim = 1, seed = NULL, newdata = NULL, level = 0, ...)
\method{coef}{quor_lmm}(object, level = 0, ...)
\method{model.frame}{quor_fit}(formula, ...)
\method{weights}{quor_fit}(object, ...)
\method{deviance}{quor_fit}(object, ...)
marginal_covariance(fit, group)
}
\arguments{
  \item{object, formula, fit}{a fit of one of quor's models (\code{predict} with intervals,
    \code{coef} with a level and \code{marginal_covariance}: of \code{fit_lmm} or
    \code{fit_gls}).}
  \item{newdata}{a data frame of new rows; by default the fit's own. It needs the variables of
    the fixed effects and, for a prediction at level \eqn{k}, those of the \eqn{k} outermost
    levels' groups and designs only (none at level 0); a variable it lacks is named in the
    error.}
  \item{level}{for \code{predict} and \code{coef}, the grouping level: 0 for the population,
    \eqn{k} for the \eqn{k} outermost levels (\code{predict}: several levels give a column
    each); for \code{simulate}, the levels whose predicted random effects are kept (0: every
    random effect drawn anew).}
  \item{se.fit}{whether to return the standard errors of the predictions: those of the fitted
    means, with any \code{interval} (a prediction interval adds the residual variance to
    their square, the standard error does not), as \code{predict.lm}'s.}
  \item{interval}{\code{"confidence"} for the mean at the row, \code{"prediction"} for a new
    observation there.}
  \item{conf.level}{the intervals' level.}
  \item{new_groups}{for groups of \code{newdata} the fit did not see: \code{"population"}
    predicts with their random effects at zero (their variance joining the standard error),
    \code{"error"} refuses them.}
  \item{nsim, seed}{the number of responses to simulate, and a seed for them (the caller's
    random numbers are restored afterwards), as \code{\link[stats]{simulate}} takes them.}
  \item{group}{the label of a group of the outermost level (for \code{fit_gls}, of the
    correlation groups).}
  \item{...}{not used; refused.}
}
\details{
The standard error of a prediction \eqn{x'\hat\beta + z'\hat b}{x' beta-hat + z' b-hat} at
level \eqn{k} is that of its prediction error: with \eqn{V} the marginal covariance of the
rows of the prediction's outermost group, \eqn{Z} and \eqn{D} the design and covariance of
all its random effects and \eqn{\Phi}{Phi} the covariance of \eqn{\hat\beta}{beta-hat},
\eqn{Var(\hat b - b) = D - DZ'V^{-1}ZD + DZ'V^{-1}X\Phi X'V^{-1}ZD}{Var(b-hat - b) = D - D Z' V^-1 Z D + D Z' V^-1 X Phi X' V^-1 Z D}
and \eqn{Cov(\hat\beta - \beta, \hat b - b) = -\Phi X'V^{-1}ZD}{Cov(beta-hat - beta, b-hat - b) = -Phi X' V^-1 Z D}
(Henderson's prediction errors, computed group by group). At level 0 it is
\eqn{\sqrt{x'\Phi x}}{sqrt(x' Phi x)}. The nonlinear fits take the delta method:
\eqn{\sqrt{g'\Phi g}}{sqrt(g' Phi g)}, \eqn{g} the curve's derivatives in the coefficients
(central differences). A nonlinear mixed fit at an inner level takes the formulas above on
its final linearization: \eqn{x} and \eqn{z} are the curve's derivatives in the fixed and the
random effects at the prediction's parameters, and \eqn{X} and \eqn{Z} those at the fit's
rows and conditional modes. A group the fit did not see adds its level's \eqn{z'Dz}. A prediction interval adds the residual variance \eqn{\sigma^2/w}{sigma^2 / w}
(for the fit's own rows under weights or a variance function; new rows of such fits have no
weights, and are refused). Intervals of a GLS or nonlinear least-squares fit use t quantiles on the residual degrees of
freedom, as \code{predict.lm} does (without a residual model they are \code{lm}'s); those of
a mixed fit use t quantiles on the containment degrees of freedom at level 0 (confidence
intervals), normal quantiles otherwise. \code{random_effects(fit, se = TRUE)} gives the
standard deviations of the prediction errors \eqn{\hat b - b}{b-hat - b}.

\code{simulate} draws responses from the fitted model: the mean at the fit's estimates, the
random effects of the levels after \code{level} drawn anew from \eqn{N(0, D)} (one draw per
group for all its rows), those of the outer levels kept at their predictions, and errors
from \eqn{N(0, \sigma^2 SCS)}{N(0, sigma^2 S C S)} with the fit's correlation and variance
function. Nonlinear mixed fits evaluate their model at the drawn parameters. New rows are
taken for fits without a residual model. The result is a data frame of columns
\code{sim_1}, \dots, with the seed as its attribute \code{"seed"}.

\code{coef(fit, level = k)} is a data frame with a row per group of level \eqn{k}: the fixed
effects plus the random effects of the group and its enclosing groups (a random term without
a fixed effect gets a column of its own). \code{model.frame} builds the fit's frame again
from its call's data. \code{weights} gives the rows' weights \eqn{w} (known weights times a
variance function's \eqn{1/g^2}), \code{NULL} for a fit without. \code{deviance} is
\eqn{-2} times the log-likelihood: for REML fits the REML criterion.
\code{marginal_covariance} gives \eqn{ZDZ' + \sigma^2 SCS}{Z D Z' + sigma^2 S C S} of one
group's rows, in data order.
}
\value{
\code{predict}: the predictions; with an interval a matrix of \code{fit}, \code{lwr} and
\code{upr}; with \code{se.fit} a list of \code{fit} and \code{se.fit} (for a GLS or
nonlinear least-squares fit also \code{df}, the residual degrees of freedom, and
\code{residual.scale}, \eqn{\sigma}{sigma}, as \code{predict.lm} gives them); with several levels a
matrix with a column per level. \code{simulate}: a data frame. \code{coef}: the fixed
effects, or a data frame. \code{marginal_covariance}: a matrix.
}
\seealso{\code{\link{bootstrap}}, \code{\link{quor-inference}}, \code{\link{random_effects}}.}
\examples{
fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
new <- data.frame(Time = c(4, 20), Chick = c("1", "1"))
predict(fit, new, interval = "prediction")
predict(fit, new, level = 0:1)
predict(fit, data.frame(Time = 10, Chick = "a new chick"), se.fit = TRUE)
head(coef(fit, level = 1))
marginal_covariance(fit, "1")[1:3, 1:3]
draws <- simulate(fit, 2, seed = 1)
gls <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
predict(gls, new, interval = "confidence")
}
\keyword{models}
