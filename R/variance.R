# Variance functions: the residual standard deviation of row i is sigma g_i, with g given by
# a covariate v and parameters delta, optionally one set per stratum s:
#   var_fixed        g = sqrt(v)                        (variance proportional to v; known)
#   var_strata       g = delta_s, delta of the first stratum 1
#   var_power        g = |v|^delta_s
#   var_exp          g = exp(delta_s v)
#   var_const_power  g = c_s + |v|^delta_s  (c_s where v = 0)
# The covariate `fitted(.)` stands for the fit's fitted values: a call, so it cannot be taken
# for a column of the data. A constructor records the function; prepare_variance() binds it to
# the fit's rows.

var_fixed <- function(form) {
  variance <- new_variance("fixed", form, numeric(), TRUE)
  if (is.null(variance$covariate)) stop("var_fixed() needs a covariate: var_fixed(~ v)", call. = FALSE)
  if (variance$uses_fitted)
    stop("var_fixed() takes a data covariate; for a variance proportional to the fitted values use ",
         "var_power(~ fitted(.), value = 0.5, fixed = TRUE)", call. = FALSE)
  if (length(variance$strata)) stop("var_fixed() has no strata: var_fixed(~ v)", call. = FALSE)
  variance
}

var_strata <- function(form, value = NULL, fixed = FALSE) {
  if (!is.null(value) && (!is.numeric(value) || !length(value) || any(!is.finite(value)) || any(value <= 0)))
    stop("'value' must hold positive standard deviation ratios", call. = FALSE)
  variance <- new_variance("strata", form, value, fixed)
  if (!is.null(variance$covariate) || !length(variance$strata))
    stop("var_strata() takes strata alone: var_strata(~ 1 | s)", call. = FALSE)
  variance
}

var_power <- function(form = ~ fitted(.), value = 0, fixed = FALSE) {
  check_variance_value(value, "value")
  new_covariate_variance("power", form, value, fixed)
}

var_exp <- function(form = ~ fitted(.), value = 0, fixed = FALSE) {
  check_variance_value(value, "value")
  new_covariate_variance("exp", form, value, fixed)
}

var_const_power <- function(form = ~ fitted(.), value = c(const = 1, power = 0), fixed = FALSE) {
  if (!is.numeric(value) || length(value) != 2 || !setequal(names(value), c("const", "power")))
    stop("'value' must be c(const = , power = )", call. = FALSE)
  check_variance_value(value[["power"]], "value[\"power\"]")
  if (!is.finite(value[["const"]]) || value[["const"]] <= 0) stop("the constant must be positive", call. = FALSE)
  new_covariate_variance("const_power", form, value[c("const", "power")], fixed)
}

check_variance_value <- function(value, name) {
  if (!is.numeric(value) || !length(value) || any(!is.finite(value)))
    stop(sprintf("'%s' must hold finite numbers", name), call. = FALSE)
}

new_covariate_variance <- function(kind, form, value, fixed) {
  variance <- new_variance(kind, form, value, fixed)
  if (is.null(variance$covariate))
    stop(sprintf("var_%s() needs a covariate: ~ v, ~ v | s, or ~ fitted(.) for the fitted values", kind),
         call. = FALSE)
  variance
}

# The record of a variance function: its covariate expression (NULL for none), whether that is
# the fitted values, the strata's grouping expressions, the starting values and whether they
# stay fixed.
new_variance <- function(kind, form, value, fixed) {
  if (!is.logical(fixed) || length(fixed) != 1 || is.na(fixed)) stop("'fixed' must be TRUE or FALSE", call. = FALSE)
  parts <- split_conditioning(form, "form")
  rhs <- parts$covariates[[2L]]
  covariate <- if (!identical(rhs, 1) && !identical(rhs, 1L)) rhs
  uses_fitted <- !is.null(covariate) && is_fitted_marker(covariate)
  if (!is.null(covariate) && !uses_fitted && "." %in% all.vars(covariate))
    stop("the fitted values are written fitted(.), alone: ~ fitted(.) or ~ fitted(.) | s", call. = FALSE)
  structure(list(kind = kind, form = form, covariate = covariate, uses_fitted = uses_fitted,
                 strata = parts$groups, value = value, fixed = fixed),
            class = c(paste0("quor_var_", kind), "quor_var"))
}

is_fitted_marker <- function(e) is.call(e) && identical(e[[1L]], as.name("fitted")) && length(e) == 2L &&
  identical(e[[2L]], as.name("."))

