\name{cor_ar1}
\alias{cor_ar1}
\alias{cor_car1}
\alias{cor_arma}
\alias{cor_exchangeable}
\alias{cor_unstructured}
\alias{cor_spatial}
\title{Within-Group Correlation Structures}
\description{
Correlation structures for the \code{correlation} argument of \code{\link{fit_gls}},
\code{\link{fit_gnls}}, \code{\link{fit_lmm}} and \code{\link{fit_nlmm}}. Each takes a formula
\code{~ covariate | g}: observations of different groups \code{g} are independent, and within
a group the correlation follows from the covariate. In the mixed fits the groups lie within
the finest grouping level and default to its groups (\code{~ time} alone).
}
\usage{
cor_ar1(form = ~ 1, value = 0)
cor_car1(form = ~ 1, value = 0.2)
cor_arma(form = ~ 1, p = 0, q = 0, value = NULL)
cor_exchangeable(form = ~ 1, value = 0)
cor_unstructured(form = ~ 1, parametrisation = c("spherical", "natural"))
cor_spatial(form = ~ 1, kernel = c("exponential", "gaussian", "spherical", "linear",
            "rational"), nugget = FALSE, range = NULL, nugget_value = 0.1)
}
\arguments{
  \item{form}{\code{~ 1 | g} for \code{cor_ar1} and \code{cor_exchangeable} (order within the
    group as in the data), or \code{~ time | g} for \code{cor_ar1} with equally spaced times
    (the rows are ordered by time; uneven times are refused, with a pointer to
    \code{cor_car1} or \code{cor_arma}); \code{~ time | g} for \code{cor_car1} (real times) and
    \code{cor_arma} (whole-number times, at most \eqn{10^7} in absolute value: the correlations
    of every lag up to the largest difference within a group are tabulated); \code{~ position | g}
    for \code{cor_unstructured}; \code{~ x + y | g} (coordinates) for \code{cor_spatial}.}
  \item{value}{starting value of the coefficient(s); for \code{cor_arma} \code{NULL} means
    zeros.}
  \item{p, q}{autoregressive and moving-average orders.}
  \item{parametrisation}{\code{"spherical"} keeps every correlation matrix positive definite;
    \code{"natural"} takes each correlation as its own parameter. Both span the same
    matrices and reach the same maximum. Its likelihood can have several maxima: the search
    starts from the moment correlations of least-squares residuals, from the AR(1) and
    exchangeable matrices nearest them and from no correlation, searches each coarsely and
    the best fully; for the natural parametrisation it runs in spherical parameters before a
    final pass in its own.}
  \item{kernel}{the correlation as a function of distance over the range.}
  \item{nugget}{whether the correlation at distance 0+ is below 1.}
  \item{range, nugget_value}{starting values.}
}
\details{
A structure with one parameter (\code{cor_ar1}, \code{cor_car1}, \code{cor_exchangeable},
\code{cor_spatial} without a nugget) has a likelihood that can have several maxima: a fit's
first search tries values spread over the parameter's whole range, then searches around the
best and checks the maximum (a peak at a kink of a piecewise kernel counts). Where the
likelihood rises all the way to the edge of the range (no correlation at all, for example),
the fit follows it there, and a GLS or nonlinear least-squares fit says
\code{"boundary fit: ..."} (\code{\link{is_boundary}}).
With \code{cor_spatial}'s nugget the range is searched that way first, the nugget at its
start.

\code{cor_car1} and \code{cor_spatial} read their covariate in units of its median step
between times (or distance within groups), so that the fit does not depend on its units:
the same maximum for times in days or hours. \code{Phi} is reported per unit of the given
times; where the units put it beyond what a double can tell (closer to 1 than
\eqn{10^{-10}}{1e-10}, or below the smallest double) the fit is refused with a message to
rescale the times.

What no data can support is refused when a fit binds the structure to its data: a
correlation whose groups all have one observation, ARMA orders \eqn{p + q} beyond the largest
time span within a group, and unstructured positions whose pairs do not all occur together in
some group (which also stops a continuous covariate used as positions).
}
\value{An object of class \code{"quor_cor"}.}
\examples{
cor_arma(~ Time | Chick, p = 1, q = 1)
fit <- fit_gls(weight ~ Time, ChickWeight[ChickWeight$Time <= 8, ],
               correlation = cor_car1(~ Time | Chick))
fit$correlation
}
\keyword{models}
