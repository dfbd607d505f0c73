# Direct calls of the least-squares routines on a model matrix X and response y.

call_gls_loglik <- function(X, y, reml, loglik = 0, lRSS = 0) {
  .C(quor:::C_gls_loglik, xy = as.double(cbind(X, y)),
     dims = as.integer(c(nrow(X), ncol(X), reml)),
     loglik = as.double(loglik), lRSS = as.double(lRSS))
}

call_gls_estimate <- function(X, y, reml, loglik = 0) {
  p <- ncol(X)
  .C(quor:::C_gls_estimate, xy = as.double(cbind(X, y)),
     dims = as.integer(c(nrow(X), p, reml)), beta = double(p), sigma = double(1),
     loglik = as.double(loglik), varBeta = double(p * p), rank = integer(1),
     pivot = integer(p + 1))
}
