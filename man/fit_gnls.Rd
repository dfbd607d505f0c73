\name{fit_gnls}
\alias{fit_gnls}
\title{Generalized Nonlinear Least Squares}
\description{
Fits a nonlinear regression by Gauss-Newton iterations with step halving, with an optional
within-group correlation structure (its parameters estimated by maximum likelihood) and known
variance weights.
}
\usage{
fit_gnls(model, data, start, fixed = NULL, correlation = NULL, weights = NULL,
         control = list(), subset = NULL, na.action = na.omit)
}
\arguments{
  \item{model}{a two-sided formula such as \code{rate ~ Vm * conc / (K + conc)}; derivatives
    come from \code{deriv()} where it can differentiate the expression, otherwise from central
    differences. The right side may be a self-starting model of \pkg{stats}
    (\code{\link{SSlogis}}, \code{\link{SSmicmen}}, \code{\link{SSfol}}, ...), whose own
    derivatives are then used.}
  \item{data}{a data frame.}
  \item{start}{named starting values: one per parameter (with covariate models, the
    intercepts; the other coefficients start at 0) or one per coefficient. For a
    self-starting model it may be left out, and \code{\link{getInitial}} computes them from
    the rows to fit.}
  \item{fixed}{\code{NULL} (each parameter of \code{start} a constant), or a list of
    formulas making parameters linear predictors of covariates, such as
    \code{list(Vm ~ treated, K ~ 1)} (several parameters may share one formula,
    \code{lKe + lKa ~ 1}). A parameter with covariates has coefficients named
    \code{<parameter>.<term>}, such as \code{Vm.(Intercept)} and \code{Vm.treated}.}
  \item{correlation}{\code{NULL} or a structure from \code{\link{cor_ar1}} and its siblings.}
  \item{weights}{known weights, one per row of \code{data} (observation \eqn{i} has variance
    \eqn{\sigma^2 / w_i}), or a variance function such as \code{\link{var_power}()} whose
    parameters are estimated with the others.}
  \item{control}{a list with \code{max_iterations} (50), \code{min_factor} (1/1024) and
    \code{tolerance} (1e-6, on the relative offset of the increment).}
  \item{subset, na.action}{rows to fit and the handling of missing values, as in
    \code{\link{fit_lmm}}.}
}
\details{
Every parameter in \code{start} must appear in the model, and the model must give one finite
number per row, with finite derivatives, at the starting values. A model that warns passes
its warnings on; one that fails ends the fit with its error. The fit ends with an error when
the derivatives are singular at the estimates (the parameters are not identified). With
\code{max_iterations = 0} the estimates are the starting values, with the status
\dQuote{iteration limit reached}.
}
\value{
An object of class \code{"quor_gnls"} with \code{print}, \code{summary} (estimates, standard
errors, residual standard error, convergence status in words), \code{coef}, \code{vcov},
\code{fitted}, \code{residuals}, \code{predict} (with standard errors and intervals, see
\code{\link{quor-predict}}), \code{simulate} and \code{logLik} methods, and \code{anova},
\code{confint} and \code{plot} as in \code{\link{quor-inference}}.
}
\examples{
fit <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                start = c(Vm = 200, K = 0.1))
summary(fit)
# The maximum rate depending on the treatment, as a covariate model.
fit_gnls(rate ~ Vm * conc / (K + conc), transform(Puromycin, treated = state == "treated"),
         start = c(Vm = 200, K = 0.1), fixed = list(Vm ~ treated, K ~ 1))
# A self-starting model needs no start.
fit_gnls(density ~ SSlogis(log(conc), Asym, xmid, scal), DNase[DNase$Run == 1, ])
}
\keyword{models}
