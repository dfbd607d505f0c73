\name{fit_gls}
\alias{fit_gls}
\title{Generalized Least Squares}
\description{
Fits a linear model whose errors may be correlated within groups and have known relative
variances, by maximizing the profiled (restricted) log-likelihood over the parameters of the
correlation structure.
}
\usage{
fit_gls(model, data, correlation = NULL, weights = NULL, method = c("REML", "ML"),
        subset = NULL, na.action = na.omit)
}
\arguments{
  \item{model}{a two-sided formula.}
  \item{data}{a data frame; variables not in it are taken from the formula's environment.}
  \item{correlation}{\code{NULL} or a structure from one of the constructors in
    \code{\link{cor_ar1}}.}
  \item{weights}{known weights, one per row of \code{data} (observation \eqn{i} has variance
    \eqn{\sigma^2 / w_i}), or a variance function such as \code{\link{var_power}()} whose
    parameters are estimated with the others.}
  \item{method}{\code{"REML"} or \code{"ML"}.}
  \item{subset}{an optional expression, evaluated in \code{data}, selecting the rows to fit
    (as in \code{\link{lm}}).}
  \item{na.action}{what to do with rows that have missing values in the variables used:
    \code{\link{na.omit}} (the default) drops them, \code{\link{na.exclude}} drops them but
    pads \code{fitted}, \code{residuals} and \code{predict} (without \code{newdata}) with
    \code{NA}, \code{\link{na.fail}} refuses them.}
}
\details{
The formula is read as \code{\link{lm}} reads it (\code{.}, \code{offset()}); see
\code{\link{fit_lmm}} for \code{update} and the other methods. A point where the correlation
structure is undefined (not positive definite, or a coefficient matrix that cannot be
inverted) is a failed trial of the search, never the end of the fit. The coefficients' tests
use the residual degrees of freedom, or with \code{ddf = "satterthwaite"} or
\code{"kenward-roger"} (in \code{summary}, \code{anova} and \code{confint}) the small-sample
approximations, which account for the estimated correlation and variance parameters.
}
\value{
An object of class \code{"quor_gls"} with the methods of \code{\link{fit_lmm}}'s fits
(without levels) and the estimated correlation parameters on their natural scale in
\code{$correlation}; \code{anova}, \code{confint}, \code{residuals} and \code{plot} as in
\code{\link{quor-inference}}.
}
\examples{
fit <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
summary(fit)
summary(fit, ddf = "kenward-roger")
fit$correlation
}
\keyword{models}
