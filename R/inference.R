# Inference on the fitted models: Wald tests of the fixed-effects terms, likelihood-ratio
# comparisons of nested fits, and confidence intervals for every parameter.

# The fixed-effects terms of a fit, each the indices of its coefficients. A linear fit groups
# its model matrix's columns by term; each parameter of a nonlinear model is a term.
fixed_terms <- function(object) {
  names <- names(object$coefficients)
  if (is.null(object$terms)) return(stats::setNames(as.list(seq_along(names)), names))
  assign <- if (!is.null(object$X)) attr(object$X, "assign") else object$assign
  labels <- c("(Intercept)", attr(object$terms, "term.labels"))[assign + 1L]
  split(seq_along(labels), factor(labels, levels = unique(labels)))
}

# The denominator degrees of freedom of each coefficient: by containment in the mixed fits,
# the residual degrees of freedom otherwise.
coefficient_df <- function(object) {
  if (!is.null(object$fixed_df)) return(object$fixed_df)
  stats::setNames(rep(object$nobs - object$p, object$p), names(object$coefficients))
}

# anova(fit): Wald F tests of the fixed-effects terms. anova(fit1, fit2, ...): the
# likelihood-ratio comparison of the fits.
# The denominator degrees of freedom of the Wald tests are by `ddf` (see ddf_method()).
anova.quor_fit <- function(object, ..., type = c("sequential", "marginal"), ddf = NULL) {
  others <- list(...)
  if (length(others)) {
    if (!missing(type) || !is.null(ddf)) stop("'type' and 'ddf' apply to the Wald tests of one fit", call. = FALSE)
    for (fit in c(list(object), others)) needs_rows(fit, "anova() of several fits")
    names <- vapply(as.list(match.call(expand.dots = FALSE)$...), function(e) paste(deparse(e), collapse = ""), "")
    return(likelihood_ratio_table(c(list(object), others), c(deparse(substitute(object)), names)))
  }
  wald_table(object, match.arg(type), ddf_method(ddf, object))
}

# Each term's hypothesis L beta = 0. Sequential tests take each term given the terms before
# it: with V^-1 = R'R (R upper triangular), R's rows of the term's columns k, whose statistic is
# the term's share of the Wald statistic, as the effects of a QR decomposition are in a linear
# model; L = R_kk^-1 R_k. states the same hypothesis on the scale of the term's coefficients.
# Marginal tests take each term given all the others: L selects its columns. Under the
# containment rule F = beta' L' (L V L')^-1 L beta / q on the smallest df of the term's columns;
# see contrast_test() for the others.
wald_table <- function(object, type, method) {
  terms <- fixed_terms(object)
  beta <- object$coefficients
  V <- object$vcov
  p <- length(beta)
  basis <- if (type == "sequential") chol(chol2inv(chol(V))) else diag(p)
  small_sample <- ddf_terms(object, method)
  df <- coefficient_df(object)
  tests <- lapply(terms, function(k) {
    L <- solve(basis[k, k, drop = FALSE], basis[k, , drop = FALSE])
    if (!is.null(small_sample)) return(contrast_test(small_sample, L, beta))
    estimate <- L %*% beta
    list(F = drop(crossprod(estimate, solve(L %*% V %*% t(L), estimate))) / length(k), numDF = length(k),
         denDF = min(df[k]))
  })
  numerator <- vapply(tests, `[[`, 0, "numDF")
  denominator <- vapply(tests, `[[`, 0, "denDF")
  F <- vapply(tests, `[[`, 0, "F")
  table <- data.frame(numDF = as.integer(numerator), denDF = denominator, "F value" = F,
                      "Pr(>F)" = stats::pf(F, numerator, denominator, lower.tail = FALSE),
                      check.names = FALSE, row.names = names(terms))
  structure(table, heading = sprintf("Wald F tests of the fixed effects (%s; %s denominator df)\n", type,
                                     ddf_labels[[method]]),
            class = c("anova", "data.frame"))
}

