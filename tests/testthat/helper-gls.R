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

# Least-squares fit of a model that has already been whitened, through the core's pivoted QR.
#
# Returns the coefficients in the column order of X, their covariance, the residual standard
# error and the log-likelihood with its constant terms. A rank-deficient X is refused. With
# reml = TRUE the log-likelihood is the restricted one and the residual variance divides by
# N - p; otherwise both are the maximum-likelihood ones.
gls_core_fit <- function(X, y, reml = FALSE) {
  X <- as.matrix(X)
  N <- nrow(X)
  p <- ncol(X)
  if (length(y) != N) stop("'y' must have one value per row of 'X'")
  res <- call_gls_estimate(X, y, reml)
  if (res$rank != p + 1L) {
    if (res$rank > 0L && res$pivot[res$rank] == p)
      stop("the model matrix is rank deficient")
    stop("the response is fitted exactly by the model matrix")
  }
  # At full rank the decomposition moved no column: the estimates are in the order of X.
  coef <- stats::setNames(res$beta, colnames(X))
  vcov <- res$sigma^2 * tcrossprod(matrix(res$varBeta, p, p))
  dimnames(vcov) <- list(colnames(X), colnames(X))
  Nr <- N - reml * p
  loglik <- res$loglik - Nr / 2 * (log(2 * pi) + 1 - log(Nr))
  list(coefficients = coef, vcov = vcov, sigma = res$sigma, loglik = loglik,
       df.residual = N - p)
}

# The profiled log-likelihood with covariance sigma^2 W^-1/2 C W^-1/2, C block-diagonal.
dense_gls_loglik <- function(X, y, C, reml, w = rep(1, length(y))) {
  N <- length(y)
  p <- ncol(X)
  Wh <- diag(1 / sqrt(w), N)
  V <- Wh %*% C %*% Wh
  Vinv <- solve(V)
  XtVX <- crossprod(X, Vinv %*% X)
  beta <- solve(XtVX, crossprod(X, Vinv %*% y))
  r <- y - X %*% beta
  rss <- drop(crossprod(r, Vinv %*% r))
  logdetV <- as.numeric(determinant(V)$modulus)
  if (reml) {
    Nr <- N - p
    -Nr / 2 * log(2 * pi * rss / Nr) - logdetV / 2 - as.numeric(determinant(XtVX)$modulus) / 2 - Nr / 2
  } else -N / 2 * log(2 * pi * rss / N) - logdetV / 2 - N / 2
}

# The block-diagonal matrix over the rows' groups whose block for the rows `rows` of a group is
# within(rows).
block_matrix <- function(groups, within) {
  C <- matrix(0, length(groups), length(groups))
  for (g in unique(groups)) {
    rows <- which(groups == g)
    C[rows, rows] <- within(rows)
  }
  C
}

# The spatial kernels as functions of distance over the range.
kernel_values <- list(exponential = function(u) exp(-u), gaussian = function(u) exp(-u^2),
                      spherical = function(u) ifelse(u < 1, 1 - 1.5 * u + 0.5 * u^3, 0),
                      linear = function(u) pmax(1 - u, 0), rational = function(u) 1 / (1 + u^2))
