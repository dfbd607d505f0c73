# Small-sample inference on the fixed effects of the linear fits: denominator degrees of
# freedom by Satterthwaite's approximation, and Kenward and Roger's adjusted covariance with
# its scaled F statistic.
#
# The fits' marginal model is y ~ N(X beta, V(theta)), V block diagonal in the outermost
# groups (the correlation groups of a GLS fit, its rows without one):
#   V = sum over the levels of Z D Z' + sigma^2 S C S,
# with theta the entries of each level's covariance D (linear in them), sigma^2, the
# correlation's parameters (C) and the variance function's (S), these last on the scale the
# fit reports them (Phi, Rho, the correlations, the powers). With Phi = (X' V^-1 X)^-1 and,
# for each pair of parameters, P_r, Q_rs, R_rs and T_rs from the blocks (see
# marginal_terms()), the expected information of the restricted likelihood is
#   I_rs = (T_rs - 2 tr(Phi Q_rs) + tr(Phi P_r Phi P_s)) / 2
# (T_rs / 2 for the likelihood of an ML fit), and W = I^-1 estimates Var(theta-hat).

ddf_methods <- c("containment", "satterthwaite", "kenward-roger")
# The largest block the terms are formed for: each is worked on as dense matrices of its order.
max_marginal_block <- 1000L
ddf_labels <- c(containment = "containment", satterthwaite = "Satterthwaite", "kenward-roger" = "Kenward-Roger")

# The method of degrees of freedom asked for: `ddf` or, when missing, options(quor.ddf) for
# the linear fits, or the containment rule.
ddf_method <- function(ddf, object) {
  linear <- inherits(object, c("quor_lmm", "quor_gls"))
  if (is.null(ddf)) ddf <- if (linear) getOption("quor.ddf", "containment") else "containment"
  if (!is.character(ddf) || length(ddf) != 1 || is.na(ddf) || !ddf %in% ddf_methods)
    stop(sprintf("'ddf' must be one of %s", paste(sprintf("\"%s\"", ddf_methods), collapse = ", ")), call. = FALSE)
  if (ddf != "containment" && !linear)
    stop(sprintf("%s degrees of freedom are for the linear fits (fit_lmm(), fit_gls()), not for %s",
                 ddf_labels[[ddf]], class(object)[1]), call. = FALSE)
  if (ddf == "kenward-roger" && object$method != "REML")
    stop("Kenward-Roger's approximation is for REML fits: refit with method = \"REML\"", call. = FALSE)
  ddf
}

# The terms of the method for a fit: NULL for the containment rule; otherwise Phi, the
# parameters' W, Phi P_r Phi for each r and, for Kenward-Roger, the adjusted covariance
#   Phi_A = Phi + 2 Phi (sum_rs W_rs (Q_rs - P_r Phi P_s - R_rs / 4)) Phi.
ddf_terms <- function(object, method) {
  if (method == "containment") return(NULL)
  needs_rows(object, sprintf("%s degrees of freedom", ddf_labels[[method]]))
  blocks <- marginal_blocks(object)
  largest <- max(0L, diff(blocks$blocks))
  if (largest > max_marginal_block)
    stop(sprintf(paste("%s degrees of freedom are formed group by group, and the largest group of this fit has %d",
                       "rows (at most %d): one long series has no groups to share its work"),
                 ddf_labels[[method]], largest, max_marginal_block), call. = FALSE)
  terms <- .Call(C_quor_marginal_terms, blocks$X, blocks$blocks, blocks$residual, blocks$levels)
  k <- dim(terms$T)[1]
  Phi <- chol2inv(chol(terms$xvx))
  dimnames(Phi) <- dimnames(object$vcov)
  P <- lapply(seq_len(k), function(r) terms$P[, , r])
  PhiPPhi <- lapply(P, function(Pr) Phi %*% Pr %*% Phi)
  information <- terms$T / 2
  if (object$method == "REML")
    for (r in seq_len(k)) for (s in seq_len(k))
      information[r, s] <- information[r, s] - sum(Phi * terms$Q[, , r, s]) + sum(PhiPPhi[[r]] * P[[s]]) / 2
  W <- information_inverse(information, blocks$names)
  adjusted <- NULL
  if (method == "kenward-roger") {
    U <- matrix(0, nrow(Phi), ncol(Phi))
    for (r in seq_len(k)) for (s in seq_len(k))
      U <- U + W[r, s] * (terms$Q[, , r, s] - P[[r]] %*% Phi %*% P[[s]] - terms$R[, , r, s] / 4)
    adjusted <- Phi + 2 * Phi %*% U %*% Phi
    adjusted <- (adjusted + t(adjusted)) / 2
    dimnames(adjusted) <- dimnames(Phi)
  }
  list(method = method, Phi = Phi, W = W, PhiPPhi = PhiPPhi, adjusted = adjusted, names = blocks$names)
}

