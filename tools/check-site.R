# The site's pages in headless Chromium: its home, the reference index and one article. Each
# page must load (Chromium renders it and gives its document), run without a script error on
# the console, show what it is for, and have every figure it shows: each image it refers to a
# file of the site that is a PNG, JPEG or SVG image. A screenshot of each page is kept in
# build/. Arguments: the file to write the counts of passed and failed checks to, and the
# site's directory.

args <- commandArgs(trailingOnly = TRUE)
results <- if (length(args)) args[1] else "build/site-results.txt"
site <- normalizePath(if (length(args) > 1) args[2] else "build/site", mustWork = TRUE)
browser <- Sys.which(c("chromium", "chromium-browser", "google-chrome"))
browser <- browser[nzchar(browser)][1]
if (is.na(browser)) stop("no Chromium to open the site with: install Debian's chromium")

pages <- list(list(path = "index.html", expect = "quor", figures = 2L, name = "home"),
              list(path = "reference/index.html", expect = "fit_lmm", figures = 0L, name = "reference"),
              list(path = "articles/nonlinear.html", expect = "Nonlinear mixed models and pharmacokinetics",
                   figures = 3L, name = "article"))

passed <- 0L
failed <- 0L
check <- function(ok, what) {
  cat(sprintf("%s %s\n", if (ok) "ok  " else "FAIL", what))
  if (ok) passed <<- passed + 1L else failed <<- failed + 1L
}

# Chromium on one page: its document after its scripts ran, and the console's messages.
open_page <- function(url, screenshot) {
  flags <- c("--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--window-size=1280,1600",
             "--enable-logging=stderr", "--v=0", "--virtual-time-budget=5000")
  log <- tempfile()
  dom <- suppressWarnings(system2(browser, c(flags, "--dump-dom", shQuote(url)), stdout = TRUE, stderr = log,
                                  timeout = 120))
  status <- attr(dom, "status")
  console <- grep("CONSOLE", readLines(log, warn = FALSE), value = TRUE)
  suppressWarnings(system2(browser, c(flags, paste0("--screenshot=", screenshot), shQuote(url)), stdout = FALSE,
                           stderr = FALSE, timeout = 120))
  list(ok = is.null(status) || status == 0L, dom = paste(dom, collapse = "\n"), console = console)
}

# Whether a file begins as an image of a kind a browser shows.
is_image <- function(file) {
  if (!file.exists(file) || file.size(file) == 0) return(FALSE)
  head <- readBin(file, "raw", 16L)
  png <- identical(head[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  jpeg <- identical(head[1:3], as.raw(c(0xff, 0xd8, 0xff)))
  if (png || jpeg) return(TRUE)
  start <- readBin(file, "raw", 512L)
  grepl("<svg|<\\?xml", rawToChar(start[start != as.raw(0)]))
}

for (page in pages) {
  file <- file.path(site, page$path)
  screenshot <- file.path("build", sprintf("site-%s.png", page$name))
  shown <- open_page(paste0("file://", file), screenshot)
  check(shown$ok && nchar(shown$dom) > 1000, sprintf("%s: Chromium loads %s", page$name, page$path))
  errors <- grep("Uncaught|Error", shown$console, value = TRUE)
  check(!length(errors), sprintf("%s: no script error%s", page$name,
                                 if (length(errors)) paste0(" (", errors[1], ")") else ""))
  check(grepl(page$expect, shown$dom, fixed = TRUE), sprintf("%s: shows \"%s\"", page$name, page$expect))
  sources <- regmatches(shown$dom, gregexpr("<img[^>]+src=\"[^\"]+\"", shown$dom))[[1]]
  sources <- sub(".*src=\"([^\"]+)\"", "\\1", sources)
  local <- sources[!grepl("^(https?:|data:)", sources)]
  images <- normalizePath(file.path(dirname(file), utils::URLdecode(local)), mustWork = FALSE)
  missing <- local[!vapply(images, is_image, NA)]
  check(length(local) >= page$figures && !length(missing),
        sprintf("%s: %d figures, each an image file of the site%s", page$name, length(local),
                if (length(missing)) paste0(" (not: ", paste(missing, collapse = ", "), ")") else ""))
  check(file.exists(screenshot) && is_image(screenshot), sprintf("%s: screenshot %s", page$name, screenshot))
}
writeLines(sprintf("%d %d 0", passed, failed), results)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed) 1L else 0L)
