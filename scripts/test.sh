#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds everything and runs all tests through CTest, the Windows
# build and its tests under Wine included (windows.build, windows.wine) when there is a static Qt
# for Windows (scripts/windows-qt.sh: HOLLYVANE_WINDOWS_QT, or the team's archive beside the
# checkout). Without one the Windows part says loudly that it did not run; under CI=true, with the
# Windows tests on and ../shared beside the checkout, that is a failure.
# HOLLYVANE_WINDOWS_TESTS=OFF leaves the Windows part out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
started=$SECONDS
lap() { printf '  %-44s %4d s\n' "$1" "$2"; }
timings=()

t=$SECONDS
"$top/scripts/setup-debian.sh"
timings+=("packages (scripts/setup-debian.sh)|$((SECONDS - t))")

# The Windows Qt first: unpacked from the team's archive once, or missing.
t=$SECONDS
windows_note=
if windows_qt=$("$top/scripts/windows-qt.sh"); then
  export HOLLYVANE_WINDOWS_QT=$windows_qt
else
  windows_note="THE WINDOWS INSTALLER WAS NOT BUILT OR TESTED: there is no static Qt for Windows
(no HOLLYVANE_WINDOWS_QT, no ../shared/toolchains/qt5.15.8-x86_64-w64-mingw32-static.tar.xz, none built).
Build it once with:  scripts/windows-qt.sh --build   (about 45 minutes on 2 cores)"
  printf '\n%s\n\n' "$windows_note" | sed 's/^/*** /' >&2
  # CI has the team's archive beside its clone: there a missing Qt is a fault, once the Windows
  # tests are on. A clone with nothing beside it passes without them, saying so.
  if [ "${CI:-}" = true ] && [ "${HOLLYVANE_WINDOWS_TESTS:-ON}" = ON ] && [ -d "$top/../shared" ]; then
    echo "CI: the Windows build is part of the test command; failing." >&2
    exit 1
  fi
fi
timings+=("Windows Qt (scripts/windows-qt.sh)|$((SECONDS - t))")

build=${BUILD_DIR:-$top/build}
t=$SECONDS
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLLYVANE_WERROR=ON \
  -DHOLLYVANE_WINDOWS_QT="${HOLLYVANE_WINDOWS_QT:-}" -DHOLLYVANE_WINDOWS_TESTS="${HOLLYVANE_WINDOWS_TESTS:-ON}"
cmake --build "$build" -j "$(nproc)"
timings+=("Linux build|$((SECONDS - t))")
t=$SECONDS
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-} || status=$?
timings+=("ctest (all tests, $(nproc) at a time)|$((SECONDS - t))")

# What did not run, and why: tests this build cannot run and single cases that skipped themselves
# (for example the zip corpus cases when there is no corpus).
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -qE '^(not run: |SKIP   : )' "$log"; then
  echo
  echo "Skipped:"
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 } /^(not run: |SKIP   : )/ { print "  " test ": " $0 }' "$log" | sort
fi

# What failed, in brief, at the end where a short report of the run still shows it: each failed
# check with the lines that say where and why (QtTest's FAIL!, Python's FAIL/ERROR and assertion).
if [ "$status" != 0 ] && [ -f "$log" ]; then
  echo
  echo "Failures:"
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3; more = 0 }
       /^FAIL!  : / { print "  " test ": " $0; more = 4; next }
       /^(FAIL|ERROR): / { print "  " test ": " $0; next }
       more > 0 && !/^(PASS|QDEBUG|QINFO|QWARN|SKIP)/ { print "      " $0; more-- }
       /^[A-Za-z]*(Error|Exception): / { print "      " $0 }' "$log" | head -n 120
fi

# How long each part took; the Windows tests ran inside ctest, beside the others.
echo
echo "Timings:"
for entry in "${timings[@]}"; do lap "${entry%%|*}" "${entry##*|}"; done
if [ -f "$log" ]; then
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 } /^Test time = / { times[test] = $4 }
       END { for (t in times) if (t ~ /^(windows|zip\.(cross_windows|windows_wine))/) printf "    %-42s %4d s\n", t, times[t] }' \
    "$log" | sort
fi
lap "total" "$((SECONDS - started))"
if [ "${HOLLYVANE_WINDOWS_TESTS:-ON}" != ON ]; then
  windows_note="${windows_note:+$windows_note
}THE WINDOWS INSTALLER WAS NOT BUILT OR TESTED: windows.build and windows.wine were switched off
with HOLLYVANE_WINDOWS_TESTS=OFF; scripts/test.sh without it runs them."
fi
if [ -n "$windows_note" ]; then
  printf '\n%s\n' "$windows_note" | sed 's/^/*** /'
fi
exit "$status"
