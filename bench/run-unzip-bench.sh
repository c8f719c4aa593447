#!/usr/bin/env bash
# Zip extraction benchmark: hollyvane-unzip against Info-ZIP unzip and bsdtar (libarchive),
# side by side in one run, on three generated packages.
#
#   bench/run-unzip-bench.sh [PACKAGE...]      PACKAGE: client small onefile (default: all)
#
# Environment:
#   HOLLYVANE_UNZIP  the hollyvane-unzip program (default: found below BUILD_DIR)
#   BUILD_DIR        build folder to look in (default: build-bench, then build)
#   WORK_DIR         packages, destinations and results (default: bench/work)
#   RUNS             timed runs per tool (default: 7 for client, 9 for small, 5 for onefile)
#
# Per package: the archive is read once into the page cache, every tool extracts it once
# untimed and the three trees are compared (names, sizes, file times, SHA-256 of every file),
# then the timed rounds follow, 7, 9 and 5 of them: on a shared machine the medians of 3 to 5
# runs swing by 10-20 %. Each round runs every tool once, each round in a
# rotated order; the destination is deleted and created empty before every run, outside the
# timing, and the disks are synced so that one tool's write-back does not land in the next
# one's time.
# Times and peak memory come from GNU time. Results: WORK_DIR/results/unzip-*.{tsv,md}.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

work=${WORK_DIR:-$top/bench/work}
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(client small onefile)

find_subject() {
    if [ -n "${HOLLYVANE_UNZIP:-}" ]; then
        echo "$HOLLYVANE_UNZIP"
        return
    fi
    local dir
    for dir in ${BUILD_DIR:-} "$top/build-bench" "$top/build"; do
        if [ -x "$dir/tools/unzip/hollyvane-unzip" ]; then
            echo "$dir/tools/unzip/hollyvane-unzip"
            return
        fi
    done
}

subject=$(find_subject)
tools=(unzip bsdtar)
if [ -n "$subject" ]; then
    tools=(hollyvane-unzip "${tools[@]}")
else
    echo "note: hollyvane-unzip not built; measuring the peers only" >&2
fi
for program in unzip bsdtar /usr/bin/time python3; do
    command -v "$program" >/dev/null || { echo "error: $program is missing" >&2; exit 1; }
done

# extract_command TOOL ARCHIVE DEST: sets cmd to the command line of one tool.
extract_command() {
    case $1 in
        hollyvane-unzip) cmd=("$subject" "$2" "$3") ;;
        unzip) cmd=(unzip -qq -o "$2" -d "$3") ;;
        bsdtar) cmd=(bsdtar -xf "$2" -C "$3") ;;
    esac
}

fresh_dest() {
    rm -rf "$1"
    mkdir -p "$1"
    sync
}

mkdir -p "$work/packages" "$work/results"
stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/unzip-$stamp.tsv
report=$work/results/unzip-$stamp.md
dest=$work/unzip-dest

{
    echo "# Zip extraction benchmark"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: ${subject:-not built}"
    echo "Peers: $(unzip -v | head -n1 | cut -c1-60); $(bsdtar --version)"
} | tee "$report"
: >"$results"

for package in "${packages[@]}"; do
    archive=$work/packages/$package.zip
    if [ ! -f "$archive" ]; then
        echo "generating $archive"
        python3 "$top/bench/unzip/make-packages.py" "$work/packages" "$package"
    fi
    case $package in
        client) runs=${RUNS:-7} ;;
        small) runs=${RUNS:-9} ;;
        *) runs=${RUNS:-5} ;;
    esac
    echo
    echo "== $package: $(du -m "$archive" | cut -f1) MiB, $(unzip -Z1 "$archive" | wc -l) entries; load $(load_now)"

    # Warm-up and check: every tool once, untimed; all trees must agree.
    cat "$archive" >/dev/null
    reference=""
    for tool in "${tools[@]}"; do
        fresh_dest "$dest"
        extract_command "$tool" "$archive" "$dest"
        "${cmd[@]}" >/dev/null
        digest=$(python3 "$top/bench/lib/treedigest.py" "$dest")
        echo "  tree $tool: $digest"
        if [ -z "$reference" ]; then
            reference=$digest
            python3 "$top/bench/lib/treedigest.py" --list "$dest" >"$work/results/tree-$package-$tool.txt"
        elif [ "$digest" != "$reference" ]; then
            python3 "$top/bench/lib/treedigest.py" --list "$dest" >"$work/results/tree-$package-$tool.txt"
            echo "error: $tool's tree differs from ${tools[0]}'s; see" \
                 "diff $work/results/tree-$package-${tools[0]}.txt $work/results/tree-$package-$tool.txt" >&2
            exit 1
        fi
    done
    rm -f "$work/results/tree-$package-"*.txt
    echo "  trees identical"

    for ((round = 0; round < runs; round++)); do
        for tool in $(rotate "$round" "${tools[@]}"); do
            fresh_dest "$dest"
            extract_command "$tool" "$archive" "$dest"
            timed_run "$results" "$package" "$tool" "$((round + 1))" "${cmd[@]}"
        done
    done
    echo "  load after $package: $(load_now)"
done 2>&1 | tee -a "$report"
rm -rf "$dest"

{
    echo
    echo "Finished: load $(load_now)"
    python3 "$top/bench/lib/summarise.py" --subject hollyvane-unzip --time-goal bsdtar:1.0 --rss-goal 4096 "$results"
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "report:      $report"