# W = I^-1, through the information scaled to a unit diagonal, I = D S D with D = diag(I)^1/2:
# the parameters' units (those of the response, of the covariates) scale I's rows and columns
# and leave S, its conditioning and the decision that it is singular alone.
information_inverse <- function(information, names) {
  singular <- function(e)
    stop(sprintf(paste("the information of the covariance parameters is singular (%s): the small-sample",
                       "degrees of freedom need parameters that the data identify"),
                 paste(names, collapse = ", ")), call. = FALSE)
  d <- sqrt(diag(information))
  if (any(!is.finite(d) | d <= 0)) singular()
  W <- tryCatch(solve(information / (d %o% d)), error = singular)
  W / (d %o% d)
}

# The test of the hypothesis L beta = 0 (L: rows of contrasts, of full row rank) under the
# method's terms: the F statistic with its numerator and denominator degrees of freedom, and
# the covariance the statistic used.
contrast_test <- function(terms, L, beta) {
  q <- nrow(L)
  M <- L %*% terms$Phi %*% t(L)
  if (terms$method == "satterthwaite") {
    estimate <- L %*% beta
    F <- drop(crossprod(estimate, solve(M, estimate))) / q
    return(list(F = F, numDF = q, denDF = satterthwaite_df(terms, L, M)))
  }
  kenward_roger_test(terms, L, beta, M)
}

# Satterthwaite's df of one contrast l: 2 (l Phi l')^2 / (g' W g), g_r = -l Phi P_r Phi l' the
# derivative of l Phi l'. Of several rows: those of the eigenvectors' contrasts, nu_j, combined
# as E = sum nu_j / (nu_j - 2) over those above 2, df = 2 E / (E - q) (where E <= q, the
# smallest nu_j).
satterthwaite_df <- function(terms, L, M) {
  one <- function(l) {
    g <- vapply(terms$PhiPPhi, function(A) -drop(l %*% A %*% l), 0)
    2 * drop(l %*% terms$Phi %*% l)^2 / drop(crossprod(g, terms$W %*% g))
  }
  q <- nrow(L)
  if (q == 1) return(one(L[1, ]))
  e <- eigen(M, symmetric = TRUE)
  nu <- vapply(seq_len(q), function(j) one(drop(crossprod(e$vectors[, j], L))), 0)
  E <- sum(nu[nu > 2] / (nu[nu > 2] - 2))
  if (E > q) 2 * E / (E - q) else min(nu)
}

# Kenward and Roger's test: F = lambda beta' L' (L Phi_A L')^-1 L beta / q on m denominator df,
# from A1 = sum_rs W_rs tr(Theta Phi P_r Phi) tr(Theta Phi P_s Phi) and
# A2 = sum_rs W_rs tr(Theta Phi P_r Phi Theta Phi P_s Phi), Theta = L' (L Phi L')^-1 L, as in
# Kenward and Roger (1997). With one row, m is Satterthwaite's df and lambda 1.
kenward_roger_test <- function(terms, L, beta, M) {
  q <- nrow(L)
  estimate <- L %*% beta
  F <- drop(crossprod(estimate, solve(L %*% terms$adjusted %*% t(L), estimate))) / q
  Theta <- t(L) %*% solve(M, L)
  products <- lapply(terms$PhiPPhi, function(A) Theta %*% A)
  traces <- vapply(products, function(B) sum(diag(B)), 0)
  k <- length(products)
  A1 <- drop(crossprod(traces, terms$W %*% traces))
  A2 <- 0
  for (r in seq_len(k)) for (s in seq_len(k)) A2 <- A2 + terms$W[r, s] * sum(products[[r]] * t(products[[s]]))
  B <- (A1 + 6 * A2) / (2 * q)
  g <- ((q + 1) * A1 - (q + 4) * A2) / ((q + 2) * A2)
  d <- 3 * q + 2 * (1 - g)
  c1 <- g / d
  c2 <- (q - g) / d
  c3 <- (q + 2 - g) / d
  E <- 1 / (1 - A2 / q)
  V <- 2 / q * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
  rho <- V / (2 * E^2)
  m <- 4 + (q + 2) / (q * rho - 1)
  lambda <- m / (E * (m - 2))
  list(F = lambda * F, numDF = q, denDF = m)
}

