# Finite differences: gradients, curvatures and Hessians of a log-likelihood from its values
# or from its gradient.

# The second derivatives of f along each parameter at theta, by central differences of its
# values.
value_curvatures <- function(f, theta) {
  d <- central_differences(f, theta)
  (d$plus - 2 * d$value + d$minus) / d$h^2
}

# The curvatures along the parameters at theta, roughly: the change of the gradient one step
# up all of them at once, each entry over its own step, (H h)_i / h_i (H's diagonal where H is
# diagonal). A search's scale needs no more, and it costs one gradient (gradient(t): a list
# with the gradient at t; theta's own is taken last, for the search's first evaluation to find
# it kept).
gradient_curvatures <- function(gradient, theta) {
  h <- difference_steps(theta)
  up <- gradient(theta + h)$gradient
  (up - gradient(theta)$gradient) / h
}

# The gradient of f by forward differences of steps sqrt(eps) max(1, |theta|) from f at theta
# (which a search has just evaluated there: f should keep its last value, so that the
# gradient costs one evaluation per parameter), in the parameters `along` (an index of theta)
# only.
forward_gradient <- function(f, along = NULL) {
  force(f)
  function(theta) {
    f0 <- f(theta)
    h <- sqrt(.Machine$double.eps) * pmax(1, abs(theta))
    vapply(seq_along(theta)[if (is.null(along)) TRUE else along],
           function(i) (f(replace(theta, i, theta[i] + h[i])) - f0) / h[i], 0)
  }
}

# The gradient and Hessian of f at theta by central differences with the steps of
# central_differences(), cross derivatives from four points each.
central_hessian <- function(f, theta) {
  d <- central_differences(f, theta)
  h <- d$h
  n <- length(theta)
  at <- function(i, si, j, sj) {
    t <- theta
    t[i] <- t[i] + si * h[i]
    t[j] <- t[j] + sj * h[j]
    f(t)
  }
  H <- diag((d$plus - 2 * d$value + d$minus) / h^2, n)
  for (i in seq_len(n)[-1]) for (j in seq_len(i - 1))
    H[i, j] <- H[j, i] <- (at(i, 1, j, 1) - at(i, 1, j, -1) - at(i, -1, j, 1) + at(i, -1, j, -1)) / (4 * h[i] * h[j])
  list(value = d$value, gradient = d$gradient, hessian = H)
}

# The value, gradient and Hessian of f at theta from few points: central differences along
# each parameter, and each cross derivative from theta + (h_i e_i + h_j e_j) with the axis
# points, first-order accurate. Where that Hessian has a direction of small or upward
# curvature (below 1e-3 of the largest), which its O(h) error could fake or hide, the cross
# derivatives are taken to second order with the points theta - (h_i e_i + h_j e_j) too:
# f(++) + f(--) - f(+i) - f(-i) - f(+j) - f(-j) + 2 f = 2 H_ij h_i h_j + O(h^4). Steps of
# central_differences().
quadratic_differences <- function(f, theta) {
  d <- central_differences(f, theta)
  h <- d$h
  n <- length(theta)
  pairs <- which(lower.tri(diag(n)), arr.ind = TRUE)
  along <- function(k, sign) {
    step <- numeric(n)
    step[pairs[k, ]] <- h[pairs[k, ]]
    f(theta + sign * step)
  }
  cross <- function(values) {
    H <- diag((d$plus - 2 * d$value + d$minus) / h^2, n)
    H[pairs] <- values
    H[pairs[, 2:1, drop = FALSE]] <- values
    H
  }
  i <- pairs[, 1]
  j <- pairs[, 2]
  up <- vapply(seq_len(nrow(pairs)), along, 0, sign = 1)
  H <- cross((up - d$plus[i] - d$plus[j] + d$value) / (h[i] * h[j]))
  if (nrow(pairs) && doubtful_curvature(H)) {
    down <- vapply(seq_len(nrow(pairs)), along, 0, sign = -1)
    H <- cross((up + down - d$plus[i] - d$minus[i] - d$plus[j] - d$minus[j] + 2 * d$value) / (2 * h[i] * h[j]))
  }
  list(value = d$value, gradient = d$gradient, hessian = H)
}

# The steps of the finite differences at theta: 1e-4 max(1, |theta|).
difference_steps <- function(theta) 1e-4 * pmax(1, abs(theta))

# The gradients at theta + sign h_i e_i, a column per parameter i (gradient(): list(value,
# gradient), or NULL where it fails, which gives NA).
shifted_gradients <- function(gradient, theta, h, sign) {
  n <- length(theta)
  vapply(seq_len(n), function(i) {
    g <- gradient(replace(theta, i, theta[i] + sign * h[i]))
    if (is.null(g)) rep(NA_real_, n) else g$gradient
  }, numeric(n))
}

# The value, gradient and Hessian at theta from an analytic gradient (gradient(theta):
# list(value, gradient, ...) or NULL where it is undefined, its other entries kept): each
# Hessian column from the gradient one step up its parameter (steps of central_differences()),
# symmetrized; where that Hessian has a direction of small or upward curvature
# (doubtful_curvature()), from the gradients one step up and one down, to second order.
gradient_differences <- function(gradient, theta) {
  n <- length(theta)
  at <- gradient(theta)
  if (is.null(at)) return(list(value = -Inf, gradient = rep(NA_real_, n), hessian = matrix(NA_real_, n, n)))
  h <- difference_steps(theta)
  symmetric <- function(H) (H + t(H)) / 2
  up <- shifted_gradients(gradient, theta, h, 1)
  H <- symmetric((up - at$gradient) / rep(h, each = n))
  if (n > 1 && doubtful_curvature(H)) H <- symmetric((up - shifted_gradients(gradient, theta, h, -1)) / rep(2 * h, each = n))
  c(at, list(hessian = H))
}

# Whether a Hessian H from first-order differences leaves the maximum in doubt: it is not
# finite, or has a direction curving little or upward (below 1e-3 of the largest curvature),
# which the differences' O(h) error could fake or hide.
doubtful_curvature <- function(H) {
  if (!all(is.finite(H))) return(TRUE)
  curvatures <- eigen(-H, symmetric = TRUE, only.values = TRUE)$values
  min(curvatures) < 1e-3 * max(abs(curvatures))
}

# The central differences of f at theta with steps h = 1e-4 max(1, |theta|) (the scale of
# these parameters, fine enough near zero, where steps in proportion to theta are too fine
# for a curvature test): the value, the values one step up and down each parameter, and the
# gradient.
central_differences <- function(f, theta) {
  h <- difference_steps(theta)
  step <- function(i, s) {
    t <- theta
    t[i] <- t[i] + s * h[i]
    f(t)
  }
  plus <- vapply(seq_along(theta), step, 0, s = 1)
  minus <- vapply(seq_along(theta), step, 0, s = -1)
  list(h = h, value = f(theta), plus = plus, minus = minus, gradient = (plus - minus) / (2 * h))
}
