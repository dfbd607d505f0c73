\name{fit_lmm}
\alias{fit_lmm}
\title{Linear Mixed-Effects Models}
\description{
Fits a linear mixed-effects model with one or more nested grouping levels by maximum
likelihood or restricted maximum likelihood.
}
\usage{
fit_lmm(fixed, random, data, method = c("REML", "ML"), covariance = "logchol",
        correlation = NULL, weights = NULL, subset = NULL, na.action = na.omit,
        control = list())
}
\arguments{
  \item{fixed}{a two-sided formula for the fixed effects, such as \code{y ~ x}.}
  \item{random}{a one-sided formula \code{~ terms | g} for the random effects and the
    grouping factor; nested levels are written outermost first, \code{~ 1 | a/b}, and then
    share the terms. To give each level its own terms, a named list of one-sided formulas,
    outermost first: \code{list(site = ~ 1, subject = ~ x)}; there each factor must nest in
    the one before it by its labels (a subject's label in one site only), so that crossed
    factors are refused rather than nested. Each level must split the groups of the one
    before it; crossed grouping factors (\code{~ 1 | a + b}) cannot be fitted.}
  \item{data}{a data frame, or a source of rows elsewhere: \code{\link{db_data}()} (a database table or
    query) or \code{\link{cluster_data}()} (the shares of a cluster's workers).}
  \item{method}{\code{"REML"} or \code{"ML"}.}
  \item{covariance}{the form of each level's random-effects covariance:
    \code{"logchol"} or \code{"matrixlog"} (general; the two names give the same fit),
    \code{"diagonal"}, \code{"identity"} (a multiple of the identity) or
    \code{"compsymm"} (compound symmetry, which needs at least two random-effects terms).}
  \item{correlation}{\code{NULL} or a within-group correlation structure from the
    constructors in \code{\link{cor_ar1}}. Its groups must lie within the groups of the
    finest grouping level, and without a grouping of its own (\code{cor_ar1(~ time)}) it takes
    them; a structure whose groups cross that level is refused.}
  \item{weights}{known weights, one per row of \code{data} (observation \eqn{i} has variance
    \eqn{\sigma^2 / w_i}), or a variance function such as \code{\link{var_power}()} whose
    parameters are estimated with the others.}
  \item{subset}{an optional expression, evaluated in \code{data}, selecting the rows to fit
    (as in \code{\link{lm}}).}
  \item{na.action}{what to do with rows that have missing values in the variables used:
    \code{\link{na.omit}} (the default) drops them, \code{\link{na.exclude}} drops them but
    pads \code{fitted}, \code{residuals} and \code{predict} (without \code{newdata}) with
    \code{NA} so that they line up with the data's rows, \code{\link{na.fail}} refuses them.}
  \item{control}{a list of settings of the search: \code{em_iterations} (EM iterations of
    the engine after the start, default 0), \code{iterations} and \code{evaluations} (the
    most iterations and log-likelihood evaluations of the bounded search, defaults 300 and
    600) and \code{tolerance} (its relative tolerance on the log-likelihood, default
    \code{1e-10}).}
}
\details{
The random effects of level \eqn{i} are \eqn{b = \Lambda_i u}{b = Lambda_i u} with
\eqn{u \sim N(0, \sigma^2 I)}{u ~ N(0, sigma^2 I)}: \eqn{\Lambda_i}{Lambda_i} is the
level's relative covariance factor, returned as \code{fit$factors} (outermost level first;
\code{fit$relative_covariance} is \eqn{\Lambda_i \Lambda_i'}{Lambda_i Lambda_i'}). The
model matrix is decomposed group by group once (without a residual model a block of groups at
a time, so that it never exists whole); the profiled log-likelihood is then penalized least
squares on the decomposed rows, evaluated in compiled code on as many threads as
\code{options(quor.threads)} allows, with the same result on every number of threads. Each
covariance kind is a map from parameters with simple bounds to \eqn{\Lambda_i}{Lambda_i}: a
lower-triangular factor with a non-negative diagonal (general), non-negative standard
deviations (diagonal), one (identity), or the two non-negative roots of compound symmetry's
eigenvalues. A bounded quasi-Newton search (\code{\link{nlminb}}) maximizes it, with the
analytic gradient on models of one level. A model of one level starts from the moment
estimate of its relative covariance: each group's least-squares random effects about the
least-squares fixed effects have the covariance \eqn{D + \sigma^2 (Z_j'Z_j)^{-1}}{D +
sigma^2 (Z_j'Z_j)^-1}, whose mean over the groups, less the mean sampling part with
\eqn{\sigma^2}{sigma^2} from the residual within the groups, estimates \eqn{D}, and
\eqn{D / \sigma^2}{D / sigma^2} is the start (its eigenvalues kept at least a thousandth of
the largest); a model of several levels, or one
whose rows do not determine that estimate, starts from the engine's built-in start. A
singular covariance (a standard deviation of zero, a correlation of \eqn{\pm 1}{+-1}, a
vanishing level) is an ordinary point of this search: parameters on their bounds. The search
goes on from the better side of a saddle where it comes to rest on one, and ends with a Newton
step on differences of the gradient, within the bounds (parameters whose step would cross a
bound are put on it). The result's \code{status} is \code{"converged"} where
those derivatives show a maximum (flat along a variance component at its boundary, concave
otherwise); anything else is said in \code{print} and \code{summary} and as a warning.

Boundary fits: a fit with covariance parameters on their bounds is flagged by
\code{\link{is_boundary}}, and \code{print} and \code{summary} say \code{"boundary fit:
..."} and what lies there. Its \code{logLik} keeps the degrees of freedom of the model as
specified.
Fixed effects and random-effects predictions then solve the mixed-model equations. The fixed effects' degrees of freedom follow containment: each term belongs to
the outermost level within whose groups the space it adds to the terms before it is
constant; it gets that level's groups less the enclosing level's less the columns
estimated at the level (terms varying within the finest groups, and the intercept, get
the observations less the finest groups less the columns estimated there). The rule reads
the space a term adds, not its columns, so that it does not depend on the contrasts: in a
balanced design it gives the error strata of \code{aov()}. A term that varies within a
level's groups only as that level's random slopes do (the slope's variable, or its
interaction with a factor constant within the groups) is tested against the groups' slopes:
it gets that level's groups less those of the nearest enclosing level with slopes (none at
the outermost) less the columns estimated in the slopes' stratum, the population's slope
among them; in a balanced design that is the exact test of the groups' least-squares slopes.
\code{summary}, \code{anova} and
\code{confint} take \code{ddf = "satterthwaite"} or \code{"kenward-roger"} for the
small-sample approximations instead (see \code{\link{quor-inference}}), which also hold in
unbalanced data, with random slopes and with a residual model.

A correlation structure or a variance function (the residual model) makes the errors'
covariance \eqn{\sigma^2 G R G}{sigma^2 G R G} within each group of the finest level
(\eqn{G} the variance function's standard deviations, \eqn{R} the correlation): the rows are
scaled by \eqn{G^{-1}} and whitened by \eqn{R}'s factor, the engine decomposes and evaluates
the transformed model, and the log-likelihood gains the transformation's log-determinant.
The residual model's parameters are estimated with the covariance parameters by the bounded
search on all of them from the start (the residual model's starting values and the
covariance parameters' maximum there), with finite-difference derivatives and Newton steps
at its end; a correlation whose likelihood can have several maxima is then profiled over a
scan of its range, and searched again from a better region where one is found. The
covariance parameters live on the scale of the transformed design there. A point where the
residual model is undefined is a failed trial. The estimates are in
\code{$correlation} and \code{$variance}, shown by \code{print} and \code{summary}, counted in
\code{logLik()}'s degrees of freedom and given intervals by \code{confint}; normalized
residuals are whitened by the estimated correlation. A boundary fit keeps the residual
model's estimates.

The formulas are read as \code{\link{lm}} reads them: variables are taken from
\code{data} or else from the formula's environment, \code{.} stands for the other columns of
\code{data}, and \code{offset()} terms are honoured in the fit and in \code{predict}.
\code{update(fit, . ~ . + x)} refits with a changed formula or other arguments.

Rows may come in any order; groups need not be sorted. A nested level is the combination of
its grouping with the outer ones, so \code{~ 1 | a/b} works whether or not the labels of
\code{b} repeat across \code{a}. A single group is fitted (its variance component is then
barely identified and may go to the boundary). The fit refuses, with a message saying why: a
rank-deficient fixed-effects design, a model with no fixed effects, a response that the fixed
effects fit exactly (no residual variation), random-effects terms that are not finite, zero
throughout or collinear, groups of the finest level that all have no more observations than
random-effects terms (the random effects and the residual cannot be told apart), and design
columns too large to square.
}
\value{
An object of class \code{"quor_lmm"} with methods for \code{print}, \code{summary},
\code{coef}, \code{vcov}, \code{logLik} (so \code{AIC} and \code{BIC} work), \code{fitted},
\code{residuals}, \code{predict} (with \code{newdata} and \code{level}: 0 for the
population, \eqn{k} for the \eqn{k} outermost levels; standard errors and intervals),
\code{simulate}, \code{nobs}, \code{sigma}, \code{df.residual}, \code{deviance},
\code{weights}, \code{formula}, \code{terms}, \code{model.frame}, \code{model.matrix} and
\code{update}; \code{coef(summary(fit))} is the coefficient table and \code{coef(fit, level =
1)} the groups' coefficients (see \code{\link{quor-predict}}). \code{anova}, \code{confint},
\code{profile}, \code{residuals} (types and levels) and \code{plot} are described in
\code{\link{quor-inference}}; \code{emmeans} and the tidy tables in
\code{\link{quor-ecosystem}}. See also \code{\link{random_effects}} and
\code{\link{bootstrap}}. Arguments that a method does not offer are refused.
}
\examples{
# Random slopes with AR(1) errors within each chick (uneven times: continuous AR(1)).
fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight, correlation = cor_car1(~ Time))
fit <- fit_lmm(uptake ~ conc, ~ 1 | Type/Plant, CO2, method = "ML")
summary(fit)
AIC(fit)
head(predict(fit, level = 1))
random_effects(fit)$Type
anova(fit)
confint(fit)
# Each level with its own terms: an intercept per type, an intercept and slope per plant.
fit_lmm(uptake ~ I(conc / 1000), list(Type = ~ 1, Plant = ~ I(conc / 1000)), CO2)
}
\keyword{models}
