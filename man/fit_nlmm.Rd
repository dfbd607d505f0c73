\name{fit_nlmm}
\alias{fit_nlmm}
\title{Nonlinear Mixed-Effects Models}
\description{
Fits a nonlinear mixed-effects model by alternating a maximum-likelihood fit of the random
effects' covariance for the linearized model with penalized Gauss-Newton steps on all fixed
and random effects.
}
\usage{
fit_nlmm(model, data, fixed, random, groups, start, covariance = "diagonal",
         control = list(), subset = NULL, na.action = na.omit)
}
\arguments{
  \item{model}{a two-sided formula whose right side uses the parameters and the data.}
  \item{data}{a data frame.}
  \item{fixed}{the parameters, as \code{a + b ~ 1} or a character vector.}
  \item{random}{the parameters with random effects (a subset of \code{fixed}).}
  \item{groups}{the grouping, \code{~ g} or nested \code{~ a/b} (outermost first).}
  \item{start}{named starting values of the fixed effects.}
  \item{covariance}{\code{"diagonal"}, \code{"logchol"}, \code{"matrixlog"} or
    \code{"identity"}.}
  \item{control}{as for \code{\link{fit_gnls}}.}
  \item{subset, na.action}{rows to fit and the handling of missing values, as in
    \code{\link{fit_lmm}}.}
}
\details{
The model is checked as in \code{\link{fit_gnls}}: every fixed effect used, one finite number
per row with finite derivatives at the starting values. Rows may come in any order.
}
\value{
An object of class \code{"quor_nlmm"}: fixed effects with standard errors, random effects
per group, variance components, the log-likelihood of the final linearization (so AIC and
BIC), fitted values, residuals, \code{predict} at the population (\code{level = 0}) or group
level, and the convergence status in words; \code{anova}, \code{confint} (on the final
linearization), \code{residuals} and \code{plot} as in \code{\link{quor-inference}}.
}
\examples{
fit <- fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) *
                  (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)),
                Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1,
                groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
summary(fit)
}
\keyword{models}
