#!/usr/bin/env bash
# Update benchmark: the real installer (hollyvane-setup) updating an installation of P1 when
# nothing, one 1 MB file, 10 % of the files or every file changed, fetching only what changed
# (a package with its item table) against the full download of today (the same package without
# it), side by side in one run, on a loopback nginx and on a link shaped to 100 Mbit/s.
#
#   bench/run-partial-bench.sh
#
# Environment:
#   HOLLYVANE_SETUP  the installer (default: found below BUILD_DIR)
#   HOLLYVANE_SIGN   hollyvane-sign (default: found below BUILD_DIR)
#   BUILD_DIR        build folder to look in (default: build-bench, then build)
#   WORK_DIR         packages, served files, sandboxes and results (default: bench/work)
#   RUNS             timed runs per side and case (default: 2)
#   RATE             the shaped link's rate for tc's tbf (default: 100mbit)
#
# Everything runs in a network namespace of its own (unshare -n, as root), where nginx serves
# the installer's update server 127.0.0.1:8765; its access log gives the body bytes of every
# request, which are the bytes each update fetched. The shaped link is lo itself in that
# namespace, with a tbf qdisc (netem is not available on these machines). The packages are
# zipped by Info-ZIP at level 6 from the tree of p1.zip (bench/unzip/make-packages.py) changed
# as the case says, and signed with the demo key: once with the item table ("partial") and once
# without ("full"). Each run starts from the tree of P1 installed (hard links of one unpacked
# copy: the installer writes every file beside its target and renames it, so the copy is never
# changed) with the install record of version 1.0.0; the timing ends at the finish page
# (bench/lib/installrun.py). Results: WORK_DIR/results/partial-*.{tsv,md}.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

enter_network_namespace "$0" "$@"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-2}
rate=${RATE:-100mbit}
port=8765

find_setup_and_sign
require_programs zip bsdtar nginx tc python3 curl

# ---- The trees and packages ----
mkdir -p "$work/packages" "$work/results"
[ -f "$work/packages/p1.zip" ] || python3 "$top/bench/unzip/make-packages.py" "$work/packages" p1
base=$work/partial
www=$base/www
rm -rf "$base"
mkdir -p "$www/windows/update" "$base/nginx/tmp" "$base/trees/p1"
bsdtar -xf "$work/packages/p1.zip" -C "$base/trees/p1"

