#!/usr/bin/env bash
# The shared cache folder with runs started together (scripts/cache.sh): two copies of
# scripts/windows-qt.sh unpack one archive into an empty HOLLYVANE_CACHE_DIR, and two builds of
# one entry through cache_entry (a stand-in for the libsodium build, which takes minutes) run at
# once, after a killed run and after a failed one. Every time: both succeed, the work is done
# once, the published folder is whole from the moment it appears, and nothing else is left.
#   tests/scripts/test_cache.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What is in the cache folder besides the lock files.
entries() { (cd "$1" && find . -mindepth 1 -maxdepth 1 ! -name '*.lock' -printf '%f\n' | sort | tr '\n' ' '); }

# Watches $1/$2 until the file $3 exists and says whether it ever appeared without $4 (a file
# the publisher writes last) or with fewer than $5 files.
watch_entry() {
  local dir=$1/$2 done=$3 last=$4 count=$5
  while [ ! -e "$done" ]; do
    if [ -d "$dir" ]; then
      if [ ! -e "$dir/$last" ] || [ "$(find "$dir" -type f | wc -l)" -lt "$count" ]; then
        echo "half"
        return
      fi
    fi
    sleep 0.01
  done
  echo "whole"
}

# ---- Two windows-qt.sh unpacking the team's archive at once ----
name=qt5.15.8-x86_64-w64-mingw32-static
tree=$work/qt/$name
mkdir -p "$tree/lib/cmake/Qt5" "$tree/plugins/platforms" "$tree/include"
echo 'set(Qt5_FOUND TRUE)' >"$tree/lib/cmake/Qt5/Qt5Config.cmake"
head -c 4000000 /dev/urandom >"$tree/plugins/platforms/libqwindows.a"
# Many small files, as the real Qt has: unpacking takes a while, so the two runs overlap.
for i in $(seq 1 1500); do echo "header $i" >"$tree/include/h$i.h"; done
files=$(find "$tree" -type f | wc -l)
archive=$work/$name.tar.xz
XZ_OPT=-0 tar -C "$work/qt" -cJf "$archive" "$name"
(cd "$work" && sha256sum "$name.tar.xz") >"$archive.sha256"
sum=$(cut -d' ' -f1 "$archive.sha256")
cache=$work/cache-qt
mkdir "$cache"
watch_entry "$cache" "$name-${sum:0:12}" "$work/qt-done" .unpacked "$files" >"$work/qt-watch" &
watcher=$!
for i in 1 2; do
  HOLLYVANE_CACHE_DIR=$cache HOLLYVANE_WINDOWS_QT_ARCHIVE=$archive HOLLYVANE_WINDOWS_QT= \
    "$src/scripts/windows-qt.sh" >"$work/qt-$i.out" 2>"$work/qt-$i.err" &
  eval "qt$i=\$!"
done
# shellcheck disable=SC2154
wait "$qt1" || fail "windows-qt.sh (first) failed: $(cat "$work/qt-1.err")"
# shellcheck disable=SC2154
wait "$qt2" || fail "windows-qt.sh (second) failed: $(cat "$work/qt-2.err")"
touch "$work/qt-done"
wait "$watcher"
prefix=$cache/$name-${sum:0:12}
for i in 1 2; do
  [ "$(cat "$work/qt-$i.out")" = "$prefix" ] || fail "windows-qt.sh ($i) printed '$(cat "$work/qt-$i.out")', not $prefix"
done
[ "$(grep -c '^windows-qt: unpacking' "$work"/qt-[12].err | awk -F: '{ s += $2 } END { print s }')" = 1 ] \
  || fail "the archive was not unpacked exactly once: $(cat "$work"/qt-[12].err)"
diff -r "$tree" "$prefix" --exclude=.unpacked >/dev/null || fail "the unpacked Qt differs from the archive"
[ -f "$prefix/.unpacked" ] || fail "no .unpacked in $prefix"
[ "$(cat "$work/qt-watch")" = whole ] || fail "$prefix was seen half unpacked"
[ "$(entries "$cache")" = "$name-${sum:0:12} " ] || fail "left in the cache folder: $(entries "$cache")"

