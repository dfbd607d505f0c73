#!/usr/bin/env bash
# Installs what building, testing and demonstrating the package need, when it is missing:
# Debian's R with its development files, testthat, processx, emmeans, generics, insight, performance,
# parameters, DBI, RSQLite, RPostgreSQL with a PostgreSQL server, knitr, rmarkdown, GoogleTest and
# Google Benchmark, and the tools named as arguments.
set -euo pipefail

missing=()
command -v R >/dev/null 2>&1 || missing+=(r-base-core)
[ -f /usr/share/R/include/R.h ] || missing+=(r-base-dev)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
if ! command -v Rscript >/dev/null 2>&1 || ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then
  missing+=(r-cran-testthat)
fi
# processx: the interrupt tests' child processes, and the busy machine of the benchmarks.
if ! command -v Rscript >/dev/null 2>&1 || ! Rscript -e 'quit(status = !requireNamespace("processx", quietly = TRUE))' >/dev/null 2>&1; then
  missing+=(r-cran-processx)
fi
# emmeans, generics, insight, performance and parameters: the tests of the methods registered
# for their generics; DBI, RSQLite and RPostgreSQL: the tests of the fits from a database;
# knitr and rmarkdown (with pandoc): the vignettes.
for package in emmeans generics insight performance parameters DBI RSQLite RPostgreSQL knitr rmarkdown; do
  if ! command -v Rscript >/dev/null 2>&1 || ! Rscript -e "quit(status = !requireNamespace('$package', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("r-cran-${package,,}")
  fi
done
# A PostgreSQL server's programs: the tests start a private server of their own with them.
compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null || missing+=(postgresql)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev googletest)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
# Tools that only some stages need, named as arguments (the memory check: valgrind; the CRAN
# check of the vignettes' PDFs: qpdf; the benchmarks: python3-statsmodels, the peer, a module
# of Debian's Python; the site: r-cran-pkgdown, an R package, and chromium).
for tool in "$@"; do
  case "$tool" in
    python3-*) /usr/bin/python3 -c "import ${tool#python3-}" >/dev/null 2>&1 || missing+=("$tool") ;;
    r-cran-*) Rscript -e "quit(status = !requireNamespace('${tool#r-cran-}', quietly = TRUE))" >/dev/null 2>&1 \
                || missing+=("$tool") ;;
    *) command -v "$tool" >/dev/null 2>&1 || missing+=("$tool") ;;
  esac
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
