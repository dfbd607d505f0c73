# Simulation from the fitted models and the parametric bootstrap.
#
# A draw is the fit's mean, with the random effects of the levels below `level` drawn anew
# from N(0, D) (those of the `level` outermost levels kept at their predictions), plus errors
# drawn from N(0, sigma^2 S C S): per correlation group the Cholesky factor of its
# correlations times standard normal values, scaled by the rows' standard deviations.

simulate.quor_fit <- function(object, nsim = 1, seed = NULL, newdata = NULL, level = 0, ...) {
  refuse_arguments(list(...), "simulate")
  if (is.null(newdata)) needs_rows(object, "simulate() without 'newdata'")
  if (!is.numeric(nsim) || length(nsim) != 1 || !is.finite(nsim) || nsim < 1 || nsim != round(nsim))
    stop("'nsim' must be a whole number of at least 1", call. = FALSE)
  Q <- if (is_mixed(object)) length(object$levels) else 0L
  check_level(level, Q)
  if (!is.null(newdata) && !is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  if (!is.null(newdata) && !is.null(object$residual))
    stop(paste("simulating new rows needs their residual model, which a fit with a correlation, a variance function",
               "or weights does not carry over: simulate the fit's own rows (no 'newdata')"), call. = FALSE)
  state <- seeded(seed)
  on.exit(state$restore())
  rows <- simulation_rows(object, newdata)
  draw <- response_draw(object, rows, level)
  draws <- vapply(seq_len(nsim), function(i) draw(), numeric(rows$n))
  draws <- matrix(draws, ncol = nsim)
  values <- if (is.null(newdata)) apply(draws, 2, function(y) stats::napredict(object$na.action, y)) else draws
  values <- matrix(values, ncol = nsim)
  structure(as.data.frame(values, col.names = paste0("sim_", seq_len(nsim))),
            names = paste0("sim_", seq_len(nsim)), seed = state$seed)
}

# The random number state for `seed` as stats::simulate() keeps it: NULL takes the current
# stream, a number starts one there and the caller's is restored at the end. Returns the seed
# to record and restore().
seeded <- function(seed) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(list(seed = get(".Random.seed", envir = globalenv()), restore = function() NULL))
  old <- get(".Random.seed", envir = globalenv())
  set.seed(seed)
  list(seed = structure(seed, kind = as.list(RNGkind())),
       restore = function() assign(".Random.seed", old, envir = globalenv()))
}

# The rows to simulate: the fit's own (in data order) or newdata's, with what the mean needs.
simulation_rows <- function(object, newdata) {
  mixed <- is_mixed(object)
  linear <- !is.null(object$terms)
  if (is.null(newdata)) {
    return(list(n = object$nobs, own = TRUE, data = if (!linear) stats::model.frame(object),
                groups = if (mixed) object$groups, Z = if (mixed && linear) object$Z))
  }
  groups <- if (mixed) stats::setNames(new_group_values(if (linear) object$random_groups else object$group_exprs,
                                                        newdata, environment(object$terms)), object$levels)
  Z <- if (mixed && linear) new_random_designs(object$random_covariates, newdata)
  list(n = nrow(newdata), own = FALSE, data = newdata, groups = groups, Z = Z)
}

# The draws of the response at the rows (simulation_rows()): a function of no arguments, each
# call one draw of the mean and then of the errors.
response_draw <- function(object, rows, level) {
  mean <- mean_draw(object, rows, level)
  errors <- error_draw(object, rows)
  function() mean() + errors()
}

# The draws of the mean at the fit's or newdata's rows: a function of no arguments whose every
# call draws the random effects of the levels after `level` anew (a group's effects once for
# all its rows); what does not change from draw to draw (the groups, the factors of D, the
# fixed part) is made once.
mean_draw <- function(object, rows, level) {
  if (!is_mixed(object)) {
    fixed <- if (rows$own) object$fitted else stats::predict(object, rows$data)
    return(function() fixed)
  }
  Q <- length(object$levels)
  keys <- lapply(seq_len(Q), function(k) group_key(rows$groups, k))
  components <- variance_components(object)
  effects <- lapply(seq_len(Q), function(k) {
    kept <- object$random_effects[[k]]
    if (k <= level) {
      b <- kept[match(keys[[k]], rownames(kept)), , drop = FALSE]
      b[is.na(b)] <- 0
      return(function() b)
    }
    # New effects for every group of the level, drawn from N(0, D).
    labels <- unique(keys[[k]])
    D <- components[[object$levels[k]]]$covariance
    L <- chol_of_covariance(D)
    names <- list(labels, colnames(D))
    function() {
      b <- matrix(stats::rnorm(length(labels) * ncol(D)), length(labels)) %*% L
      dimnames(b) <- names
      b[keys[[k]], , drop = FALSE]
    }
  })
  if (!is.null(object$terms)) {
    fixed <- if (rows$own) drop(object$X %*% object$coefficients) + object$offset
             else new_fixed_part(object, rows$data)$value
    return(function() {
      base <- fixed
      for (k in seq_len(Q)) base <- base + rowSums(rows$Z[[k]] * effects[[k]]())
      base
    })
  }
  # A nonlinear model at its parameters' predictors plus the drawn effects.
  parameters <- object$predictors$parameters
  fixed <- predictor_values(predictor_designs(object$predictors, rows$data, object$xlevels), object$coefficients)
  function() {
    values <- fixed
    for (k in seq_len(Q)) {
      b <- effects[[k]]()
      for (name in colnames(b)) values[[match(name, parameters)]] <- values[[match(name, parameters)]] + b[, name]
    }
    model_values(object$model, rows$data, parameters, values)
  }
}