# Each coefficient's standard error and df under the method (containment: the fit's own).
coefficient_tests <- function(object, terms) {
  p <- length(object$coefficients)
  if (is.null(terms)) return(list(se = sqrt(diag(object$vcov)), df = coefficient_df(object)))
  V <- if (terms$method == "kenward-roger") terms$adjusted else terms$Phi
  df <- vapply(seq_len(p), function(j) satterthwaite_df(terms, diag(p)[j, , drop = FALSE], terms$Phi[j, j, drop = FALSE]), 0)
  list(se = sqrt(diag(V)), df = stats::setNames(df, names(object$coefficients)))
}

# The fit's marginal model in blocks, as marginal_terms() reads it: the rows in an order where
# every block, level group and correlation group is contiguous (the residual model's order,
# then the outermost groups; `order`, data rows), and with `derivatives` those of the errors'
# correlations and standard deviations in the residual model's reported parameters.
marginal_blocks <- function(object, derivatives = TRUE) {
  N <- object$nobs
  residual <- object$residual
  mixed <- inherits(object, "quor_lmm")
  order <- if (is.null(residual)) seq_len(N) else residual$order
  correlation_group <- if (!is.null(residual$cor)) {
    g <- integer(N)
    g[residual$cor$order] <- rep(seq_along(residual$cor$sizes), residual$cor$sizes)
    g
  }
  codes <- if (mixed) lapply(object$groups, as.integer)
  if (mixed) order <- order[do.call(base::order, c(lapply(codes, function(g) g[order]), method = "radix"))]
  runs <- function(...) {
    keys <- list(...)
    changed <- rep(FALSE, N)
    changed[1] <- TRUE
    for (key in keys) changed[-1] <- changed[-1] | key[order][-1] != key[order][-N]
    as.integer(c(which(changed) - 1L, N))
  }
  blocks <- if (mixed) runs(codes[[1]]) else if (!is.null(correlation_group)) runs(correlation_group)
            else as.integer(0:N)
  levels <- if (mixed) lapply(seq_along(object$levels), function(l) {
    q <- object$q[[l]]
    basis <- covariance_basis(object$covariance, q)
    list(Z = double_design(object$Z[[l]][order, , drop = FALSE]), starts = do.call(runs, codes[seq_len(l)]),
         D = as.double(object$sigma^2 * object$relative_covariance[[l]]), basis = basis$values,
         names = paste0(basis$names, "|", object$levels[l]))
  })
  errors <- residual_derivatives(object, order, correlation_group, runs, derivatives)
  X <- object$X[order, , drop = FALSE]
  storage.mode(X) <- "double"
  list(X = X, blocks = blocks, residual = errors$values, levels = lapply(levels, `[`, c("Z", "starts", "D", "basis")),
       names = c(unlist(lapply(levels, `[[`, "names")), "sigma^2", errors$names), order = order)
}

