# Simulation from the fits, the parametric bootstrap, profile intervals and the plots of
# random effects and groups' curves.

test_that("simulated responses have the fitted means and covariances", {
  set.seed(21)
  d <- data.frame(g = factor(rep(1:5, each = 4)), t = rep(1:4, 5))
  d$x <- stats::rnorm(20)
  d$y <- d$x + stats::rnorm(5)[d$g] + as.vector(stats::filter(stats::rnorm(20), 0.5, "recursive"))
  fit <- fit_lmm(y ~ x, ~ 1 | g, d, correlation = cor_ar1())
  draws <- as.matrix(simulate(fit, 6000, seed = 4))
  rows <- which(d$g == "2")
  tau2 <- variance_components(fit)$g$covariance[1]
  C <- fit$correlation^abs(outer(1:4, 1:4, "-"))
  # Marginal draws (level 0): new effects and errors, covariance tau^2 J + sigma^2 C.
  expect_equal(rowMeans(draws), unname(predict(fit, level = 0)), tolerance = 0.1, ignore_attr = TRUE)
  expect_equal(stats::cov(t(draws[rows, ])), tau2 + sigma(fit)^2 * C, tolerance = 0.08, ignore_attr = TRUE)
  # Draws at level 1 keep the predicted effects: the group-level mean, the errors' covariance.
  conditional <- as.matrix(simulate(fit, 6000, seed = 4, level = 1))
  expect_equal(rowMeans(conditional), unname(predict(fit)), tolerance = 0.05, ignore_attr = TRUE)
  expect_equal(stats::cov(t(conditional[rows, ])), sigma(fit)^2 * C, tolerance = 0.08, ignore_attr = TRUE)
  # Rows of different groups are independent.
  expect_lt(abs(stats::cor(draws[1, ], draws[5, ])), 0.05)
  # A variance function: each row's variance sigma^2 / w.
  gls <- fit_gls(weight ~ Time, ChickWeight[1:60, ], weights = var_power(~ I(Time + 1)))
  v <- apply(as.matrix(simulate(gls, 4000, seed = 2)), 1, stats::var)
  expect_equal(v, unname(sigma(gls)^2 / weights(gls)), tolerance = 0.1, ignore_attr = TRUE)
  # The seed makes draws reproducible and leaves the caller's stream as it was.
  set.seed(99)
  before <- stats::runif(1)
  set.seed(99)
  first <- simulate(fit, 2, seed = 7)
  expect_equal(stats::runif(1), before)
  expect_identical(simulate(fit, 2, seed = 7), first)
  expect_identical(attr(first, "seed")[1], 7)
  refusals <- list(
    list(quote(simulate(fit, 0)), "'nsim' must be a whole number"),
    list(quote(simulate(fit, level = 2)), "'level' must be a whole number from 0 to 1"),
    list(quote(simulate(fit, newdata = d)), "simulating new rows needs their residual model"),
    list(quote(simulate(gls, level = 1)), "'level' must be a whole number from 0 to 0"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("nonlinear fits simulate at their curves, new rows included", {
  theoph <- fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) /
                       (exp(lKa) - exp(lKe)), Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKa + lCl ~ 1,
                     groups = ~ Subject, start = c(lKe = -2.4, lKa = 0.45, lCl = -3.2))
  kept <- as.matrix(simulate(theoph, 3000, seed = 5, level = 1))
  expect_equal(rowMeans(kept), fitted(theoph), tolerance = 0.02, ignore_attr = TRUE)
  expect_equal(mean(apply(kept, 1, stats::var)), sigma(theoph)^2, tolerance = 0.05)
  new <- Theoph[Theoph$Subject == "3", ]
  expect_equal(simulate(theoph, 1, seed = 1, newdata = new, level = 1)[[1]] -
                 simulate(theoph, 1, seed = 1, newdata = new, level = 1)[[1]], rep(0, nrow(new)))
  puromycin <- fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                        start = c(Vm = 200, K = 0.1))
  expect_equal(rowMeans(as.matrix(simulate(puromycin, 4000, seed = 3))), fitted(puromycin), tolerance = 0.01,
               ignore_attr = TRUE)
})

test_that("the bootstrap is the same for a seed on 1 and 4 cores, and reports its failures", {
  fit <- fit_lmm(weight ~ Time, ~ 1 | Chick, ChickWeight[ChickWeight$Chick %in% levels(ChickWeight$Chick)[1:12], ])
  one <- bootstrap(fit, 12, seed = 11)
  # Four processes, or two where the check of the package limits them; one under the memory
  # checker.
  cores <- if (under_memory_checker()) 1 else if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) 2 else 4
  several <- bootstrap(fit, 12, seed = 11, cores = cores)
  expect_identical(one$t, several$t)
  expect_equal(colnames(one$t), c("(Intercept)", "Time", "sd((Intercept)|Chick)", "sigma"))
  expect_false(identical(one$t, bootstrap(fit, 12, seed = 12)$t))
  # The caller's random numbers, kind and state, are as they were.
  set.seed(5)
  before <- stats::runif(1)
  set.seed(5)
  invisible(bootstrap(fit, 2, seed = 1))
  expect_equal(stats::runif(1), before)
  expect_equal(RNGkind()[1], "Mersenne-Twister")
  # The replicates' spread is that of the estimates: the slope's bootstrap sd near its standard error.
  large <- bootstrap(fit, 200, seed = 1, statistic = coef)
  expect_equal(stats::sd(large$t[, "Time"]), sqrt(vcov(fit)[2, 2]), tolerance = 0.2)
  intervals <- confint(fit, method = "boot", nsim = 200, seed = 1)
  expect_equal(unname(intervals["Time", ]), unname(stats::quantile(large$t[, "Time"], c(0.025, 0.975))))
  # A statistic that fails on some replicates: each failure counted with its message.
  slope <- coef(fit)[["Time"]]
  picky <- function(f) if (coef(f)[["Time"]] > slope) stop("slope above the fit's") else coef(f)
  result <- bootstrap(fit, 12, statistic = picky, seed = 11)
  above <- one$t[, "Time"] > slope
  expect_equal(result$failures$replicate, which(above))
  expect_true(all(result$failures$message == "slope above the fit's"))
  expect_true(all(is.na(result$t[above, ])))
  expect_output(print(result), sprintf("%d failed", sum(above)))
  expect_warning(confint(fit, method = "boot", nsim = 3, seed = 1, parm = "Time") , NA)
  refusals <- list(
    list(quote(bootstrap(fit, 0)), "'nsim' must be a whole number"),
    list(quote(bootstrap(fit, 5, cores = 0)), "'cores' must be a whole number"),
    list(quote(bootstrap(fit, 5, statistic = "coef")), "'statistic' must be a function"),
    list(quote(bootstrap(fit, 5, level = 2)), "'level' must be a whole number from 0 to 1"),
    list(quote(bootstrap(list(), 5)), "'fit' must be a fit"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # More replicates than memory holds are refused before anything is allocated.
  if (file.exists("/proc/meminfo")) {
    took <- system.time(expect_error(bootstrap(fit, 1e12), "1000000000000 bootstrap replicates need about"))
    expect_lt(took[["elapsed"]], 5)
  }
})

# The dense restricted profile of a random intercept's standard deviation tau: the restricted
# log-likelihood of y on the design X with V = tau^2 J + s^2 I (J: same group g), written out
# on V and maximized over s within `range`.
intercept_profile <- function(y, X, g, range) {
  J <- outer(as.integer(g), as.integer(g), "==")
  restricted <- function(tau, s) {
    V <- tau^2 * J + s^2 * diag(length(y))
    Vi <- solve(V)
    XtViX <- t(X) %*% Vi %*% X
    r <- y - X %*% solve(XtViX, t(X) %*% Vi %*% y)
    -0.5 * (determinant(V)$modulus + determinant(XtViX)$modulus + drop(t(r) %*% Vi %*% r))
  }
  function(tau) stats::optimize(function(s) restricted(tau, s), range, maximum = TRUE, tol = 1e-10)$objective
}

test_that("profile intervals are those of the dense profile, and Wald's where the profile is quadratic", {
  # sigma of a model without a residual model: l(sigma) = -n log sigma - RSS / (2 sigma^2), n
  # the observations (ML) or less the coefficients (REML).
  for (method in c("ML", "REML")) {
    fit <- fit_gls(mpg ~ wt, mtcars, method = method)
    n <- nrow(mtcars) - if (method == "REML") 2 else 0
    rss <- sum(stats::residuals(stats::lm(mpg ~ wt, mtcars))^2)
    l <- function(s) -n * log(s) - rss / (2 * s^2)
    s_hat <- sqrt(rss / n)
    excess <- function(s) 2 * (l(s_hat) - l(s)) - stats::qchisq(0.95, 1)
    expected <- c(stats::uniroot(excess, c(s_hat / 3, s_hat), tol = 1e-12)$root,
                  stats::uniroot(excess, c(s_hat, 3 * s_hat), tol = 1e-12)$root)
    expect_equal(unname(confint(fit, "sigma", method = "profile")[1, ]), expected, tolerance = 1e-6, label = method)
  }
  # A random intercept's standard deviation: the restricted log-likelihood written out on V,
  # sigma maximized at each value.
  d <- ChickWeight[ChickWeight$Chick %in% levels(ChickWeight$Chick)[1:10], ]
  fit <- fit_lmm(weight ~ Time, ~ 1 | Chick, d)
  profile_tau <- intercept_profile(d$weight, model.matrix(fit), d$Chick, c(1, 100))
  tau_hat <- variance_components(fit)$Chick$sd[[1]]
  top <- profile_tau(tau_hat)
  excess <- function(tau) 2 * (top - profile_tau(tau)) - stats::qchisq(0.95, 1)
  expected <- c(stats::uniroot(excess, c(tau_hat / 10, tau_hat), tol = 1e-10)$root,
                stats::uniroot(excess, c(tau_hat, 10 * tau_hat), tol = 1e-10)$root)
  expect_equal(unname(confint(fit, "sd((Intercept)|Chick)", method = "profile")[1, ]), expected, tolerance = 1e-4)
  # A random slope's standard deviation (ML): at each limit the dense log-likelihood maximized
  # over the intercept's standard deviation, the correlation and sigma has dropped from the
  # maximum by the chi-squared quantile.
  d <- ChickWeight[ChickWeight$Chick %in% levels(ChickWeight$Chick)[1:12], ]
  slopes <- fit_lmm(weight ~ Time, ~ Time | Chick, d, method = "ML")
  X <- model.matrix(slopes)
  Z <- cbind(1, d$Time)
  chick <- as.integer(droplevels(d$Chick))
  marginal <- function(sd0, sd1, rho, s) {
    Psi <- matrix(c(sd0^2, rho * sd0 * sd1, rho * sd0 * sd1, sd1^2), 2)
    V <- s^2 * diag(nrow(d))
    for (k in unique(chick)) {
      at <- which(chick == k)
      V[at, at] <- V[at, at] + Z[at, ] %*% Psi %*% t(Z[at, ])
    }
    Vi <- solve(V)
    beta <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% d$weight)
    r <- d$weight - X %*% beta
    -0.5 * (as.numeric(determinant(V)$modulus) + drop(t(r) %*% Vi %*% r))
  }
  components <- variance_components(slopes)$Chick
  top <- marginal(components$sd[1], components$sd[2], components$correlation[1, 2], sigma(slopes))
  profile_slope <- function(v) {
    start <- c(log(components$sd[1]), atanh(components$correlation[1, 2]), log(sigma(slopes)))
    -stats::optim(start, function(x) -marginal(exp(x[1]), v, tanh(x[2]), exp(x[3])), method = "BFGS",
                  control = list(reltol = 1e-14))$value
  }
  limits <- confint(slopes, "sd(Time|Chick)", method = "profile")[1, ]
  for (v in limits) expect_equal(2 * (top - profile_slope(v)), stats::qchisq(0.95, 1), tolerance = 1e-6)
  # A random intercept estimated at zero: its interval runs from 0 to where the dense profile
  # has dropped from the boundary's maximum by the chi-squared quantile.
  set.seed(1)
  flat <- data.frame(g = factor(rep(1:8, each = 5)), x = stats::rnorm(40))
  flat$y <- flat$x + stats::rnorm(40)
  boundary <- fit_lmm(y ~ x, ~ 1 | g, flat)
  expect_true(is_boundary(boundary))
  profile_flat <- intercept_profile(flat$y, model.matrix(boundary), flat$g, c(0.1, 10))
  top_flat <- profile_flat(0)
  upper <- stats::uniroot(function(tau) 2 * (top_flat - profile_flat(tau)) - stats::qchisq(0.95, 1), c(1e-3, 5),
                          tol = 1e-10)$root
  expect_equal(unname(confint(boundary, "sd((Intercept)|g)", method = "profile")[1, ]), c(0, upper), tolerance = 1e-4)
  # A random intercept whose estimate is small but not zero, and whose profile at 0 is within
  # the quantile of the maximum: the interval reaches 0, and its upper limit is the dense one.
  set.seed(3)
  small <- data.frame(g = factor(rep(1:24, each = 10)), x = stats::rnorm(240))
  small$y <- 1 + small$x + stats::rnorm(24, sd = 0.15)[small$g] + stats::rnorm(240)
  faint <- fit_lmm(y ~ x, ~ 1 | g, small)
  tau_faint <- variance_components(faint)$g$sd[[1]]
  expect_true(!is_boundary(faint) && tau_faint > 0.1)
  profile_small <- intercept_profile(small$y, model.matrix(faint), small$g, c(0.1, 10))
  top_small <- profile_small(tau_faint)
  expect_lt(2 * (top_small - profile_small(0)), stats::qchisq(0.95, 1))
  upper <- stats::uniroot(function(tau) 2 * (top_small - profile_small(tau)) - stats::qchisq(0.95, 1),
                          c(tau_faint, 5), tol = 1e-10)$root
  interval <- unname(confint(faint, "sd((Intercept)|g)", method = "profile")[1, ])
  expect_identical(interval[1], 0)
  expect_equal(interval[2], upper, tolerance = 1e-4)
  expect_error(profile(faint, points = 0), "'points' must be a whole number of at least 2")
  # Random intercepts and slopes perfectly correlated: the correlation's interval runs from
  # where the dense profile (the two standard deviations and sigma maximized at each value)
  # has dropped from its maximum at 1 by the quantile, to 1.
  set.seed(3)
  lines <- data.frame(g = factor(rep(1:30, each = 6)), x = rep(0:5, 30))
  b <- stats::rnorm(30, sd = 1.5)[lines$g]
  lines$y <- 1 + 0.3 * lines$x + b + 0.4 * b * lines$x + stats::rnorm(180, sd = 0.7)
  collinear <- fit_lmm(y ~ x, ~ x | g, lines)
  expect_match(collinear$boundary, "perfectly correlated")
  X <- model.matrix(collinear)
  rows <- split(seq_len(180), lines$g)
  restricted_lines <- function(r, log_sd) {
    s <- exp(log_sd)
    D <- matrix(c(s[1]^2, r * s[1] * s[2], r * s[1] * s[2], s[2]^2), 2)
    parts <- lapply(rows, function(i) {
      Z <- cbind(1, lines$x[i])
      Vi <- solve(Z %*% D %*% t(Z) + s[3]^2 * diag(length(i)))
      list(logdet = -determinant(Vi)$modulus, XVX = t(X[i, ]) %*% Vi %*% X[i, ], XVy = t(X[i, ]) %*% Vi %*% lines$y[i],
           Vi = Vi, i = i)
    })
    XVX <- Reduce(`+`, lapply(parts, `[[`, "XVX"))
    beta <- solve(XVX, Reduce(`+`, lapply(parts, `[[`, "XVy")))
    quadratic <- sum(vapply(parts, function(p) {
      e <- lines$y[p$i] - X[p$i, ] %*% beta
      drop(t(e) %*% p$Vi %*% e)
    }, 0))
    -0.5 * (sum(vapply(parts, `[[`, 0, "logdet")) + determinant(XVX)$modulus + quadratic)
  }
  start <- log(c(1.2, 0.5, 0.7))
  profile_r <- function(r) {
    best <- stats::optim(start, function(v) -restricted_lines(r, v), method = "BFGS",
                         control = list(reltol = 1e-14))
    start <<- best$par
    -best$value
  }
  top_lines <- profile_r(1)
  lower <- stats::uniroot(function(r) 2 * (top_lines - profile_r(r)) - stats::qchisq(0.95, 1), c(0, 0.999),
                          tol = 1e-10)$root
  expect_equal(unname(confint(collinear, "cor((Intercept),x|g)", method = "profile")[1, ]), c(lower, 1),
               tolerance = 1e-4)
  # Many observations: on the log scale the profile of sigma is close to quadratic (its skew,
  # of order 1 / sqrt(n), moves the centre by a fraction of a percent of the width), and the
  # interval is Wald's.
  set.seed(3)
  big <- data.frame(x = stats::rnorm(4000))
  big$y <- big$x + stats::rnorm(4000, sd = 2)
  large <- fit_gls(y ~ x, big)
  interval <- log(confint(large, "sigma", method = "profile")[1, ])
  wald <- log(confint(large, "sigma")[1, ])
  expect_lt(abs(mean(interval) - mean(wald)), 0.01 * diff(wald))
  expect_equal(diff(interval), diff(wald), tolerance = 1e-3)
  # profile(): zeta is 0 at the estimate, crosses +-1.96 at the interval's limits.
  curves <- profile(fit)
  curve <- curves[["sd((Intercept)|Chick)"]]
  expect_equal(min(abs(curve$zeta)), 0)
  expect_equal(stats::approx(curve$zeta, curve$value, xout = c(-1, 1) * stats::qnorm(0.975))$y, expected,
               tolerance = 0.02)
  # `which` by name or by position picks those parameters' curves alone.
  for (which in list("sd((Intercept)|Chick)", 1L)) {
    chosen <- profile(fit, which)
    expect_identical(names(chosen), "sd((Intercept)|Chick)")
    expect_equal(chosen[[1]], curve)
  }
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_invisible(plot(curves))
  grDevices::dev.off()
  unlink(path)
  expect_error(confint(fit_gnls(rate ~ Vm * conc / (K + conc), Puromycin[Puromycin$state == "treated", ],
                                start = c(Vm = 200, K = 0.1)), method = "profile"), "for the linear fits")
})

test_that("the plots of random effects and groups' curves draw, choose their groups and refuse what they cannot show", {
  fit <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  # Four by four panels of the groups' curves or of observed against fitted, spread over all.
  for (which in c(4, 6)) expect_message(plot(fit, which = which), sprintf("plot %d shows 16 of 50 groups", which))
  expect_silent(plot(fit, which = 6, groups = c("1", "2", "3")))
  # The caterpillar's labels a line apart at a fixed size: at the default device size most of
  # 50 groups, all of 12 nested ones.
  shown <- tryCatch(plot(fit, which = 5), message = conditionMessage)
  expect_gt(as.integer(sub("plot 5 shows ([0-9]+) of 50.*", "\\1", shown)), 30)
  expect_silent(plot(fit_lmm(uptake ~ conc, ~ 1 | Type/Plant, CO2), which = 5))
  expect_silent(plot(fit, which = 6, covariate = "Time", groups = "4"))
  gls <- fit_gls(weight ~ Time, ChickWeight)
  refusals <- list(
    list(quote(plot(gls, which = 5)), "they need a mixed fit"),
    list(quote(plot(fit, which = 7)), "plot numbers from 1 to 6"),
    list(quote(plot(fit, which = 6, groups = "no such chick")), "groups the fit does not have"),
    list(quote(plot(fit, which = 6, covariate = "Diet")), "'covariate' must name a numeric variable"))
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})
