#!/usr/bin/env bash
# The Hollyvane installer, end to end, on this machine.
#
#   scripts/run-demo.sh [--auto] [--system] [--rate BYTES_PER_SECOND] [--build-dir DIR]
#                       [--run-dir DIR] [--no-setup]
#   scripts/run-demo.sh --stop | --clean
#
# Installs what the build needs (scripts/setup-debian.sh), builds the installer, the publishing
# tool and the demo client, publishes a new release of the demo client (1.0.N, N counting the
# runs) with the demo signing key into a web root, serves it on the update server address the
# installer is built for (127.0.0.1:8765 unless configured otherwise), and runs hollyvane-setup
# against it:
#   - with a screen (DISPLAY set) you click through it yourself;
#   - without one (or with --auto) it runs on a virtual screen (Xvfb) and clicks through by
#     itself: tick the box, 立即安装, wait for the finish page, 立即打开; each stage is saved as
#     a screenshot.
# The first run installs; the next run finds the install record and updates the installation
# in place, while the client started by the previous run still runs (its program is moved
# aside to hollyvane.exe_old). The web server is stopped at the end; the client keeps running
# (on the virtual screen without a display) until --stop.
#
# Everything the installer touches lives in the run folder (default: run/ at the top of the
# source tree): run/sandbox/Program Files/Hollyvane (the install folder), run/sandbox/etc/xdg
# (the install record), run/sandbox/home (desktop and applications menu). --system installs to
# the machine's real locations instead ($ProgramFiles or /opt, /etc/xdg, your desktop).
#
# Options:
#   --auto           click through on a virtual screen even when DISPLAY is set
#   --system         real locations instead of the sandbox (needs root for /opt and /etc/xdg)
#   --rate N         serve downloads at N bytes per second (default 2097152, so the progress bar
#                    can be watched; 0: as fast as possible)
#   --build-dir DIR  build folder (default: $BUILD_DIR, else build/ at the top)
#   --run-dir DIR    run folder (default: run/ at the top)
#   --no-setup       do not call scripts/setup-debian.sh
#   --stop           end the demo client and virtual screen left by earlier runs
#   --clean          --stop, then remove the run folder
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
run=$top/run
auto=0
system=0
setup=1
rate=2097152
action=demo

say() { printf '==> %s\n' "$*"; }
note() { printf '    %s\n' "$*"; }
die() { printf 'run-demo: %s\n' "$*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case $1 in
    --auto) auto=1 ;;
    --system) system=1 ;;
    --no-setup) setup=0 ;;
    --rate) [ $# -ge 2 ] || die "--rate needs a value"; rate=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || die "--build-dir needs a folder"; build=$2; shift ;;
    --run-dir) [ $# -ge 2 ] || die "--run-dir needs a folder"; run=$2; shift ;;
    --stop) action=stop ;;
    --clean) action=clean ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift
done
case $rate in ''|*[!0-9]*) die "--rate takes a number of bytes per second" ;; esac
mkdir -p "$run"
run=$(cd "$run" && pwd)

python=/usr/bin/python3
[ -x "$python" ] || python=python3
sandbox=$run/sandbox

# ---- Leftovers of earlier runs ----