# The errors' part of the blocks, rows in `order`: the correlation groups' first rows, their
# correlations C and derivatives, the standard deviations s and theirs, all in the residual
# model's reported parameters (eta = residual$estimated(theta)), by the chain rule from central
# differences in the fit's parameters theta: with J = d eta / d theta and H_k the second
# derivatives of eta_k, f_eta = f_theta J^-1 and f_eta,eta = J^-T (f_theta,theta - sum_k
# f_eta_k H_k) J^-1.
residual_derivatives <- function(object, order, correlation_group, runs, derivatives = TRUE) {
  N <- object$nobs
  residual <- object$residual
  theta <- object$theta
  fitted <- object$variance_fitted
  sd_of <- function(t) {
    w <- if (!is.null(residual) && residual$weighted) residual$weights(t, fitted)
    if (is.null(w)) rep(1, N) else 1 / sqrt(w[order])
  }
  values <- list(sigma2 = object$sigma^2, starts = NULL, C = NULL, dC = NULL, d2C = NULL, s = sd_of(theta),
                 ds = NULL, d2s = NULL)
  if (!is.null(residual$cor)) {
    cor <- residual$cor
    values$starts <- runs(correlation_group)
    # The groups in `order`, and where their entries lie in the structure's own order.
    sizes <- cor$sizes
    groups <- correlation_group[order][values$starts[-length(values$starts)] + 1L]
    entries <- sequence(sizes[groups]^2, from = cumsum(c(0, sizes^2))[groups] + 1)
    correlations <- function(t) cor$matrix_values(t)[entries]
    values$C <- correlations(residual$split(theta)$cor)
  }
  if (is.null(residual) || !length(theta) || !derivatives) return(list(values = values, names = character()))
  ncor <- residual$ncor
  names <- names(residual$estimated(theta))
  parts <- function(t) residual$split(t)
  if (ncor) {
    d <- chain_rule(correlations, parts(theta)$cor, function(t) cor$natural(t), second = !linear_correlation(cor))
    values$dC <- d$first
    values["d2C"] <- list(d$second)
  }
  nvar <- length(theta) - ncor
  if (nvar) {
    var <- residual$var
    full <- function(t) replace(theta, ncor + seq_len(nvar), t)
    d <- chain_rule(function(t) sd_of(full(t)), parts(theta)$var, function(t) var$natural(t)[var$free])
    values$ds <- d$first
    values$d2s <- d$second
  }
  list(values = values, names = names)
}

# Correlations linear in their reported parameters (an unstructured matrix's entries, in
# either parametrisation; the exchangeable correlation): no second derivatives.
linear_correlation <- function(cor) correlation_kinds[[cor$cor$kind]]$linear

# The first and (with `second`) second derivatives of f (a vector function) in eta = natural(t)
# at t: a matrix of a column per parameter, and one per pair a <= b in the order (1,1), (1,2),
# ..., (2,2), ...; central differences in t, steps of 1e-4 (in |t| where above 1).
chain_rule <- function(f, t, natural, second = TRUE) {
  n <- length(t)
  h <- difference_steps(t)
  at <- function(...) {
    steps <- list(...)
    x <- t
    for (s in steps) x[s[1]] <- x[s[1]] + s[2] * h[s[1]]
    x
  }
  difference <- function(g, i) (g(at(c(i, 1))) - g(at(c(i, -1)))) / (2 * h[i])
  J <- matrix(vapply(seq_len(n), function(i) difference(natural, i), natural(t)), ncol = n)
  Jinv <- solve(J)
  F1 <- vapply(seq_len(n), function(i) difference(f, i), f(t))
  first <- matrix(F1, ncol = n) %*% Jinv
  if (!second) return(list(first = first, second = NULL))
  second_difference <- function(g, i, j) {
    if (i == j) return((g(at(c(i, 1))) - 2 * g(t) + g(at(c(i, -1)))) / h[i]^2)
    (g(at(c(i, 1), c(j, 1))) - g(at(c(i, 1), c(j, -1))) - g(at(c(i, -1), c(j, 1))) +
       g(at(c(i, -1), c(j, -1)))) / (4 * h[i] * h[j])
  }
  # f_theta,theta less the part through eta's own curvature, then J^-1 on both sides.
  F2 <- array(0, c(nrow(first), n, n))
  for (i in seq_len(n)) for (j in seq_len(i)) {
    H <- second_difference(natural, i, j)
    F2[, i, j] <- F2[, j, i] <- second_difference(f, i, j) - drop(first %*% H)
  }
  pairs <- which(upper.tri(diag(n), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  out <- matrix(0, nrow(first), nrow(pairs))
  for (m in seq_len(nrow(pairs)))
    for (i in seq_len(n)) for (j in seq_len(n))
      out[, m] <- out[, m] + Jinv[i, pairs[m, 1]] * Jinv[j, pairs[m, 2]] * F2[, i, j]
  list(first = first, second = out)
}
