# The search of a GLS fit's residual parameters on the shapes of its groups.
#
# Where the residual model acts on every correlation group through a matrix that depends on the
# group's shape alone (its size, the positions or times of its rows, their strata), groups of
# one shape share it. For a shape P whose whitening matrix is A_P (group g's whitened rows are
# A_P X_g, X_g its rows of [X y]) and Ci = A_P' A_P, the whitened rows' cross-product is
#   sum_P sum_(g in P) X_g' Ci X_g = sum_P sum_(a, b) Ci[a, b] G_P[a, b],
# G_P[a, b] = sum_(g in P) x_ga x_gb' (x_ga row a of X_g): a sum over the shapes of k x k
# blocks formed once, so that an evaluation costs a factor per shape, not a pass over the
# rows (the G_P come from the core, which stacks each group's rows). Its Cholesky factor gives
# the profiled log-likelihood as the whitened rows' QR would;
# the log-determinant is sum_P m_P log |A_P| (m_P groups of shape P).
#
# The cross-product holds the rows' squares: before it is formed, each column is centred (less
# its mean times the constant column, where the design has one), which leaves the
# log-likelihood as it is (a unit triangular change of the columns) and keeps the residual sum
# of squares from cancelling against the mean; where it still cancels (the residual part
# below 1e-9 of the response's), the evaluation takes the whitened rows.

# The largest shape (rows). The shapes are used where an evaluation on them (a factor, n^3,
# and a contraction, n^2 k^2, per shape of n rows) costs less than on the rows (a factor per
# group, n^3, applied to its rows, n^2 k, and their decomposition, n k^2).
max_shape_rows <- 64L

# The reduction of the search's rows: on the groups' shapes, or else on the lags of an
# autoregression, on the cross-product of a Markov chain's whitened rows, or on the weighted
# cross-product of the rows; NULL where none applies.
row_reduction <- function(Xy, p, residual, data, correlation) {
  reduction <- shape_reduction(Xy, p, residual, data, correlation)
  if (is.null(reduction)) reduction <- lag_reduction(Xy, p, residual, data, correlation)
  if (is.null(reduction)) reduction <- markov_reduction(Xy, p, residual)
  if (is.null(reduction)) reduction <- weight_reduction(Xy, p, residual)
  reduction
}

# The shape of each group (of the given sizes, in order): groups of one shape have their sizes
# and their rows' codes alike (the correlation's, cor_codes, and the variance function's
# strata and covariate values, var_codes; NULL where there are none), numbered column by
# column of a group-to-a-row table of the codes.
group_shapes <- function(sizes, cor_codes, var_codes) {
  shape <- match(sizes, unique(sizes))
  if (is.null(cor_codes) && is.null(var_codes)) return(shape)
  strata <- if (!is.null(var_codes)) var_codes else 0L
  code <- (if (!is.null(cor_codes)) cor_codes else 1L) * (max(strata) + 1L) + strata
  keys <- matrix(0, length(sizes), max(sizes))
  keys[cbind(rep(seq_along(sizes), sizes), sequence(sizes))] <- code
  for (j in seq_len(ncol(keys))) {
    id <- shape * (max(code) + 1) + keys[, j]
    shape <- match(id, unique(id))
  }
  shape
}

# Each shape's stacked cross-product of its groups' rows of Xy (centred: column_centre()), G,
# the k^2 x n^2 matrix that takes a shape's Ci to its groups' whitened cross-product, with the
# shape's group count and its first group's rows.
shape_blocks <- function(Xy, p, sizes, shape, shape_sizes) {
  k <- ncol(Xy)
  centre <- column_centre(Xy, p)
  starts <- cumsum(c(0L, sizes))[seq_along(sizes)]
  lapply(seq_along(shape_sizes), function(P) {
    n <- shape_sizes[P]
    first <- starts[shape == P]
    G <- array(stacked_crossproduct(Xy, first, n, centre), c(k, n, k, n))
    list(G = matrix(aperm(G, c(1, 3, 2, 4)), k * k), groups = length(first), rows = first[1] + seq_len(n))
  })
}