# ---- cache_entry with a stand-in build ----
# The build writes a part, waits, writes the rest; $BUILD_LOG counts the builds, $BUILD_HOLD
# makes it wait that many seconds in the middle, $BUILD_FAIL makes it fail there.
cat >"$work/fill.sh" <<'FILL'
#!/usr/bin/env bash
set -euo pipefail
. "$1/scripts/cache.sh"
make_entry() {
  local out=$1
  echo "build $$" >>"$BUILD_LOG"
  mkdir "$out"
  echo one >"$out/part1"
  sleep "${BUILD_HOLD:-3}"
  [ -z "${BUILD_FAIL:-}" ] || false
  echo two >"$out/part2"
  touch "$out/.built"
}
cache_entry demo .built make_entry
cat "$hv_cache/demo/part1" "$hv_cache/demo/part2"
FILL
chmod +x "$work/fill.sh"
fill() { HOLLYVANE_CACHE_DIR=$1 BUILD_LOG=$2 "$work/fill.sh" "$src"; }

cache=$work/cache-demo
log=$work/demo.log
watch_entry "$cache" demo "$work/demo-done" .built 3 >"$work/demo-watch" &
watcher=$!
fill "$cache" "$log" >"$work/demo-1.out" 2>"$work/demo-1.err" &
first=$!
fill "$cache" "$log" >"$work/demo-2.out" 2>"$work/demo-2.err" &
second=$!
wait "$first" || fail "cache_entry (first) failed: $(cat "$work/demo-1.err")"
wait "$second" || fail "cache_entry (second) failed: $(cat "$work/demo-2.err")"
touch "$work/demo-done"
wait "$watcher"
[ "$(wc -l <"$log")" = 1 ] || fail "built $(wc -l <"$log") times, not once"
for i in 1 2; do
  [ "$(cat "$work/demo-$i.out")" = "$(printf 'one\ntwo')" ] || fail "run $i read '$(cat "$work/demo-$i.out")'"
done
grep -q "waiting for another run" "$work"/demo-[12].err || fail "neither run waited for the other"
[ "$(cat "$work/demo-watch")" = whole ] || fail "the entry was seen half made"
[ "$(entries "$cache")" = "demo " ] || fail "left in the cache folder: $(entries "$cache")"

# A run killed in the middle of its build: the next run removes what it left and builds anew.
cache=$work/cache-killed
log=$work/killed.log
HOLLYVANE_CACHE_DIR=$cache BUILD_LOG=$log BUILD_HOLD=600 setsid "$work/fill.sh" "$src" >/dev/null 2>&1 &
killed=$!
for _ in $(seq 1 300); do
  compgen -G "$cache/.demo.tmp.*/demo/part1" >/dev/null && break
  sleep 0.1
done
compgen -G "$cache/.demo.tmp.*/demo/part1" >/dev/null || fail "the run to be killed did not start its build"
{
  kill -KILL -- "-$killed"
  wait "$killed" || true
} 2>/dev/null
fill "$cache" "$log" >"$work/killed.out" 2>"$work/killed.err" \
  || fail "cache_entry after a killed run failed: $(cat "$work/killed.err")"
[ "$(cat "$work/killed.out")" = "$(printf 'one\ntwo')" ] || fail "after a killed run: read '$(cat "$work/killed.out")'"
grep -q "removing .*/.demo.tmp.*interrupted run" "$work/killed.err" \
  || fail "the killed run's folder was not removed: $(cat "$work/killed.err")"
[ "$(entries "$cache")" = "demo " ] || fail "left after a killed run: $(entries "$cache")"

# A failed build publishes nothing, leaves nothing and lets the next run build.
cache=$work/cache-failed
log=$work/failed.log
if BUILD_FAIL=1 BUILD_HOLD=0 fill "$cache" "$log" >/dev/null 2>"$work/failed.err"; then
  fail "a failed build was reported as success"
fi
[ "$(entries "$cache")" = "" ] || fail "left after a failed build: $(entries "$cache")"
BUILD_HOLD=0 fill "$cache" "$log" >"$work/failed.out" 2>&1 || fail "cache_entry after a failed build failed"
[ "$(entries "$cache")" = "demo " ] || fail "left after a failed build and a good one: $(entries "$cache")"

if [ "$failures" != 0 ]; then
  echo "test_cache: $failures failures (files in $work)" >&2
  trap - EXIT
  exit 1
fi
echo "test_cache: two runs at once share one whole result and leave nothing else"