# A factor L with L'L = D for a covariance that may be singular (a boundary fit): from its
# eigen-decomposition, the negative rounding of zero eigenvalues dropped.
chol_of_covariance <- function(D) {
  e <- eigen(D, symmetric = TRUE)
  t(e$vectors %*% diag(sqrt(pmax(e$values, 0)), nrow(D)))
}

# The draws of the errors in data order: a function of no arguments whose every call gives
# sigma s_i times correlated standard normals; the groups' correlation factors are made once.
error_draw <- function(object, rows) {
  n <- rows$n
  residual <- object$residual
  if (is.null(residual)) return(function() object$sigma * stats::rnorm(n))
  s <- if (residual$weighted) 1 / sqrt(object$weights) else rep(1, n)
  if (is.null(residual$cor)) return(function() object$sigma * s * stats::rnorm(n))
  cor <- residual$cor
  factors <- lapply(cor$matrices(residual$split(object$theta)$cor), chol)
  ends <- cumsum(cor$sizes)
  groups <- lapply(seq_along(factors), function(g) residual$order[(ends[g] - cor$sizes[g] + 1L):ends[g]])
  function() {
    z <- stats::rnorm(n)
    e <- numeric(n)
    for (g in seq_along(factors)) e[groups[[g]]] <- drop(crossprod(factors[[g]], z[groups[[g]]]))
    object$sigma * s * e
  }
}

# The parametric bootstrap: nsim refits of the model to responses simulated from the fit
# (simulate() at `level`), each replicate with its own stream of random numbers (L'Ecuyer's,
# from `seed`), so that the result is the same on any number of cores. statistic(fit) gives
# the numbers kept of each refit (by default the coefficients and the variance parameters, as
# confint() names them). A refit that fails is counted, with its message; warnings are kept
# per replicate.
bootstrap <- function(fit, nsim = 200, statistic = NULL, seed = NULL, cores = 1, level = 0) {
  if (!inherits(fit, "quor_fit")) stop("'fit' must be a fit of one of quor's models", call. = FALSE)
  needs_rows(fit, "bootstrap()")
  if (!is.numeric(nsim) || length(nsim) != 1 || !is.finite(nsim) || nsim < 1 || nsim != round(nsim))
    stop("'nsim' must be a whole number of at least 1", call. = FALSE)
  if (!is.numeric(cores) || length(cores) != 1 || !is.finite(cores) || cores < 1 || cores != round(cores))
    stop("'cores' must be a whole number of at least 1", call. = FALSE)
  check_level(level, if (is_mixed(fit)) length(fit$levels) else 0L)
  if (is.null(statistic)) statistic <- bootstrap_statistic
  if (!is.function(statistic)) stop("'statistic' must be a function of a fit", call. = FALSE)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1 || !is.finite(seed)))
    stop("'seed' must be a number", call. = FALSE)
  t0 <- statistic(fit)
  if (!is.numeric(t0)) stop("'statistic' must return numbers", call. = FALSE)
  check_replicate_memory(nsim, length(t0))
  streams <- replicate_streams(nsim, seed)
  refit <- refitter(fit)
  draw <- response_draw(fit, simulation_rows(fit, NULL), level)
  one <- function(r) with_streams(function() {
    assign(".Random.seed", streams[[r]], envir = globalenv())
    warnings <- character()
    value <- withCallingHandlers(
      tryCatch({
        y <- stats::napredict(fit$na.action, draw())
        statistic(refit(y))
      }, error = function(e) structure(conditionMessage(e), class = "bootstrap_failure")),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(value = value, warnings = warnings)
  })
  # One fork per core with a share of the replicates, each fork's refits on one thread: the
  # cores are the forks'. The first fork's share (replicates 1, 1 + cores, ...) stands for all
  # in the progress report.
  progress <- progress_bar(nsim, "quor: bootstrap", " replicates")
  on.exit(progress$done())
  results <- if (cores > 1) parallel::mclapply(seq_len(nsim), function(r) {
    options(quor.threads = 1L)
    value <- one(r)
    if ((r - 1L) %% cores == 0L) progress$step(cores)
    value
  }, mc.cores = cores, mc.preschedule = TRUE)
  else lapply(seq_len(nsim), function(r) {
    value <- one(r)
    progress$step()
    value
  })
  progress$done()
  # A worker that died returns a try-error for each of its replicates.
  failed <- vapply(results, function(r) inherits(r, "try-error") || inherits(r$value, "bootstrap_failure"), NA)
  values <- matrix(NA_real_, nsim, length(t0), dimnames = list(NULL, names(t0)))
  for (r in which(!failed)) {
    if (length(results[[r]]$value) != length(t0))
      stop(sprintf("'statistic' gave %d numbers for replicate %d where it gave %d for the fit",
                   length(results[[r]]$value), r, length(t0)), call. = FALSE)
    values[r, ] <- results[[r]]$value
  }
  messages <- vapply(results[failed], function(r) if (inherits(r, "try-error")) as.character(r) else unclass(r$value), "")
  structure(list(t0 = t0, t = values, nsim = nsim, failures = data.frame(replicate = which(failed), message = messages,
                                                                         stringsAsFactors = FALSE),
                 warnings = lapply(results, function(r) if (inherits(r, "try-error")) character() else r$warnings),
                 seed = seed,
                 level = level),
            class = "quor_bootstrap")
}

