#!/usr/bin/env bash
# The Windows build under Wine against the Linux build: hollyvane-unzip.exe (mingw-w64, real
# Win32 calls) and hollyvane-unzip on the same packages, side by side in one run.
#
#   bench/run-wine-bench.sh [PACKAGE...]      PACKAGE: p1 mixed small onefile (default: p1 mixed)
#
# Environment:
#   HOLLYVANE_UNZIP_EXE  the Windows program (default: build-windows/tools/unzip/hollyvane-unzip.exe,
#                        made by scripts/cross-windows.sh)
#   HOLLYVANE_UNZIP      the Linux program (default: found below BUILD_DIR)
#   BUILD_DIR            build folder to look in (default: build-bench, then build)
#   WORK_DIR             packages and results (default: bench/work)
#   RUNS                 timed runs per program (default: 3)
#
# Wine runs as an unprivileged user (nobody when started by root: Wine run by root ignores the
# read-only attribute), with a prefix of its own below /tmp. Each Windows run starts the prefix's
# wineserver as its child and stops it at the end, so that GNU time counts the server's CPU too;
# the time of that start and stop, measured with an empty run, is shown for comparison. Before
# every run the destination is deleted and the disks synced. The two programs' trees are compared
# once first.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/common.sh
. "$top/bench/lib/common.sh"

work=${WORK_DIR:-$top/bench/work}
runs=${RUNS:-3}
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(p1 mixed)

exe=${HOLLYVANE_UNZIP_EXE:-$top/build-windows/tools/unzip/hollyvane-unzip.exe}
linux=${HOLLYVANE_UNZIP:-$(find_program tools/unzip/hollyvane-unzip)}
[ -f "$exe" ] || { echo "error: $exe not built (scripts/cross-windows.sh build-windows)" >&2; exit 1; }
[ -n "$linux" ] || { echo "error: hollyvane-unzip not built" >&2; exit 1; }
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

# A folder the unprivileged user can reach, with the program, the packages and a wrapper that
# runs one program under a wineserver of its own.
base=$(mktemp -d /tmp/hollyvane-wine-bench.XXXXXX)
trap 'rm -rf "$base"' EXIT
chmod 755 "$base"
mkdir -p "$base/home" "$base/packages" "$base/out"
cp "$exe" "$base/hollyvane-unzip.exe"
cat >"$base/run.sh" <<EOF
#!/bin/bash
export WINEPREFIX=$base/home/prefix HOME=$base/home WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
$wineserver -f -p &
$wine "\$@"
rc=\$?
$wineserver -k
wait
exit \$rc
EOF
chmod 755 "$base/run.sh"
runas=()
user=$(id -un)
if [ "$(id -u)" = 0 ]; then
    runas=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    user="uid 65534"
    chown -R 65534:65534 "$base/home" "$base/out"
fi
# The prefix is made once, outside any timing.
"${runas[@]}" "$base/run.sh" "$base/hollyvane-unzip.exe" >/dev/null 2>&1 || true

stamp=$(date -u +%Y%m%d-%H%M%S)
mkdir -p "$work/results"
results=$work/results/wine-$stamp.tsv
report=$work/results/wine-$stamp.md
: >"$results"

{
    echo "# Windows build under Wine against the Linux build"
    echo
    echo "Machine: $(machine_line)"
    echo
    echo "Windows: $exe under $($wine --version 2>/dev/null) as $user"
    echo "Linux: $linux"
} | tee "$report"

fresh() {
    rm -rf "$1"
    mkdir -p "$1"
    [ ${#runas[@]} = 0 ] || chown 65534:65534 "$1"
    sync
}

{
    for ((round = 0; round < runs; round++)); do
        timed_run "$results" "start and stop" "wine, empty run" "$((round + 1))" \
            sh -c '"$@" || true' sh "${runas[@]}" "$base/run.sh" "$base/hollyvane-unzip.exe"
    done
    for package in "${packages[@]}"; do
        archive=$work/packages/$package.zip
        [ -f "$archive" ] || python3 "$top/bench/unzip/make-packages.py" "$work/packages" "$package"
        cp "$archive" "$base/packages/$package.zip"
        echo
        echo "== $package; load $(load_now)"
        fresh "$base/out/windows"
        "${runas[@]}" "$base/run.sh" "$base/hollyvane-unzip.exe" -q "Z:$base/packages/$package.zip" "Z:$base/out/windows" \
            2>/dev/null
        fresh "$base/out/linux"
        "$linux" -q "$base/packages/$package.zip" "$base/out/linux"
        if ! diff -r "$base/out/windows" "$base/out/linux" >/dev/null; then
            echo "error: the Windows build's tree differs from the Linux build's" >&2
            exit 1
        fi
        echo "  trees identical"
        for ((round = 0; round < runs; round++)); do
            for side in $(rotate "$round" windows linux); do
                fresh "$base/out/$side"
                if [ "$side" = windows ]; then
                    timed_run "$results" "$package" "hollyvane-unzip.exe (Wine)" "$((round + 1))" \
                        "${runas[@]}" "$base/run.sh" "$base/hollyvane-unzip.exe" -q "Z:$base/packages/$package.zip" \
                        "Z:$base/out/windows"
                else
                    timed_run "$results" "$package" "hollyvane-unzip (Linux)" "$((round + 1))" \
                        "$linux" -q "$base/packages/$package.zip" "$base/out/linux"
                fi
            done
        done
        rm -f "$base/packages/$package.zip"
    done
} 2>&1 | tee -a "$report"

{
    echo
    echo "Finished: load $(load_now)"
    python3 "$top/bench/lib/summarise.py" --subject "hollyvane-unzip.exe (Wine)" "$results"
} | tee -a "$report"
echo
echo "raw timings: $results"
echo "report:      $report"
