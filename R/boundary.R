# Linear mixed fits at the boundary of the variance parameters.
#
# Where a level's covariance of random effects is singular at the supremum (a standard
# deviation vanishing, a correlation at +-1), the relative precision factors the engine
# works with head for infinity and its optimizer stops short. The boundary model writes the
# level's random effects as b = L u, u ~ N(0, sigma^2 I_r), with L a q x r lower-trapezoidal
# factor of rank r < q (r = 0: the level has none): its likelihood is that of a mixed model
# with random-effects design Z L and identity relative precision, smooth in L, and its maximum
# is the supremum over the covariances of that rank.

# The boundary model's factors of a fit's levels at its relative covariances: each level's
# rank, their free parameters par, and unpack(par) giving the levels' factors L (outermost
# first). The parameters live on the design's scale (columns of unit root mean square), where
# the factors' entries are comparable and finite-difference steps suit them all.
boundary_factors <- function(fit) {
  scale <- lapply(fit$Z, function(Z) sqrt(diag(crossprod(Z)) / nrow(Z)))
  kind <- names(pd_kinds)[pd_kinds == fit$kinds[1]]
  levels <- lapply(seq_along(scale), function(i)
    level_factor(fit$relative_covariance[[i]] * (scale[[i]] %o% scale[[i]]), kind))
  sizes <- vapply(levels, function(l) length(l$par), 0L)
  ends <- cumsum(sizes)
  list(ranks = vapply(levels, function(l) l$rank, 0L), par = unlist(lapply(levels, function(l) l$par)),
       unpack = function(par) lapply(seq_along(levels), function(i)
         levels[[i]]$build(par[ends[i] - sizes[i] + seq_len(sizes[i])]) / scale[[i]]))
}

# A level of the boundary model for the relative covariance R (on the design's scale) under
# the covariance kind: rank r, the factor's free parameters par at R, and build(par) giving
# the q x r factor L, R being L L' where it is not negligible. Eigenvalues below 1e-2 of the
# largest count as negligible, all of them when the largest is below 1e-5 (random effects
# negligible against the residual variance): the optimizer creeps towards a boundary supremum
# without reaching it, so the limits are generous, and a boundary model that fits worse is
# not kept. A general covariance at its boundary takes a lower-trapezoidal L of the leading
# eigenvectors; a diagonal one drops the terms whose variance is negligible; the identity and
# compound-symmetry kinds have a boundary only where the whole level vanishes. A level away
# from its boundary keeps its kind's parameters.
level_factor <- function(R, kind) {
  q <- nrow(R)
  e <- eigen(R, symmetric = TRUE)
  if (max(e$values) < 1e-5) return(list(rank = 0L, par = numeric(), build = function(par) matrix(0, q, 0)))
  if (kind == "diagonal") {
    kept <- diag(R) > 1e-2 * max(diag(R))
    return(list(rank = sum(kept), par = sqrt(diag(R))[kept],
                build = function(par) diag(1, q)[, kept, drop = FALSE] * rep(par, each = q)))
  }
  if (kind == "identity") return(list(rank = q, par = sqrt(mean(diag(R))), build = function(par) diag(par, q)))
  if (kind == "compsymm") {
    lower <- -1 / (q - 1)
    rho <- mean(stats::cov2cor(R)[upper.tri(R)])
    return(list(rank = q, par = c(sqrt(mean(diag(R))), compsymm_theta(rho, lower)),
                build = function(par) {
                  rho <- compsymm_rho(par[2], lower)
                  par[1] * t(chol((1 - rho) * diag(q) + rho))
                }))
  }
  r <- sum(e$values > 1e-2 * max(e$values))
  L <- if (r == q) t(chol(R)) else lower_trapezoid(e$vectors[, seq_len(r), drop = FALSE] %*%
                                                     diag(sqrt(e$values[seq_len(r)]), r))
  # The free entries: the lower trapezoid, and all of a factor left unrotated.
  mask <- row(L) >= col(L) | L != 0
  list(rank = r, par = L[mask], build = function(par) {
    L <- matrix(0, q, r)
    L[mask] <- par
    L
  })
}

# A q x r factor A rotated so that its leading r x r block is lower triangular, with the
# entries above the diagonal exactly zero.
lower_trapezoid <- function(A) {
  r <- ncol(A)
  decomposition <- qr(t(A[seq_len(r), , drop = FALSE]))
  # A singular leading block leaves A as it is: a factor all the same, its rotation free.
  if (decomposition$rank < r) return(A)
  L <- A %*% qr.Q(decomposition)
  L[row(L) < col(L)] <- 0
  L
}

