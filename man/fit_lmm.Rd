\name{fit_lmm}
\alias{fit_lmm}
\title{Linear Mixed-Effects Models}
\description{
Fits a linear mixed-effects model with one or more nested grouping levels by maximum
likelihood or restricted maximum likelihood.
}
\usage{
fit_lmm(fixed, random, data, method = c("REML", "ML"), covariance = "logchol",
        em_iterations = 25L)
}
\arguments{
  \item{fixed}{a two-sided formula for the fixed effects, such as \code{y ~ x}.}
  \item{random}{a one-sided formula \code{~ terms | g} for the random effects and the
    grouping factor; nested levels are written outermost first, \code{~ 1 | a/b}. The same
    random-effects terms apply at every level.}
  \item{data}{a data frame. Rows with missing values in the variables used are dropped with
    a message.}
  \item{method}{\code{"REML"} or \code{"ML"}.}
  \item{covariance}{the form of each level's random-effects covariance:
    \code{"logchol"} (general, log-Cholesky parameters), \code{"matrixlog"} (general, matrix
    logarithm), \code{"diagonal"}, \code{"identity"} (a multiple of the identity) or
    \code{"compsymm"} (compound symmetry, which needs at least two random-effects terms;
    it is started by EM iterations alone).}
  \item{em_iterations}{EM iterations before the quasi-Newton optimizer.}
}
\details{
The relative precision factors of the levels are started by EM iterations, fitted by a
quasi-Newton optimizer on unconstrained parameters, and refined by Newton steps with
finite-difference derivatives of the profiled log-likelihood. Fixed effects and
random-effects predictions then solve the mixed-model equations. Degrees of freedom of the
fixed effects follow the level at which each covariate varies.

Rows may come in any order; groups need not be sorted. A nested level is the combination of
its grouping with the outer ones, so \code{~ 1 | a/b} works whether or not the labels of
\code{b} repeat across \code{a}. A single group, or groups of one observation, are fitted
(the variance components are then barely identified and may go to the boundary). The fit
refuses, with a message saying why: a rank-deficient fixed-effects design, a model with no
fixed effects, a response that the fixed effects fit exactly (no residual variation), and
random-effects terms that are not finite or are zero throughout.
}
\value{
An object of class \code{"quor_lmm"} with methods for \code{print}, \code{summary},
\code{coef}, \code{vcov}, \code{logLik} (so \code{AIC} and \code{BIC} work), \code{fitted},
\code{residuals}, \code{predict} (with \code{newdata} and \code{level}: 0 for the
population, \eqn{k} for the \eqn{k} outermost levels; groups not seen in the fit give
\code{NA}) and \code{nobs}; see also \code{\link{random_effects}}.
}
\examples{
fit <- fit_lmm(uptake ~ conc, ~ 1 | Type/Plant, CO2, method = "ML")
summary(fit)
AIC(fit)
head(predict(fit, level = 1))
random_effects(fit)$Type
}
\keyword{models}
