#!/usr/bin/env bash
# R CMD build (with the vignettes), then R CMD check --no-manual on the tarball (the PDF
# manual needs LaTeX, which the project does not install); fails on any ERROR or WARNING.
# With --as-cran: CRAN's checks, without network access (the checks that ask CRAN or a time
# server are skipped), failing also on any NOTE but the one a first submission always gets.
set -uo pipefail
cran=false
[ "${1:-}" = --as-cran ] && cran=true
dir=build/check
$cran && dir=build/cran
rm -rf "$dir" && mkdir -p "$dir"
cd "$dir"
R CMD build ../.. >build.log 2>&1 || { cat build.log; exit 1; }
export _R_CHECK_FORCE_SUGGESTS_=false
if $cran; then
  # The installed library is stripped of its debugging information, as in a binary package, so
  # that the size check weighs the code rather than what R's default -g adds; its symbols stay,
  # for the check of the registered routines.
  export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false
  export _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug"
  R CMD check --as-cran --no-manual quor_*.tar.gz
else
  R CMD check --no-manual quor_*.tar.gz
fi
status=$?
log=quor.Rcheck/00check.log
grep -E '^Status:' "$log"
[ $status -eq 0 ] || exit 1
if grep -qE '^Status:.*(ERROR|WARNING)' "$log"; then exit 1; fi
$cran || exit 0
# Each NOTE is a line ending in "... NOTE"; only the new-submission one may appear.
notes=$(grep -E '\.\.\. NOTE$' "$log" | grep -v 'CRAN incoming feasibility')
if [ -n "$notes" ]; then echo "unexpected NOTEs:"; echo "$notes"; exit 1; fi
grep -A3 'CRAN incoming feasibility' "$log" | grep -qvE 'New submission|Maintainer|incoming feasibility|^$|^\*' && {
  echo "the incoming-feasibility NOTE says more than a first submission does:"; grep -A8 'CRAN incoming feasibility' "$log"; exit 1; }
exit 0
