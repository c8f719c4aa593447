#!/usr/bin/env bash
# Transaction benchmark: what the space check before the fetch and the journal of the moves
# (with the parts written whole before the first move, which the journal needs) cost an update
# of the P1 installation, against a build of the installer from before them, for the three ways
# a package arrives: the full download (a package without its item table), the streamed package
# (every item changed: the table's plan gives way to the whole package) and the partial update
# (one file of about 1 MB changed), side by side in one run.
#
#   HOLLYVANE_SETUP_BEFORE=/path/to/old/hollyvane-setup bench/run-txn-bench.sh
#
# Environment:
#   HOLLYVANE_SETUP_BEFORE  the installer built from the commit before the transaction
#                    (1a6861e: git worktree add --detach ../before 1a6861e, then build its
#                    hollyvane-setup target); required
#   HOLLYVANE_SETUP  the installer measured (default: found below BUILD_DIR)
#   HOLLYVANE_SIGN   hollyvane-sign (default: found below BUILD_DIR)
#   BUILD_DIR        build folder to look in (default: build-bench, then build)
#   WORK_DIR         packages, served files, sandboxes and results (default: bench/work)
#   RUNS             timed runs per side and case (default: 5)
#   CASES            the cases to run (default: full streamed partial)
#   STRACE_DIR       when set, every timed run goes under `strace -f -c` (its times then include
#                    strace's cost), its counts of calls in STRACE_DIR/CASE-TOOL-RUN.txt
#
# Like bench/run-partial-bench.sh: nginx on 127.0.0.1:8765 in a network namespace of its own,
# the installer in update mode off screen, each run over a fresh copy of the P1 tree (hard links, as
# an installation holds it), the disks synced before it. Each round runs both builds, in
# alternating order. Each installation is timed by the installer's own log, from its first line
# to its "installed into" line (every file and the record on the disk by then); CPU and peak
# memory are the whole process's. Goal: the median of each case at most 2 % above the build
# before.
# Results: WORK_DIR/results/txn-*.{tsv,md}, and the log of each timed run in logs-* beside them.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

enter_network_namespace "$0" "$@"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-5}
port=8765

find_setup_and_sign
require_programs zip bsdtar nginx python3
before=${HOLLYVANE_SETUP_BEFORE:-}
if [ -z "$before" ] || [ ! -x "$before" ]; then
    echo "error: HOLLYVANE_SETUP_BEFORE must name the installer built from 1a6861e" >&2
    exit 2
fi

# ---- The packages ----
mkdir -p "$work/packages" "$work/results"
[ -f "$work/packages/p1.zip" ] || python3 "$top/bench/unzip/make-packages.py" "$work/packages" p1
base=$work/txn
www=$base/www
rm -rf "$base"
mkdir -p "$www/windows/update" "$base/nginx/tmp" "$base/trees/p1"
bsdtar -xf "$work/packages/p1.zip" -C "$base/trees/p1"

# make_tree CHANGE: the P1 tree with one file of about 1 MB rewritten (one) or a byte appended to
# every file (all), in trees/CHANGE.
make_tree() {
    cp -a "$base/trees/p1" "$base/trees/$1"
    python3 - "$base/trees/$1" "$1" <<'EOF'
import os, random, sys
tree, change = sys.argv[1:]
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
if change == "one":
    path = min(files, key=lambda p: abs(os.path.getsize(p) - (1 << 20)))
    size = os.path.getsize(path)
    with open(path, "wb") as f:
        f.write(random.Random(17).randbytes(size))
else:
    for path in files:
        with open(path, "ab") as f:
            f.write(b"\n")
EOF
}
make_tree one
make_tree all

# package CASE TREE SIGN_OPTION...: CASE.zip of trees/TREE, signed with the demo key.
package() {
    local case=$1 tree=$2
    shift 2
    (cd "$base/trees/$tree" && find . -mindepth 1 | LC_ALL=C sort | sed 's|^\./||' | zip -q -6 -@ "$www/$case.zip")
    "$sign" "$@" --version 1.0.1 "$top/tools/sign/demo-secret.key" "$www/$case.zip" >/dev/null
}
package full all --no-item-table
package streamed all
package partial one
declare -A tree_of=([full]=all [streamed]=all [partial]=one)
cases=${CASES:-full streamed partial}

write_nginx_conf "$base/nginx" "$port" "$www"
trap stop_nginx EXIT
start_nginx "$base/nginx" "http://127.0.0.1:$port/full.zip"

# ---- The installers' machine ----
sandbox=$base/sandbox
install_dir="$sandbox/Program Files/Hollyvane"
make_sandbox "$sandbox"
mkdir -p "$base/bin" "$base/bin-before"
cp "$setup" "$base/bin/hollyvane-setup"
cp "$before" "$base/bin-before/hollyvane-setup"

stamp=$(date -u +%Y%m%d-%H%M%S)
results=$work/results/txn-$stamp.tsv
report=$work/results/txn-$stamp.md
: >"$results"

