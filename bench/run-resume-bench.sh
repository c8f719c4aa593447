#!/usr/bin/env bash
# Resume benchmark: the install worker's download step (hollyvane-download-bench) fetching a
# P1-sized package (184099897 bytes) from nginx on the loopback, once whole and once with its
# connection cut at 50 %, side by side in one run. The cut download resumes with a range
# request; the goal is at most 1.1 x the uncut download in bytes and in wall time.
#
#   bench/run-resume-bench.sh
#
# Environment: HOLLYVANE_DOWNLOAD_BENCH, BUILD_DIR, WORK_DIR as for run-download-bench.sh;
# RUNS timed runs of each kind (default: 5).
#
# Both kinds go through the same relay (bench/lib/cutproxy.py), which passes everything on and,
# for a cut run, closes the first connection after half the package; it counts the bytes it
# passed from nginx, which are the bytes the download cost. Each round runs both kinds, each
# round in the other order.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-5}
size=184099897

subject=${HOLLYVANE_DOWNLOAD_BENCH:-$(find_program bench/download/hollyvane-download-bench)}
if [ -z "$subject" ]; then
    echo "error: hollyvane-download-bench not built (cmake --build BUILD --target hollyvane-download-bench)" >&2
    exit 1
fi
require_programs nginx /usr/bin/time python3

www=$work/resume/www
control=$work/resume/control
nginx_dir=$work/resume/nginx
mkdir -p "$www" "$control" "$nginx_dir/tmp" "$work/results"
[ "$(stat -c %s "$www/package-p1.zip" 2>/dev/null || echo 0)" = "$size" ] ||
    head -c "$size" /dev/urandom >"$www/package-p1.zip"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
write_nginx_conf "$nginx_dir" "$port" "$www" \
    'access_log off;' \
    'keepalive_timeout 0;'
nginx -c "$nginx_dir/nginx.conf" -p "$nginx_dir" &
nginx_pid=$!
python3 "$top/bench/lib/cutproxy.py" "$port" "$control" >"$control/port" &
proxy_pid=$!
trap 'kill "$nginx_pid" "$proxy_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    grep -q PORT "$control/port" 2>/dev/null && break
    sleep 0.1
done
proxy_port=$(sed -n 's/^PORT //p' "$control/port")
url=http://127.0.0.1:$proxy_port/package-p1.zip
for _ in $(seq 50); do
    python3 -c "import urllib.request,sys; urllib.request.urlopen(sys.argv[1], timeout=1).read(1)" "$url" \
        2>/dev/null && break
    sleep 0.1
done

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/resume-$stamp.tsv
bytes=$work/results/resume-$stamp-bytes.tsv
report=$work/results/resume-$stamp.md
: >"$results"
printf 'kind\trun\tbytes\n' >"$bytes"
{
    echo "# Resume benchmark"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: $(repo_path "$subject")"
    echo "Server: $(nginx -v 2>&1) on 127.0.0.1:$port, through bench/lib/cutproxy.py"
    echo "Package: $size bytes (P1's size), random"
} | tee "$report"

cat "$www/package-p1.zip" >/dev/null
"$subject" "$url" >/dev/null 2>&1 || { echo "error: the warm-up download failed" >&2; exit 1; }
: >"$control/bytes.log"

for ((round = 0; round < runs; round++)); do
    for kind in $(rotate "$round" uncut cut); do
        [ "$kind" = cut ] && echo $((size / 2)) >"$control/cut"
        : >"$control/bytes.log"
        if ! TIMED_RUN_OUTPUT=$work/resume/last-run.txt \
            timed_run "$results" p1 "$kind" "$((round + 1))" "$subject" "$url" 2>"$work/resume/last-run.err"; then
            cat "$work/resume/last-run.err" >&2
            exit 1
        fi
        grep -q "bytes=$size " "$work/resume/last-run.txt" || {
            echo "error: the $kind download did not end with the whole package" >&2
            cat "$work/resume/last-run.txt" >&2
            exit 1
        }
        [ "$kind" = cut ] && { grep -q "resume" "$work/resume/last-run.err" || {
            echo "error: the cut download was not resumed" >&2
            exit 1
        }; }
        sleep 0.5 # the relay's count of the last connection written
        printf '%s\t%s\t%s\n' "$kind" "$((round + 1))" "$(awk '{ s += $1 } END { print s }' "$control/bytes.log")" \
            >>"$bytes"
    done
done 2>&1 | tee -a "$report"

python3 - "$results" "$bytes" <<'EOF' | tee -a "$report"
import statistics, sys
times, sizes = {}, {}
with open(sys.argv[1]) as f:
    for line in f:
        _group, kind, _run, wall, _cpu, _rss = line.split("\t")
        times.setdefault(kind, []).append(float(wall))
with open(sys.argv[2]) as f:
    next(f)
    for line in f:
        kind, _run, count = line.split("\t")
        sizes.setdefault(kind, []).append(int(count))
t = {k: statistics.median(v) for k, v in times.items()}
b = {k: statistics.median(v) for k, v in sizes.items()}
print()
print("| download | median wall s | median bytes from nginx |")
print("|---|---:|---:|")
for kind in ("uncut", "cut"):
    print(f"| {kind} | {t[kind]:.2f} | {b[kind]:.0f} |")
rt, rb = t["cut"] / t["uncut"], b["cut"] / b["uncut"]
print()
print(f"cut / uncut: wall {rt:.2f} x, bytes {rb:.3f} x (goal <= 1.1 x each): {'met' if rt <= 1.1 and rb <= 1.1 else 'NOT met'}")
EOF
echo
echo "report: $report"
