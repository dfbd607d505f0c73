#!/usr/bin/env bash
# Runs the R and the C++ suites (and, where SITE names the built site, its browser checks), and
# closes with one line counting every test.
set -uo pipefail
build=${BUILD:-build}  # the build directory: the installed package and the C++ tests
mkdir -p "$build"
rm -f "$build/r-results.txt" "$build/cpp-results.xml"  # never count an earlier run

# A suite that hangs is stopped and counted as failed.
timeout 1800 Rscript tools/run-r-tests.R "$build/r-results.txt"
r_status=$?
read -r r_passed r_failed r_skipped < "$build/r-results.txt" 2>/dev/null || { r_passed=0; r_failed=1; r_skipped=0; }
[ $r_status -eq 0 ] || [ "$r_failed" -gt 0 ] || r_failed=1

timeout 600 "$build/cpp/quor-tests" --gtest_brief=1 --gtest_output="xml:$build/cpp-results.xml"
cpp_status=$?
root=$(grep -m1 '<testsuites' "$build/cpp-results.xml" 2>/dev/null)
attr() { sed -n "s/.* $1=\"\([0-9]*\)\".*/\1/p" <<<"$root"; }
total=$(attr tests); failures=$(attr failures); skipped=$(attr skipped)
cpp_failed=${failures:-1}
cpp_skipped=${skipped:-0}
cpp_passed=$(( ${total:-0} - cpp_failed - cpp_skipped ))
[ $cpp_status -eq 0 ] || [ "$cpp_failed" -gt 0 ] || cpp_failed=1

# The documentation site in a browser, where SITE names the directory make site built it in.
site_passed=0; site_failed=0
if [ -n "${SITE:-}" ]; then
  rm -f "$build/site-results.txt"
  timeout 600 Rscript tools/check-site.R "$build/site-results.txt" "$SITE"
  site_status=$?
  read -r site_passed site_failed site_skipped < "$build/site-results.txt" 2>/dev/null || { site_passed=0; site_failed=1; }
  [ $site_status -eq 0 ] || [ "$site_failed" -gt 0 ] || site_failed=1
fi

# The closing line names skipped tests whenever there are any.
counts() { printf '%d passed, %d failed' "$1" "$2"; [ "$3" -eq 0 ] || printf ', %d skipped' "$3"; }
echo "R tests: $(counts "$r_passed" "$r_failed" "${r_skipped:-0}"); C++ tests: $(counts "$cpp_passed" "$cpp_failed" "$cpp_skipped")${SITE:+; site: $(counts "$site_passed" "$site_failed" 0)}"
counts $((r_passed + cpp_passed + site_passed)) $((r_failed + cpp_failed + site_failed)) $((${r_skipped:-0} + cpp_skipped))
echo
[ $((r_failed + cpp_failed + site_failed)) -eq 0 ]