# run_side CASE SIDE RUN: one update of the P1 installation with CASE.zip by SIDE's installer; an
# untimed one when RUN is 0.
run_side() {
    local case=$1 side=$2 run=$3 bin=$base/bin tool=hollyvane-setup
    if [ "$side" = before ]; then
        bin=$base/bin-before
        tool=before-txn
    fi
    rm -rf "$install_dir" "$base/bin/$case.zip" "$base/bin-before/$case.zip"
    cp -al "$base/trees/p1" "$install_dir"
    printf '[General]\npath=%s/\nversion=1.0.0\n' "$install_dir" >"$sandbox/etc/xdg/Hollyvane.conf"
    printf '{"zipUrl": "http://127.0.0.1:%s/%s.zip"}' "$port" "$case" >"$www/windows/update/updateInfo"
    sync
    rm -f "$sandbox/tmp/hollyvane-setup.log" "$sandbox/tmp/hollyvane-setup.log.1"
    local scratch=$results
    [ "$run" != 0 ] || scratch=$base/untimed.tsv
    python3 - "$top/bench/lib" "$scratch" "$case" "$run" "$tool" "$bin/hollyvane-setup" "$sandbox" <<'PY'
# The installation's time from the installer's own log: from its first line (the window made)
# to the worker's "installed into" line, once every file and the record are on the disk. The
# record cannot end the timing here as in bench/lib/installrun.py: the installer writes it at
# its start (the installation id) and, since the journal, once more before its end.
import datetime, os, re, signal, subprocess, sys, time
lib, results, group, run, tool, setup, sandbox = sys.argv[1:]
sys.path.insert(0, lib)
from installrun import sandbox_env
log = os.path.join(sandbox, "tmp", "hollyvane-setup.log")
command = [setup]
if os.environ.get("STRACE_DIR") and run != "0":
    counts = os.path.join(os.environ["STRACE_DIR"], "%s-%s-%s.txt" % (group, tool, run))
    command = ["strace", "-f", "-c", "-o", counts] + command
process = subprocess.Popen(command, cwd=os.path.join(sandbox, "home"), env=sandbox_env(sandbox),
                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
deadline, text = time.monotonic() + 300, ""
while time.monotonic() < deadline and " installed into " not in text and "result failure" not in text:
    time.sleep(0.05)
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        pass
target = process.pid
if command[0] == "strace":
    # The installer itself: strace then ends with it, and writes its counts.
    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
        target = int(f.read().split()[0])
os.kill(target, signal.SIGTERM)
_pid, _status, usage = os.wait4(process.pid, 0)
process.returncode = 0
stamps = re.findall(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ", text, re.M)
done = re.search(r"^(\S+ \S+) result installed into ", text, re.M)
if not stamps or not done:
    sys.exit("the installation did not end (run %s):\n%s" % (run, text[-3000:]))
def clock(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f")
wall = (clock(done.group(1)) - clock(stamps[0])).total_seconds()
cpu = usage.ru_utime + usage.ru_stime
with open(results, "a") as f:
    f.write("%s\t%s\t%s\t%.2f\t%.2f\t%d\n" % (group, tool, run, wall, cpu, usage.ru_maxrss))
print("  run %s %-18s %6.2f s wall %6.2f s cpu %7d KiB" % (run, tool, wall, cpu, usage.ru_maxrss))
PY
    # Each timed run's log kept, for the stages of a slow one.
    if [ "$run" != 0 ]; then
        mkdir -p "$work/results/logs-$stamp"
        cp "$sandbox/tmp/hollyvane-setup.log" "$work/results/logs-$stamp/$case-$tool-$run.log"
    fi
    # The way the package came, from the installer's own log.
    local way
    way=$(grep -o 'FetchByItemTable [0-9]* "\?\(streamed\|fetched\|table\)' "$sandbox/tmp/hollyvane-setup.log" \
        | tail -n1 | awk '{ gsub("\"", "", $3); print $3 }' || true)
    echo "    way: ${way:-full download}"
    if [ "$(python3 "$top/bench/lib/treedigest.py" "$install_dir")" != \
        "$(python3 "$top/bench/lib/treedigest.py" "$base/trees/${tree_of[$case]}")" ]; then
        echo "error: the tree after $case by $side differs from the package's" >&2
        exit 1
    fi
}

{
    echo "# Transaction benchmark: space check and journal against the build before them"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Subject: $setup (update mode, off screen)"
    echo "Peer: $before (before-txn)"
    echo "Server: $(nginx -v 2>&1) on 127.0.0.1:$port, in a network namespace of its own"
    for case in $cases; do
        echo "Package $case: $(stat -c %s "$www/$case.zip") bytes"
    done
} | tee "$report"

{
    for case in $cases; do
        echo
        echo "== $case; load $(load_now)"
        cat "$www/$case.zip" >/dev/null
        for side in txn before; do
            run_side "$case" "$side" 0 >/dev/null
        done
        for ((round = 0; round < runs; round++)); do
            for side in $(rotate "$round" txn before); do
                run_side "$case" "$side" "$((round + 1))"
            done
        done
    done
} 2>&1 | tee -a "$report"

{
    echo
    echo "Finished: load $(load_now)"
    python3 "$top/bench/lib/summarise.py" --subject hollyvane-setup --time-goal "before-txn:1.02" "$results"
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "report:      $report"
