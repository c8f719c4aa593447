#!/usr/bin/env bash
# Builds the zip library, its platform layer, hollyvane-unzip, the zip tests and the platform
# layer's file test with clang under AddressSanitizer and UndefinedBehaviorSanitizer (GUI off)
# in BUILD_DIR, and runs those tests.
# With HOLLYVANE_SANITIZER=thread in the environment the build uses ThreadSanitizer instead, for
# the threads that write parts ahead and the readers that share one file.
#   tests/zip/run-sanitized.sh SOURCE_DIR BUILD_DIR [ZIP_CORPUS]
set -euo pipefail
src=$1
build=$2
corpus=${3:-}
mode=${HOLLYVANE_SANITIZER:-address}
mkdir -p "$build"

case $mode in
  address) sanitize=(-DHOLLYVANE_SANITIZE=ON -DHOLLYVANE_SANITIZE_THREAD=OFF) ;;
  thread) sanitize=(-DHOLLYVANE_SANITIZE=OFF -DHOLLYVANE_SANITIZE_THREAD=ON) ;;
  *) echo "run-sanitized: unknown HOLLYVANE_SANITIZER $mode" >&2; exit 64 ;;
esac

cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${sanitize[@]}" -DHOLLYVANE_BUILD_GUI=OFF -DHOLLYVANE_WERROR=ON \
  ${corpus:+-DHOLLYVANE_ZIP_CORPUS="$corpus"} >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j 2 --target hollyvane-unzip tst_winfile tst_zipreader tst_zipextract

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$src/tests/zip/tsan.supp"
ctest --test-dir "$build" --output-on-failure -R '^(platform\.winfile|zip\.(zipreader|zipextract))$'
