\name{fit_gls}
\alias{fit_gls}
\title{Generalized Least Squares}
\description{
Fits a linear model whose errors may be correlated within groups and have known relative
variances, by maximizing the profiled (restricted) log-likelihood over the parameters of the
correlation structure.
}
\usage{
fit_gls(model, data, correlation = NULL, weights = NULL, method = c("REML", "ML"))
}
\arguments{
  \item{model}{a two-sided formula.}
  \item{data}{a data frame; rows with missing values in the variables used are dropped.}
  \item{correlation}{\code{NULL} or a structure from one of the constructors in
    \code{\link{cor_ar1}}.}
  \item{weights}{known weights, one per row of \code{data}: observation \eqn{i} has variance
    \eqn{\sigma^2 / w_i}.}
  \item{method}{\code{"REML"} or \code{"ML"}.}
}
\value{
An object of class \code{"quor_gls"} with the methods of \code{\link{fit_lmm}}'s fits
(without levels) and the estimated correlation parameters on their natural scale in
\code{$correlation}.
}
\examples{
fit <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
summary(fit)
fit$correlation
}
\keyword{models}
