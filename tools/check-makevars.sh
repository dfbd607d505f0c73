#!/usr/bin/env bash
# Fails when a source file of src/ is missing from the object list of src/Makevars.
set -euo pipefail
cd "$(dirname "$0")/../src"
missing=0
for source in *.cpp */*.cpp; do
  if ! grep -qE "(^|[ =])${source%.cpp}\.o( |$)" Makevars; then
    echo "src/Makevars does not list ${source%.cpp}.o" >&2
    missing=1
  fi
done
exit $missing