# Processes whose program file lies below a folder (a client moved aside included).
pids_below() {
  local folder=$1 p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in "$folder"/*) echo "${p#/proc/}" ;; esac
  done
}

stop_pidfile() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$file"
}

stop_leftovers() {
  local pids installed
  pids=$(pids_below "$sandbox")
  installed=$(cat "$run/installed" 2>/dev/null || true)
  [ -z "$installed" ] || pids="$pids $(pids_below "${installed%/}")"
  pids=$(printf "%s\n" $pids | sort -un | tr "\n" " ")
  pids=${pids% }
  if [ -n "$pids" ]; then
    say "Stopping the demo client (pid $(echo $pids))"
    kill $pids 2>/dev/null || true
  fi
  if [ -f "$run/xvfb.pid" ]; then
    say "Stopping the virtual screen $(cat "$run/xvfb.display" 2>/dev/null)"
    stop_pidfile "$run/xvfb.pid"
    rm -f "$run/xvfb.display"
  fi
  stop_pidfile "$run/server.pid"
}

case $action in
  stop) stop_leftovers; exit 0 ;;
  clean) stop_leftovers; say "Removing $run"; rm -rf "$run"; exit 0 ;;
esac

# ---- Build ----

if [ $setup = 1 ]; then
  say "Checking the packages the build needs (scripts/setup-debian.sh)"
  "$top/scripts/setup-debian.sh"
fi

mkdir -p "$build"
build=$(cd "$build" && pwd)
say "Building into $build"
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" >/dev/null
else
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" \
  --target hollyvane-setup hollyvane-publish hollyvane-democlient hollyvane-demouninstall

setup_program=$build/app/hollyvane-setup
publish_program=$build/tools/publish/hollyvane-publish
client_bin=$build/democlient
for f in "$setup_program" "$publish_program" "$client_bin/hollyvane.exe" "$client_bin/uninstall.exe"; do
  [ -x "$f" ] || die "the build made no $f"
done

update_host=$(sed -n 's/^HOLLYVANE_UPDATE_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
host=${update_host%%:*}
port=${update_host##*:}
[ "$port" != "$update_host" ] || port=80
case $host in
  127.0.0.1|localhost) ;;
  *) die "the installer in $build is built for the update server $update_host; the demo serves only on this machine (configure with -DHOLLYVANE_UPDATE_HOST=127.0.0.1:8765)" ;;
esac

# ---- Publish a new release of the demo client ----

release=$(( $(cat "$run/release" 2>/dev/null || echo 0) + 1 ))
echo "$release" >"$run/release"
version=1.0.$release
say "Publishing the demo client $version"
"$python" "$top/tools/democlient/make_client_folder.py" "$client_bin" "$run/client" "$version" --payload-mib 4
webroot=$run/webroot
mkdir -p "$webroot/agreement"
cp "$top/scripts/demo/agreement/service.html" "$top/scripts/demo/agreement/privacy.html" "$webroot/agreement/"
"$publish_program" --key "$top/tools/sign/demo-secret.key" --version "$version" --base-url "http://$update_host" \
  "$run/client" "$webroot" | sed 's/^/    /'
package=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["zipUrl"].rsplit("/", 1)[1])' \
  "$webroot/windows/update/updateInfo")
for old in "$webroot"/windows/packages/*.zip; do
  [ "$(basename "$old")" = "$package" ] || rm -f "$old"
done

# ---- The update server ----

stop_pidfile "$run/server.pid"
if ! "$python" -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
  die "127.0.0.1:$port is taken by another program (see: ss -ltnp 'sport = :$port'); stop it and run again"
fi
say "Serving $webroot on http://127.0.0.1:$port/ (log: $run/server.log)"
rm -f "$run/server.port"
"$python" "$top/scripts/demo/serve.py" "$webroot" --host 127.0.0.1 --port "$port" --rate "$rate" \
  --port-file "$run/server.port" >>"$run/server.log" 2>&1 &
echo $! >"$run/server.pid"
cleanup() {
  if [ -f "$run/server.pid" ]; then
    say "Stopping the web server"
    stop_pidfile "$run/server.pid"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
  [ -f "$run/server.port" ] && break
  kill -0 "$(cat "$run/server.pid")" 2>/dev/null || die "the web server did not start (see $run/server.log)"
  sleep 0.1
done
[ -f "$run/server.port" ] || die "the web server did not start (see $run/server.log)"

# ---- The machine the installer sees ----

# The install folder the record names, or nothing.
read_record() {
  [ -f "$record_file" ] || return 0
  sed -n 's/^path=//p' "$record_file" | head -n 1
}

if [ $system = 1 ]; then
  say "Installing to the real locations of this machine"
  record_file=${XDG_CONFIG_DIRS:-/etc/xdg}
  record_file=${record_file%%:*}/Hollyvane.conf
  [ "$(id -u)" -eq 0 ] || note "not root: writing ${ProgramFiles:-/opt} and $record_file may fail"
else
  say "Sandbox: $sandbox"
  if [ -n "${DISPLAY:-}" ] && [ $auto = 0 ]; then
    # The X server's key stays where it is although HOME moves.
    export XAUTHORITY=${XAUTHORITY:-$HOME/.Xauthority}
  fi
  export ProgramFiles="$sandbox/Program Files"
  export XDG_CONFIG_DIRS=$sandbox/etc/xdg
  export HOME=$sandbox/home
  export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
  export XDG_RUNTIME_DIR=$sandbox/runtime
  unset XDG_DESKTOP_DIR
  mkdir -p "$ProgramFiles" "$XDG_CONFIG_DIRS" "$HOME/Desktop" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  record_file=$XDG_CONFIG_DIRS/Hollyvane.conf
fi
# The installer's trace lines go to the log.
export QT_LOGGING_RULES='default.debug=true'

recorded=$(read_record)
if [ -n "$recorded" ]; then
  say "Update mode: the record $record_file names $recorded"
  running=$(pids_below "${recorded%/}")
  [ -z "$running" ] || note "the client runs (pid $(echo $running)): the update moves it aside to hollyvane.exe_old"
else
  say "Install mode: no install record yet ($record_file)"
fi

# The installer downloads the package into its own folder, as from a user's download folder.
mkdir -p "$run/installer"
cp "$setup_program" "$run/installer/hollyvane-setup"
log=$run/setup-$release.log

# ---- Run the installer ----

status=0
if [ -n "${DISPLAY:-}" ] && [ $auto = 0 ]; then
  say "The installer opens on $DISPLAY: tick the box, press 立即安装, then 立即打开 (log: $log)"
  "$run/installer/hollyvane-setup" >>"$log" 2>&1 || status=$?
  shots=
else
  display=$(cat "$run/xvfb.display" 2>/dev/null || true)
  if [ -n "$display" ] && [ -f "$run/xvfb.pid" ] && kill -0 "$(cat "$run/xvfb.pid")" 2>/dev/null; then
    say "Using the virtual screen $display of the previous run"
  else
    rm -f "$run/xvfb.display"
    exec 3>"$run/xvfb.display"
    setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp -noreset >"$run/xvfb.log" 2>&1 &
    echo $! >"$run/xvfb.pid"
    exec 3>&-
    for _ in $(seq 100); do [ -s "$run/xvfb.display" ] && break; sleep 0.1; done
    [ -s "$run/xvfb.display" ] || die "Xvfb did not start (see $run/xvfb.log)"
    display=:$(tr -d '\n' <"$run/xvfb.display")
    echo "$display" >"$run/xvfb.display"
    say "Started the virtual screen $display"
  fi
  export DISPLAY=$display QT_QPA_PLATFORM=xcb
  shots=$run/screenshots/release-$version
  rm -rf "$shots"
  say "Clicking through the installer (log: $log)"
  set +e
  "$python" "$top/scripts/demo/autopilot.py" "$shots" "$run/installer/hollyvane-setup" --log "$log" \
    | sed 's/^/    /'
  status=${PIPESTATUS[0]}
  set -e
fi

# ---- What came of it ----

recorded=$(read_record)
if [ $status -ne 0 ] || [ -z "$recorded" ]; then
  say "The installation did not finish (status $status); see $log"
  [ -z "$shots" ] || note "screenshots: $shots"
  exit 1
fi
say "Installed the demo client $version into $recorded"
echo "$recorded" >"$run/installed"
(cd "$recorded" && find . -maxdepth 2 | sort | sed 's|^\./||; /^\.$/d; s/^/    /')
[ ! -e "${recorded}hollyvane.exe_old" ] || note "hollyvane.exe_old: the previous client, moved aside because it was running"
note "install record: $record_file"
if [ $system = 0 ]; then
  note "desktop entry: $HOME/Desktop/Hollyvane.desktop"
  note "applications menu: $XDG_DATA_HOME/applications/Hollyvane/"
fi
running=$(pids_below "${recorded%/}")
[ -z "$running" ] || note "the client runs (pid $(echo $running))${shots:+ on the virtual screen $DISPLAY}"
[ -z "$shots" ] || note "screenshots: $shots"
note "run scripts/run-demo.sh again to update the installation; scripts/run-demo.sh --stop ends the client"