# The whitening of each shape's rows under the residual model `structure` (the model's own or
# its surrogate) as a function of its parameters: a list of each shape's matrix A (the
# correlation's whitening of the shape's first group, rep_model's rows rep_rows, scaled by the
# variance function's weights), NULL where the structure is undefined.
shape_whitening <- function(structure, cor, rep_model, var, blocks, shape_sizes, shape_rows, rep_rows) {
  rep_cor <- if (!is.null(cor)) {
    if (identical(structure$cor, cor)) rep_model else rep_model$surrogate$structure
  }
  unit <- if (!is.null(rep_cor)) identity_blocks(rep_cor, blocks)
  function(theta) {
    parts <- structure$split(theta)
    A <- if (!is.null(rep_cor)) {
      white <- rep_cor$transform(unit$E, parts$cor)
      if (is.null(white)) return(NULL)
      lapply(unit$at, function(at) white$X[at$rows, seq_len(at$n), drop = FALSE])
    } else lapply(shape_sizes, diag)
    if (!is.null(var)) {
      w <- var$weights(parts$var, NULL, rep_rows)
      if (is.null(w)) return(NULL)
      A <- lapply(seq_along(A), function(P) A[[P]] * rep(sqrt(w[shape_rows[[P]]]), each = shape_sizes[P]))
    }
    A
  }
}

# The reduction of the rows Xy (residual order, p fixed-effects columns and the response) for
# the residual model `residual`, bound to the model frame `data` on which `correlation` is
# prepared; NULL where the model has no shapes (known weights, a variance function of the
# fitted values, a continuous AR(1) or spatial correlation) or where the shapes would cost more
# than the rows (a covariate of a variance function with values of its own in most groups). Returns list(loglik(structure, theta, reml, constant, fitted): list(loglik,
# s2), or NULL where the rows must decide), and for the shapes gradient(...) of the same
# arguments.
shape_reduction <- function(Xy, p, residual, data, correlation) {
  if (is.null(residual)) return(NULL)
  cor <- residual$cor
  var <- residual$var
  known <- residual$weighted && is.null(var)
  if (known || (!is.null(var) && residual$uses_fitted) || (!is.null(cor) && !cor$shapes_apply)) return(NULL)
  N <- nrow(Xy)
  sizes <- if (!is.null(cor)) cor$sizes else rep(1L, N)
  if (max(sizes) > max_shape_rows) return(NULL)
  shape <- group_shapes(sizes, cor$shape_codes, if (!is.null(var)) var$codes[residual$order])
  shape_sizes <- sizes[!duplicated(shape)]
  k <- ncol(Xy)
  if (sum(shape_sizes^2 * (shape_sizes + k^2)) > sum(sizes^2 * (sizes + k) + sizes * k^2)) return(NULL)
  blocks <- shape_blocks(Xy, p, sizes, shape, shape_sizes)
  # Each shape's first group, as a model frame of its own for the correlation's matrices.
  rep_rows <- residual$order[unlist(lapply(blocks, `[[`, "rows"))]
  # Each shape's positions among them.
  shape_rows <- split(seq_along(rep_rows), rep(seq_along(blocks), shape_sizes))
  rep_model <- if (!is.null(cor)) residual_model(correlation, NULL, data[rep_rows, , drop = FALSE])
  whitening_of <- function(structure)
    shape_whitening(structure, cor, rep_model, var, blocks, shape_sizes, shape_rows, rep_rows)
  whitenings <- list()
  whitening <- function(structure) {
    name <- if (identical(structure$cor, cor)) "model" else "surrogate"
    if (is.null(whitenings[[name]])) whitenings[[name]] <<- whitening_of(structure)
    whitenings[[name]]
  }
  # The whitened cross-product M = sum_P T_P(Ci_P) of the shapes' Ci = A'A.
  cross_of <- function(Ci) {
    M <- numeric(k * k)
    for (P in seq_along(blocks)) M <- M + as.vector(blocks[[P]]$G %*% as.vector(Ci[[P]]))
    matrix(M, k)
  }
  # (A structure's whitening need not be triangular: compound symmetry's is not.)
  log_determinant <- function(A)
    sum(vapply(seq_along(blocks), function(P) blocks[[P]]$groups * as.numeric(determinant(A[[P]])$modulus), 0))
  list(loglik = function(structure, theta, reml, constant, fitted = NULL) {
    A <- whitening(structure)(theta)
    if (is.null(A)) return(failed_trial)
    cross_loglik(cross_of(lapply(A, crossprod)), log_determinant(A), N, reml, constant)
  },
  # The log-likelihood's gradient in theta: with u = (-beta-hat, 1), RSS = u'Mu and n_r the
  # rows less the coefficients under REML, the derivative in shape P's Ci is
  #   Gamma_P = m_P Ci^-1 / 2 - n_r / (2 RSS) T_P'(u u') - reml / 2 T_P'(M_XX^-1),
  # T_P' the adjoint of Ci -> T_P(Ci); the derivatives of the Ci in theta come from central
  # differences of the shapes' whitenings (the shapes' small matrices, not the rows). NULL
  # where the log-likelihood's cross-product does not decide.
  gradient = function(structure, theta, reml, constant, fitted = NULL) {
    of <- whitening(structure)
    A <- of(theta)
    if (is.null(A)) return(NULL)
    Ci <- lapply(A, crossprod)
    M <- cross_of(Ci)
    if (is.null(cross_loglik(M, 0, N, reml, 0))) return(NULL)
    X <- seq_len(k - 1)
    inverse <- matrix(0, k, k)
    inverse[X, X] <- solve(M[X, X, drop = FALSE])
    u <- c(-drop(inverse[X, X, drop = FALSE] %*% M[X, k]), 1)
    rss <- drop(crossprod(u, M %*% u))
    gamma <- lapply(seq_along(blocks), function(P) {
      n <- shape_sizes[P]
      adjoint <- function(W) matrix(crossprod(blocks[[P]]$G, as.vector(W)), n)
      blocks[[P]]$groups * solve(Ci[[P]]) / 2 - (N - reml * (k - 1)) / (2 * rss) * adjoint(tcrossprod(u)) -
        reml / 2 * adjoint(inverse)
    })
    h <- 1e-6 * pmax(1, abs(theta))
    vapply(seq_along(theta), function(r) {
      up <- of(replace(theta, r, theta[r] + h[r]))
      down <- of(replace(theta, r, theta[r] - h[r]))
      if (is.null(up) || is.null(down)) return(NA_real_)
      sum(vapply(seq_along(blocks), function(P) sum(gamma[[P]] * (crossprod(up[[P]]) - crossprod(down[[P]]))), 0)) /
        (2 * h[r])
    }, 0)
  })
}

