#!/usr/bin/env bash
# Builds the package and the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test. Debian's R is not instrumented, so R runs with the sanitizer runtimes
# preloaded. Any report aborts the process that made it, and the suites count it as a failure.
set -euo pipefail
build=build/sanitizers
# The package's Makevars and the C++ tests take the same flags.
san=$(sed -n 's/^SAN = //p' tools/sanitizers.mk)
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
# R keeps its heap until it exits, so leaks are valgrind's part (make check-memory).
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1

tools/check-makevars.sh
mkdir -p "$build/lib"
LD_PRELOAD="$preload" R_MAKEVARS_USER="$PWD/tools/sanitizers.mk" MAKEFLAGS=-j"${JOBS:-$(nproc)}" \
  R CMD INSTALL --preclean --no-multiarch -l "$build/lib" . >"$build/install.log" 2>&1 \
  || { cat "$build/install.log"; exit 1; }
make --no-print-directory -j"${JOBS:-$(nproc)}" CPP="$build/cpp" SANITIZE="$san" "$build/cpp/quor-tests"

R_HOME="$(R RHOME)" LD_PRELOAD="$preload" R_LIBS="$PWD/$build/lib" BUILD="$build" tools/run-tests.sh
