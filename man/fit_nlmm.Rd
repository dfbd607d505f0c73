\name{fit_nlmm}
\alias{fit_nlmm}
\title{Nonlinear Mixed-Effects Models}
\description{
Fits a nonlinear mixed-effects model by alternating a maximum-likelihood fit of the random
effects' covariance for the linearized model with penalized Gauss-Newton steps on all fixed
and random effects.
}
\usage{
fit_nlmm(model, data, fixed, random, groups, start, covariance = "diagonal",
         correlation = NULL, weights = NULL, control = list(), subset = NULL,
         na.action = na.omit)
}
\arguments{
  \item{model}{a two-sided formula whose right side uses the parameters and the data.}
  \item{data}{a data frame.}
  \item{fixed}{the parameters, as \code{a + b ~ 1} or a character vector, or a list of
    formulas making parameters linear predictors of covariates, as for
    \code{\link{fit_gnls}}: \code{list(lKe + lKa ~ 1, lCl ~ Wt)}.}
  \item{random}{the parameters with random effects, on their intercepts (a formula
    \code{a + b ~ 1} or a character vector, for every level), or a named list of them by
    grouping level: \code{list(site = ~ Asym, tree = Asym + xmid ~ 1)}.}
  \item{groups}{the grouping, \code{~ g} or nested \code{~ a/b} (outermost first).}
  \item{start}{named starting values of the fixed effects; for a self-starting model (see
    \code{\link{fit_gnls}}) it may be left out, and \code{\link{getInitial}} computes them
    from all rows pooled.}
  \item{covariance}{\code{"diagonal"}, \code{"logchol"}, \code{"matrixlog"} or
    \code{"identity"}.}
  \item{correlation}{\code{NULL} or a within-group correlation structure from the
    constructors in \code{\link{cor_ar1}}. Its groups must lie within the groups of the
    finest grouping level, and without a grouping of its own (\code{cor_ar1(~ time)}) it takes
    them; a structure whose groups cross that level is refused.}
  \item{weights}{known weights, one per row of \code{data} (observation \eqn{i} has variance
    \eqn{\sigma^2 / w_i}), or a variance function such as \code{\link{var_power}()} whose
    parameters are estimated with the others.}
  \item{control}{as for \code{\link{fit_gnls}} (\code{max_iterations} counts outer
    iterations), and \code{estimate_tolerance} (1e-5; see Details).}
  \item{subset, na.action}{rows to fit and the handling of missing values, as in
    \code{\link{fit_lmm}}.}
}
\details{
The model is checked as in \code{\link{fit_gnls}}: every fixed effect used, one finite number
per row with finite derivatives at the starting values. Rows may come in any order.

The outer iterations run in pairs, and each pair starts from the mean of the two iterates
before it: the alternating algorithm's iterates can oscillate about its fixed point, each
overshooting the last, which leaves the relative-offset criterion (\code{tolerance}) unmet for
hundreds of iterations (with a general covariance on \code{Theoph}, for example); the mean
cancels the oscillation. The fit converges where the relative-offset criterion is met, or
where a pair of iterations changes no fixed effect by more than \code{estimate_tolerance}
relative to \eqn{\max(1, |\beta|)}{max(1, |beta|)}; otherwise its status says why it
stopped. Without a residual model the fixed point is then settled to the precision of its
log-likelihood: each further round fits the factors of the linearized model to their maximum
(the search of \code{\link{fit_lmm}} on the linearization, from the last round's
covariances), takes one iteration from them with a tight relative-offset criterion, and
moves half the step (the iterates overshoot); the rounds end where the linearization's
log-likelihood changes by less than \eqn{10^{-9}}{1e-9} of itself, so that fits from any start
or parametrisation of the same covariance report the same maximum (on \code{Theoph} to about
\eqn{10^{-7}}{1e-7} relative), and a fit whose rounds do not settle in 50 says so. 

A variance the linearization's maximum puts at zero is exactly zero: the fit is then a
boundary fit (\code{\link{is_boundary}}, and \code{summary} says which), whose other
variance parameters have their Wald intervals in \code{confint}, those of the fit without the
vanishing effect.

The log-likelihood is that of the final linearization; at the fixed point it equals the Laplace
approximation of the integrated likelihood with the Gauss-Newton Hessian at each group's
modes. The alternation's fixed point does not maximize that approximation, so a model that
contains another need not reach a higher value: the shortfall of each fixed point from the
approximation's maximum grows with the number of groups, while a larger model gains a few
units. On 12,000 simulated
subjects of the theophylline design with independent effects the general covariance's
log-likelihood is 0.4 below the diagonal one's, though on 2,000 it is 2.6 above. Read a
likelihood-ratio test of nested nonlinear fits on many groups with this in mind.

\code{summary} prints the random effects' correlations of a general covariance and
says when one is near \eqn{\pm 1}{+-1} (a covariance that the data may not support).

With a correlation structure or a variance function the core's iterations weight and whiten
every evaluation of the model at the residual model's current parameters, and between fits
those parameters are estimated with the random effects' covariance by maximizing the
likelihood of the linearized model (as \code{\link{fit_lmm}} does, by maximum likelihood);
the rounds end when neither the residual parameters nor the fixed effects move by more than
\code{estimate_tolerance} (nor, for a function of the fitted values, the fitted values), at
most 50 rounds.
}
\value{
An object of class \code{"quor_nlmm"}: fixed effects with standard errors, random effects
per group, variance components (each level's relative covariance factor \code{fit$factors}
and \code{fit$relative_covariance}, as in \code{\link{fit_lmm}}), the log-likelihood of the
final linearization (so AIC and
BIC), fitted values, residuals, \code{predict} at the population (\code{level = 0}, with
standard errors and intervals: see \code{\link{quor-predict}}) or group level, \code{simulate},
and the convergence status in words; \code{anova}, \code{confint} (on the final
linearization), \code{residuals} and \code{plot} as in \code{\link{quor-inference}}.
}
\examples{
fit <- fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) *
                  (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)),
                Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1,
                groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
summary(fit)
# Clearance depending on weight; a general covariance of the random effects.
fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) *
           (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)),
         transform(Theoph, w = Wt - 70), fixed = list(lKe + lKa ~ 1, lCl ~ w),
         random = lKa + lCl ~ 1, groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3),
         covariance = "logchol")
}
\keyword{models}
