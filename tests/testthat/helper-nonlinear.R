# Calls of the nonlinear fits with their settings vectors.

call_fit_gnls <- function(model, start, N, settings = c(50, 1 / 1024, 1e-8),
                          factors = 0, weights = 0, groups = 0L, correlation = FALSE, variance = FALSE) {
  .C(quor:::C_fit_gnls, pars = as.double(start), as.integer(c(length(start), N)),
     as.double(factors), as.double(weights), as.integer(groups),
     settings = as.double(c(settings, 0, 0, 0)), residuals = double(N),
     as.integer(correlation), as.integer(variance), model, NAOK = TRUE)
}

# The Michaelis-Menten model of Puromycin's treated runs: derivatives and residuals.
puromycin <- Puromycin[Puromycin$state == "treated", ]
mm_derivatives <- deriv(~ Vm * conc / (K + conc), c("Vm", "K"), function(Vm, K, conc) {})
mm_model <- function(conc, rate) {
  force(conc)
  force(rate)
  function(theta) {
    value <- mm_derivatives(theta[1], theta[2], conc)
    c(attr(value, "gradient"), rate - as.vector(value))
  }
}

# The factor of an AR(1) correlation matrix with coefficient phi, in closed form.
ar1_factor <- function(n, phi) {
  F <- diag(n)
  if (n > 1) {
    h <- sqrt(1 - phi^2)
    for (i in 2:n) {
      F[i, i] <- 1 / h
      F[i, i - 1] <- -phi / h
    }
  }
  F
}

call_fit_quor <- function(model, start, DmHalf, groups, dims, kinds, settings, N, ZXcols) {
  .C(quor:::C_fit_quor, pars = as.double(start), DmHalf = as.double(DmHalf),
     groups = as.integer(groups), dims = as.integer(dims), as.integer(kinds), 0, 0, 0L,
     settings = as.double(c(settings, 0, 0, 0)), evalOut = double(N * ZXcols), 0L, 0L, model)
}

# The theophylline model: one compartment, first-order absorption, log-parametrized ke, ka
# and Cl, with a random effect per subject on each, on the data ordered by subject.
theoph <- local({
  layout <- quor:::mixed_dims(list(Theoph$Subject), q = 3, p = 3)
  data <- Theoph[layout$order, ]
  subject <- rep(seq_along(layout$lengths[[1]]), layout$lengths[[1]])
  curve <- deriv(~ Dose * exp(lKe + lKa - lCl) * (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) /
                   (exp(lKa) - exp(lKe)), c("lKe", "lKa", "lCl"),
                 function(lKe, lKa, lCl, Dose, Time) {})
  M <- max(subject)
  prss <- function(theta, DmHalf) {
    b <- matrix(theta[seq_len(3 * M)], 3)
    p <- t(b[, subject] + theta[3 * M + 1:3])
    f <- curve(p[, 1], p[, 2], p[, 3], data$Dose, data$Time)
    sum((data$conc - f)^2) + sum((DmHalf %*% b)^2)
  }
  model <- function(theta) {
    b <- matrix(theta[seq_len(3 * M)], 3)
    p <- t(b[, subject] + theta[3 * M + 1:3])
    value <- curve(p[, 1], p[, 2], p[, 3], data$Dose, data$Time)
    g <- attr(value, "gradient")
    c(g, g, data$conc - as.vector(value))
  }
  list(layout = layout, data = data, subject = subject, M = M, model = model, prss = prss,
       N = nrow(data))
})

# A nonlinear mixed fit's precision factor of a level: the upper triangular Delta with
# Delta'Delta the inverse of the level's relative covariance, the effects' penalty |Delta b|^2.
# A variance at its boundary (zero) is taken as 1e-10, whose penalty holds the effect at zero
# to the tests' tolerances.
precision_factor <- function(fit, level) {
  R <- fit$relative_covariance[[level]]
  chol(solve(R + diag(1e-10, nrow(R))))
}
