# Nonlinear models: the model function handed to the core, its parameters' predictors and
# starts, and the termination codes of the core's nonlinear fits.

# The core's termination codes 0 to 3.
status_words <- c("converged", "step factor reduced below the minimum", "iteration limit reached",
                  "stopped: the optimizer of the random-effects factors refused its problem")

# The status of a nonlinear fit from the core's termination code (a fit that could not step
# on says where the model failed) and, where a residual model (a correlation, a variance
# function) was estimated, the status of its maximum; a status other than "converged" is also
# a warning from `fit`.
fit_status <- function(code, nonfinite, residual, fit) {
  words <- status_words[code + 1]
  if (code == 1) words <- nonfinite$explain(words)
  if (code == 0 && residual != "converged") words <- paste("residual model", residual)
  warn_unless_converged(words, fit)
}

# The control settings of the nonlinear fits: `defaults` adds settings of one fit.
nonlinear_control <- function(control, defaults = list()) {
  defaults <- c(list(max_iterations = 50, min_factor = 1 / 1024, tolerance = 1e-6), defaults)
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  unknown <- setdiff(names(control), names(defaults))
  if (length(unknown)) stop(sprintf("unknown control setting %s", paste(sQuote(unknown, FALSE), collapse = ", ")),
                            call. = FALSE)
  control <- utils::modifyList(defaults, control)
  number <- function(x) is.numeric(x) && length(x) == 1 && is.finite(x)
  with(control, {
    if (!number(max_iterations) || max_iterations < 0 || max_iterations != round(max_iterations))
      stop("'max_iterations' must be a non-negative whole number", call. = FALSE)
    if (!number(min_factor) || !(min_factor > 0)) stop("'min_factor' must be positive", call. = FALSE)
    if (!number(tolerance) || tolerance < 0) stop("'tolerance' must be a non-negative number", call. = FALSE)
  })
  if (!is.null(control$estimate_tolerance) && (!number(control$estimate_tolerance) || control$estimate_tolerance < 0))
    stop("'estimate_tolerance' must be a non-negative number", call. = FALSE)
  control
}

# Remembers the last parameters at which a model gave values that are not finite, so that a
# fit that stopped there can say so: record(theta, values) after each evaluation; explain(words)
# adds the parameters to a status or message.
nonfinite_tracker <- function(names) {
  at <- NULL
  list(
    record = function(theta, values) if (any(!is.finite(values))) at <<- stats::setNames(theta, names),
    explain = function(words) {
      if (is.null(at)) return(words)
      sprintf("%s (the model gave values that are not finite at %s)", words,
              paste(sprintf("%s = %s", names(at), vapply(at, format, "", digits = 6)), collapse = ", "))
    })
}

# Refuses parameters that the model does not use (their derivatives would be zero).
check_parameters_used <- function(model, parameters) {
  unused <- setdiff(parameters, all.vars(model[[3L]]))
  if (length(unused)) stop(sprintf("parameter%s %s not used by the model", if (length(unused) > 1) "s" else "",
                                   paste(sQuote(unused, FALSE), collapse = ", ")), call. = FALSE)
}

# The model and its derivatives must be numbers at the starting values.
check_start_values <- function(f) {
  if (any(!is.finite(f$value)) || any(!is.finite(f$gradient)))
    stop("the model or its derivatives are not finite at the starting values", call. = FALSE)
}

# The parameters of a self-starting model (a call of a selfStart function such as SSlogis on
# the right of `model`) as the call names them, in the order of the gradient its values
# carry; NULL for other models.
self_start_parameters <- function(model) {
  rhs <- model[[3L]]
  if (!is.call(rhs) || !is.name(rhs[[1L]])) return(NULL)
  f <- tryCatch(eval(rhs[[1L]], environment(model)), error = function(e) NULL)
  if (!inherits(f, "selfStart")) return(NULL)
  call <- match.call(f, rhs)
  names <- vapply(attr(f, "pnames"), function(p) if (is.name(call[[p]])) as.character(call[[p]]) else "", "")
  if (any(!nzchar(names)))
    stop("the parameters of a self-starting model must be given as names", call. = FALSE)
  unname(names)
}

# The starting values of a self-starting model, by R's getInitial(), on the rows to fit.
initial_values <- function(model, data, parameters) {
  refused <- function(e)
    stop(sprintf("the self-starting model cannot compute starting values (%s): give 'start'", conditionMessage(e)),
         call. = FALSE)
  start <- tryCatch(stats::getInitial(model, data), error = refused)
  if (!is.numeric(start) || !all(parameters %in% names(start)) || any(!is.finite(start[parameters])))
    stop("the self-starting model gave no finite starting values: give 'start'", call. = FALSE)
  start[parameters]
}

