#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything and runs all tests through CTest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/setup-debian.sh"

build=${BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLLYVANE_WERROR=ON
cmake --build "$build" -j "$(nproc)"
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-} || status=$?

# What did not run, and why: tests this build cannot run and single cases that skipped themselves
# (for example the zip corpus cases when there is no corpus).
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -qE '^(not run: |SKIP   : )' "$log"; then
  echo
  echo "Skipped:"
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 } /^(not run: |SKIP   : )/ { print "  " test ": " $0 }' "$log" | sort
fi
exit "$status"
