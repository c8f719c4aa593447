#!/usr/bin/env bash
# Usage: xvfb-run-free.sh WIDTHxHEIGHT DPI COMMAND [ARGS...]
# Runs COMMAND on an Xvfb server of its own. Xvfb picks a free display number itself
# (-displayfd), so parallel runs never meet on one display, unlike `xvfb-run -a`, whose choice
# races with other starting servers. -noreset: the server must not reset (and refuse
# connections for a moment) whenever its last client leaves, as between two program starts.
set -euo pipefail
size=$1
dpi=$2
shift 2

tmp=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 "${size}x24" -dpi "$dpi" -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/log" &
server=$!
for _ in $(seq 1 300); do
  [ -s "$tmp/display" ] && break
  kill -0 "$server" 2>/dev/null || { cat "$tmp/log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb gave no display number" >&2; exit 1; }
DISPLAY=:$(head -n1 "$tmp/display")
export DISPLAY
unset XAUTHORITY

status=0
"$@" || status=$?
exit "$status"
