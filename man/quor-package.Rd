\name{quor-package}
\alias{quor-package}
\alias{quor}
\docType{package}
\title{Mixed-Effects, Generalized Least Squares and Pharmacokinetic Models}
\description{
Fits linear mixed-effects models with nested grouping levels (\code{\link{fit_lmm}}) and
generalized least-squares models with within-group correlation structures
(\code{\link{fit_gls}}). The numerical work is done by a C++ core that reduces the model
matrix group by group with Householder decompositions.
}
\examples{
fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
summary(fit)
}
\keyword{package}
