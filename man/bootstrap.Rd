\name{bootstrap}
\alias{bootstrap}
\alias{print.quor_bootstrap}
\title{Parametric Bootstrap of a Fit}
\description{
Refits the model to responses simulated from the fit, reproducibly for a seed on any number
of cores, and keeps a statistic of each refit; failed refits are counted with their
messages.
}
\usage{
bootstrap(fit, nsim = 200, statistic = NULL, seed = NULL, cores = 1, level = 0)
}
\arguments{
  \item{fit}{a fit of one of quor's models.}
  \item{nsim}{the number of replicates.}
  \item{statistic}{a function of a fit giving the numbers to keep; by default the
    coefficients and the variance parameters under \code{confint}'s names.}
  \item{seed}{a number: replicate \eqn{r} draws from the \eqn{r}-th L'Ecuyer-CMRG stream
    after it (see \code{\link[parallel]{nextRNGStream}}), so that the result does not depend on
    \code{cores}. The caller's random numbers are left as they were.}
  \item{cores}{the processes to refit on (forked, by \code{\link[parallel]{mclapply}}).}
  \item{level}{the levels whose predicted random effects the simulation keeps (see
    \code{\link{simulate.quor_fit}}).}
}
\details{
Each replicate simulates a response with \code{simulate(fit, 1, level = level)} and refits
the fit's call to it (the response replaced, everything else as in the call). A refit or
statistic that fails is recorded in \code{$failures} with its message and leaves a row of
\code{NA}; the warnings of each replicate are kept in \code{$warnings}. \code{print} shows
the counts, the failures' messages, and the estimates with the replicates' means and
standard deviations. \code{confint(fit, method = "boot")} gives percentile intervals from
it.

With \code{cores} above 1 the replicates are shared out among that many forked processes
(\code{parallel::mclapply()}), each refitting its share on one thread; each replicate has its
own stream of random numbers, so that the result is the same on any number of cores. A number
of replicates whose results would not fit in the memory the system has available is refused
before anything is allocated.
}
\value{
An object of class \code{"quor_bootstrap"}: \code{t0} (the statistic of the fit), \code{t}
(a matrix with a row per replicate), \code{nsim}, \code{failures} (a data frame of
\code{replicate} and \code{message}), \code{warnings}, \code{seed} and \code{level}.
}
\examples{
fit <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight)
boot <- bootstrap(fit, 20, seed = 1)
boot
apply(boot$t, 2, quantile, c(0.025, 0.975))
}
\keyword{models}
