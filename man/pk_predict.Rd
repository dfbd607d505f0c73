\name{pk_predict}
\alias{pk_predict}
\title{One-Compartment Pharmacokinetic Predictions}
\description{
Predicted concentrations of a one-compartment model with bolus dosing and first-order
elimination, or with first-order absorption (optionally at steady state), over an event table.
}
\usage{
pk_predict(data, model = c("bolus", "oral"), subject = "Subject", time = "Time",
           dose = "Dose", interval = NULL, observed = NULL, V = "V", Cl = "Cl",
           ka = "ka", ke = "ke")
}
\arguments{
  \item{data}{a data frame with one row per dose or observation, each subject's rows
    contiguous and in time order; dose rows have a dose, other rows \code{NA}.}
  \item{model}{\code{"bolus"} (parameters \code{V}, \code{Cl}) or \code{"oral"}
    (\code{V}, \code{ka}, \code{ke}).}
  \item{subject, time, dose, V, Cl, ka, ke}{column names.}
  \item{interval}{for \code{"oral"}: column of dosing intervals for steady state (\code{NA}:
    a single dose); the intervals given must be positive and finite.}
  \item{observed}{for \code{"oral"}: column marking rows to predict; by default every row
    without a dose.}
}
\details{
Subjects, times and the parameter columns must not be missing; times must be finite and the
parameters positive and finite. In the oral model, where \code{ka} equals \code{ke} the
predictions are the limit of the formula: \eqn{D k t e^{-k t} / V} for a single dose given
\eqn{t} before, with \eqn{k} the common rate, and the same limit at steady state.
}
\value{A numeric vector with one prediction per row (0 on dose rows).}
\examples{
events <- data.frame(Subject = 1, Time = c(0, 1, 2, 4), Dose = c(100, NA, NA, NA),
                     V = 10, Cl = 2, ka = 1.5, ke = 0.2)
pk_predict(events, "bolus")
pk_predict(events, "oral")
}
\keyword{models}
