#!/usr/bin/env bash
# Installed-list benchmark: what keeping the list of installed files adds to an installation of
# the P1 package, side by side in one run with the peers that bound it:
#   - bsdtar -xf P1 into an empty folder (an installation's unpacking, the list's whole context);
#   - b2sum over every file of the unpacked tree (BLAKE2b of the same bytes by coreutils);
#   - hollyvane-list-bench over that tree: the worker's pass after the last item, without a list
#     (first installation: digests and the list written) and with one (an update that drops
#     nothing: digests, the plan against the previous list, the list written again).
# The tree is just written, so every pass reads it from the page cache, as the worker does.
#
#   bench/run-list-bench.sh
#
# Environment: BUILD_DIR (default build), WORK_DIR (default bench/work), RUNS (default 5).
# Results: WORK_DIR/results/list.md.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

build=${BUILD_DIR:-$top/build}
work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-5}
tool=$build/bench/installedlist/hollyvane-list-bench
[ -x "$tool" ] || { echo "error: $tool is missing (cmake --build $build --target hollyvane-list-bench)" >&2; exit 1; }
mkdir -p "$work/results"
[ -f "$work/p1.zip" ] || python3 "$top/bench/unzip/make-packages.py" "$work" p1

tree=$work/list-tree
out=$work/results/list.md
rows=$(mktemp)
for run in $(seq 1 "$runs"); do
    rm -rf "$tree" && mkdir -p "$tree"
    start=$(date +%s.%N)
    bsdtar -xf "$work/p1.zip" -C "$tree"
    bsdtar_s=$(echo "$(date +%s.%N) - $start" | bc)
    start=$(date +%s.%N)
    (cd "$tree" && find . -type f -print0 | xargs -0 b2sum >/dev/null)
    b2sum_s=$(echo "$(date +%s.%N) - $start" | bc)
    times=$(QT_LOGGING_RULES="default.debug=false" "$tool" "$work/p1.zip" "$tree")
    first=$(echo "$times" | awk '$1 == "first" { print $2 }')
    update=$(echo "$times" | awk '$1 == "update" { print $2 }')
    printf '%s\t%.3f\t%.3f\t%.3f\t%.3f\n' "$run" "$bsdtar_s" "$b2sum_s" "$first" "$update" | tee -a "$rows"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bsdtar_m=$(cut -f2 "$rows" | median)
b2sum_m=$(cut -f3 "$rows" | median)
first_m=$(cut -f4 "$rows" | median)
update_m=$(cut -f5 "$rows" | median)
{
    echo "Installed list on P1 ($(stat -L -c %s "$work/p1.zip") bytes), median of $runs runs"
    echo
    echo "$(machine_line)"
    echo
    echo "| pass | seconds | / bsdtar -xf | / b2sum |"
    echo "|---|---|---|---|"
    for pair in "bsdtar -xf:$bsdtar_m" "b2sum of the tree:$b2sum_m" "list, first installation:$first_m" "list, update:$update_m"; do
        name=${pair%%:*} value=${pair##*:}
        printf '| %s | %.2f | %.2f | %.2f |\n' "$name" "$value" "$(echo "$value / $bsdtar_m" | bc -l)" "$(echo "$value / $b2sum_m" | bc -l)"
    done
} | tee "$out"
rm -f "$rows"
