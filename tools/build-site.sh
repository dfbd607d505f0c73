#!/usr/bin/env bash
# Builds the documentation site with pkgdown into build/site: the home page from the README,
# the reference from the help pages (their examples run), the articles from the vignettes and
# the news. pkgdown installs the package into a temporary library of its own; it looks nothing
# up on the network.
set -euo pipefail
cd "$(dirname "$0")/.."
export MAKEFLAGS="-j${JOBS:-$(nproc)}"
Rscript -e 'options(pkgdown.internet = FALSE); pkgdown::build_site(".", preview = FALSE)' >build/site.log 2>&1 \
  || { tail -40 build/site.log; exit 1; }
echo "site: build/site/index.html"