# A function of the parameters giving the model's values and their derivatives (an N x p
# matrix): those a self-starting model supplies (its parameters `supplied`, in the order of
# its gradient), else symbolically with deriv() where it can, otherwise by central
# differences.
model_curve <- function(expression, parameters, data, supplied = NULL) {
  env <- list2env(as.list(data), parent = environment(expression))
  rhs <- expression[[length(expression)]]
  N <- nrow(data)
  numbers <- function(value) {
    if (!(is.double(value) || is.integer(value)) || length(value) != N)
      stop(sprintf("the model must give one number per row (%d); it gave %d value%s of type %s", N, length(value),
                   if (length(value) == 1) "" else "s", typeof(value)), call. = FALSE)
    as.double(value)
  }
  if (!is.null(supplied)) {
    columns <- match(parameters, supplied)
    return(function(values) {
      for (k in seq_along(parameters)) assign(parameters[k], values[[k]], envir = env)
      value <- eval(rhs, env)
      gradient <- attr(value, "gradient")
      if (!is.numeric(gradient) || length(gradient) != length(value) * length(supplied))
        stop("the self-starting model gave no gradient of the expected size", call. = FALSE)
      gradient <- matrix(gradient, ncol = length(supplied))[, columns, drop = FALSE]
      list(value = numbers(as.vector(value)), gradient = gradient)
    })
  }
  symbolic <- tryCatch(stats::deriv(rhs, parameters), error = function(e) NULL)
  function(values) {
    for (k in seq_along(parameters)) assign(parameters[k], values[[k]], envir = env)
    if (!is.null(symbolic)) {
      value <- eval(symbolic, env)
      gradient <- attr(value, "gradient")
      return(list(value = numbers(as.vector(value)), gradient = matrix(gradient, ncol = length(parameters))))
    }
    value <- numbers(as.vector(eval(rhs, env)))
    gradient <- vapply(seq_along(parameters), function(k) {
      h <- 1e-6 * max(1, abs(values[[k]]))
      up <- values
      up[[k]] <- up[[k]] + h
      down <- values
      down[[k]] <- down[[k]] - h
      for (j in seq_along(parameters)) assign(parameters[j], up[[j]], envir = env)
      f_up <- numbers(as.vector(eval(rhs, env)))
      for (j in seq_along(parameters)) assign(parameters[j], down[[j]], envir = env)
      f_down <- numbers(as.vector(eval(rhs, env)))
      (f_up - f_down) / (2 * h)
    }, numeric(length(value)))
    list(value = value, gradient = matrix(gradient, ncol = length(parameters)))
  }
}

# Refuses a newdata (NULL: the fit's own rows) that is no data frame, or lacks a variable of the
# model's curve or of its parameters' predictors.
check_curve_data <- function(object, newdata) {
  if (is.null(newdata)) return(invisible())
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  parameters <- object$predictors$parameters
  check_new_variables(setdiff(all.vars(object$model[[3L]]), parameters), newdata, environment(object$model),
                      "the model's curve")
  for (name in parameters)
    check_new_variables(object$predictors$formulas[[name]], newdata, environment(object$predictors$formulas[[name]]),
                        sprintf("the predictor of %s", name))
}

# The model's values on `data` at the parameters' values (a list, by parameter).
model_values <- function(model, data, parameters, values) {
  env <- list2env(as.list(data), parent = environment(model))
  for (k in seq_along(parameters)) assign(parameters[k], values[[k]], envir = env)
  as.vector(eval(model[[3L]], env))
}

# The design with its rows in the given order.
reorder_design <- function(design, order) {
  design$X <- lapply(design$X, function(x) x[order, , drop = FALSE])
  design
}

# The parameters with random effects at each grouping level (outermost first): one set for
# every level, as a formula `a + b ~ 1` or a character vector, or a list by level name.
random_parameters <- function(random, levels, parameters) {
  sets <- if (is.list(random) && !inherits(random, "formula")) {
    if (is.null(names(random)) || !setequal(names(random), levels))
      stop(sprintf("a list 'random' must give the random-effects parameters of each level by name: %s",
                   paste(sQuote(levels, FALSE), collapse = ", ")), call. = FALSE)
    lapply(random[levels], parameter_names, "random")
  } else rep(list(parameter_names(random, "random")), length(levels))
  for (set in sets)
    if (!all(set %in% parameters))
      stop(sprintf("every random-effects parameter must also be a fixed effect: %s is not",
                   sQuote(setdiff(set, parameters)[1], FALSE)), call. = FALSE)
  stats::setNames(sets, levels)
}

