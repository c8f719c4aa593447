#!/usr/bin/env bash
# Start-up benchmark: from the start of the process (exec) to its first request reaching the
# update server, to the first byte of the answer, and to the package request, for the real
# installer in update mode (the install record in place: the window starts the worker at once),
# off screen and on Xvfb, against curl fetching the same update-info address, side by side in
# one run.
#
#   sudo bench/run-startup-bench.sh
#
# Environment:
#   HOLLYVANE_SETUP         the installer (default: found below BUILD_DIR)
#   HOLLYVANE_SETUP_BEFORE  another build of it, timed in the same rounds as "before" (optional)
#   BUILD_DIR               build folder to look in (default: build-bench, then build)
#   WORK_DIR                sandbox and results (default: bench/work)
#   RUNS                    timed runs per side (default: 15)
#
# The server is bench/lib/startuprun.py itself, on 127.0.0.1:8765 (the address the installer is
# built for) in a network namespace of its own: it takes the time, starts the program and notes
# on the same clock when each request arrives whole and when the first byte of its answer goes
# out (on the loopback, the moment it reaches the client). The update-info answer names a
# package whose body never comes; once its request is seen the installer is killed. Each side
# runs once untimed first; each round runs every side once, each round starting one side
# further along. Results: WORK_DIR/results/startup-*.{tsv,md}.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

enter_network_namespace "$0" "$@"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-15}

setup=${HOLLYVANE_SETUP:-$(find_program app/hollyvane-setup)}
[ -n "$setup" ] || { echo "error: hollyvane-setup is not built" >&2; exit 1; }
require_programs curl Xvfb python3

# ---- The sandbox and the screen ----
base=$work/startup
rm -rf "$base"
sandbox=$base/sandbox
install_dir="$sandbox/Program Files/Hollyvane"
make_sandbox "$sandbox"
mkdir -p "$base/bin" "$install_dir"
printf '[General]\npath=%s/\n' "$install_dir" >"$sandbox/etc/xdg/Hollyvane.conf"
# Each build in a folder of its own: the installer writes its package next to itself.
mkdir -p "$base/bin/after"
cp "$setup" "$base/bin/after/hollyvane-setup"
builds=(after)
if [ -n "${HOLLYVANE_SETUP_BEFORE:-}" ]; then
    mkdir -p "$base/bin/before"
    cp "$HOLLYVANE_SETUP_BEFORE" "$base/bin/before/hollyvane-setup"
    builds=(before after)
fi

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset >"$base/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT
read -r -t 30 -u "$displayfd" display_number || { echo "error: Xvfb did not start" >&2; exit 1; }
display=:$display_number

sides=()
for build in "${builds[@]}"; do
    sides+=("$build offscreen" "$build xvfb")
done
sides+=(curl)

mkdir -p "$work/results"
stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/startup-$stamp.tsv
report=$work/results/startup-$stamp.md
: >"$results"

# run_side SIDE RUN: one start; an untimed one when RUN is 0.
run_side() {
    local scratch=$results
    [ "$2" != 0 ] || scratch=$base/untimed.tsv
    local -a args=("$scratch" "update start" "$2" "$1" "$sandbox")
    case "$1" in
        curl)
            python3 "$top/bench/lib/startuprun.py" "${args[@]}" -- \
                curl -s -o /dev/null "http://127.0.0.1:8765/windows/update/updateInfo" ;;
        *xvfb)
            python3 "$top/bench/lib/startuprun.py" "${args[@]}" --display "$display" -- \
                "$base/bin/${1%% *}/hollyvane-setup" ;;
        *)
            python3 "$top/bench/lib/startuprun.py" "${args[@]}" -- "$base/bin/${1%% *}/hollyvane-setup" ;;
    esac
}

{
    echo "# Start-up benchmark"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: $(repo_path "$setup") (update mode), off screen and on Xvfb"
    [ -z "${HOLLYVANE_SETUP_BEFORE:-}" ] || echo "Before: $HOLLYVANE_SETUP_BEFORE"
    echo "Peer: $(curl --version | head -n1 | cut -d' ' -f1-2), the same update-info request"
} | tee "$report"

{
    echo
    echo "== load $(load_now)"
    for side in "${sides[@]}"; do
        run_side "$side" 0 >/dev/null
    done
    for ((round = 0; round < runs; round++)); do
        while read -r side; do
            run_side "$side" "$((round + 1))"
        done < <(rotate "$round" "${sides[@]}")
    done
    echo "  load after: $(load_now)"
} 2>&1 | tee -a "$report"

{
    echo
    python3 - "$results" <<'PY'
import statistics, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
sides = []
for row in rows:
    if row[1] not in sides:
        sides.append(row[1])
def median(side, column):
    values = [float(r[column]) for r in rows if r[1] == side and r[column] != "-"]
    return statistics.median(values) if values else None
peer = median("curl", 3)
print("Medians in ms from exec; ratio: first request against curl's.")
print()
print("| side | runs | first request | first byte of the answer | package request | request ratio to curl |")
print("|---|---:|---:|---:|---:|---:|")
for side in sides:
    runs = sum(1 for r in rows if r[1] == side)
    values = [median(side, c) for c in (3, 4, 5)]
    cells = ["%.0f" % (v * 1000) if v is not None else "-" for v in values]
    ratio = "%.2f" % (values[0] / peer) if peer and values[0] else "-"
    print("| %s | %d | %s | %s | %s | %s |" % (side, runs, cells[0], cells[1], cells[2], ratio))
PY
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "report:      $report"
