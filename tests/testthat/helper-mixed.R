# Building mixed-model inputs and calling the engine's routines directly, and the dense
# marginal-likelihood computations they are checked against.

# A model: grouping factors and random-effects matrices finest first, X and y.
mixed_model <- function(groups, Z, X, y) {
  layout <- quor:::mixed_dims(groups, vapply(Z, ncol, 0L), ncol(X), N = length(y))
  zx <- do.call(cbind, c(Z, list(X, y)))[layout$order, , drop = FALSE]
  list(groups = groups, Z = Z, X = X, y = y, layout = layout, dims = layout$dims,
       zx = zx, N = length(y), p = ncol(X))
}

call_mixed_loglik <- function(zx, dims, pars, settings) {
  p <- length(pars)
  derivatives <- settings[2] == 0 && settings[3] != 0
  .C(quor:::C_mixed_loglik, zx = as.double(zx), dims = as.integer(dims),
     pars = as.double(pars), settings = as.integer(settings),
     logLik = double(if (derivatives) 1 + p + p^2 else 1), lRSS = double(1))
}

# Log-likelihood for given factor blocks (a list, finest level first).
loglik_at_factors <- function(model, factors, reml, zx = model$zx, dims = model$dims) {
  Q <- length(factors)
  call_mixed_loglik(zx, dims, unlist(lapply(factors, as.vector)), c(reml, 1L, 0L, rep(0L, Q)))$logLik
}

decompose <- function(model) {
  res <- .C(quor:::C_mixed_decomp, zx = as.double(model$zx), dims = as.integer(model$dims))
  Srows <- model$dims[5]
  dims <- res$dims
  dims[2] <- Srows
  list(zx = res$zx[seq_len(Srows * ncol(model$zx))], dims = dims, rewritten = res$dims)
}

# The profiled log-likelihood, constants included, from the marginal covariance
# sigma^2 (I + sum_i Z_i Psi_i Z_i') with Psi_i = (Delta_i' Delta_i)^-1 block-diagonal over
# the groups of level i (nested: a group of level i is a combination of levels i .. Q).
dense_profiled_loglik <- function(model, factors, reml) {
  N <- model$N
  p <- model$p
  V <- diag(N)
  for (i in seq_along(factors)) {
    Psi <- solve(crossprod(factors[[i]]))
    g <- interaction(model$groups[i:length(factors)], drop = TRUE)
    for (level in levels(g)) {
      rows <- which(g == level)
      Zg <- model$Z[[i]][rows, , drop = FALSE]
      V[rows, rows] <- V[rows, rows] + Zg %*% Psi %*% t(Zg)
    }
  }
  Vinv <- solve(V)
  X <- model$X
  XtVX <- crossprod(X, Vinv %*% X)
  beta <- solve(XtVX, crossprod(X, Vinv %*% model$y))
  r <- model$y - X %*% beta
  rss <- drop(crossprod(r, Vinv %*% r))
  logdetV <- as.numeric(determinant(V)$modulus)
  if (reml) {
    Nr <- N - p
    -Nr / 2 * log(2 * pi * rss / Nr) - logdetV / 2 -
      as.numeric(determinant(XtVX)$modulus) / 2 - Nr / 2
  } else {
    -N / 2 * log(2 * pi * rss / N) - logdetV / 2 - N / 2
  }
}

# The constant the engine leaves to the caller: -Nr/2 (log 2 pi + 1 - log Nr), Nr = N - REML p.
loglik_constant <- function(N, p, reml) {
  Nr <- N - reml * p
  -Nr / 2 * (log(2 * pi) + 1 - log(Nr))
}

random_factor <- function(q) {
  f <- matrix(0, q, q)
  f[upper.tri(f)] <- stats::rnorm(q * (q - 1) / 2, sd = 0.3)
  diag(f) <- exp(stats::rnorm(q, sd = 0.4))
  f
}

# Nested simulated data: levels finest first, `sizes` groups per enclosing group.
nested_data <- function(sizes, obs, seed) {
  set.seed(seed)
  Q <- length(sizes)
  n_groups <- rev(cumprod(rev(sizes)))
  N <- n_groups[1] * obs
  groups <- lapply(seq_len(Q), function(i) factor(rep(seq_len(n_groups[i]), each = N / n_groups[i])))
  # Shuffle the rows so that the builder has to order them.
  shuffle <- sample(N)
  groups <- lapply(groups, function(g) g[shuffle])
  x <- stats::rnorm(N)
  list(groups = groups, x = x, N = N)
}