parameter_names <- function(x, what) {
  names <- if (inherits(x, "formula")) all.vars(x[[2L]]) else x
  if (!is.character(names) || !length(names)) stop(sprintf("'%s' must name parameters", what), call. = FALSE)
  names
}

# The linear predictors of a nonlinear model's parameters. fixed: the parameters as a formula
# `a + b ~ 1` or a character vector (each a constant), or a list of formulas
# `a ~ covariates` and `a + b ~ covariates`, one for each parameter. Returns the parameters
# and each one's one-sided covariate formula.
parameter_predictors <- function(fixed, what = "fixed") {
  if (!is.list(fixed) || inherits(fixed, "formula")) {
    parameters <- parameter_names(fixed, what)
    return(list(parameters = parameters, formulas = stats::setNames(rep(list(~ 1), length(parameters)), parameters)))
  }
  formulas <- list()
  for (f in fixed) {
    if (!inherits(f, "formula") || length(f) != 3L)
      stop(sprintf("each element of '%s' must be a formula such as lCl ~ Wt", what), call. = FALSE)
    rhs <- stats::as.formula(call("~", f[[3L]]), env = environment(f))
    for (name in all.vars(f[[2L]])) {
      if (!is.null(formulas[[name]]))
        stop(sprintf("parameter '%s' has two formulas in '%s'", name, what), call. = FALSE)
      formulas[[name]] <- rhs
    }
  }
  list(parameters = names(formulas), formulas = formulas)
}

# The designs of the predictors on `data` (a model frame of the fit's variables): per
# parameter its model matrix, the coefficients' names (the parameter's own where it is a
# constant, `<parameter>.<term>` otherwise), for each coefficient its parameter, and whether
# it is its parameter's intercept. `xlevels`, from a fit, reads new data with the fit's levels.
predictor_designs <- function(predictors, data, xlevels = NULL) {
  X <- lapply(predictors$parameters, function(name) {
    f <- predictors$formulas[[name]]
    frame <- stats::model.frame(f, data, na.action = stats::na.pass, xlev = xlevels[[name]])
    X <- stats::model.matrix(f, frame)
    attr(X, "xlevels") <- stats::.getXlevels(stats::terms(frame), frame)
    X
  })
  names(X) <- predictors$parameters
  constant <- vapply(X, function(x) identical(colnames(x), "(Intercept)"), NA)
  coefficient_names <- unlist(lapply(predictors$parameters, function(name)
    if (constant[[name]]) name else paste(name, colnames(X[[name]]), sep = ".")))
  parameter <- rep(seq_along(X), vapply(X, ncol, 0L))
  list(X = X, names = coefficient_names, parameter = parameter, constant = constant,
       intercept = unlist(lapply(X, function(x) colnames(x) == "(Intercept)")),
       xlevels = lapply(X, attr, "xlevels"))
}

# The parameters' values at the coefficients gamma: a constant parameter one number, the
# others one per row.
predictor_values <- function(design, gamma) {
  lapply(seq_along(design$X), function(j) {
    g <- gamma[design$parameter == j]
    if (design$constant[[j]]) g else drop(design$X[[j]] %*% g)
  })
}

# The derivatives with respect to the coefficients from those with respect to the
# parameters (an N x parameters matrix): each coefficient's column is its parameter's
# column times the coefficient's covariate.
coefficient_gradient <- function(design, gradient) {
  columns <- lapply(seq_along(design$X), function(j) gradient[, j] * design$X[[j]])
  matrix(unlist(columns), nrow(gradient))
}

# Starting coefficients from `start`: one value per parameter by name (the intercepts; the
# other coefficients start at 0) or one per coefficient by name.
coefficient_start <- function(start, design, parameters) {
  if (!is.numeric(start) || is.null(names(start)) || any(!is.finite(start)))
    stop("'start' must be a named numeric vector of finite starting values", call. = FALSE)
  if (setequal(names(start), design$names)) return(start[design$names])
  if (!setequal(names(start), parameters))
    stop(sprintf("'start' must give a value for every parameter (%s) or every coefficient (%s), by name",
                 paste(parameters, collapse = ", "), paste(design$names, collapse = ", ")), call. = FALSE)
  values <- stats::setNames(numeric(length(design$names)), design$names)
  for (j in seq_along(parameters)) {
    at <- which(design$parameter == j)
    first <- if (any(design$intercept[at])) at[design$intercept[at]][1] else
      stop(sprintf("parameter '%s' has no intercept: give 'start' for every coefficient", parameters[j]),
           call. = FALSE)
    values[first] <- start[[parameters[j]]]
  }
  values
}