# The likelihood-ratio table of fits in the order given: each row's statistic compares the fit
# with the one before, 2 (l_larger - l_smaller) on the difference in their degrees of freedom.
likelihood_ratio_table <- function(fits, names) {
  check_comparable(fits, names)
  ll <- lapply(fits, stats::logLik)
  value <- vapply(ll, as.numeric, 0)
  df <- vapply(ll, attr, 0, "df")
  change <- c(NA, diff(df))
  # Fits with equal degrees of freedom are not nested: no test.
  statistic <- c(NA, 2 * diff(value) * sign(change[-1]))
  statistic[which(change == 0)] <- NA
  table <- data.frame(Df = df, AIC = vapply(ll, stats::AIC, 0), BIC = vapply(ll, stats::BIC, 0), logLik = value,
                      Chisq = statistic, "Chi Df" = abs(change),
                      "Pr(>Chisq)" = stats::pchisq(statistic, abs(change), lower.tail = FALSE),
                      check.names = FALSE, row.names = make.unique(names))
  structure(table, heading = sprintf("Likelihood-ratio comparison of fits by %s\n", fits[[1]]$method),
            class = c("anova", "data.frame"))
}

# Fits can be compared by their likelihoods only on the same observations, by the same method,
# and under REML only with the same fixed effects: a restricted likelihood is that of the
# residuals from the fixed-effects space, which differ when the space does.
check_comparable <- function(fits, names) {
  for (k in seq_along(fits))
    if (!inherits(fits[[k]], "quor_fit"))
      stop(sprintf("anova() compares fits of quor's models; %s is not one", names[k]), call. = FALSE)
  n <- vapply(fits, function(f) f$nobs, 0)
  if (any(n != n[1]))
    stop(sprintf("the fits have different numbers of observations (%s): compare fits to the same data",
                 paste(n, collapse = ", ")), call. = FALSE)
  response <- function(f) f$fitted + f$residuals
  for (k in seq_along(fits)[-1])
    if (!isTRUE(all.equal(response(fits[[1]]), response(fits[[k]]), tolerance = 1e-8, check.attributes = FALSE)))
      stop(sprintf("%s and %s are fits to different data (their responses differ)", names[1], names[k]),
           call. = FALSE)
  methods <- vapply(fits, function(f) f$method, "")
  if (length(unique(methods)) > 1)
    stop("the fits mix REML and ML: fit them all by the same method (by ML to compare fixed effects)", call. = FALSE)
  if (methods[1] == "REML")
    for (k in seq_along(fits)[-1])
      if (!same_column_space(fits[[1]]$X, fits[[k]]$X))
        stop(sprintf(paste("%s and %s are REML fits with different fixed effects, whose restricted likelihoods",
                           "cannot be compared: fit both with method = \"ML\""), names[1], names[k]), call. = FALSE)
}

same_column_space <- function(A, B) {
  if (is.null(A) || is.null(B) || ncol(A) != ncol(B)) return(FALSE)
  r <- qr.resid(qr(A), B)
  max(abs(r)) <= 1e-8 * max(1, max(abs(B)))
}

# Confidence intervals: the fixed effects with t quantiles on their degrees of freedom (by
# `ddf`, see ddf_method(); Kenward-Roger's with its adjusted standard errors); the
# variance parameters from the observed information of the log-likelihood (the fixed effects
# profiled out, or integrated out under REML), on scales where every value is admissible
# (log standard deviations, Fisher's z of correlations, the correlation structure's own
# scales), transformed back.
confint.quor_fit <- function(object, parm, level = 0.95, ddf = NULL, method = c("wald", "boot", "profile"),
                             nsim = 200, seed = NULL, cores = 1, ...) {
  refuse_arguments(list(...), "confint")
  method <- match.arg(method)
  if (!is.numeric(level) || length(level) != 1 || !is.finite(level) || level <= 0 || level >= 1)
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  if (method == "boot") return(bootstrap_intervals(object, parm, level, nsim, seed, cores))
  parameter_intervals(object, if (!missing(parm)) parm, level, ddf, method)
}

