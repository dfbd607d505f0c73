# Fits of quor's models on data from R's datasets package.

library(quor)

section <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")

section("Weighted least squares: stopping distance of cars")
# The spread of the stopping distance grows with speed: weights 1/speed give each
# observation a variance proportional to its speed.
w <- 1 / cars$speed
X <- cbind("(Intercept)" = 1, speed = cars$speed) * sqrt(w)
y <- cars$dist * sqrt(w)
fit <- quor:::gls_core_fit(X, y, reml = TRUE)
ml <- quor:::gls_core_fit(X, y, reml = FALSE)
jacobian <- sum(log(w)) / 2  # the whitening rescaled each observation by sqrt(w)
se <- sqrt(diag(fit$vcov))
table <- cbind(Estimate = fit$coefficients, "Std. Error" = se,
               "t value" = fit$coefficients / se,
               "Pr(>|t|)" = 2 * stats::pt(-abs(fit$coefficients / se), fit$df.residual))
print(table, digits = 4)
cat(sprintf("\nResidual standard error: %.4f on %d degrees of freedom\n", fit$sigma, fit$df.residual))
cat(sprintf("Log-likelihood: %.4f (ML), %.4f (REML)\n", ml$loglik + jacobian, fit$loglik + jacobian))