# make_case CASE: the tree of the case and its two packages, CASE-partial.zip and CASE-full.zip.
make_case() {
    local tree=$base/trees/$1
    cp -a "$base/trees/p1" "$tree"
    python3 - "$tree" "$1" <<'EOF'
import os, random, sys
tree, case = sys.argv[1:]
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
rng = random.Random(17)
def rewrite(path, size=None):
    size = os.path.getsize(path) if size is None else size
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
if case == "one":
    # The file nearest to 1 MB.
    rewrite(min(files, key=lambda p: abs(os.path.getsize(p) - (1 << 20))))
elif case == "tenth":
    for path in rng.sample(files, len(files) // 10):
        rewrite(path)
elif case == "all":
    for path in files:
        with open(path, "ab") as f:
            f.write(b"\n")
EOF
    (cd "$tree" && find . -mindepth 1 | LC_ALL=C sort | sed 's|^\./||' | zip -q -6 -@ "$www/$1-partial.zip")
    cp "$www/$1-partial.zip" "$www/$1-full.zip"
    "$sign" --version 1.0.1 "$top/tools/sign/demo-secret.key" "$www/$1-partial.zip" >/dev/null
    "$sign" --no-item-table --version 1.0.1 "$top/tools/sign/demo-secret.key" "$www/$1-full.zip" >/dev/null
}
cases="none one tenth all"
for case in $cases; do
    make_case "$case"
done

write_nginx_conf "$base/nginx" "$port" "$www" \
    'log_format bytes '\''$request_uri $status $body_bytes_sent "$http_range"'\'';' \
    "access_log $base/nginx/access.log bytes;"
trap stop_nginx EXIT
start_nginx "$base/nginx" "http://127.0.0.1:$port/none-full.zip"

# ---- The installer's machine ----
sandbox=$base/sandbox
install_dir="$sandbox/Program Files/Hollyvane"
make_sandbox "$sandbox"
mkdir -p "$base/bin"
cp "$setup" "$base/bin/hollyvane-setup"

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/partial-$stamp.tsv
bytes=$work/results/partial-$stamp-bytes.tsv
report=$work/results/partial-$stamp.md
: >"$results"
printf 'link\tcase\tside\trun\tbytes\trequests\n' >"$bytes"

# run_side LINK CASE SIDE RUN: one update of the P1 installation with CASE-SIDE.zip.
run_side() {
    local link=$1 case=$2 side=$3 run=$4 package=/$2-$3.zip
    rm -rf "$install_dir"
    cp -al "$base/trees/p1" "$install_dir"
    printf '[General]\npath=%s/\nversion=1.0.0\n' "$install_dir" >"$sandbox/etc/xdg/Hollyvane.conf"
    printf '{"zipUrl": "http://127.0.0.1:%s%s"}' "$port" "$package" >"$www/windows/update/updateInfo"
    sync
    local mark
    mark=$(stat -c %s "$base/nginx/access.log")
    local scratch=$results
    [ "$run" != 0 ] || scratch=$base/untimed.tsv
    python3 "$top/bench/lib/installrun.py" "$scratch" "$link $case $side" "$run" "$base/bin/hollyvane-setup" "$sandbox" \
        | sed "s/hollyvane-setup   /$side/"
    sleep 0.3
    tail -c +"$((mark + 1))" "$base/nginx/access.log" | awk -v p="$package" -v l="$link" -v c="$case" -v s="$side" -v r="$run" \
        '$1 == p { b += $3; n++ } END { printf "%s\t%s\t%s\t%s\t%d\t%d\n", l, c, s, r, b, n }' >>"$bytes"
    tail -n1 "$bytes" | awk -F'\t' '{ printf "  run %s %-8s %12d bytes in %d requests\n", $4, $3, $5, $6 }'
    # The tree is the case's, whichever way it came.
    if [ "$(python3 "$top/bench/lib/treedigest.py" "$install_dir")" != "$(python3 "$top/bench/lib/treedigest.py" "$base/trees/$case")" ]; then
        echo "error: the tree after $link $case $side differs from the case's" >&2
        exit 1
    fi
}

{
    echo "# Update benchmark: fetching only what changed against the full download"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: $(repo_path "$setup") (update mode, off screen), package with its item table (partial)"
    echo "Peer: the same installer, the same package without the item table (full download)"
    echo "Server: $(nginx -v 2>&1) on 127.0.0.1:$port, in a network namespace of its own"
    for case in $cases; do
        echo "Package $case: $(stat -c %s "$www/$case-partial.zip") bytes with the table, $(stat -c %s "$www/$case-full.zip") without"
    done
} | tee "$report"

for link in loopback shaped; do
    if [ "$link" = shaped ]; then
        # lo's MTU is 64 KiB: the bucket must hold at least one packet.
        tc qdisc add dev lo root tbf rate "$rate" burst 256kb latency 100ms
    fi
    {
        echo
        echo "== $link$([ "$link" = shaped ] && echo " ($rate)"); load $(load_now)"
        for case in $cases; do
            echo "-- $case"
            for ((round = 0; round < runs; round++)); do
                for side in $(rotate "$round" partial full); do
                    run_side "$link" "$case" "$side" "$((round + 1))"
                done
            done
        done
    } 2>&1 | tee -a "$report"
done
tc qdisc del dev lo root 2>/dev/null || true

{
    echo
    echo "Finished: load $(load_now)"
    python3 - "$results" "$bytes" <<'EOF'
import statistics, sys
times, sizes = {}, {}
for line in open(sys.argv[1]):
    group, _tool, run, wall, cpu, rss = line.rstrip("\n").split("\t")
    times.setdefault(tuple(group.split(" ")), []).append(float(wall))
for line in list(open(sys.argv[2]))[1:]:
    link, case, side, run, count, requests = line.rstrip("\n").split("\t")
    sizes.setdefault((link, case, side), []).append(int(count))
print()
print("| link | case | partial bytes | full bytes | bytes ratio | partial s (median) | full s (median) | time ratio |")
print("|---|---|---|---|---|---|---|---|")
for link in ("loopback", "shaped"):
    for case in ("none", "one", "tenth", "all"):
        p, f = (link, case, "partial"), (link, case, "full")
        if p not in times or f not in times:
            continue
        pb, fb = max(sizes[p]), max(sizes[f])
        pt, ft = statistics.median(times[p]), statistics.median(times[f])
        print("| %s | %s | %d | %d | %.4f | %.2f (%s) | %.2f (%s) | %.3f |" % (
            link, case, pb, fb, pb / fb, pt, ", ".join("%.2f" % t for t in times[p]), ft,
            ", ".join("%.2f" % t for t in times[f]), pt / ft))
EOF
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "bytes:       $bytes"
echo "report:      $report"
