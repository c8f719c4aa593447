#!/usr/bin/env bash
# Installation against the link rate: the real installer (hollyvane-setup) installing P1 in
# update mode from a package signed with its item table, into an empty install folder and over
# an earlier release, on the loopback and on lo shaped to 1 Gbit/s and 100 Mbit/s, against
# `curl -o PKG URL && bsdtar -xf PKG -C DEST` (and the same followed by `sync`) and against the
# download alone (`curl -o PKG URL`, the floor), side by side in one run.
#
#   sudo bench/run-stream-bench.sh
#
# Environment:
#   HOLLYVANE_SETUP  the installer (default: found below BUILD_DIR); any build for 127.0.0.1:8765
#   HOLLYVANE_SETUP_BEFORE  another build of the installer (the code before a change), timed in
#                    the same rounds as "hollyvane-setup before" (optional)
#                    that trusts the demo key of tools/sign
#   HOLLYVANE_SIGN   hollyvane-sign (default: found below BUILD_DIR)
#   BUILD_DIR        build folder to look in (default: build-bench, then build)
#   WORK_DIR         packages, served files, trees, sandbox and results (default: bench/work)
#   RUNS             timed runs per side, case and link (default: 5)
#   CASES            any of "empty existing" (default: both)
#   LINKS            in the order run: "loopback" (lo as it is) or a rate in tc's words, to which
#                    lo is shaped (default: "loopback 1gbit 100mbit")
#
# Everything runs in a network namespace of its own (unshare -n, as root), where nginx serves
# the installer's update server 127.0.0.1:8765: the update-info answer {"zipUrl": ".../p1.zip"}
# and p1.zip (bench/unzip/make-packages.py) signed by hollyvane-sign with the demo key, with the
# item table (its default: an installer that uses the table may fetch the tail first and the
# rest by ranges, which nginx answers) and version 1.0.1. A shaped link is lo with a tbf qdisc
# whose bucket and queue let TCP reach the rate; before a link's runs curl fetches the package
# once and its measured rate is printed and must be within 3 % of the link's.
#
# Cases, for every side alike, set up before every run outside the timing:
#   empty     the install folder (the peer's: its destination) exists and is empty;
#   existing  it holds an earlier release in which every file differs from the package's (P1's
#             tree with one byte appended to every file), so that everything is fetched and
#             written; hard links of one copy, which neither side writes into (both write a new
#             file and move it over, or remove the old one first: checked after the untimed
#             runs and at the end).
# Then the package of the run before is deleted and the disks synced.
#
# Sides, each round in another order:
#   hollyvane-setup  the installer in update mode (the install record names the install folder,
#                    version 1.0.0), off screen, from the start of its process to the finish
#                    page's record (bench/lib/installrun.py; by then everything it wrote is on
#                    stable storage, docs/durability.md);
#   curl + bsdtar    `curl -s -o PKG URL && bsdtar -xf PKG -C DEST`, and in the same run the
#                    time once a `sync` after it has returned ("curl + bsdtar + sync");
#   curl             `curl -s -o PKG URL`: the download alone.
# The peers are timed by bench/lib/stepsrun.py. For the installer, nginx's access log ($msec and
# $request_time, to the millisecond, set beside the wall-clock time of the start) gives the time
# from the start of the process to the update-info request, to its answer sent, to the first
# package request (its first byte goes out at once) and to the last package byte handed to the
# socket, and the bytes and requests of the package.
#
# Each case first runs every side once untimed, on the first link, and the installer's tree
# must equal bsdtar's (bench/lib/treedigest.py). Results: WORK_DIR/results/stream-*.tsv (the
# timings, with the links' measured rates as "#" lines), stream-*-installer.tsv (the installer's
# requests), stream-*.md (the report) and stream-*.svg (bench/plot-install-rates.py). nginx and
# the qdisc go when the script ends, also on a failure or an interrupt.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

enter_network_namespace "$0" "$@"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-5}
read -r -a cases <<<"${CASES:-empty existing}"
read -r -a links <<<"${LINKS:-loopback 1gbit 100mbit}"
port=8765
started=$(date +%s)

find_setup_and_sign
require_programs curl bsdtar nginx tc python3
for case in "${cases[@]}"; do
    [[ $case == empty || $case == existing ]] || { echo "error: unknown case $case (empty, existing)" >&2; exit 1; }
done

# The rate of a link in bits per second: 100mbit, 2.5gbit, 800kbit; "-" for the loopback.
link_bits() {
    [ "$1" != loopback ] || { echo -; return; }
    local number=${1%%[a-z]*} factor
    case ${1#"$number"} in
        kbit) factor=1e3 ;;
        mbit) factor=1e6 ;;
        gbit) factor=1e9 ;;
        *) echo "error: $1 is no link (loopback, or a rate such as 100mbit or 1gbit)" >&2; return 1 ;;
    esac
    awk -v n="$number" -v f="$factor" 'BEGIN { printf "%.0f\n", n * f }'
}
for link in "${links[@]}"; do
    link_bits "$link" >/dev/null
