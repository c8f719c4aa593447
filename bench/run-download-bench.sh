#!/usr/bin/env bash
# Download benchmark: the install worker's download step (hollyvane-download-bench) against
# curl, side by side in one run, fetching the same packages from one nginx on the loopback.
#
#   bench/run-download-bench.sh
#
# Environment:
#   HOLLYVANE_DOWNLOAD_BENCH  the benchmark program (default: found below BUILD_DIR)
#   BUILD_DIR                 build folder to look in (default: build-bench, then build)
#   WORK_DIR                  served files, nginx state and results (default: bench/work)
#   RUNS                      timed runs per tool and package (default: 5)
#
# Two packages of random bytes are served: 1 GiB (the goal: time at most 1.1 x curl's) and
# 10 MiB (the baseline of the memory goal: the worker's peak for 1 GiB at most 32 MiB above
# its peak for 10 MiB; its times are near GNU time's 10 ms resolution and only shown). nginx runs with a generated configuration on a free port, static files
# with sendfile, no access log. Both clients write into the program's own folder, the place an
# installation downloads to; the file is deleted and the disks synced before every run, outside
# the timing. Each round runs both tools, each round in the other order. The benchmark
# program's own report (progress messages and their rate) is kept for every run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-5}

subject=${HOLLYVANE_DOWNLOAD_BENCH:-$(find_program bench/download/hollyvane-download-bench)}
if [ -z "$subject" ]; then
    echo "error: hollyvane-download-bench not built (cmake --build BUILD --target hollyvane-download-bench)" >&2
    exit 1
fi
require_programs curl nginx /usr/bin/time python3
downloads=$(cd "$(dirname "$subject")" && pwd)

# ---- Served files ----
www=$work/download/www
mkdir -p "$www" "$work/results"
make_package() {
    [ -f "$www/$1" ] || head -c "$2" /dev/urandom >"$www/$1"
}
make_package package-1g.zip 1G
make_package package-10m.zip 10M

# ---- nginx on a free port ----
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nginx_dir=$work/download/nginx
mkdir -p "$nginx_dir/tmp"
write_nginx_conf "$nginx_dir" "$port" "$www"
trap stop_nginx EXIT
start_nginx "$nginx_dir" "http://127.0.0.1:$port/package-10m.zip"

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/download-$stamp.tsv
messages=$work/results/download-$stamp-messages.tsv
report=$work/results/download-$stamp.md
: >"$results"
printf 'package\trun\tseconds\tmessages\tmessages_per_s\n' >"$messages"

{
    echo "# Download benchmark"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: $(repo_path "$subject")"
    echo "Peer: $(curl --version | head -n1)"
    echo "Server: $(nginx -v 2>&1) on 127.0.0.1:$port"
} | tee "$report"

for package in package-10m package-1g; do
    url=http://127.0.0.1:$port/$package.zip
    target=$downloads/$package.zip
    echo
    echo "== $package; load $(load_now)"
    # Warm-up: the served file into the page cache, both clients once.
    cat "$www/$package.zip" >/dev/null
    warmup=$("$subject" "$url" 2>/dev/null)
    echo "  warm-up: ${warmup%%$'\n'*}"
    # The worker's package is its own, nameless file, gone when the program ends: its size is checked.
    [[ $warmup == *"bytes=$(stat -c %s "$www/$package.zip") "* ]] || {
        echo "error: the worker did not receive the whole served file" >&2
        exit 1
    }
    curl -s -o "$target" "$url"
    cmp -s "$target" "$www/$package.zip" || { echo "error: curl's file differs from the served one" >&2; exit 1; }

    for ((round = 0; round < runs; round++)); do
        for tool in $(rotate "$round" hollyvane-download-bench curl); do
            rm -f "$target"
            sync
            if [ "$tool" = curl ]; then
                timed_run "$results" "$package" curl "$((round + 1))" curl -s -o "$target" "$url"
            else
                # The worker's trace lines go to a file of their own; they are shown when it fails.
                if ! TIMED_RUN_OUTPUT=$work/download/last-run.txt \
                    timed_run "$results" "$package" hollyvane-download-bench "$((round + 1))" "$subject" "$url" \
                    2>"$work/download/last-run.err"; then
                    cat "$work/download/last-run.err" >&2
                    exit 1
                fi
                sed -n 1p "$work/download/last-run.txt" | sed 's/^/      /'
                sed -n 's/^bytes=[0-9]* seconds=\([0-9.]*\) messages=\([0-9]*\).*/\1 \2/p' "$work/download/last-run.txt" |
                    awk -v p="$package" -v r="$((round + 1))" '{ printf "%s\t%s\t%s\t%s\t%.0f\n", p, r, $1, $2, $2 / $1 }' \
                        >>"$messages"
            fi
        done
    done
    rm -f "$target"
    echo "  load after $package: $(load_now)"
done 2>&1 | tee -a "$report"

{
    echo
    echo "Finished: load $(load_now)"
    python3 "$top/bench/lib/summarise.py" --subject hollyvane-download-bench --time-goal curl:1.1:package-1g \
        --rss-growth package-10m:package-1g:32768 "$results"
    echo
    echo "### Progress messages (1002) of the worker"
    echo
    echo "| package | median messages | median messages per second | median KiB per message |"
    echo "|---|---:|---:|---:|"
    python3 - "$messages" <<'EOF'
import collections, statistics, sys
rows = collections.OrderedDict()
with open(sys.argv[1]) as f:
    next(f)
    for line in f:
        package, _run, seconds, count, rate = line.split("\t")
        rows.setdefault(package, []).append((float(seconds), int(count), float(rate)))
size = {"package-1g": 1 << 30, "package-10m": 10 << 20}
for package, samples in rows.items():
    count = statistics.median(s[1] for s in samples)
    rate = statistics.median(s[2] for s in samples)
    print(f"| {package} | {count:.0f} | {rate:.0f} | {size.get(package, 0) / 1024 / count:.1f} |")
EOF
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "report:      $report"