# The profiled log-likelihood from the cross-product M of the N whitened rows of [X y] and
# their log-determinant term, as the rows' QR would give it; NULL where the residual sum of
# squares cancels (below 1e-9 of the response's part of M): the rows must decide.
cross_loglik <- function(M, logdet, N, reml, constant) {
  k <- ncol(M)
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (is.null(R) || !all(is.finite(R))) return(failed_trial)
  if (R[k, k]^2 < 1e-9 * M[k, k]) return(NULL)
  triangular_loglik(diag(R), logdet, N, reml, constant)
}

# The profiled log-likelihood and variance estimate from the diagonal d of the triangular
# factor of the N whitened rows of [X y] (the response's last) and their log-determinant
# term, as the core's least squares give them: logdet - (N - reml p) log|d_k| - reml
# sum_(j < k) log|d_j|, and d_k^2 / (N - reml p).
triangular_loglik <- function(d, logdet, N, reml, constant) {
  k <- length(d)
  d <- abs(d)
  c <- log(d[k])
  loglik <- logdet - (N - reml * (k - 1)) * c - if (reml) sum(log(d[-k])) else 0
  list(loglik = loglik + constant, s2 = exp(2 * c) / (N - reml * (k - 1)))
}

# What a trial where the model is undefined gives.
failed_trial <- list(loglik = -Inf, s2 = NA_real_)