done

# ---- The package, the earlier release and the server ----
base=$work/stream
www=$base/www
old=$base/old
rm -rf "$base"
mkdir -p "$work/results" "$old" "$base/nginx" "$base/bin" "$base/peer"
publish_p1 "$work" "$www" --version 1.0.1
bsdtar -xf "$www/p1.zip" -C "$old"
find "$old" -type f -exec sh -c 'for f; do printf x >>"$f"; done' sh {} +
old_digest=$(python3 "$top/bench/lib/treedigest.py" "$old")

access_log=$base/nginx/access.log
write_nginx_conf "$base/nginx" "$port" "$www" \
    'log_format timing '\''$msec $request_time $request_uri $status $body_bytes_sent "$http_range"'\'';' \
    "access_log $access_log timing;"
cleanup() {
    tc qdisc del dev lo root 2>/dev/null || true
    stop_nginx
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start_nginx "$base/nginx" "$url"
cat "$www/p1.zip" >/dev/null

# ---- The sides ----
sandbox=$base/sandbox
install_dir="$sandbox/Program Files/Hollyvane"
make_sandbox "$sandbox"
cp "$setup" "$base/bin/hollyvane-setup"
sides=(setup bsdtar curl)
if [ -n "${HOLLYVANE_SETUP_BEFORE:-}" ]; then
    mkdir -p "$base/bin-before"
    cp "$HOLLYVANE_SETUP_BEFORE" "$base/bin-before/hollyvane-setup"
    sides+=(before)
fi
peer_package=$base/peer/p1.zip
peer_dir=$base/peer/Hollyvane

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/stream-$stamp.tsv
installer=$work/results/stream-$stamp-installer.tsv
report=$work/results/stream-$stamp.md
{
    echo "# subject: $setup"
    echo "# machine: $(machine_line)"
} >"$results"
printf 'link\tcase\trun\trequest_s\tanswer_s\tpackage_request_s\tpackage_sent_s\tfinished_s\tbytes\trequests\n' >"$installer"

# shape_link LINK: lo shaped to LINK's rate (or left as it is), and the rate curl then measures
# on the package, printed and noted in the results; a shaped link off its rate by more than 3 %
# in three tries stops the benchmark.
shape_link() {
    local link=$1 bits measured burst try
    bits=$(link_bits "$link")
    tc qdisc del dev lo root 2>/dev/null || true
    if [ "$link" != loopback ]; then
        # The bucket holds 8 ms at the rate and at least 256 KiB (lo's packets are up to 64 KiB),
        # the queue four buckets, so that TCP's bursts wait rather than being dropped.
        burst=$((bits / 8 / 125))
        [ "$burst" -ge 262144 ] || burst=262144
        tc qdisc add dev lo root tbf rate "$link" burst "$burst" limit $((4 * burst))
    fi
    for try in 1 2 3; do
        measured=$(curl -s -o /dev/null -w '%{speed_download}' "$url" | awk '{ printf "%.0f", $1 * 8 }')
        if [ "$bits" = - ]; then
            echo "  $link: curl measures $(awk -v m="$measured" 'BEGIN { printf "%.0f Mbit/s", m / 1e6 }')"
            break
        fi
        echo "  $link: curl measures $(awk -v m="$measured" -v b="$bits" \
            'BEGIN { printf "%.1f Mbit/s, %.3f x the rate", m / 1e6, m / b }')"
        awk -v m="$measured" -v b="$bits" 'BEGIN { exit !(m >= 0.97 * b && m <= 1.03 * b) }' && break
        [ "$try" != 3 ] || { echo "error: lo shaped to $link does not carry its rate" >&2; return 1; }
    done
    printf '# link\t%s\t%s\t%s\n' "$link" "$bits" "$measured" >>"$results"
}

# prepare DEST CASE: DEST as CASE has it before an installation.
prepare() {
    rm -rf "$1"
    if [ "$2" = existing ]; then
        cp -al "$old" "$1"
    else
        mkdir "$1"
    fi
}

# installer_requests LINK CASE RUN MARK: the installer's requests in the access log from byte
# MARK on, as times from the start of its process, into the installer table.
installer_requests() {
    local start finished
    start=$(cat "$base/start")
    finished=$(tail -n1 "$results" | cut -f4)
    tail -c +"$(($4 + 1))" "$access_log" | awk -v start="$start" -v finished="$finished" \
        -v l="$1" -v c="$2" -v r="$3" '
        $3 == "/windows/update/updateInfo" && request == "" { request = $1 - $2 - start; answer = $1 - start }
        $3 == "/p1.zip" {
            if (package == "" || $1 - $2 - start < package) package = $1 - $2 - start
            if ($1 - start > sent) sent = $1 - start
            bytes += $5; requests++
        }
        END { printf "%s\t%s\t%s\t%.3f\t%.3f\t%.3f\t%.3f\t%s\t%d\t%d\n", l, c, r, request, answer, package, sent, finished, bytes, requests }' \
        >>"$installer"
    tail -n1 "$installer" | awk -F'\t' '{ printf "        request %.3f s, answer %.3f s, package %.3f s, sent %.3f s; %d bytes in %d requests\n", $4, $5, $6, $7, $9, $10 }'
}

# run_side SIDE LINK CASE RUN: one installation; an untimed one when RUN is 0.
run_side() {
    local side=$1 link=$2 case=$3 run=$4 scratch=$results mark
    [ "$run" != 0 ] || scratch=$base/untimed.tsv
    case $side in
        setup | before) prepare "$install_dir" "$case" ;;
        bsdtar) prepare "$peer_dir" "$case" ;;
    esac
    rm -f "$peer_package" "$base/bin/"hollyvane-package-*.tmp "$base/bin-before/"hollyvane-package-*.tmp
    printf '[General]\npath=%s/\nversion=1.0.0\n' "$install_dir" >"$sandbox/etc/xdg/Hollyvane.conf"
    sync
    case $side in
        setup)
            mark=$(stat -c %s "$access_log")
            python3 "$top/bench/lib/installrun.py" --start-file "$base/start" "$scratch" "$link $case" "$run" \
                "$base/bin/hollyvane-setup" "$sandbox"
            [ "$run" = 0 ] || installer_requests "$link" "$case" "$run" "$mark" ;;
        before)
            python3 "$top/bench/lib/installrun.py" "$scratch" "$link $case" "$run" \
                "$base/bin-before/hollyvane-setup" "$sandbox" "hollyvane-setup before" ;;
        bsdtar)
            PKG=$peer_package URL=$url DEST=$peer_dir python3 "$top/bench/lib/stepsrun.py" \
                "$scratch" "$link $case" "$run" - 'curl -s -o "$PKG" "$URL"' \
                "curl + bsdtar" 'bsdtar -xf "$PKG" -C "$DEST"' "curl + bsdtar + sync" sync ;;
        curl)
            PKG=$peer_package URL=$url python3 "$top/bench/lib/stepsrun.py" \
                "$scratch" "$link $case" "$run" curl 'curl -s -o "$PKG" "$URL"' ;;
    esac
}

