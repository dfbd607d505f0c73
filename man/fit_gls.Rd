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
  \item{data}{a data frame (variables not in it are taken from the formula's environment), or a source of
    rows elsewhere: \code{\link{db_data}()} or \code{\link{cluster_data}()}.}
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

The search does not pass over the rows at each of its trials where the model lets it. Where
the residual model acts on each correlation group through a matrix that depends on the group's
shape alone (its size, the positions or times of its rows and, with \code{\link{var_strata}},
their strata: AR(1), ARMA, exchangeable and unstructured correlations), the groups of one
shape share that matrix, and a trial costs a factor of each shape's matrix and a sum of
cross-products of the rows formed once (the log-likelihood's gradient too, which the
quasi-Newton searches take). An autoregression on long series (\code{cor_ar1},
\code{cor_arma} with \code{q = 0} on consecutive times) takes the cross-products of the rows
and their lags in the same way, and a variance function without a correlation the weighted
cross-product of the rows. The maximum's estimates and log-likelihood are always computed from
the whitened rows themselves. ARMA whitening is the Kalman filter of the process (time
linear in the rows, also for times with gaps), and the searches of ARMA and variance
parameters start with Newton steps from the residuals' moments or the start.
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
