# Fits of quor's models on data from R's datasets package, a figure of the theophylline fit
# and one of the chicks' diagnostics.

library(quor)

section <- function(title) cat("\n", title, "\n", strrep("-", nchar(title)), "\n", sep = "")

section("Random intercept and slope: growth of chicks")
chicks <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight)
print(summary(chicks))

section("Inference: Wald tests of the diets, intervals, a likelihood-ratio test of the random slope")
diets <- fit_lmm(weight ~ Time * Diet, ~ Time | Chick, ChickWeight, method = "ML")
print(anova(diets))
print(confint(diets))
print(anova(update(diets, random = ~ 1 | Chick), diets))

section("Random slopes with continuous AR(1) errors within chicks, and a variance growing with the mean")
serial <- fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight, correlation = cor_car1(~ Time))
print(summary(serial))
print(anova(chicks, serial))
print(fit_lmm(weight ~ Time, ~ Time | Chick, ChickWeight, weights = var_power()))

section("A boundary fit: indomethacin's random intercept and slope are perfectly correlated")
print(fit_lmm(log(conc) ~ time, ~ time | Subject, Indometh))

section("Generalized least squares with AR(1) errors within chicks")
print(summary(fit_gls(weight ~ Time, ChickWeight, correlation = cor_ar1(~ 1 | Chick))))

section("Nonlinear regression: Michaelis-Menten kinetics of Puromycin")
puromycin <- Puromycin[Puromycin$state == "treated", ]
print(summary(fit_gnls(rate ~ Vm * conc / (K + conc), puromycin, start = c(Vm = 200, K = 0.1))))

section("Theophylline: one compartment, first-order absorption, random effects per subject")
theoph <- fit_nlmm(conc ~ Dose * exp(lKe + lKa - lCl) *
                     (exp(-exp(lKe) * Time) - exp(-exp(lKa) * Time)) / (exp(lKa) - exp(lKe)),
                   Theoph, fixed = lKe + lKa + lCl ~ 1, random = lKe + lKa + lCl ~ 1,
                   groups = ~ Subject, start = c(lKe = -2.5, lKa = 0.5, lCl = -3))
print(summary(theoph))

figure <- Sys.getenv("QUOR_FIGURE", "theophylline.png")
grDevices::png(figure, width = 1200, height = 900, res = 110)
subjects <- levels(factor(Theoph$Subject))
graphics::par(mfrow = c(3, 4), mar = c(3, 3, 2, 1), mgp = c(1.8, 0.6, 0))
for (s in subjects) {
  rows <- Theoph$Subject == s
  grid <- data.frame(Subject = s, Time = seq(0, max(Theoph$Time[rows]), length.out = 100),
                     Dose = Theoph$Dose[rows][1])
  graphics::plot(Theoph$Time[rows], Theoph$conc[rows], pch = 16, main = paste("Subject", s),
                 xlab = "Time (h)", ylab = "Concentration (mg/L)", ylim = c(0, 12))
  graphics::lines(grid$Time, predict(theoph, grid, level = 0), lty = 2, col = "grey40")
  graphics::lines(grid$Time, predict(theoph, grid, level = 1), col = "firebrick")
}
invisible(grDevices::dev.off())
cat("\nFigure written to", figure, "(dashed: population curve; solid: the subject's fitted curve)\n")

diagnostics <- Sys.getenv("QUOR_DIAGNOSTICS", "diagnostics.png")
grDevices::png(diagnostics, width = 1500, height = 520, res = 110)
graphics::par(mfrow = c(1, 3))
plot(chicks, which = 1:3, ask = FALSE)
invisible(grDevices::dev.off())
cat("Figure written to", diagnostics, "(the chicks' random-slope fit: residuals, their QQ plot, the random effects' QQ plot)\n")
