# One-compartment pharmacokinetic predictions.

# Predicted concentrations of one-compartment models over the rows of `data`.
pk_predict <- function(data, model = c("bolus", "oral"), subject = "Subject", time = "Time",
                       dose = "Dose", interval = NULL, observed = NULL, V = "V", Cl = "Cl",
                       ka = "ka", ke = "ke") {
  model <- match.arg(model)
  check_data(data)
  columns <- if (model == "bolus") c(subject, time, dose, V, Cl) else c(subject, time, dose, V, ka, ke)
  missing <- setdiff(c(columns, interval, observed), names(data))
  if (length(missing)) stop(sprintf("column%s %s not found in 'data'", if (length(missing) > 1) "s" else "",
                                    paste(sQuote(missing, FALSE), collapse = ", ")), call. = FALSE)
  if (anyNA(data[[subject]])) stop("subjects must not be missing", call. = FALSE)
  code <- as.numeric(factor(data[[subject]], levels = unique(data[[subject]])))
  if (any(diff(code) < 0)) stop("each subject's rows must be contiguous", call. = FALSE)
  if (!is.numeric(data[[time]])) stop(sprintf("column '%s' must be numeric", time), call. = FALSE)
  t <- as.double(data[[time]])
  if (anyNA(t)) stop("times must not be missing", call. = FALSE)
  if (any(!is.finite(t))) stop("times must be finite", call. = FALSE)
  if (any(diff(t)[diff(code) == 0] < 0)) stop("times must be in order within each subject", call. = FALSE)
  numeric_column <- function(name) {
    x <- data[[name]]
    if (!is.numeric(x)) stop(sprintf("column '%s' must be numeric", name), call. = FALSE)
    as.double(x)
  }
  D <- numeric_column(dose)
  for (name in setdiff(columns, c(subject, time, dose))) {
    x <- numeric_column(name)
    if (anyNA(x)) stop(sprintf("column '%s' must not have missing values", name), call. = FALSE)
    if (any(!is.finite(x) | x <= 0)) stop(sprintf("column '%s' must hold positive finite values", name), call. = FALSE)
  }
  if (any(!is.na(D) & !is.finite(D))) stop(sprintf("column '%s' must hold finite doses", dose), call. = FALSE)
  n <- nrow(data)
  if (model == "bolus") {
    if (is.na(D[1]) || any(is.na(D[c(TRUE, diff(code) != 0)])))
      stop("the first row of every subject must be a dose", call. = FALSE)
    table <- cbind(code, t, D, numeric_column(V), numeric_column(Cl))
    return(.C(C_quor_one_comp_first, n, pred = double(n), as.double(table), NAOK = TRUE)$pred)
  }
  if (any(is.na(D[c(TRUE, diff(code) != 0)])))
    stop("the first row of every subject must be a dose", call. = FALSE)
  tau <- if (is.null(interval)) rep(NA_real_, n) else numeric_column(interval)
  if (any(!is.na(tau) & !(tau > 0 & is.finite(tau))))
    stop(sprintf("column '%s' must hold positive finite dosing intervals (NA for a single dose)", interval),
         call. = FALSE)
  obs <- if (is.null(observed)) ifelse(is.na(D), 1, NA_real_) else numeric_column(observed)
  table <- cbind(code, t, obs, D, tau, numeric_column(V), numeric_column(ka), numeric_column(ke))
  .C(C_quor_one_comp_open, n, pred = double(n), as.double(table), NAOK = TRUE)$pred
}