# The boundary model at the factors Ls (per level, outermost first; zero columns: a level
# without random effects) and the residual model's parameters theta: the profiled
# log-likelihood without its constant and, with estimate = TRUE, the estimates (beta, vcov,
# sigma, and u per kept level, named by group).
boundary_model <- function(Ls, fit, ranks, reml, estimate = FALSE, theta = fit$theta) {
  y <- fit$y - fit$offset
  N <- fit$nobs
  p <- fit$p
  kept <- which(ranks > 0)
  groups <- lapply(kept, function(k) combined_groups(fit$groups[seq_len(k)]))
  system <- lmm_matrix(lapply(kept, function(k) fit$Z[[k]] %*% Ls[[k]]), fit$X, y, groups, fit$residual$order)
  white <- white_system(fit, system, theta)
  if (is.null(white)) return(list(logLik = -Inf))
  if (!length(kept)) {
    model <- fixed_only_model(white$X[, seq_len(p), drop = FALSE], white$X[, p + 1], reml, estimate)
    model$logLik <- model$logLik + white$logdet
    return(model)
  }
  layout <- system$layout
  zx <- white$X
  identities <- unlist(lapply(rev(ranks[kept]), function(r) diag(r)))
  kinds <- rep(pd_kinds[["logchol"]], length(kept))
  if (!estimate) {
    res <- suppressWarnings(.C(C_mixed_loglik, as.double(zx), layout$dims, identities, c(reml, 1L, 0L, kinds),
                               logLik = 0, 0))
    return(list(logLik = if (res$logLik == -.Machine$double.xmax) -Inf else res$logLik + white$logdet))
  }
  est <- .C(C_mixed_estimate, as.double(zx), layout$dims, identities, reml, logLik = 0,
            stored = double(layout$dims[5] * ncol(zx)), 1L)
  values <- read_estimates(est$stored, layout, length(kept), p, N, reml)
  # Each kept level's groups, named as the fit names them (the outer levels' values joined by "/").
  first_rows <- lapply(fit$groups, function(g) g[layout$order])
  u <- vector("list", length(ranks))
  for (j in seq_along(kept)) {
    i <- length(kept) - j + 1L  # finest first in the engine
    first <- layout$starts[[i]] + 1L
    u[[kept[j]]] <- values$b[[i]]
    rownames(u[[kept[j]]]) <- group_key(lapply(first_rows, `[`, first), kept[j])
  }
  list(logLik = est$logLik + white$logdet, beta = values$beta, vcov = values$vcov, sigma = values$sigma, u = u)
}

# The model without random effects: least squares, by ML or REML.
fixed_only_model <- function(X, y, reml, estimate) {
  N <- nrow(X)
  p <- ncol(X)
  dims <- as.integer(c(N, p, reml))
  if (!estimate) return(list(logLik = .C(C_gls_loglik, as.double(cbind(X, y)), dims, logLik = 0, 0)$logLik))
  est <- .C(C_gls_estimate, as.double(cbind(X, y)), dims, beta = double(p), sigma = double(1), logLik = 0,
            varBeta = double(p * p), rank = integer(1), pivot = integer(p + 1))
  list(logLik = est$logLik, beta = est$beta, vcov = est$sigma^2 * tcrossprod(matrix(est$varBeta, p, p)),
       sigma = est$sigma, u = list())
}

# What lies at the boundary: per level a vanishing level, vanishing standard deviations, or a
# singular covariance of the remaining terms (terms: each level's term names).
boundary_description <- function(covariances, levels, level_terms) {
  parts <- unlist(lapply(seq_along(covariances), function(i) {
    R <- covariances[[i]]
    terms <- level_terms[[i]]
    sd <- sqrt(pmax(diag(R), 0))
    if (all(sd == 0)) return(sprintf("the random effects of %s vanish", levels[i]))
    zero <- sd <= 1e-8 * max(sd)
    rank <- qr(R, tol = 1e-10)$rank
    c(if (any(zero)) sprintf("the standard deviation of %s at %s is zero", paste(terms[zero], collapse = ", "),
                             levels[i]),
      if (rank < sum(!zero)) sprintf("the random effects %s at %s are perfectly correlated",
                                     paste(terms[!zero], collapse = " and "), levels[i]))
  }))
  paste("boundary fit:", paste(parts, collapse = "; "))
}

# Whether a fit's variance parameters lie at their boundary: a linear mixed fit's random
# effects (see boundary_fit()), or a least-squares fit's one correlation parameter
# (scan_boundary()).
is_boundary <- function(fit) {
  if (!inherits(fit, "quor_fit")) stop("'fit' must be a fit of quor's models", call. = FALSE)
  !is.null(fit$boundary)
}
