# The one-compartment models against their closed forms.

pk_first <- function(table) {
  table <- as.matrix(table)
  .C(quor:::C_quor_one_comp_first, nrow(table), pred = double(nrow(table)), as.double(table), NAOK = TRUE)$pred
}
pk_open <- function(table) {
  table <- as.matrix(table)
  .C(quor:::C_quor_one_comp_open, nrow(table), pred = double(nrow(table)), as.double(table), NAOK = TRUE)$pred
}

V <- 2
Cl <- 0.5
ka <- 1.4
ke <- 0.3

test_that("bolus doses superpose exponential decays", {
  # Subject 1: doses of 10 at time 0 and 5 at time 2; subject 2: one dose of 8.
  table <- cbind(subject = c(1, 1, 1, 1, 1, 2, 2),
                 time = c(0, 1, 2, 2, 4, 0, 3),
                 dose = c(10, NA, 5, NA, NA, 8, NA),
                 V = V, Cl = Cl)
  decay <- function(D, t) D / V * exp(-Cl * t / V)
  expect_equal(pk_first(table),
               c(0, decay(10, 1), 0, decay(10, 2) + decay(5, 0), decay(10, 4) + decay(5, 2), 0, decay(8, 3)),
               tolerance = 1e-14)
  expect_length(pk_first(matrix(0, 0, 5)), 0)
  expect_error(pk_first(cbind(1, 0, NA, V, Cl)), "First observation on an individual must have a dose")
})

test_that("first-order absorption: single doses, a second dose and steady state", {
  single <- function(D, t) D / V * ka * (exp(-ke * t) - exp(-ka * t)) / (ka - ke)
  table <- cbind(subject = c(1, 1, 1, 1, 1, 1),
                 time = c(0, 1, 3, 3, 5, 6),
                 observed = c(NA, 1, NA, 1, 1, NA),
                 dose = c(10, NA, 4, NA, NA, NA),
                 tau = NA, V = V, ka = ka, ke = ke)
  expect_equal(pk_open(table),
               c(0, single(10, 1), 0, single(10, 3), single(10, 5) + single(4, 2), 0),
               tolerance = 1e-13)

  # Steady state of doses every tau: the sum of the single-dose curves of all earlier doses.
  tau <- 12
  steady <- cbind(subject = 1, time = c(0, 2, 7), observed = c(NA, 1, 1), dose = c(10, NA, NA),
                  tau = c(tau, NA, NA), V = V, ka = ka, ke = ke)
  expected <- vapply(c(2, 7), function(t) sum(single(10, t + tau * 0:400)), 0)
  expect_equal(pk_open(steady), c(0, expected), tolerance = 1e-12)
})

test_that("equal absorption and elimination rates give the limit of the formula", {
  k <- 0.4
  # Single doses: D k t exp(-k t) / V. Steady state of doses every tau: the sum over the
  # earlier doses of the same single-dose curve.
  single <- function(D, t) D * k * t * exp(-k * t) / V
  table <- cbind(subject = 1, time = c(0, 1, 2.5), observed = c(NA, 1, 1), dose = c(10, NA, NA), tau = NA,
                 V = V, ka = k, ke = k)
  expect_equal(pk_open(table), c(0, single(10, 1), single(10, 2.5)), tolerance = 1e-14)
  tau <- 12
  steady <- cbind(subject = 1, time = c(0, 2, 7), observed = c(NA, 1, 1), dose = c(10, NA, NA),
                  tau = c(tau, NA, NA), V = V, ka = k, ke = k)
  expected <- vapply(c(2, 7), function(t) sum(single(10, t + tau * 0:400)), 0)
  expect_equal(pk_open(steady), c(0, expected), tolerance = 1e-12)
  # The limit joins the formula continuously.
  near <- table
  near[, "ka"] <- k * (1 + 1e-7)
  expect_equal(pk_open(near), pk_open(table), tolerance = 1e-6)
})

test_that("subjects start where the code changes", {
  table <- cbind(subject = c(1, 1, 2, 2, 2),
                 time = c(0, 1, 0, 1, 2),
                 dose = c(10, NA, 6, NA, NA),
                 V = V, Cl = Cl)
  decay <- function(D, t) D / V * exp(-Cl * t / V)
  expect_equal(pk_first(table), c(0, decay(10, 1), 0, decay(6, 1), decay(6, 2)), tolerance = 1e-14)
  same <- table
  same[, "subject"] <- 1  # two runs of the same code are one subject
  expect_equal(pk_first(same)[4], decay(10, 1) + decay(6, 1), tolerance = 1e-14)
  # The first row starts a subject whatever its code, the rounding unit included.
  for (code in c(0, .Machine$double.eps, -1)) {
    first <- table[1:2, ]
    first[, "subject"] <- code
    first[1, "dose"] <- NA
    expect_error(pk_first(first), "First observation on an individual must have a dose")
  }
})