# Refuses a bootstrap whose replicates' streams, results and table would not fit in the
# memory the system has available (each replicate takes its statistic's k numbers and about
# 500 bytes besides): a refusal before anything is allocated, not an allocation that fails.
check_replicate_memory <- function(nsim, k) {
  needed <- nsim * (8 * k + 500)
  available <- available_memory()
  if (is.finite(available) && needed > available)
    stop(sprintf("%.0f bootstrap replicates need about %s of memory, more than the %s available: take fewer",
                 nsim, format_bytes(needed), format_bytes(available)), call. = FALSE)
}

# The memory the system can give without swapping (Linux's MemAvailable), Inf where unknown.
available_memory <- function() {
  lines <- tryCatch(readLines("/proc/meminfo", warn = FALSE), error = function(e) character())
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (!length(line)) return(Inf)
  as.numeric(sub("^MemAvailable: *([0-9]+) kB.*", "\\1", line[1])) * 1024
}

format_bytes <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto", standard = "SI")

print.quor_bootstrap <- function(x, ...) {
  ok <- x$nsim - nrow(x$failures)
  cat(sprintf("Parametric bootstrap: %d replicates, %d refitted, %d failed\n", x$nsim, ok, nrow(x$failures)))
  if (nrow(x$failures)) {
    counts <- table(x$failures$message)
    for (m in names(counts)) cat(sprintf("  %d x %s\n", counts[[m]], m))
  }
  warned <- sum(lengths(x$warnings) > 0)
  if (warned) cat(sprintf("  %d refits warned (see $warnings)\n", warned))
  table <- cbind(estimate = x$t0, mean = colMeans(x$t, na.rm = TRUE), sd = apply(x$t, 2, stats::sd, na.rm = TRUE))
  print(table, digits = 4)
  invisible(x)
}

# The coefficients and variance parameters of a fit, under confint()'s names.
bootstrap_statistic <- function(fit) c(fit$coefficients, variance_estimates(fit))

# One L'Ecuyer-CMRG stream per replicate, from `seed` (or the current state): replicate r's
# stream does not depend on how replicates are spread over cores.
replicate_streams <- function(nsim, seed) with_streams(function() {
  if (!is.null(seed)) set.seed(seed) else stats::runif(1)
  stream <- get(".Random.seed", envir = globalenv())
  streams <- vector("list", nsim)
  for (r in seq_len(nsim)) {
    streams[[r]] <- stream
    stream <- parallel::nextRNGStream(stream)
  }
  streams
})

# f() under L'Ecuyer-CMRG random numbers, the caller's kind and state restored afterwards.
with_streams <- function(f) {
  old_kind <- RNGkind()
  old <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) get(".Random.seed", envir = globalenv())
  on.exit({
    RNGkind(old_kind[1], old_kind[2], old_kind[3])
    if (!is.null(old)) assign(".Random.seed", old, envir = globalenv())
  })
  RNGkind("L'Ecuyer-CMRG")
  f()
}

# A function of a new response y (the fit's rows, data order with NA where the fit excluded a
# row) refitting the model to it: the fit's call on its data with the response replaced.
refitter <- function(fit) {
  env <- environment(fit$formula)
  data <- eval(fit$call$data, env)
  frame_rows <- rownames(stats::model.frame(fit))
  main <- if (inherits(fit, "quor_lmm")) "fixed" else "model"
  formula <- fit$formula
  formula[[2L]] <- as.name(".quor_response")
  call <- fit$call
  call[[main]] <- formula
  call$data <- quote(.quor_data)
  function(y) {
    data$.quor_response <- NA_real_
    data[frame_rows, ".quor_response"] <- y[!is.na(y)]
    where <- new.env(parent = env)
    assign(".quor_data", data, envir = where)
    eval(call, where)
  }
}
