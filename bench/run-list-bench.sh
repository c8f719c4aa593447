#!/usr/bin/env bash
# Installed-list benchmark: what keeping the list of installed files adds to an installation of
# the P1 package, side by side in one run with the peers that bound it:
#   - bsdtar -xf P1 into an empty folder (an installation's unpacking, the list's context);
#   - b2sum over every file of the unpacked tree (BLAKE2b of the same bytes by coreutils);
#   - hollyvane-list-bench over that tree: the worker's pass after the last item, without a list
#     (first installation: digests and the list written) and then with one (an update that
#     drops nothing: digests, the plan against the previous list, the list written again).
# The tree is just written, so every pass reads it from the page cache, as the worker does.
# Wall and CPU time of each (GNU time); CPU time stays meaningful on a loaded machine.
#
#   bench/run-list-bench.sh
#
# Environment: BUILD_DIR (default build), WORK_DIR (default bench/work), RUNS (default 5).
# Results: WORK_DIR/results/list.{tsv,md}.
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
export QT_LOGGING_RULES="default.debug=false"

tree=$work/list-tree
results=$work/results/list.tsv
: >"$results"
echo "$(machine_line)"
for run in $(seq 1 "$runs"); do
    rm -rf "$tree" && mkdir -p "$tree"
    timed_run "$results" p1 "bsdtar -xf" "$run" bsdtar -xf "$work/p1.zip" -C "$tree"
    timed_run "$results" p1 "b2sum" "$run" sh -c 'cd "$1" && find . -type f -print0 | xargs -0 b2sum' - "$tree"
    timed_run "$results" p1 "list first" "$run" "$tool" "$work/p1.zip" "$tree"
    timed_run "$results" p1 "list update" "$run" "$tool" "$work/p1.zip" "$tree"
done
rm -rf "$tree"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pick() { awk -F'\t' -v t="$1" -v c="$2" '$2 == t { print $c }' "$results" | median; }
{
    echo "Installed list on P1 ($(stat -L -c %s "$work/p1.zip") bytes), median of $runs runs"
    echo
    echo "$(machine_line)"
    echo
    echo "| pass | wall (s) | CPU (s) | wall / bsdtar | CPU / bsdtar | CPU / b2sum |"
    echo "|---|---:|---:|---:|---:|---:|"
    bw=$(pick "bsdtar -xf" 4) bc_=$(pick "bsdtar -xf" 5) hc=$(pick "b2sum" 5)
    for t in "bsdtar -xf" "b2sum" "list first" "list update"; do
        w=$(pick "$t" 4) c=$(pick "$t" 5)
        printf '| %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n' "$t" "$w" "$c" \
            "$(echo "$w / $bw" | bc -l)" "$(echo "$c / $bc_" | bc -l)" "$(echo "$c / $hc" | bc -l)"
    done
} | tee "$work/results/list.md"
