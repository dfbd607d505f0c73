\name{var_power}
\alias{var_power}
\alias{var_fixed}
\alias{var_strata}
\alias{var_exp}
\alias{var_const_power}
\title{Variance Functions}
\description{
Variance functions for the \code{weights} argument of \code{\link{fit_gls}},
\code{\link{fit_lmm}}, \code{\link{fit_gnls}} and \code{\link{fit_nlmm}}: the residual standard
deviation of observation \eqn{i} is \eqn{\sigma g_i}{sigma g_i}, with \eqn{g_i} a function of a
covariate \eqn{v_i} and parameters \eqn{\delta}{delta} that the fit estimates with the others
by maximizing the (restricted) log-likelihood.
}
\usage{
var_fixed(form)
var_strata(form, value = NULL, fixed = FALSE)
var_power(form = ~ fitted(.), value = 0, fixed = FALSE)
var_exp(form = ~ fitted(.), value = 0, fixed = FALSE)
var_const_power(form = ~ fitted(.), value = c(const = 1, power = 0), fixed = FALSE)
}
\arguments{
  \item{form}{\code{~ v} (a covariate, any expression of the data's columns), \code{~ v | s}
    (one set of parameters per stratum of \code{s}), or \code{~ 1 | s} for
    \code{var_strata}. \code{fitted(.)} stands for the fit's fitted values (a call, so it
    cannot be taken for a column): \code{~ fitted(.)} or \code{~ fitted(.) | s}.}
  \item{value}{starting values: one, or one per stratum. For \code{var_strata} the ratios of
    the strata's standard deviations to the first stratum's (its own is 1), by name or in the
    order of the strata, with or without the first.}
  \item{fixed}{\code{TRUE} keeps the parameters at \code{value}: they are not estimated and
    do not count in \code{logLik()}'s degrees of freedom.}
}
\details{
\tabular{ll}{
  \code{var_fixed(~ v)} \tab \eqn{g = \sqrt{v}}{g = sqrt(v)}: variance proportional to
    \eqn{v > 0}; no parameter. \cr
  \code{var_strata(~ 1 | s)} \tab \eqn{g = \delta_s}{g = delta_s}, \eqn{\delta = 1}{delta = 1}
    in the first stratum; parameters \code{ratio(<stratum>)}. \cr
  \code{var_power(~ v)} \tab \eqn{g = |v|^\delta}{g = |v|^delta}, \eqn{v > 0}; parameter \code{power}. \cr
  \code{var_exp(~ v)} \tab \eqn{g = \exp(\delta v)}{g = exp(delta v)}; parameter \code{rate}. \cr
  \code{var_const_power(~ v)} \tab \eqn{g = c + |v|^\delta}{g = c + |v|^delta}, \eqn{c > 0},
    \eqn{v \ge 0}{v >= 0}; parameters \code{const} and \code{power}. Where
    \eqn{v = 0}{v = 0} the power term is 0 (its limit for positive powers) whatever the power:
    there \eqn{g = c}, so that the combined additive and proportional error model of
    pharmacokinetics (\code{var_const_power()}, fitted concentrations zero at the dose) is
    smooth in its parameters. \cr
}
With strata (\code{~ v | s}) each stratum has its own parameters, named with the stratum in
parentheses. Known weights and a variance function do not combine in one fit: known
weights \eqn{w} are \code{var_fixed(~ 1 / w)}.

A function of the fitted values is fitted by iteration: the fit is repeated with the
covariate held at the previous fit's fitted values (at first those of least squares, or of the
model at its starting values) until they agree to a relative \eqn{10^{-8}}; a fit that does
not settle in 50 rounds says so in its status. The mixed fits use the fitted values of the
finest grouping level.

Each fit scales its rows by \eqn{1 / g_i} before any correlation structure whitens them, and
the log-likelihood gains \eqn{-\sum_i \log g_i}{-sum log g_i}. Refused: a covariate that is not
finite or, for \code{var_fixed} and \code{var_power}, not positive (and for
\code{var_const_power} negative), and a stratum with one observation whose variance would be
estimated.

The estimates are in the fit's \code{$variance}; \code{print} and \code{summary} show them,
and \code{\link[=confint.quor_fit]{confint}} gives intervals (on the log scale for ratios and
the constant).
}
\value{An object of class \code{"quor_var"}.}
\seealso{\code{\link{cor_ar1}} for within-group correlation.}
\examples{
fit <- fit_gls(weight ~ Time * Diet, ChickWeight, weights = var_power())
fit$variance
fit_gls(weight ~ Time, ChickWeight, weights = var_strata(~ 1 | Diet))$variance
}
\keyword{models}
