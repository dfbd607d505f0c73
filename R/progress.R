# Progress on long work: one line on the console, rewritten as the work goes, with the steps
# done (of `total`, with their share and an estimate of the time left, where the total is
# known) and the time taken. options(quor.progress =) decides: FALSE never, TRUE once the work
# has run for two seconds, a number once it has run that many seconds; by default TRUE in an
# interactive session and FALSE otherwise. The line goes to the standard error, is redrawn at
# most ten times a second (and at the last step) and cleared at the end: a step costs a look
# at the clock.

progress_delay <- function() {
  setting <- getOption("quor.progress", interactive())
  if (isTRUE(setting)) return(2)
  if (is.numeric(setting) && length(setting) == 1 && is.finite(setting) && setting >= 0) return(setting)
  if (isFALSE(setting) || is.null(setting)) return(NA_real_)
  stop("options(quor.progress =) must be TRUE, FALSE or a number of seconds", call. = FALSE)
}

# The report shown: work within work (a fit's search within a bootstrap's replicate, a pass
# over a source within a search) reports nothing of its own.
progress_shown <- new.env(parent = emptyenv())
progress_shown$active <- FALSE

# A report of `total` steps (NA: a count without a total, of `unit`) of the work `label`
# names: step(n) after each n steps, done() at its end (on.exit(), so that an error ends it
# too).
progress_bar <- function(total, label, unit = "") {
  delay <- progress_delay()
  silent <- list(step = function(n = 1) invisible(), done = function() invisible())
  if (is.na(delay) || progress_shown$active) return(silent)
  progress_shown$active <- TRUE
  start <- elapsed_seconds()
  last <- -Inf
  count <- 0
  width <- 0L
  draw <- function(now) {
    taken <- now - start
    text <- if (is.na(total)) sprintf("%s: %s%s, %s", label, format_count(count), unit, format_seconds(taken))
            else {
              share <- min(count / total, 1)
              bar <- paste0(strrep("=", round(20 * share)), strrep(" ", 20 - round(20 * share)))
              left <- if (count > 0) taken * (total - count) / count else NA
              sprintf("%s [%s] %s/%s%s (%.0f%%), %s%s", label, bar, format_count(count), format_count(total), unit,
                      100 * share, format_seconds(taken), if (is.finite(left)) sprintf(", about %s left", format_seconds(left))
                                                          else "")
            }
    cat("\r", formatC(text, width = -width), file = stderr(), sep = "")
    width <<- nchar(text)
  }
  list(step = function(n = 1) {
         count <<- count + n
         now <- elapsed_seconds()
         if (now - start >= delay && (now - last >= 0.1 || isTRUE(count >= total))) {
           last <<- now
           draw(now)
         }
         invisible()
       },
       # The line is cleared where it may have been drawn, here or in a fork that shared it.
       done = function() {
         if (!progress_shown$active) return(invisible())
         progress_shown$active <- FALSE
         if (elapsed_seconds() - start >= delay) cat("\r", strrep(" ", max(width, 80L)), "\r", file = stderr(), sep = "")
         invisible()
       })
}

elapsed_seconds <- function() proc.time()[["elapsed"]]

format_count <- function(n) formatC(n, format = "d", big.mark = ",")

format_seconds <- function(s) {
  if (s < 60) return(sprintf("%.0f s", s))
  if (s < 3600) return(sprintf("%d min %02d s", as.integer(s %/% 60), as.integer(s %% 60)))
  sprintf("%d h %02d min", as.integer(s %/% 3600), as.integer((s %% 3600) %/% 60))
}
