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
which \command{R CMD check} also expects). A count above what the machine can run at once
(its cores, within \env{OMP_THREAD_LIMIT} where set) is refused. The threads are the
package's own: between loops they sleep, so that on a machine busy with other work more
threads than free cores cost little; each loop's groups are taken in chunks by whichever
thread is free. The results are the same to the last bit for every number of threads: each
group's work is its own, and sums over the groups are taken in group order.
}
\examples{
fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
summary(fit)
}
\keyword{package}
