\name{quor-inference}
\alias{quor-inference}
\alias{anova.quor_fit}
\alias{confint.quor_fit}
\alias{summary.quor_lmm}
\alias{summary.quor_gls}
\alias{residuals.quor_fit}
\alias{fitted.quor_fit}
\alias{plot.quor_fit}
\alias{profile.quor_fit}
\alias{plot.quor_profile}
\alias{is_boundary}
\title{Tests, Intervals, Residuals and Diagnostic Plots of quor's Fits}
\description{
Methods of R's generics for the fits of \code{\link{fit_lmm}}, \code{\link{fit_gls}},
\code{\link{fit_gnls}} and \code{\link{fit_nlmm}}: Wald F tests of the fixed effects and
likelihood-ratio comparisons (\code{anova}), t tests of the coefficients (\code{summary}),
confidence intervals for every parameter (\code{confint}), each with denominator degrees of
freedom by the containment rule, Satterthwaite's approximation or Kenward and Roger's;
residuals of several types and levels, and diagnostic plots.
}
\usage{
\method{anova}{quor_fit}(object, ..., type = c("sequential", "marginal"), ddf = NULL)
\method{summary}{quor_lmm}(object, ddf = NULL, ...)
\method{summary}{quor_gls}(object, ddf = NULL, ...)
\method{confint}{quor_fit}(object, parm, level = 0.95, ddf = NULL,
        method = c("wald", "boot", "profile"), nsim = 200, seed = NULL, cores = 1, ...)
\method{profile}{quor_fit}(fitted, which = NULL, points = 12, ...)
\method{plot}{quor_profile}(x, ...)
\method{residuals}{quor_fit}(object, type = c("response", "pearson", "normalized"), level, ...)
\method{fitted}{quor_fit}(object, level, ...)
\method{plot}{quor_fit}(x, which = NULL, ask = NULL, covariate = NULL, groups = NULL, ...)
is_boundary(fit)
}
\arguments{
  \item{object, x, fit, fitted}{a fit of one of quor's models (\code{x} of
    \code{plot.quor_profile}: a profile).}
  \item{method}{the intervals of \code{confint}: \code{"wald"}, percentile intervals of a
    parametric \code{"boot"}strap (\code{\link{bootstrap}} with \code{nsim}, \code{seed} and
    \code{cores}), or the variance parameters' \code{"profile"} likelihood intervals (the fixed
    effects keep their t intervals).}
  \item{nsim, seed, cores}{the bootstrap's replicates, seed and cores.}
  \item{points}{the points of each parameter's profile, at least 2.}
  \item{covariate}{for plot 6, the numeric variable on the horizontal axis (by default the
    first of the model's that varies within groups).}
  \item{groups}{for plots 4 to 6, the labels of the groups to show.}
  \item{...}{for \code{anova}, further fits to compare; the other methods take no further
    arguments and refuse them.}
  \item{type}{for \code{anova}, \code{"sequential"} (each term given the terms before it) or
    \code{"marginal"} (each term given all the others); for \code{residuals}, the type.}
  \item{ddf}{the denominator degrees of freedom of the fixed effects' tests and intervals:
    \code{"containment"}, \code{"satterthwaite"} or \code{"kenward-roger"} (the latter two
    for \code{fit_lmm} and \code{fit_gls} fits; Kenward-Roger for REML fits). By default
    \code{getOption("quor.ddf")}, and the containment rule where that is not set. See
    \sQuote{Small-sample degrees of freedom}.}
  \item{parm}{the parameters, by name or position among the rows (all by default).}
  \item{level}{for \code{confint}, the confidence level; for \code{residuals} and
    \code{fitted} of a mixed fit, the grouping level: 0 for the population, \eqn{k} for the
    \eqn{k} outermost levels (by default the finest). A nonlinear mixed fit keeps levels 0 and
    the finest.}
  \item{which}{for \code{plot}, the plots to draw (see Details); by default 1 to 4 for mixed
    fits, 1 and 2 otherwise. For \code{profile}, the parameters to profile (by name or
    position; by default all).}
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

The sequential hypothesis of a term is that its share of the Wald statistic is zero: with
\eqn{\Phi^{-1} = R'R}{Phi^-1 = R'R} (\eqn{\Phi}{Phi} the covariance of the coefficients,
\eqn{R} upper triangular) the rows of \eqn{R} of the term's columns \eqn{k}, written as
\eqn{L = R_{kk}^{-1} R_{k\cdot}}{L = R_kk^-1 R_k.}, the same hypothesis on the scale of the
term's coefficients; the marginal hypothesis sets the term's coefficients to zero.

\code{anova(fit1, fit2, ...)} tabulates the degrees of freedom, AIC, BIC and log-likelihood of
each fit and, for each fit after the first, the likelihood-ratio statistic
\eqn{2(l_1 - l_0)} against the fit before it (the fit with more parameters as \eqn{l_1}) with
its chi-squared p-value on the difference in degrees of freedom. The fits must be to the same
observations and by the same method; REML fits must have the same fixed effects, since a
restricted likelihood is that of the residuals from the fixed-effects space. Testing a
variance component at zero this way is conservative (the null value is on the boundary).

\code{confint} gives the fixed effects with t quantiles on their degrees of freedom (as in
\code{summary}: by \code{ddf}; under Kenward-Roger with the adjusted standard errors), then the variance parameters: for mixed fits \code{sd(<term>|<level>)} and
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

\code{confint(fit, method = "profile")} (linear fits) takes each variance parameter's
profile of the log-likelihood (the restricted one under REML): the maximum over the other
parameters, the fixed effects profiled out, with the parameter held at each value of its
interval scale; the interval is where twice the drop from the maximum stays below the
chi-squared quantile on one degree of freedom. A standard deviation estimated at zero (a
boundary fit) gets the interval from 0 to where its profile has dropped from the fit's
maximum by as much, and a correlation at \eqn{\pm 1}{+-1} the interval from there to its
bound (the correlations of a vanishing term have none, with a warning). A standard deviation
estimated above zero whose profile stays within the quantile all the way to zero gets the
interval from 0 too, and a correlation's may reach \eqn{\pm 1}{+-1}; a limit that no value
of the scale reaches (\code{sigma} on very few observations) is \code{Inf}. Each profile
point's maximum starts where the points found so far put it, and for a model of one level
without a residual model uses the log-likelihood's analytic gradient. \code{profile(fit)}
gives, per parameter, the signed root
\eqn{\zeta = sign(v - \hat v)\sqrt{2(\hat l - l_p(v))}}{zeta = sign(v - v-hat) sqrt(2 (l-hat - l_p(v)))}
over a grid reaching \eqn{|\zeta| = 3}{|zeta| = 3} on each side, on the parameter's own scale;
\code{plot} draws it, a straight line where Wald intervals hold.
\code{confint(fit, method = "boot")} takes percentile intervals of every parameter from
\code{bootstrap(fit, nsim, seed = seed, cores = cores)}, warning of failed refits.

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
correlation groups of a fit with a structure); 5 (mixed fits), a caterpillar plot: each
level's and term's predicted effects in order with 95\% intervals from their prediction
errors (linear fits); 6 (mixed fits), per group of the finest level the observations against
\code{covariate} with the population's (dashed) and the group's fitted curves, on a grid of
the covariate where the model's other variables are constant within the group. Plots of
groups show at most 36 (plot 5, 100), spread over all of them with a message; \code{groups}
chooses them.

\code{is_boundary(fit)} is \code{TRUE} for a linear mixed fit whose covariance of random
effects was fitted on its boundary (see \code{\link{fit_lmm}}), and for a GLS or nonlinear
least-squares fit whose one correlation parameter lies at the edge of its range (see
\code{\link{cor_ar1}}); \code{fit$boundary} says what lies there.
}
\section{Small-sample degrees of freedom}{
The fits' marginal model is \eqn{y \sim N(X\beta, V(\theta))}{y ~ N(X beta, V(theta))}, with
\eqn{V = \sum Z D Z' + \sigma^2 S C S}{V = sum Z D Z' + sigma^2 S C S} block diagonal in the
outermost groups (for \code{fit_gls}, in the correlation groups): \eqn{D} each level's
covariance of random effects, \eqn{C} the within-group correlations, \eqn{S} the standard
deviations of a variance function (and of known weights). The covariance parameters
\eqn{\theta} are the entries of each \eqn{D} that its covariance kind has (variances and
covariances, in which \eqn{V} is linear), \eqn{\sigma^2}, and the correlation's and the
variance function's parameters as the fit reports them (\code{Phi}, \code{Rho}, the
correlations, the powers, ...). With \eqn{\Phi = (X'V^{-1}X)^{-1}}{Phi = (X' V^-1 X)^-1},
\eqn{V_r}, \eqn{V_{rs}}{V_rs} the first and second derivatives of \eqn{V},
\eqn{P_r = X'V^{-1}V_rV^{-1}X}{P_r = X' V^-1 V_r V^-1 X},
\eqn{Q_{rs} = X'V^{-1}V_rV^{-1}V_sV^{-1}X}{Q_rs = X' V^-1 V_r V^-1 V_s V^-1 X} and
\eqn{R_{rs} = X'V^{-1}V_{rs}V^{-1}X}{R_rs = X' V^-1 V_rs V^-1 X}, the asymptotic covariance
\eqn{W} of \eqn{\hat\theta}{theta-hat} is the inverse of the expected information of the
restricted likelihood (of the likelihood for ML fits),
\deqn{I_{rs} = \frac12 \{ tr(V^{-1}V_rV^{-1}V_s) - 2 tr(\Phi Q_{rs}) + tr(\Phi P_r \Phi P_s) \}}{I_rs = (tr(V^-1 V_r V^-1 V_s) - 2 tr(Phi Q_rs) + tr(Phi P_r Phi P_s)) / 2}
(the first term alone for ML).

Satterthwaite: for one contrast \eqn{l}, \eqn{\nu = 2 (l\Phi l')^2 / (g'Wg)}{nu = 2 (l Phi l')^2 / (g' W g)}
with \eqn{g_r = -l \Phi P_r \Phi l'}{g_r = -l Phi P_r Phi l'} the derivative of
\eqn{l\Phi l'}{l Phi l'}; the statistic is the Wald \eqn{t} or \eqn{F}. For a hypothesis of
\eqn{q > 1} rows \eqn{L}, each eigenvector \eqn{u_j} of \eqn{L\Phi L'}{L Phi L'} gives
\eqn{\nu_j} for the contrast \eqn{u_j'L}; with \eqn{E = \sum_{\nu_j > 2} \nu_j/(\nu_j - 2)}{E = sum over nu_j > 2 of nu_j / (nu_j - 2)}
the df are \eqn{2E/(E - q)} where \eqn{E > q} (else the smallest \eqn{\nu_j}).

Kenward-Roger (Kenward and Roger, 1997): the covariance of \eqn{\hat\beta}{beta-hat} is
adjusted for the estimation of \eqn{\theta},
\deqn{\Phi_A = \Phi + 2\Phi \{\sum_{rs} W_{rs}(Q_{rs} - P_r\Phi P_s - \tfrac14 R_{rs})\} \Phi,}{Phi_A = Phi + 2 Phi (sum_rs W_rs (Q_rs - P_r Phi P_s - R_rs / 4)) Phi,}
the statistic is \eqn{F = \lambda\, \hat\beta'L'(L\Phi_AL')^{-1}L\hat\beta / q}{F = lambda beta' L' (L Phi_A L')^-1 L beta / q}
on \eqn{m} denominator df, \eqn{\lambda} and \eqn{m} matching the first two moments of an F
distribution by the paper's \eqn{A_1}, \eqn{A_2}, \eqn{E^*} and \eqn{V^*}. With one row
\eqn{\lambda = 1} and \eqn{m} is Satterthwaite's df: a coefficient's t test differs from
Satterthwaite's only in its adjusted standard error. \eqn{R_{rs}}{R_rs} is zero for the
variance components and \eqn{\sigma^2}; it is included for the correlation and variance
function parameters, in which \eqn{V} is not linear (AR(1)'s \code{Phi}, a power, a
range), on the scale reported; an unstructured or exchangeable correlation is linear in its
correlations.

Both are exact in balanced designs whose tests are those of \code{aov()}'s error strata
(split plots, randomized blocks, the paired t test), where they give the strata's F and df;
without random effects or correlation, a GLS fit's df are the residual
\eqn{N - p}. The derivatives of \eqn{C} and \eqn{S} are central differences of the
structure's matrices (steps of \eqn{10^{-4}}), carried to the reported scale by the chain
rule.

Cost: one pass over the blocks, each as dense matrices of its order \eqn{n}: about
\eqn{k n^3 + k^2 (n^2 + n p^2)} operations per block for \eqn{k} covariance parameters and
\eqn{p} coefficients, on the package's threads; memory linear in the number of blocks (the
structure's matrices and their derivatives; with many correlation parameters, as an
unstructured correlation over many positions has, these dominate). Blocks of more than 1,000
rows (one long series) are refused. A table of 10,000 groups of 10 with random intercepts and
slopes and AR(1) errors takes a fraction of a second.
}
\value{
\code{anova}: a data frame of class \code{"anova"}, whose heading names the method of the
denominator df. \code{confint}: a matrix with one row per
parameter and columns for the lower and upper limits. \code{residuals}, \code{fitted}:
vectors lined up with the data's rows (padded with \code{NA} under \code{na.exclude}).
\code{plot}: the fit, invisibly. \code{profile}: an object of class \code{"quor_profile"},
a list of data frames (\code{value}, \code{zeta}) by parameter. \code{is_boundary}: \code{TRUE} or \code{FALSE}.
}
\examples{
fit <- fit_lmm(weight ~ Time * Diet, ~ Time | Chick, ChickWeight, method = "ML")
anova(fit)
anova(fit, type = "marginal")
reml <- fit_lmm(weight ~ Time * Diet, ~ Time | Chick, ChickWeight)
anova(reml, ddf = "kenward-roger")
summary(reml, ddf = "satterthwaite")
small <- fit_lmm(weight ~ Time * Diet, ~ 1 | Chick, ChickWeight, method = "ML")
anova(small, fit)
confint(fit, c("Time", "sd(Time|Chick)", "sigma"))
head(residuals(fit, type = "pearson", level = 0))
gls <- fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))
confint(gls)
oldpar <- par(mfrow = c(1, 2))
plot(fit, which = 1:2)
par(oldpar)
plot(fit, which = 6, groups = c("1", "2", "3", "4"))
confint(gls, method = "profile")
plot(profile(gls))
is_boundary(fit_lmm(log(conc) ~ time, ~ time | Subject, Indometh))
}
\references{
Kenward, M. G. and Roger, J. H. (1997). Small sample inference for fixed effects from
restricted maximum likelihood. \emph{Biometrics} 53, 983--997.

Fai, A. H.-T. and Cornelius, P. L. (1996). Approximate F-tests of multiple degree of freedom
hypotheses in generalized least squares analyses of unbalanced split-plot experiments.
\emph{Journal of Statistical Computation and Simulation} 54, 363--378.
}
\keyword{models}
