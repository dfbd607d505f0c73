\name{quor-inference}
\alias{quor-inference}
\alias{anova.quor_fit}
\alias{confint.quor_fit}
\alias{residuals.quor_fit}
\alias{fitted.quor_fit}
\alias{plot.quor_fit}
\alias{is_boundary}
\title{Tests, Intervals, Residuals and Diagnostic Plots of quor's Fits}
\description{
Methods of R's generics for the fits of \code{\link{fit_lmm}}, \code{\link{fit_gls}},
\code{\link{fit_gnls}} and \code{\link{fit_nlmm}}: Wald F tests of the fixed effects and
likelihood-ratio comparisons (\code{anova}), confidence intervals for every parameter
(\code{confint}), residuals of several types and levels, and diagnostic plots.
}
\usage{
\method{anova}{quor_fit}(object, ..., type = c("sequential", "marginal"))
\method{confint}{quor_fit}(object, parm, level = 0.95, ...)
\method{residuals}{quor_fit}(object, type = c("response", "pearson", "normalized"), level, ...)
\method{fitted}{quor_fit}(object, level, ...)
\method{plot}{quor_fit}(x, which = NULL, ask = NULL, ...)
is_boundary(fit)
}
\arguments{
  \item{object, x, fit}{a fit of one of quor's models.}
  \item{...}{for \code{anova}, further fits to compare; the other methods take no further
    arguments and refuse them.}
  \item{type}{for \code{anova}, \code{"sequential"} (each term given the terms before it) or
    \code{"marginal"} (each term given all the others); for \code{residuals}, the type.}
  \item{parm}{the parameters, by name or position among the rows (all by default).}
  \item{level}{for \code{confint}, the confidence level; for \code{residuals} and
    \code{fitted} of a mixed fit, the grouping level: 0 for the population, \eqn{k} for the
    \eqn{k} outermost levels (by default the finest). A nonlinear mixed fit keeps levels 0 and
    the finest.}
  \item{which}{the plots to draw (see Details); by default 1 to 4 for mixed fits, 1 and 2
    otherwise.}
  \item{ask}{whether to wait before each new plot; by default when several plots go to an
    interactive device.}
}
\details{
\code{anova(fit)} gives one row per fixed-effects term (a nonlinear model's parameters are
each a term) with the numerator and denominator degrees of freedom, the F statistic and its
p-value. The statistic is the Wald statistic of the term's coefficients over their number;
the denominator degrees of freedom are the containment degrees of freedom of
\code{summary} for mixed fits (the level within whose groups the space the term adds to the
terms before it is constant; see \code{\link{fit_lmm}}) and the residual degrees of
freedom otherwise. In a balanced design these are the classical F tests of each error
stratum of \code{aov()}, under any contrasts. Marginal tests of main effects in the presence of interactions depend on the
contrasts, as in any Wald test.

\code{anova(fit1, fit2, ...)} tabulates the degrees of freedom, AIC, BIC and log-likelihood of
each fit and, for each fit after the first, the likelihood-ratio statistic
\eqn{2(l_1 - l_0)} against the fit before it (the fit with more parameters as \eqn{l_1}) with
its chi-squared p-value on the difference in degrees of freedom. The fits must be to the same
observations and by the same method; REML fits must have the same fixed effects, since a
restricted likelihood is that of the residuals from the fixed-effects space. Testing a
variance component at zero this way is conservative (the null value is on the boundary).

\code{confint} gives the fixed effects with t quantiles on their degrees of freedom (as in
\code{summary}), then the variance parameters: for mixed fits \code{sd(<term>|<level>)} and
\code{cor(<term>,<term>|<level>)} per level (the identity and compound-symmetry kinds repeat
their one standard deviation and correlation), then \code{sigma}; for fits with a correlation
structure its parameters under their printed names, then \code{sigma}. Variance intervals are
Wald intervals from the observed information (central second differences) of the
log-likelihood with \code{sigma} free and the fixed effects profiled out (integrated out under
REML), on scales where every value is admissible: log standard deviations and log
\code{sigma}, Fisher's z of correlations, the logit of a continuous AR(1) or nugget parameter,
the log of a range; ARMA coefficients keep their own scale. They are transformed back, so they
stay in range. For \code{fit_gnls} the information of \code{sigma} is taken on the residual
degrees of freedom, as its estimate is; for \code{fit_nlmm} it is that of the final
linearization. Such intervals are unreliable when an estimate is near its boundary (a
standard deviation near zero, a correlation near \eqn{\pm 1}{+-1}) or the groups are few; where
the information is not positive definite the intervals are \code{NA} with a warning. At a
boundary fit (see below) the parameters at the boundary (a standard deviation of zero, a
correlation of \eqn{\pm 1}{+-1}) have none, with a warning naming them; the others, sigma
included, take their intervals from the information of the model at that boundary, the
parameters there held fixed.

Residuals: \code{"response"} is observed less fitted; \code{"pearson"} divides by the modelled
standard deviation (\code{sigma}, over the square root of the weight where \code{fit_gls} had
weights); \code{"normalized"} also removes the within-group correlation, premultiplying each
group's Pearson residuals by the inverse Cholesky factor of its correlation matrix, so that
they are uncorrelated with unit variance under the model (for fits without a correlation
structure they equal the Pearson residuals).

\code{plot(fit, which)} draws, in base graphics: 1, standardized residuals against fitted
values with a smooth; 2, a normal QQ plot of the normalized residuals; 3 (mixed fits), a
normal QQ plot of the predicted random effects, each term standardized; 4, observed against
fitted values per group as small multiples (the finest grouping of a mixed fit, the
correlation groups of a fit with a structure; at most 36 groups).

\code{is_boundary(fit)} is \code{TRUE} for a linear mixed fit whose covariance of random
effects was fitted on its boundary (see \code{\link{fit_lmm}}), and for a GLS or nonlinear
least-squares fit whose one correlation parameter lies at the edge of its range (see
\code{\link{cor_ar1}}); \code{fit$boundary} says what lies there.
}
\value{
\code{anova}: a data frame of class \code{"anova"}. \code{confint}: a matrix with one row per
parameter and columns for the lower and upper limits. \code{residuals}, \code{fitted}:
vectors lined up with the data's rows (padded with \code{NA} under \code{na.exclude}).
\code{plot}: the fit, invisibly. \code{is_boundary}: \code{TRUE} or \code{FALSE}.
}
\examples{
fit <- fit_lmm(weight ~ Time * Diet, ~ Time | Chick, ChickWeight, method = "ML")
anova(fit)
anova(fit, type = "marginal")
small <- fit_lmm(weight ~ Time * Diet, ~ 1 | Chick, ChickWeight, method = "ML")
anova(small, fit)
confint(fit, c("Time", "sd(Time|Chick)", "sigma"))
head(residuals(fit, type = "pearson", level = 0))
gls <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
confint(gls)
oldpar <- par(mfrow = c(1, 2))
plot(fit, which = 1:2)
par(oldpar)
is_boundary(fit_lmm(log(conc) ~ time, ~ time | Subject, Indometh))
}
\keyword{models}
