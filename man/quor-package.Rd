\name{quor-package}
\alias{quor-package}
\alias{quor}
\docType{package}
\title{Mixed-Effects, Generalized Least Squares and Pharmacokinetic Models}
\description{
Fits linear mixed-effects models with nested grouping levels (\code{\link{fit_lmm}}),
generalized least-squares models (\code{\link{fit_gls}}), nonlinear least-squares and
nonlinear mixed-effects models (\code{\link{fit_gnls}}, \code{\link{fit_nlmm}}), with
within-group correlation structures (\code{\link{cor_ar1}}) and variance functions
(\code{\link{var_power}}). The numerical work is done by a C++ core that reduces the model
matrix group by group with Householder decompositions.
}
\section{Threads}{
The mixed models' loops over the groups of a level (the decompositions, the back
substitution and the inversion of the stored factor) run on several threads:
\code{options(quor.threads = n)} sets how many, by default 2 (the convention for packages,
which \command{R CMD check} also expects), and never more than \env{OMP_THREAD_LIMIT}
allows. The results are the same to the last bit for every number of threads: each group's
work is its own, and sums over the groups are taken in group order.
}
\examples{
fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
summary(fit)
}
\keyword{package}