# The search of a correlation that makes a Markov chain of each group's rows (a continuous
# AR(1), without a variance function) on the cross-product of the whitened rows, formed in one
# pass of the core without a whitened copy: row i after its group's first is (x_i - r_i
# x_(i-1)) / sqrt(1 - r_i^2), r_i = Phi^step_i. Returns the reduction as shape_reduction()
# does, NULL for other models.
markov_reduction <- function(Xy, p, residual) {
  cor <- residual$cor
  if (is.null(cor) || residual$weighted || is.null(cor$markov_steps)) return(NULL)
  centre <- column_centre(Xy, p)
  N <- nrow(Xy)
  list(loglik = function(structure, theta, reml, constant, fitted = NULL) {
    log_phi <- cor$markov_log_correlation(theta)
    if (!is.finite(log_phi) || log_phi >= 0) return(failed_trial)
    white <- .Call(C_quor_markov_crossproduct, Xy, cor$groups, cor$markov_steps, log_phi, centre)
    if (!is.finite(white$logdet) || !all(is.finite(white$G))) return(failed_trial)
    cross_loglik(white$G, white$logdet, N, reml, constant)
  })
}

# The search of a variance function alone (known weights too, no correlation) on the weighted
# cross-product of the rows, sum_i w_i z_i z_i' (z_i the centred rows of [X y]): one pass of
# the core per evaluation, without a scaled copy of the rows; the log-determinant is
# sum(log w) / 2. Returns the reduction as shape_reduction() does, NULL for other models.
weight_reduction <- function(Xy, p, residual) {
  if (is.null(residual) || !is.null(residual$cor) || !residual$weighted) return(NULL)
  centre <- column_centre(Xy, p)
  N <- nrow(Xy)
  list(loglik = function(structure, theta, reml, constant, fitted = NULL) {
    w <- structure$weights(theta, fitted)
    if (is.null(w)) return(failed_trial)
    M <- .Call(C_quor_weighted_crossproduct, Xy, as.double(w), centre)
    cross_loglik(M, sum(log(w)) / 2, N, reml, constant)
  })
}

# What the columns of Xy (p fixed-effects columns, the response) are centred by: their means
# where the design has a constant column, which keeps its values (the change, less each mean
# times the constant column over its value, is a column operation of determinant 1); zeros
# otherwise.
column_centre <- function(Xy, p) {
  # Candidates by their first and last rows, each then read whole.
  candidates <- which(Xy[1, seq_len(p)] != 0 & Xy[1, seq_len(p)] == Xy[nrow(Xy), seq_len(p)])
  constant <- Filter(function(j) {
    x <- Xy[, j]
    min(x) == max(x)
  }, candidates)
  if (!length(constant)) return(numeric(ncol(Xy)))
  replace(colMeans(Xy), constant[1], 0)
}

# The cross-product of the stretches of `width` rows of Xy from the rows `first` (0-based), each
# stretch's rows one after another and less `centre` (see stacked_crossproduct in the core).
stacked_crossproduct <- function(Xy, first, width, centre)
  .Call(C_quor_stacked_crossproduct, Xy, as.integer(first), as.integer(width), as.double(centre))

# Identity blocks for the representative groups' whitening: E (rows in the representatives'
# correlation order) holds I_n in each group's rows, so that the correlation's transform of E
# is each group's whitening matrix; `at` says where each shape's lies.
identity_blocks <- function(rep_cor, blocks) {
  order <- rep_cor$order
  sizes <- rep_cor$cor$sizes
  E <- matrix(0, length(order), max(sizes))
  E[cbind(seq_along(order), sequence(sizes))] <- 1
  # The shape of each run: representatives' rows are laid out shape after shape.
  shape_of_row <- rep(seq_along(blocks), vapply(blocks, function(b) length(b$rows), 0L))
  first <- cumsum(c(0L, sizes))[seq_along(sizes)] + 1L
  shape_of_run <- shape_of_row[order[first]]
  at <- lapply(seq_along(blocks), function(P) {
    run <- which(shape_of_run == P)
    list(rows = first[run] + seq_len(sizes[run]) - 1L, n = sizes[run])
  })
  list(E = E, at = at)
}

