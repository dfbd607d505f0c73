# Fits of quor's models on data from R's datasets package.

library(quor)

section <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")

section("Weighted least squares: stopping distance of cars")
# The spread of the stopping distance grows with speed: weights 1/speed give each
# observation a variance proportional to its speed.
print(summary(fit_gls(dist ~ speed, cars, weights = 1 / cars$speed)))

section("Random intercept and slope: growth of chicks")
print(summary(fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)))

section("Two nested levels: CO2 uptake of plants within types")
print(summary(fit_lmm(uptake ~ conc, ~ 1 | Type/Plant, CO2)))

section("Generalized least squares with AR(1) errors within chicks")
print(summary(fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))))