print.quor_var <- function(x, ...) {
  cat("Variance function: ", x$kind, "\n  form: ", deparse(x$form), if (x$fixed && x$kind != "fixed") " (fixed)",
      "\n", sep = "")
  invisible(x)
}

# The variables a variance function reads from the data.
variance_variables <- function(variance) {
  if (is.null(variance)) return(NULL)
  stats::as.formula(call("~", Reduce(function(a, b) call("+", a, b),
                                     c(if (!variance$uses_fitted) list(variance$covariate), variance$strata,
                                       list(1)))))
}

# The variance function bound to the fit's rows (`data`, the model frame): the number of
# free parameters and their unconstrained start, and
#   weights(theta, fitted, rows)  the variance weights 1 / g^2 of the rows (the data rows
#                           `rows`, or all; NULL where g is not positive and finite: a failed
#                           trial),
#   strata, kind            the rows' stratum codes and the function's kind,
#   natural(theta)          every parameter's value, named (fixed ones included; `free`
#                           marks the others),
#   scale                   link and inverse between the free parameters' natural values and
#                           the scale of their intervals (the unconstrained parameters).
# `fitted` (the fitted values, rows in data order) is read only by a function of them.
prepare_variance <- function(variance, data) {
  N <- nrow(data)
  strata <- if (length(variance$strata)) combined_groups(grouping_factors(variance$strata, data))
            else factor(rep("all", N))
  S <- nlevels(strata)
  s <- as.integer(strata)
  label <- variance_label(utils::modifyList(variance, list(fixed = FALSE)))
  if (!variance$fixed) {
    counts <- tabulate(s, S)
    if (any(counts < 2))
      stop(sprintf("stratum %s of %s has one observation: its variance cannot be estimated",
                   levels(strata)[which(counts < 2)[1]], label), call. = FALSE)
  }
  covariate_values <- if (!is.null(variance$covariate) && !variance$uses_fitted) {
    v <- eval(variance$covariate, data, environment(variance$form))
    if (!is.numeric(v) || length(v) != N || any(!is.finite(v)))
      stop(sprintf("the covariate of %s must be finite numbers, one per row", label), call. = FALSE)
    check_variance_covariate(variance$kind, v, label, "covariate")
    as.double(v)
  }
  covariate <- function(fitted) {
    if (!variance$uses_fitted) return(covariate_values)
    check_variance_covariate(variance$kind, fitted, label, "fitted values")
    fitted
  }
  # The covariate and the log of its magnitude, checked once for the fitted values a search
  # evaluates all its parameters at (the last ones are kept).
  last <- NULL
  covariate_terms <- function(fitted) {
    if (is.null(last) || (variance$uses_fitted && !identical(last$fitted, fitted))) {
      v <- covariate(fitted)
      last <<- list(fitted = fitted, v = v, log = if (!is.null(v)) log(abs(v)))
    }
    last
  }
  suffix <- if (S > 1) sprintf("(%s)", levels(strata)) else ""
  # The exponential's rate is searched in units of the covariate's largest magnitude, so that
  # its search does not depend on the covariate's units.
  unit <- if (!is.null(covariate_values) && any(covariate_values != 0)) max(abs(covariate_values)) else 1
  family <- variance_parameters_of(variance, S, levels(strata), suffix, unit)
  free <- !variance$fixed & family$free
  # Every parameter's value from the free ones' natural values v.
  full <- function(v) {
    value <- family$value
    value[free] <- v
    value
  }
  natural <- function(theta) full(family$inverse(theta, free))
  # Each row's stratum and covariate value as one code: rows alike in both have one variance at
  # every parameter (NULL for a function of the fitted values, which change between fits).
  codes <- if (!variance$uses_fitted) {
    if (is.null(covariate_values)) s else {
      value <- match(covariate_values, unique(covariate_values))
      (s - 1L) * max(value) + value
    }
  }
  list(npar = sum(free), start = family$link(family$value, free), natural = natural,
       uses_fitted = variance$uses_fitted, free = free,
       scale = list(link = function(v) family$link(full(v), free), inverse = function(t) family$inverse(t, free)),
       strata = s, codes = codes, kind = variance$kind,
       weights = function(theta, fitted, rows = NULL) {
         terms <- covariate_terms(fitted)
         pick <- function(x) if (is.null(rows) || length(x) <= 1) x else x[rows]
         at <- if (is.null(rows)) s else s[rows]
         values <- unname(natural(theta))
         # w = exp(-2 log g) where log g has a closed form, 1 / g^2 otherwise.
         w <- if (!is.null(family$log_sd)) exp(-2 * family$log_sd(values, at, pick(terms$v), pick(terms$log)))
              else {
                g <- family$sd(values, at, pick(terms$v))
                if (any(!is.finite(g) | g <= 0)) return(NULL)
                1 / g^2
              }
         if (!all_finite(w) || min(w) <= 0) NULL else w
       },
       label = variance_label(variance), variance = variance)
}