# The search of an autoregressive correlation on long series, on lags of the rows.
#
# Under AR(p) on consecutive times each group's rows after its first p are whitened by the
# same coefficients, c_0 x_i + c_1 x_(i-1) + ... + c_p x_(i-p); only a group's first rows (at
# most p, its head) take their own. With U the rows after the heads, each beside its p lags
# (centred as for the shapes), and R_U a factor of U'U, those rows' whitened cross-product is
# that of R_U (c (x) I_k); a head of h rows, stacked one group to a row and factored (R_h),
# contributes R_h (A_h[a, ] (x) I_k) for each of its rows a, A_h the whitening of h rows. So
# an evaluation factors k (p + 1) + p^2 k rows, not the series; the log-determinant is
# sum_h m_h log|A_h| + (rows after the heads) log c_0.

# The reduction (as shape_reduction()) of the rows Xy for a correlation alone that is an
# autoregression on consecutive times; NULL for other models, or where no group is longer than
# its head.
lag_reduction <- function(Xy, p, residual, data, correlation) {
  cor <- residual$cor
  if (is.null(cor) || residual$weighted || is.null(cor$lag_order)) return(NULL)
  lag <- cor$lag_order
  sizes <- cor$sizes
  if (all(sizes <= lag)) return(NULL)
  N <- nrow(Xy)
  k <- ncol(Xy)
  centre <- column_centre(Xy, p)
  # Each row after the heads with its lags: the stretch of lag + 1 rows ending at it.
  tail <- which(sequence(sizes) > lag)
  tail_factor <- unpivoted_factor(stacked_crossproduct(Xy, tail - 1L - lag, lag + 1L, centre))
  starts <- cumsum(c(0L, sizes))[seq_along(sizes)]
  heads <- lapply(seq_len(lag), function(h) {
    first <- starts[pmin(sizes, lag) == h]
    if (!length(first)) return(NULL)
    list(h = h, groups = length(first), factor = unpivoted_factor(stacked_crossproduct(Xy, first, h, centre)))
  })
  heads <- Filter(Negate(is.null), heads)
  # The whitening of lag + 1 consecutive rows: its last row holds the coefficients c.
  long <- which(sizes > lag)[1]
  rep_rows <- residual$order[starts[long] + seq_len(lag + 1)]
  rep_model <- residual_model(correlation, NULL, data[rep_rows, , drop = FALSE])
  unit <- diag(lag + 1)
  list(loglik = function(structure, theta, reml, constant, fitted = NULL) {
    white <- rep_model$transform(unit, theta)
    if (is.null(white)) return(failed_trial)
    A <- white$X
    # The last row's coefficients c_lag .. c_0, in the order of its stretch.
    coefficients <- A[lag + 1, ]
    rows <- list(tail_factor %*% kronecker(matrix(coefficients), diag(k)))
    logdet <- length(tail) * log(abs(coefficients[lag + 1]))
    for (head in heads) {
      Ah <- A[seq_len(head$h), seq_len(head$h), drop = FALSE]
      rows <- c(rows, lapply(seq_len(head$h), function(a) head$factor %*% kronecker(matrix(Ah[a, ]), diag(k))))
      # (An autoregression's whitening is lower triangular.)
      logdet <- logdet + head$groups * sum(log(abs(diag(Ah))))
    }
    reduced_loglik(do.call(rbind, rows), logdet, N, reml, constant)
  })
}

# A factor R of the cross-product G with R'R = G, its columns in their own order: the rows of
# the pivoted Cholesky factor within G's rank (the constant columns of stretches repeat one
# another).
unpivoted_factor <- function(G) {
  R <- suppressWarnings(chol(G, pivot = TRUE))
  R[seq_len(attr(R, "rank")), order(attr(R, "pivot")), drop = FALSE]
}

# The profiled log-likelihood from rows V with the cross-product of the N whitened rows of
# [X y] (k columns), and their log-determinant term: as the rows' QR would give it.
reduced_loglik <- function(V, logdet, N, reml, constant) {
  decomposition <- qr(V)
  if (decomposition$rank < ncol(V)) return(failed_trial)
  triangular_loglik(diag(qr.R(decomposition)), logdet, N, reml, constant)
}
