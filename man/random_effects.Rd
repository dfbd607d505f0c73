\name{random_effects}
\alias{random_effects}
\alias{random_effects.quor_lmm}
\alias{random_effects.quor_nlmm}
\alias{variance_components}
\title{Random Effects and Variance Components of a Mixed Model}
\description{
The predicted random effects of each grouping level and the estimated standard deviations,
correlations and covariances of the random effects and the residuals.
}
\usage{
random_effects(object, ...)
\method{random_effects}{quor_lmm}(object, se = FALSE, ...)
\method{random_effects}{quor_nlmm}(object, se = FALSE, ...)
variance_components(object, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{fit_lmm}} or \code{\link{fit_nlmm}}.}
  \item{se}{whether to give the standard deviations of the prediction errors (see
    \code{\link{quor-predict}}; for a nonlinear fit, those of its final linearization).}
  \item{...}{not used.}
}
\value{
\code{random_effects}: a list with one data frame per level, outermost first, one row per
group (nested groups are labelled \code{"outer/inner"}); with \code{se}, per level a list of
the \code{effects} and their \code{se} in data frames of the same shape. \code{variance_components}: a list
with, per level, the standard deviations \code{sd}, the \code{correlation} and
\code{covariance} matrices, and the residual standard deviation.
}
\examples{
fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
head(random_effects(fit)$Chick)
head(random_effects(fit, se = TRUE)$Chick$se)
variance_components(fit)$Chick$sd
}
\keyword{models}
