#!/usr/bin/env bash
# Runs every R test file, several at a time, and the C++ tests under valgrind memcheck, and
# fails on any memory error (invalid read or write, use of an uninitialised value, bad free),
# any block definitely or indirectly lost (in an interrupted child: lost by the package's
# code), or any failing test. Logs are kept in build/memcheck/.
set -uo pipefail
build=build
out="$PWD/$build/memcheck"
rm -rf "$out" && mkdir -p "$out"
export R_LIBS=${R_LIBS:-$PWD/$build/lib}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
memcheck="valgrind --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --num-callers=30"

run_r_file() {
  local name start
  name=$(basename "$1" .R)
  start=$SECONDS
  R -d "$memcheck --log-file=$out/$name.log" --vanilla --slave \
    -f tools/run-r-tests.R --args "$out/$name.count" "$1" >"$out/$name.out" 2>&1
  echo $((SECONDS - start)) >"$out/$name.seconds"
}
run_cpp_tests() {
  local start=$SECONDS
  $memcheck --log-file="$out/cpp.log" "$build/cpp/quor-tests" --gtest_brief=1 >"$out/cpp.out" 2>&1
  local status=$?
  echo $((SECONDS - start)) >"$out/cpp.seconds"
  local failed=$((status != 0))
  local passed skipped
  passed=$(sed -n 's/.*\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$out/cpp.out")
  skipped=$(sed -n 's/.*\[  SKIPPED \] \([0-9]*\) test.*/\1/p' "$out/cpp.out")
  echo "${passed:-0} $failed ${skipped:-0}" >"$out/cpp.count"
}
export -f run_r_file run_cpp_tests
export out memcheck build
# The interrupt tests run their child R processes under the checker too.
export QUOR_CHILD_MEMCHECK="$memcheck --log-file=$out/child-%p.vglog"
# The longest files first, so that they do not start last.
{ echo cpp; ls -S tests/testthat/test-*.R; } |
  xargs -P "$jobs" -I{} bash -c 'if [ "$1" = cpp ]; then run_cpp_tests; else run_r_file "$1"; fi' _ {}

# The error count of a log (empty if the process did not reach its end), and its records.
summary_errors() { sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$1" | tail -1; }
error_records() { grep -v '^==[0-9]*== *$' "$1" | sed -n '/ERROR SUMMARY/q;p' | tail -n 200; }

status=0
failed_files=()
for log in "$out"/*.log; do
  name=$(basename "$log" .log)
  errors=$(summary_errors "$log")
  read -r passed failed skipped < "$out/$name.count" 2>/dev/null || { passed=0; failed=1; skipped=0; }
  seconds=$(cat "$out/$name.seconds" 2>/dev/null || echo "?")
  printf '%-24s %4s passed, %s failed, %s skipped, %s memcheck errors, %s s\n' "$name" "${passed:-0}" "$failed" \
    "${skipped:-0}" "${errors:-?}" "$seconds"
  if [ "${errors:-1}" != 0 ] || [ "$failed" != 0 ]; then
    status=1
    failed_files+=("$name")
    error_records "$log"
    tail -n 40 "$out/$name.out"
  fi
done
# The loss records of a log whose allocation stack passes through the package's library.
package_leaks() {
  awk '/are (definitely|indirectly) lost in loss record/ { record = $0; keep = 0; inside = 1; next }
       inside && /^==[0-9]*== *$/ { if (keep) print record; inside = 0; next }
       inside && /quor\.so/ { keep = 1 }' "$1"
}
# A child that forked and ran another program leaves a log with only the header. A child is
# interrupted at random moments, also inside R's own code, which can lose a block of its own
# to the jump: a child's lost blocks count when the package's code allocated them.
finished=0
for log in "$out"/child-*.vglog; do
  [ -e "$log" ] || continue
  errors=$(summary_errors "$log")
  if [ -n "$errors" ]; then finished=$((finished + 1)); fi
  if grep -qE 'Invalid|uninitialised|Mismatched|overlap' "$log" || [ -n "$(package_leaks "$log")" ]; then
    status=1
    echo "$(basename "$log"): memcheck errors"
    error_records "$log"
  fi
done
echo "child processes run to their end under the checker: $finished"
[ $finished -gt 0 ] || { echo "no child process ran under the checker"; status=1; }
# The first lines of each failure again, last, where a reader of the end of the output sees them.
for name in ${failed_files[@]+"${failed_files[@]}"}; do
  echo "failed: $name"
  grep -A 6 -E '^── [0-9]+\. (Failure|Error)' "$out/$name.out" | head -n 30
done
if [ $status -eq 0 ]; then echo "memcheck: no errors, no lost blocks, every test passed"; else echo "memcheck: FAILED"; fi
exit $status