# check_old: the earlier release is as it was made.
check_old() {
    [ "$(python3 "$top/bench/lib/treedigest.py" "$old")" = "$old_digest" ] ||
        { echo "error: the earlier release's tree was written into: its hard links are no longer a fresh copy" >&2; return 1; }
}

{
    echo "# Installation against the link rate"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: $(repo_path "$setup") (update mode, off screen)"
    echo "Peers: $(curl --version | head -n1 | cut -d' ' -f1-2) + $(bsdtar --version | cut -d" " -f1-2), with and without sync; curl alone"
    echo "Server: $(nginx -v 2>&1) on 127.0.0.1:$port, in a network namespace of its own"
    echo "Package: p1.zip, $(stat -c %s "$www/p1.zip") bytes, signed with the item table"
    echo "Cases: ${cases[*]}; links: ${links[*]}; $runs timed runs"
} | tee "$report"

{
    first=1
    for link in "${links[@]}"; do
        echo
        echo "== $link; load $(load_now)"
        shape_link "$link"
        for case in "${cases[@]}"; do
            echo "-- $case"
            if [ -n "$first" ]; then
                for side in "${sides[@]}"; do
                    run_side "$side" "$link" "$case" 0 >/dev/null
                done
                compare_trees "$work/results/tree-stream-$case" "$install_dir" "$peer_dir"
                check_old
            fi
            for ((round = 0; round < runs; round++)); do
                for side in $(rotate "$round" "${sides[@]}"); do
                    run_side "$side" "$link" "$case" "$((round + 1))"
                done
            done
        done
        first=
    done
    tc qdisc del dev lo root 2>/dev/null || true
    check_old
} 2>&1 | tee -a "$report"

{
    echo
    echo "Finished: load $(load_now); $((($(date +%s) - started + 30) / 60)) minutes in all"
    echo
    echo "## Medians"
    echo
    python3 "$top/bench/plot-install-rates.py" --markdown "$results"
    echo
    echo "## The installer's requests (medians, seconds from the start of its process)"
    echo
    python3 - "$installer" <<'EOF'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])][1:]
print("| link | case | update-info request | its answer sent | package request | last package byte sent | finish page | package bytes | requests |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
groups = {}
for row in rows:
    groups.setdefault((row[0], row[1]), []).append(row)
for (link, case), group in groups.items():
    medians = ["%.3f" % statistics.median(float(r[i]) for r in group) for i in range(3, 8)]
    counts = ["%d" % statistics.median(int(r[i]) for r in group) for i in (8, 9)]
    print("| %s | %s | %s |" % (link, case, " | ".join(medians + counts)))
EOF
    echo
    echo "## Every side"
    python3 "$top/bench/lib/summarise.py" --subject hollyvane-setup "$results"
} | tee -a "$report"
echo
echo "raw timings:  $results"
echo "installer:    $installer"
echo "report:       $report"
echo "plot:         ${results%.tsv}.svg"
