# Building mixed-model inputs and calling the engine's routines directly, and the dense
# marginal-likelihood computations they are checked against.

# A model: grouping factors and random-effects matrices finest first, X and y.
mixed_model <- function(groups, Z, X, y) {
  layout <- quor:::mixed_dims(groups, vapply(Z, ncol, 0L), ncol(X), N = length(y))
  zx <- do.call(cbind, c(Z, list(X, y)))[layout$order, , drop = FALSE]
  list(groups = groups, Z = Z, X = X, y = y, layout = layout, dims = layout$dims,
       zx = zx, N = length(y), p = ncol(X))
}

# Four groups of three with a random intercept whose column is zero in group 3: with a zero
# factor that group's precision block is singular.
singular_group <- function() {
  g <- factor(rep(1:4, each = 3))
  z <- matrix(1, 12, 1)
  z[g == 3] <- 0
  mixed_model(list(g), list(z), matrix(1, 12, 1), seq_len(12) + 0.5)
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

# The relative covariances Psi_i = (Delta_i' Delta_i)^-1 of precision factors Delta_i.
relative_covariances <- function(factors) lapply(factors, function(f) tcrossprod(solve(f)))

# The marginal covariance over sigma^2 of the given rows, I + sum_i Z_i Psi_i Z_i' with Psi_i
# block-diagonal over the groups of level i (nested: a group of level i is a combination of
# levels i .. Q).
dense_covariance <- function(model, Psi, rows, keys) {
  V <- diag(length(rows))
  for (i in seq_along(Psi)) {
    g <- keys[[i]][rows]
    for (level in unique(g)) {
      at <- which(g == level)
      Zg <- model$Z[[i]][rows[at], , drop = FALSE]
      V[at, at] <- V[at, at] + Zg %*% Psi[[i]] %*% t(Zg)
    }
  }
  V
}

# Each row's group at levels 1 .. Q, as integer codes.
group_keys <- function(model, Q) {
  lapply(seq_len(Q), function(i) as.integer(interaction(model$groups[i:Q], drop = TRUE)))
}

# X' V^-1 X, X' V^-1 y, y' V^-1 y and log det V, summed over the groups of the outermost level
# (V is block-diagonal over them), each group's covariance dense.
dense_gls_terms <- function(model, Psi) {
  p <- model$p
  terms <- list(XtVX = matrix(0, p, p), XtVy = numeric(p), ytVy = 0, logdetV = 0)
  Q <- length(Psi)
  keys <- group_keys(model, Q)
  outer <- if (Q) keys[[Q]] else rep(1L, model$N)
  for (rows in split(seq_len(model$N), outer)) {
    V <- dense_covariance(model, Psi, rows, keys)
    X <- model$X[rows, , drop = FALSE]
    y <- model$y[rows]
    VinvX <- solve(V, X)
    terms$XtVX <- terms$XtVX + crossprod(X, VinvX)
    terms$XtVy <- terms$XtVy + drop(crossprod(VinvX, y))
    terms$ytVy <- terms$ytVy + sum(y * solve(V, y))
    terms$logdetV <- terms$logdetV + as.numeric(determinant(V)$modulus)
  }
  terms
}

# The generalized least-squares fit at given factors (or relative covariances): fixed effects,
# the residual sum of squares r' V^-1 r and X' V^-1 X.
dense_gls <- function(model, factors, Psi = relative_covariances(factors)) {
  t <- dense_gls_terms(model, Psi)
  beta <- drop(solve(t$XtVX, t$XtVy))
  list(beta = beta, rss = t$ytVy - sum(t$XtVy * beta), XtVX = t$XtVX, logdetV = t$logdetV)
}

# The profiled log-likelihood, constants included, from that covariance.
dense_profiled_loglik <- function(model, factors, reml, Psi = relative_covariances(factors)) {
  N <- model$N
  p <- model$p
  fit <- dense_gls(model, Psi = Psi)
  if (reml) {
    Nr <- N - p
    -Nr / 2 * log(2 * pi * fit$rss / Nr) - fit$logdetV / 2 -
      as.numeric(determinant(fit$XtVX)$modulus) / 2 - Nr / 2
  } else {
    -N / 2 * log(2 * pi * fit$rss / N) - fit$logdetV / 2 - N / 2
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

# Henderson's mixed-model equations for given factors, solved densely: the fixed effects, the
# random-effects predictions per level (a matrix with one row per group, in the order of the
# sorted groups) and the inverse of the coefficient matrix.
henderson <- function(model, factors) {
  X <- model$X
  blocks <- list()
  penalties <- list()
  for (i in seq_along(factors)) {
    g <- interaction(model$groups[i:length(factors)], drop = TRUE, lex.order = TRUE)
    # Columns per group, in the order the builder sorts the groups.
    key <- factor(g, levels = unique(g[model$layout$order]))
    q <- ncol(model$Z[[i]])
    Zi <- matrix(0, model$N, nlevels(key) * q)
    for (k in seq_len(nlevels(key))) {
      rows <- which(key == levels(key)[k])
      Zi[rows, (k - 1) * q + seq_len(q)] <- model$Z[[i]][rows, ]
    }
    blocks[[i]] <- Zi
    penalties[[i]] <- kronecker(diag(nlevels(key)), crossprod(factors[[i]]))
  }
  Z <- do.call(cbind, blocks)
  P <- block_diagonal(penalties)
  C <- rbind(cbind(crossprod(Z) + P, crossprod(Z, X)), cbind(crossprod(X, Z), crossprod(X)))
  rhs <- c(crossprod(Z, model$y), crossprod(X, model$y))
  sol <- solve(C, rhs)
  nz <- ncol(Z)
  sizes <- vapply(blocks, ncol, 0)
  ends <- cumsum(sizes)
  b <- lapply(seq_along(factors), function(i)
    matrix(sol[ends[i] - sizes[i] + seq_len(sizes[i])], ncol = ncol(model$Z[[i]]), byrow = TRUE))
  list(beta = sol[nz + seq_len(ncol(X))], b = b, Cinv = solve(C), ends = ends, sizes = sizes)
}

call_mixed_estimate <- function(model, factors, reml, invert) {
  d <- quor:::mixed_dims_list(model$dims)
  .C(quor:::C_mixed_estimate, zx = as.double(model$zx), model$dims,
     unlist(lapply(factors, as.vector)), as.integer(reml), logLik = 0,
     stored = double(d$Srows * d$ZXcols), as.integer(invert))
}

# Rows (1-based) of group j of level i in the stored matrix, and its first column.
stored_rows <- function(d, i, j) {
  first_col <- cumsum(c(0, d$ncol))[i]
  start <- d$SToff[[i]][j] - d$Srows * first_col
  list(rows = start + seq_len(d$ncol[i]), col = first_col)
}

# The maximum over log-Cholesky parameters of the dense profiled log-likelihood, by optim()
# from several starts (the first `starts` of three).
dense_maximum <- function(model, reml, starts = 3L) {
  qs <- vapply(model$Z, ncol, 0L)
  unpack <- function(theta) {
    out <- list()
    at <- 0
    for (q in qs) {
      n <- q * (q + 1) / 2
      t <- theta[at + seq_len(n)]
      f <- matrix(0, q, q)
      diag(f) <- exp(t[seq_len(q)])
      f[upper.tri(f)] <- t[-seq_len(q)]
      out[[length(out) + 1]] <- f
      at <- at + n
    }
    out
  }
  objective <- function(theta) {
    value <- tryCatch(-dense_profiled_loglik(model, unpack(theta), reml), error = function(e) Inf)
    if (is.finite(value)) value else 1e100
  }
  npar <- sum(qs * (qs + 1) / 2)
  if (npar == 1) {
    fit <- stats::optimize(objective, c(-20, 20), tol = 1e-12)
    return(list(loglik = -fit$objective, factors = unpack(fit$minimum)))
  }
  best <- NULL
  for (start in list(rep(0, npar), rep(-1, npar), rep(1, npar))[seq_len(starts)]) {
    fit <- stats::optim(start, objective, method = "Nelder-Mead",
                        control = list(reltol = 1e-14, maxit = 5000))
    fit <- stats::optim(fit$par, objective, method = "BFGS",
                        control = list(reltol = 1e-15, maxit = 1000))
    if (is.null(best) || fit$value < best$value) best <- fit
  }
  list(loglik = -best$value, factors = unpack(best$par))
}

# EM iterations from the given factor blocks; Ra starts at -7 so that unwritten entries show.
call_mixed_em <- function(model, factors, kinds, reml, iterations, Ra = NULL) {
  DmHalf <- unlist(lapply(factors, as.vector))
  if (is.null(Ra)) Ra <- rep(-7, length(DmHalf))
  .C(quor:::C_mixed_EM, as.double(model$zx), model$dims, DmHalf = DmHalf, as.integer(iterations),
     as.integer(kinds), as.integer(reml), logLik = 0, Ra = Ra, lRSS = 0)
}

call_mixed_combined <- function(model, kinds, reml, iterations = 20L, factors = NULL) {
  d <- quor:::mixed_dims_list(model$dims)
  DmHalf <- if (is.null(factors)) double(d$DmOff[d$Q + 1]) else unlist(lapply(factors, as.vector))
  p <- model$p
  .C(quor:::C_mixed_combined, zx = as.double(model$zx), dims = model$dims, DmHalf = DmHalf,
     as.integer(iterations), as.integer(kinds), as.integer(reml), logLik = 0,
     R0 = double(p * (p + 1)), lRSS = 0, info = 0L)
}
