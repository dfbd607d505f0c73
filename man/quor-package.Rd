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
\section{Progress}{
Long work reports its progress on one line of the console, redrawn as it goes: the
evaluations of a fit's search, the rows read from a database (\code{\link{db_data}}), the
replicates of \code{\link{bootstrap}} (with \code{cores > 1}, those of its first share)
and the parameters of \code{profile} and of \code{confint(method = "profile")}, with the time
taken and, where the total is known, the share done and the time left. Work within other work
(a replicate's refit) reports nothing of its own. \code{options(quor.progress = )} decides:
\code{FALSE} never, \code{TRUE} once the work has run for two seconds, a number once it has
run that many seconds. The default is \code{TRUE} in an interactive session and \code{FALSE}
otherwise, so that scripts and tests stay silent.
}
\examples{
fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
summary(fit)
}
\keyword{package}