# The intervals at `level` of the fit's parameters `parm` (all where NULL): the fixed effects'
# t intervals from `tests` (coefficient_tests() on `ddf`'s terms, formed here when NULL), the
# variance parameters' by `method`: "wald" on their interval scale from the information,
# "profile" from their profiles. Only the kinds of rows asked for are computed.
parameter_intervals <- function(object, parm, level, ddf, method, tests = NULL) {
  ddf <- ddf_method(ddf, object)
  a <- (1 - level) / 2
  parameters <- if (method == "profile") profiled_parameters(object) else variance_parameters(object)
  fixed <- names(object$coefficients)
  names <- c(fixed, parameters$names)
  wanted <- if (is.null(parm)) names else select_parameters(parm, names)
  table <- matrix(NA_real_, length(names), 2, dimnames = list(names,
    paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")))
  if (any(fixed %in% wanted)) {
    if (is.null(tests)) tests <- coefficient_tests(object, ddf_terms(object, ddf))
    t <- stats::qt(1 - a, tests$df)
    table[fixed, ] <- cbind(object$coefficients - t * tests$se, object$coefficients + t * tests$se)
  }
  if (any(parameters$names %in% wanted))
    table[parameters$names, ] <- if (method == "profile") profile_intervals(parameters, wanted, level)
                                 else variance_intervals(parameters, a)
  table[wanted, , drop = FALSE]
}

# Percentile intervals of every parameter from a parametric bootstrap (see bootstrap()).
bootstrap_intervals <- function(object, parm, level, nsim, seed, cores) {
  boot <- bootstrap(object, nsim, seed = seed, cores = cores)
  if (nrow(boot$failures))
    warning(sprintf("%d of %d bootstrap refits failed (%s): the intervals are of the others", nrow(boot$failures),
                    nsim, paste(unique(boot$failures$message), collapse = "; ")), call. = FALSE)
  a <- (1 - level) / 2
  table <- t(apply(boot$t, 2, stats::quantile, probs = c(a, 1 - a), na.rm = TRUE, names = FALSE))
  colnames(table) <- paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
  wanted <- if (missing(parm)) rownames(table) else select_parameters(parm, rownames(table))
  table[wanted, , drop = FALSE]
}

select_parameters <- function(parm, names) {
  if (is.numeric(parm)) {
    if (any(!parm %in% seq_along(names)))
      stop(sprintf("'parm' indices must lie in 1..%d", length(names)), call. = FALSE)
    return(names[parm])
  }
  unknown <- setdiff(parm, names)
  if (length(unknown))
    stop(sprintf("unknown parameter%s %s; the fit has %s", if (length(unknown) > 1) "s" else "",
                 paste(sQuote(unknown, FALSE), collapse = ", "), paste(sQuote(names, FALSE), collapse = ", ")),
         call. = FALSE)
  parm
}

# Wald intervals of the variance parameters. parameters: their log-likelihood loglik(phi), its
# maximum phi, scale(phi) mapping phi to the interval scale and inverse(scale) back to the
# parameters' own values, and rows: for each reported row, its entry of the scale. Returns
# the rows' lower and upper bounds.
variance_intervals <- function(parameters, a) {
  rows <- length(parameters$rows)
  H <- central_hessian(parameters$loglik, parameters$phi)$hessian
  J <- numeric_jacobian(parameters$scale, parameters$phi)
  V <- tryCatch({
    information <- -H
    if (any(!is.finite(information))) stop("not finite")
    e <- eigen(information, symmetric = TRUE)
    if (min(e$values) <= 1e-10 * max(abs(e$values))) stop("not positive definite")
    J %*% solve(information, t(J))
  }, error = function(e) NULL)
  if (is.null(V)) {
    warning(paste("the observed information of the variance parameters is not positive definite (a parameter",
                  "near its boundary, or not identified): their intervals are not available"), call. = FALSE)
    return(matrix(NA_real_, rows, 2))
  }
  centre <- parameters$scale(parameters$phi)
  half <- stats::qnorm(1 - a) * sqrt(diag(V))
  lower <- parameters$inverse(centre - half)
  upper <- parameters$inverse(centre + half)
  # At a boundary fit the parameters at the boundary lie at infinity on their scales.
  lower[!is.finite(centre)] <- upper[!is.finite(centre)] <- NA
  at_boundary <- !is.finite(centre[parameters$rows])
  if (any(at_boundary))
    warning(sprintf("%s lie%s at the boundary of the parameter space: no Wald interval",
                    paste(parameters$names[at_boundary], collapse = ", "), if (sum(at_boundary) == 1) "s" else ""),
            call. = FALSE)
  cbind(pmin(lower, upper), pmax(lower, upper))[parameters$rows, , drop = FALSE]
}

# The Jacobian of f at x by central differences (exact for linear f).
numeric_jacobian <- function(f, x) {
  h <- 1e-5 * pmax(1, abs(x))
  columns <- lapply(seq_along(x), function(i) {
    up <- x
    down <- x
    up[i] <- up[i] + h[i]
    down[i] <- down[i] - h[i]
    (f(up) - f(down)) / (2 * h[i])
  })
  matrix(unlist(columns), ncol = length(x))
}

# The log-likelihood with sigma free, from the profiled one: with s2 the variance estimate at
# the other parameters (the residual sum of squares over n, N or N - p),
# l = l_profiled + n/2 (log(s2 / sigma^2) + 1 - s2 / sigma^2), at its maximum where sigma^2 = s2.
unprofiled_loglik <- function(profiled, s2, log_sigma, n) {
  ratio <- s2 / exp(2 * log_sigma)
  profiled + n / 2 * (log(ratio) + 1 - ratio)
}

# The variance parameters of a fit, as variance_intervals() takes them.
variance_parameters <- function(object) {
  if (is_mixed(object)) mixed_variance_parameters(object) else serial_variance_parameters(object)
}

# A GLS or nonlinear least-squares fit: the residual model's estimated parameters on their
# interval scale, and sigma on the log scale.
serial_variance_parameters <- function(object) {
  theta <- object$theta
  k <- length(theta)
  n <- object$nobs - if (object$method == "REML" || inherits(object, "quor_gnls")) object$p else 0L
  loglik <- function(phi) {
    r <- object$profile(phi[seq_len(k)])
    if (!is.finite(r$loglik)) return(-Inf)
    unprofiled_loglik(r$loglik, r$s2, phi[k + 1], n)
  }
  c(list(names = c(if (k) names(object$residual$estimated(theta)), "sigma"), phi = c(theta, log(object$sigma)),
         loglik = loglik, rows = seq_len(k + 1)),
    residual_scale(object$residual, k, function(phi) phi[k + 1], function(s) exp(s[k + 1])))
}

# The interval scale of parameters phi whose first k are a residual model's: its own scale of
# the natural values, with `rest`/`rest_inverse` for the others (phi and the scale's values).
residual_scale <- function(residual, k, rest, rest_inverse) {
  list(scale = function(phi) c(if (k) residual$scale$link(residual$estimated(phi[seq_len(k)])), rest(phi)),
       inverse = function(s) c(if (k) residual$scale$inverse(s[seq_len(k)]), rest_inverse(s)))
}

# A mixed fit: per level the log standard deviations and Fisher's z of the correlations that
# its covariance kind has (one standard deviation for the identity kind, one standard
# deviation and one correlation for compound symmetry, each repeated over its rows), and log
# sigma. A boundary fit's are held on their bounds (see boundary_variance_parameters()), or
# with `interior` are those of the interior parametrisation, where a vanishing standard
# deviation lies at minus infinity. The log-likelihood is that of the fit's linear model (for a
# nonlinear fit, of its final linearization).
mixed_variance_parameters <- function(object, interior = FALSE) {
  kind <- names(pd_kinds)[pd_kinds == object$kinds[1]]
  levels <- lapply(seq_along(object$levels), function(i)
    level_parameters(colnames(object$random_effects[[i]]), kind, object$levels[i]))
  sizes <- vapply(levels, function(l) length(l$scales), 0L)
  offsets <- cumsum(c(0L, sizes))
  K <- offsets[length(offsets)]
  theta <- object$theta
  k <- length(theta)
  residual_names <- if (k) names(object$residual$estimated(theta))
  names <- c(unlist(lapply(levels, `[[`, "names")), residual_names, "sigma")
  # phi holds the residual model's parameters first, then the levels', then log sigma.
  rows <- c(unlist(lapply(seq_along(levels), function(i) k + offsets[i] + levels[[i]]$rows)), seq_len(k), k + K + 1L)
  if (!is.null(object$boundary) && !interior)
    return(c(list(names = names, rows = rows), boundary_variance_parameters(object, levels, k)))
  scales <- c(unlist(lapply(levels, `[[`, "scales")), "log")
  phi <- c(theta, unlist(lapply(seq_along(levels), function(i)
    to_variance_scale(levels[[i]]$values(object$sigma^2 * object$relative_covariance[[i]]), levels[[i]]$scales,
                      levels[[i]]$q))),
    log(object$sigma))
  system <- if (k && is.null(object$reduce_at)) mixed_system(object)
  reml <- as.integer(object$method == "REML")
  maps <- fit_maps(object)
  # Without a residual model the decomposed model, and so its objective, is the same at every
  # phi.
  fixed_model <- if (!k) mixed_linear_model(object)
  fixed_objective <- if (!k) mixed_objective(fixed_model, maps, reml)
  n <- object$nobs - reml * object$p
  # The objective takes the levels finest first, each by a factor Lambda with Lambda Lambda' =
  # Psi / sigma^2.
  loglik <- function(phi) {
    model <- if (k) mixed_linear_model(object, phi[seq_len(k)], system) else fixed_model
    if (is.null(model)) return(-Inf)
    sigma <- exp(phi[k + K + 1])
    blocks <- lapply(seq_along(levels), function(i) {
      at <- k + offsets[i] + seq_len(sizes[i])
      levels[[i]]$covariance(from_variance_scale(phi[at], levels[[i]]$scales, levels[[i]]$q)) / sigma^2
    })
    factors <- tryCatch(lapply(rev(blocks), function(B) t(chol(B))), error = function(e) NULL)
    if (is.null(factors)) return(-Inf)
    objective <- if (k) mixed_objective(model, maps, reml) else fixed_objective
    value <- objective$at_factors(factors)
    if (!is.finite(value$logLik)) return(-Inf)
    unprofiled_loglik(value$logLik + model$logdet, exp(2 * value$log_rss) / n, phi[k + K + 1], n)
  }
  gradient <- if (!k && length(levels) == 1L) profile_gradient(fixed_objective, levels[[1]], n)
  qs <- c(unlist(lapply(levels, function(l) rep(l$q, length(l$scales)))), 1L)
  c(list(names = names, phi = phi, loglik = loglik, gradient = gradient, rows = rows),
    residual_scale(object$residual, k, function(phi) phi[k + seq_len(K + 1)],
                   function(s) from_variance_scale(s[k + seq_len(K + 1)], scales, qs)))
}

# The gradient in phi (the level's parameters on their interval scale, then log sigma) of the
# log-likelihood of a model of one level without a residual model, by the chain rule: with
# Psi(phi) the level's covariance and C its lower Cholesky factor, Lambda = C / sigma; the
# objective gives G = d l / d Lambda at sigma, so that d l / d phi_j = <G, dC_j> / sigma and
# d l / d log sigma = r'r / sigma^2 - n - <G, Lambda>. The factor's derivative is
# dC_j = C low(C^-1 dPsi_j C^-T), low() the lower triangle with half the diagonal, from dPsi_j
# by central differences of the covariance (smooth where its factor is not). NULL where Psi
# is not positive definite.
profile_gradient <- function(objective, level, n) {
  covariance <- function(x) level$covariance(from_variance_scale(x, level$scales, level$q))
  function(phi) {
    K <- length(phi) - 1L
    x <- phi[seq_len(K)]
    sigma <- exp(phi[K + 1L])
    C <- tryCatch(t(chol(covariance(x))), error = function(e) NULL)
    if (is.null(C)) return(NULL)
    lambda <- C / sigma
    value <- objective$at_factors(list(lambda), 1L, sigma^2)
    h <- 1e-6
    along <- vapply(seq_len(K), function(j) {
      step <- replace(numeric(K), j, h)
      dPsi <- (covariance(x + step) - covariance(x - step)) / (2 * h)
      inner <- forwardsolve(C, t(forwardsolve(C, dPsi)))
      inner[upper.tri(inner)] <- 0
      diag(inner) <- diag(inner) / 2
      sum(value$gradient * (C %*% inner)) / sigma
    }, 0)
    c(along, exp(2 * value$log_rss) / sigma^2 - n - sum(value$gradient * lambda))
  }
}

# A boundary fit's variance parameters as variance_intervals() takes them: the log-likelihood
# in the residual model's parameters, the covariance parameters off their bounds and log
# sigma, with those on their bounds held there; their scale maps to the fit's variance
# parameters, those at the boundary (a standard deviation of zero, a correlation of +-1) being
# infinite there and without an interval.
boundary_variance_parameters <- function(object, levels, k) {
  reml <- as.integer(object$method == "REML")
  n <- object$nobs - reml * object$p
  maps <- fit_maps(object)
  lower <- unlist(lapply(maps, `[[`, "lower"))
  theta <- object$covariance_theta
  free <- which(theta != lower)
  m <- length(free)
  system <- if (k && is.null(object$reduce_at)) mixed_system(object)
  # Without a residual model the decomposed model, and so its objective, is the same at every
  # phi.
  fixed_model <- if (!k) mixed_linear_model(object)
  fixed_objective <- if (!k) mixed_objective(fixed_model, maps, reml)
  at <- function(phi) replace(theta, free, phi[k + seq_len(m)])
  loglik <- function(phi) {
    model <- if (k) mixed_linear_model(object, phi[seq_len(k)], system) else fixed_model
    if (is.null(model)) return(-Inf)
    objective <- if (k) mixed_objective(model, maps, reml) else fixed_objective
    value <- objective$evaluate(at(phi))
    unprofiled_loglik(value$logLik + model$logdet, exp(2 * value$log_rss) / n, phi[k + m + 1], n)
  }
  variance_values <- function(phi) {
    sigma <- exp(phi[k + m + 1])
    # Outermost first, as the levels are.
    Ls <- rev(mixed_objective_lambdas(maps, at(phi)))
    unlist(lapply(seq_along(levels), function(i) {
      # A vanishing level has no correlations (NaN); a factor of lower rank has correlations
      # of +-1 up to rounding: both at the boundary.
      values <- levels[[i]]$values(sigma^2 * tcrossprod(Ls[[i]]))
      unit <- levels[[i]]$scales == "fisher" & abs(values) > 1 - 1e-10
      values[unit] <- sign(values[unit])
      to_variance_scale(values, levels[[i]]$scales, levels[[i]]$q)
    }))
  }
  qs <- unlist(lapply(levels, function(l) rep(l$q, length(l$scales))))
  scales <- unlist(lapply(levels, `[[`, "scales"))
  residual <- object$residual
  list(phi = c(object$theta, theta[free], log(object$sigma)), loglik = loglik, at_boundary = TRUE,
       scale = function(phi) c(if (k) residual$scale$link(residual$estimated(phi[seq_len(k)])),
                               variance_values(phi), phi[k + m + 1]),
       inverse = function(s) c(if (k) residual$scale$inverse(s[seq_len(k)]),
                               from_variance_scale(s[k + seq_along(scales)], scales, qs), exp(s[length(s)])))
}

# One level's variance parameters under the covariance kind (its `reported` parameters in
# covariance_kinds): their scales, the rows they report (names, and for each row its
# parameter), values(Psi) reading them from the level's covariance, and covariance(values)
# writing it back.
level_parameters <- function(terms, kind, level) {
  q <- length(terms)
  pairs <- which(upper.tri(diag(q)), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  reported <- covariance_kinds[[kind]]$reported(q)
  sd_of <- reported$sd_of
  cor_of <- reported$cor_of
  scales <- reported$scales
  list(q = q, scales = scales, rows = c(sd_of, cor_of),
       names = c(sprintf("sd(%s|%s)", terms, level),
                 if (length(cor_of)) sprintf("cor(%s,%s|%s)", terms[pairs[, 1]], terms[pairs[, 2]], level)),
       values = function(Psi) {
         values <- numeric(length(scales))
         values[sd_of] <- sqrt(diag(Psi))
         # A vanishing term's correlations are undefined (NaN).
         if (length(cor_of)) values[cor_of] <- Psi[pairs] / (values[sd_of][pairs[, 1]] * values[sd_of][pairs[, 2]])
         values
       },
       covariance = function(values) {
         sd <- values[sd_of]
         C <- diag(q)
         if (length(cor_of)) C[pairs] <- C[pairs[, 2:1, drop = FALSE]] <- values[cor_of]
         (sd %o% sd) * C
       })
}

# The variance parameters' own values to their interval scales and back; q: the size of the
# level each belongs to (compound symmetry's correlation lies above -1 / (q - 1)).
to_variance_scale <- function(x, scales, q) on_variance_scale(x, scales, q, 1L)
from_variance_scale <- function(s, scales, q) on_variance_scale(s, scales, q, 2L)
on_variance_scale <- function(x, scales, q, direction) {
  lower <- rep_len(-1 / pmax(q - 1, 1), length(x))
  maps <- list(log = list(log, exp), fisher = list(atanh, tanh), compsymm = list(compsymm_theta, compsymm_rho))
  for (name in unique(scales)) {
    at <- scales == name
    x[at] <- if (name == "compsymm") maps[[name]][[direction]](x[at], lower[at]) else maps[[name]][[direction]](x[at])
  }
  x
}
