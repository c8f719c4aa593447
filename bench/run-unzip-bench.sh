#!/usr/bin/env bash
# Zip extraction benchmark: hollyvane-unzip against Info-ZIP unzip and bsdtar (libarchive),
# side by side in one run, on generated packages. hollyvane-unzip ends only once the extracted
# tree is on stable storage; "bsdtar+sync" (bsdtar -xf, then sync) is the peer that does the
# same, plain bsdtar and unzip leave the data to the kernel's write-back.
#
#   bench/run-unzip-bench.sh [PACKAGE...]
#       PACKAGE: p1 mixed small onefile client (default: p1 mixed small onefile)
#
# Environment:
#   HOLLYVANE_UNZIP  the hollyvane-unzip program (default: found below BUILD_DIR)
#   HOLLYVANE_UNZIP_UNFLUSHED  a build of hollyvane-unzip from before it flushed anything
#                    (optional; measured as "unflushed-unzip", to show what durability costs)
#   BUILD_DIR        build folder to look in (default: build-bench, then build)
#   WORK_DIR         packages, destinations and results (default: bench/work)
#   RUNS             timed runs per tool (default: 7 for p1 and client, 9 for small and mixed,
#                    5 for onefile)
#   MODES            what each run writes into (default: "empty fresh old" for p1, "empty" for
#                    the others):
#                      empty  an empty folder;
#                      fresh  the tree the same tool wrote just before, its pages still dirty
#                             (an update right after an installation);
#                      old    that tree once synced and dropped from the page cache (an update
#                             of an installation written long ago; needs root for
#                             /proc/sys/vm/drop_caches, skipped otherwise)
#
# Per package: the archive is read once into the page cache, every tool extracts it once
# untimed and the three trees are compared (names, sizes, file times, SHA-256 of every file),
# then the timed rounds follow: on a shared machine the medians of 3 to 5 runs swing by 10-20 %.
# Each round runs every tool once, each round in a rotated order; before every run the
# destination is prepared for its mode outside the timing (deleted, created empty and the disks
# synced, so that one tool's write-back does not land in the next one's time; then for fresh
# and old the tool's own untimed extraction, and for old a sync and the dropping of the page
# cache, after which the archive is read into it again). The results are grouped by package and
# mode ("p1 fresh").
# Times and peak memory come from GNU time. Results: WORK_DIR/results/unzip-*.{tsv,md}.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

work=${WORK_DIR:-$top/bench/work}
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(p1 mixed small onefile)

subject=${HOLLYVANE_UNZIP:-$(find_program tools/unzip/hollyvane-unzip)}
tools=(unzip bsdtar bsdtar+sync)
if [ -n "${HOLLYVANE_UNZIP_UNFLUSHED:-}" ]; then
    tools=(unflushed-unzip "${tools[@]}")
fi
if [ -n "$subject" ]; then
    tools=(hollyvane-unzip "${tools[@]}")
else
    echo "note: hollyvane-unzip not built; measuring the peers only" >&2
fi
require_programs unzip bsdtar /usr/bin/time python3

# extract_command TOOL ARCHIVE DEST: sets cmd to the command line of one tool.
extract_command() {
    case $1 in
        hollyvane-unzip) cmd=("$subject" "$2" "$3") ;;
        unflushed-unzip) cmd=("$HOLLYVANE_UNZIP_UNFLUSHED" "$2" "$3") ;;
        unzip) cmd=(unzip -qq -o "$2" -d "$3") ;;
        bsdtar) cmd=(bsdtar -xf "$2" -C "$3") ;;
        bsdtar+sync) cmd=(sh -c 'bsdtar -xf "$1" -C "$2" && sync' sh "$2" "$3") ;;
    esac
}

fresh_dest() {
    rm -rf "$1"
    mkdir -p "$1"
    sync
}

can_drop_caches() {
    [ -w /proc/sys/vm/drop_caches ]
}

# prepare MODE TOOL ARCHIVE DEST: the destination as MODE wants it, outside the timing.
prepare() {
    fresh_dest "$4"
    [ "$1" = empty ] && return
    extract_command "$2" "$3" "$4"
    "${cmd[@]}" >/dev/null
    if [ "$1" = old ]; then
        sync
        echo 3 >/proc/sys/vm/drop_caches
        cat "$3" >/dev/null
    fi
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
    echo "Subject: $([ -n "${subject:-}" ] && repo_path "$subject" || echo not built)"
    [ -z "${HOLLYVANE_UNZIP_UNFLUSHED:-}" ] || echo "Unflushed build: $HOLLYVANE_UNZIP_UNFLUSHED"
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
        p1 | client) runs=${RUNS:-7} ;;
        small | mixed) runs=${RUNS:-9} ;;
        *) runs=${RUNS:-5} ;;
    esac
    if [ -n "${MODES:-}" ]; then
        read -r -a modes <<<"$MODES"
    elif [ "$package" = p1 ]; then
        modes=(empty fresh old)
    else
        modes=(empty)
    fi
    if [[ " ${modes[*]} " == *" old "* ]] && ! can_drop_caches; then
        echo "note: $package old skipped: /proc/sys/vm/drop_caches is not writable (run as root)" >&2
        read -r -a modes <<<"${modes[*]/old/}"
    fi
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

    for mode in "${modes[@]}"; do
        echo "  -- $mode; load $(load_now)"
        for ((round = 0; round < runs; round++)); do
            for tool in $(rotate "$round" "${tools[@]}"); do
                prepare "$mode" "$tool" "$archive" "$dest"
                extract_command "$tool" "$archive" "$dest"
                timed_run "$results" "$package $mode" "$tool" "$((round + 1))" "${cmd[@]}"
            done
        done
    done
    echo "  load after $package: $(load_now)"
done 2>&1 | tee -a "$report"
rm -rf "$dest"

{
    echo
    echo "Finished: load $(load_now)"
    # The goals: P1 over its own freshly written tree no more than bsdtar + sync (the peer that
    # also waits for the disk); at most 6 MiB of memory with both cores at work. The ratios to
    # the peers that do not wait for the disk are shown beside (the goals of the time before the
    # extraction flushed: 0.7 x bsdtar for P1 into an empty folder, 1.0 over a tree, 0.9 for one
    # 1 GiB item, 0.55 for mixed, 1.0 for small).
    python3 "$top/bench/lib/summarise.py" --subject hollyvane-unzip \
        --time-goal "bsdtar+sync:1.0" \
        --time-goal "unflushed-unzip:1.0" --time-goal "bsdtar:1.0" --rss-goal 6144 "$results"
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "report:      $report"
