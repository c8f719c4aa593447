#!/usr/bin/env bash
# Whole-installation benchmark: the real installer (hollyvane-setup) updating an installation
# of the P1 package from a loopback nginx, from its start to its finish page (by then every
# installed file is on stable storage), against `curl -o PKG URL && bsdtar -xf PKG -C DEST &&
# sync` (which waits for the disk too) and the same without the sync, over installations of
# their own, side by side in one run.
#
#   bench/run-install-bench.sh
#
# Environment:
#   HOLLYVANE_SETUP  the installer (default: found below BUILD_DIR)
#   HOLLYVANE_SIGN   hollyvane-sign (default: found below BUILD_DIR)
#   HOLLYVANE_SETUP_UNFLUSHED  a build of the installer from before it flushed anything
#                    (optional; measured as "unflushed-setup", in a sandbox of its own)
#   BUILD_DIR        build folder to look in (default: build-bench, then build)
#   WORK_DIR         packages, served files, sandboxes and results (default: bench/work)
#   RUNS             timed runs per side (default: 7)
#
# The installer is built for the update server 127.0.0.1:8765, so the whole benchmark runs in a
# network namespace of its own (unshare -n, as root), where nginx serves that address: the
# update-info answer {"zipUrl": ".../p1.zip"} and p1.zip (bench/unzip/make-packages.py), signed
# with the demo key of tools/sign, without the item table: an update of a package with one would
# fetch only what changed (bench/run-partial-bench.sh measures that), and this benchmark measures
# the whole download and extraction. The installer runs from its own folder (where it downloads
# the package) in a sandbox that plays the machine, with the install record already there:
# update mode, no click. The window is drawn off screen (QT_QPA_PLATFORM=offscreen). Its time
# ends when the finish page records the install folder (bench/lib/installrun.py); its CPU and
# peak memory are those of the whole process. The peer downloads with curl into a folder of its
# own and unpacks with bsdtar over its own tree.
#
# First each side installs once untimed (into an empty folder) and the two trees are compared
# (bench/lib/treedigest.py); then each side once more untimed over its tree, and the timed
# rounds follow, each side over the tree it wrote in the round before, the package deleted and
# the disks synced before every run. Each round runs both sides, in alternating order.
# Results: WORK_DIR/results/install-*.{tsv,md}.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

enter_network_namespace "$0" "$@"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-7}
port=8765

find_setup_and_sign
require_programs curl bsdtar nginx /usr/bin/time python3

# ---- The package and the server ----
base=$work/install
www=$base/www
rm -rf "$base"
mkdir -p "$work/results" "$base/nginx/tmp"
publish_p1 "$work" "$www" --no-item-table

write_nginx_conf "$base/nginx" "$port" "$www"
trap stop_nginx EXIT
start_nginx "$base/nginx" "$url"

# ---- The two sides ----
# The installer in a folder of its own (it downloads next to itself), a sandbox with the record.
sandbox=$base/sandbox
install_dir="$sandbox/Program Files/Hollyvane"
make_sandbox "$sandbox"
mkdir -p "$base/bin" "$install_dir"
cp "$setup" "$base/bin/hollyvane-setup"
printf '[General]\npath=%s/\n' "$install_dir" >"$sandbox/etc/xdg/Hollyvane.conf"
sides=(hollyvane-setup peer peer-sync)
if [ -n "${HOLLYVANE_SETUP_UNFLUSHED:-}" ]; then
    sides+=(unflushed-setup)
    unflushed_sandbox=$base/sandbox-unflushed
    make_sandbox "$unflushed_sandbox"
    mkdir -p "$base/bin-unflushed" "$unflushed_sandbox/Program Files/Hollyvane"
    cp "$HOLLYVANE_SETUP_UNFLUSHED" "$base/bin-unflushed/hollyvane-setup"
    printf '[General]\npath=%s/\n' "$unflushed_sandbox/Program Files/Hollyvane" \
        >"$unflushed_sandbox/etc/xdg/Hollyvane.conf"
fi
peer=$base/peer
mkdir -p "$peer/download" "$peer/Hollyvane"

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/install-$stamp.tsv
report=$work/results/install-$stamp.md
: >"$results"

# run_side SIDE GROUP RUN: one whole installation; an untimed one when RUN is 0.
run_side() {
    rm -f "$base/bin/p1.zip" "$base/bin-unflushed/p1.zip" "$peer/download/p1.zip"
    sync
    local scratch=$results
    [ "$3" != 0 ] || scratch=$base/untimed.tsv
    case $1 in
        hollyvane-setup)
            python3 "$top/bench/lib/installrun.py" "$scratch" "$2" "$3" "$base/bin/hollyvane-setup" "$sandbox" ;;
        unflushed-setup)
            python3 "$top/bench/lib/installrun.py" "$scratch" "$2" "$3" "$base/bin-unflushed/hollyvane-setup" \
                "$unflushed_sandbox" unflushed-setup ;;
        peer)
            timed_run "$scratch" "$2" "curl + bsdtar" "$3" \
                sh -c 'curl -s -o "$1" "$2" && bsdtar -xf "$1" -C "$3"' sh "$peer/download/p1.zip" "$url" \
                "$peer/Hollyvane" ;;
        peer-sync)
            timed_run "$scratch" "$2" "curl + bsdtar + sync" "$3" \
                sh -c 'curl -s -o "$1" "$2" && bsdtar -xf "$1" -C "$3" && sync' sh "$peer/download/p1.zip" "$url" \
                "$peer/Hollyvane" ;;
    esac
}

{
    echo "# Whole-installation benchmark"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: $(repo_path "$setup") (update mode, off screen)"
    echo "Peer: $(curl --version | head -n1 | cut -d' ' -f1-2) + $(bsdtar --version)"
    echo "Server: $(nginx -v 2>&1) on 127.0.0.1:$port, in a network namespace of its own"
    echo "Package: p1.zip, $(du -m "$www/p1.zip" | cut -f1) MiB"
} | tee "$report"

{
    echo
    echo "== p1 update; load $(load_now)"
    cat "$www/p1.zip" >/dev/null
    for side in "${sides[@]}"; do
        run_side "$side" untimed 0 >/dev/null
    done
    # The installer's folder holds nothing but the package's tree.
    compare_trees "$work/results/tree-install" "$install_dir" "$peer/Hollyvane"
    for side in "${sides[@]}"; do
        run_side "$side" untimed 0 >/dev/null
    done
    for ((round = 0; round < runs; round++)); do
        for side in $(rotate "$round" "${sides[@]}"); do
            run_side "$side" "p1 update" "$((round + 1))"
        done
    done
    echo "  load after p1: $(load_now)"
} 2>&1 | tee -a "$report"

{
    echo
    echo "Finished: load $(load_now)"
    python3 "$top/bench/lib/summarise.py" --subject hollyvane-setup --time-goal "curl + bsdtar + sync:0.9" \
        --time-goal "curl + bsdtar:0.9" --time-goal "unflushed-setup:1.0" "$results"
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "report:      $report"
