#!/usr/bin/env bash
# Builds fuzz_unzip with clang and libFuzzer in BUILD_DIR and runs it for SECONDS seconds on a
# copy of the seed corpus, in a sandbox folder. Fails when the fuzzer finds a crash, a leak, a
# sanitizer report or a timeout, or when anything was written outside the sandbox's work folder.
#   tests/fuzz/run-fuzz.sh SOURCE_DIR BUILD_DIR [SECONDS]
set -euo pipefail
src=$1
build=$2
mkdir -p "$build"
seconds=${3:-60}

cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOLLYVANE_FUZZ=ON -DHOLLYVANE_BUILD_GUI=OFF >"$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j 2 --target fuzz_unzip

# Every input writes a file and a tree of items: on a memory file system the fuzzer runs some
# forty times as many inputs as on disk.
run="$build/run"
rm -rf "$run"
mkdir -p "$run/corpus" "$run/artifacts"
cp "$src"/tests/fuzz/corpus/* "$run/corpus/"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  sandbox=$(mktemp -d /dev/shm/hollyvane-fuzz.XXXXXX)
  trap 'rm -rf "$sandbox"' EXIT
else
  sandbox="$run/sandbox"
  mkdir -p "$sandbox"
fi
cd "$sandbox"
"$build/tests/fuzz/fuzz_unzip" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=1536 \
  -print_final_stats=1 -artifact_prefix="$run/artifacts/" "$run/corpus"

# Only the harness's own folder may exist in the sandbox, holding only the archive and the
# (emptied) base folder.
extra=$(find "$sandbox" -mindepth 1 ! -path "$sandbox/work" ! -path "$sandbox/work/in.zip" \
  ! -path "$sandbox/work/out" -print)
if [ -n "$extra" ]; then
  echo "run-fuzz: written outside the base folder:" >&2
  echo "$extra" >&2
  exit 1
fi
echo "run-fuzz: no findings in $seconds s"
