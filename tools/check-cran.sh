#!/usr/bin/env bash
# R CMD check --as-cran on the built tarball. Fails on any ERROR or WARNING, and on any NOTE
# but the one a first submission always gets ("New submission"). Without network access the
# checks that ask CRAN or a time server are skipped; the PDF manual needs LaTeX, which the
# project does not install (the HTML manual is still checked).
set -uo pipefail
dir=build/cran
rm -rf "$dir" && mkdir -p "$dir"
cd "$dir"
R CMD build --no-build-vignettes ../.. >build.log 2>&1 || { cat build.log; exit 1; }
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_FORCE_SUGGESTS_=false
R CMD check --as-cran --no-manual quor_*.tar.gz
status=$?
log=quor.Rcheck/00check.log
grep -E '^Status:' "$log"
[ $status -eq 0 ] || exit 1
if grep -qE '^Status:.*(ERROR|WARNING)' "$log"; then exit 1; fi
# Each NOTE is a line ending in "... NOTE"; only the new-submission one may appear.
notes=$(grep -E '\.\.\. NOTE$' "$log" | grep -v 'CRAN incoming feasibility')
if [ -n "$notes" ]; then echo "unexpected NOTEs:"; echo "$notes"; exit 1; fi
grep -A3 'CRAN incoming feasibility' "$log" | grep -qvE 'New submission|Maintainer|incoming feasibility|^$|^\*' && {
  echo "the incoming-feasibility NOTE says more than a first submission does:"; grep -A8 'CRAN incoming feasibility' "$log"; exit 1; }
exit 0