variance_label <- function(variance) {
  sprintf("var_%s(%s)%s", variance$kind, deparse(variance$form),
          if (variance$fixed && variance$kind != "fixed") ", fixed" else "")
}

# Refuses covariate values for which a variance function is not defined.
check_variance_covariate <- function(kind, v, label, what) {
  if (kind %in% c("fixed", "power") && any(v <= 0))
    stop(sprintf("%s needs positive %s (the smallest is %g)%s", label, what, min(v),
                 if (kind == "power") ": var_const_power() allows zeros" else ""), call. = FALSE)
  if (kind == "const_power" && any(v < 0))
    stop(sprintf("%s needs %s that are not negative (the smallest is %g)", label, what, min(v)), call. = FALSE)
}

# The parameters of a variance function with S strata: their natural values (value), which
# are estimable (free), link/inverse between natural values and unconstrained parameters
# (restricted to the free ones), sd(values, stratum, covariate) giving g per row and, where
# log g has a closed form, log_sd(values, stratum, covariate, log |covariate|) giving it.
variance_parameters_of <- function(variance, S, strata, suffix, unit = 1) {
  per_stratum <- function(value, default) {
    if (is.null(value)) value <- default
    if (!is.null(names(value)) && variance$kind == "strata") {
      unknown <- setdiff(names(value), strata)
      if (length(unknown)) stop(sprintf("'value' names strata that the data lack: %s", unknown[1]), call. = FALSE)
      full <- rep(1, S)
      full[match(names(value), strata)] <- value
      return(full)
    }
    # var_strata's ratios may leave out the first stratum's, which is 1.
    if (variance$kind == "strata" && length(value) == S - 1) return(c(1, unname(value)))
    if (length(value) == 1) return(rep(value, S))
    if (length(value) != S) stop(sprintf("'value' must hold one value or one per stratum (%d)", S), call. = FALSE)
    unname(value)
  }
  # Each row's parameter, values[s] (one stratum: its value alone).
  per_row <- function(values, s) if (length(values) == 1L) values else values[s]
  switch(variance$kind,
    fixed = list(value = numeric(), free = logical(), link = function(v, free) numeric(),
                 inverse = function(t, free) numeric(), sd = function(values, s, v) sqrt(v)),
    strata = {
      value <- per_stratum(variance$value, 1)
      if (value[1] != 1) value <- value / value[1]
      list(value = stats::setNames(value, sprintf("ratio(%s)", strata)), free = seq_len(S) > 1,
           link = function(v, free) log(v[free]), inverse = function(t, free) exp(t),
           sd = function(values, s, v) values[s], log_sd = function(values, s, v, log_v) log(values)[s])
    },
    power = list(value = stats::setNames(per_stratum(variance$value, 0), paste0("power", suffix)), free = rep(TRUE, S),
                 link = function(v, free) unname(v[free]), inverse = function(t, free) t,
                 sd = function(values, s, v) abs(v)^per_row(values, s),
                 log_sd = function(values, s, v, log_v) per_row(values, s) * log_v),
    # The rate's parameter is the rate times the covariate's unit (see prepare_variance()).
    exp = list(value = stats::setNames(per_stratum(variance$value, 0), paste0("rate", suffix)), free = rep(TRUE, S),
               link = function(v, free) unname(v[free]) * unit, inverse = function(t, free) t / unit,
               sd = function(values, s, v) exp(per_row(values, s) * v),
               log_sd = function(values, s, v, log_v) per_row(values, s) * v),
    const_power = {
      value <- c(rep(variance$value[["const"]], S), rep(variance$value[["power"]], S))
      constant <- seq_len(2 * S) <= S
      list(value = stats::setNames(value, c(paste0("const", suffix), paste0("power", suffix))),
           free = rep(TRUE, 2 * S),
           link = function(v, free) unname(ifelse(constant, log(pmax(v, 0)), v)[free]),
           inverse = function(t, free) {
             out <- numeric(2 * S)
             out[free] <- t
             ifelse(constant, exp(out), out)[free]
           },
           # At a zero covariate the power term is 0, its limit for positive powers, whatever
           # the power: g there is the constant, and g is smooth in the power at every row.
           sd = function(values, s, v) values[s] + ifelse(v == 0, 0, abs(v)^values[S + s]))
    })
}
