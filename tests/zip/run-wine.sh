#!/usr/bin/env bash
# Runs the Windows hollyvane-unzip.exe (real Win32 calls) under Wine next to the Linux build on
# the same archives and compares them: printed names and results, exit status, and the
# extracted trees; then once more over the trees the first run left (read-only files, replaced
# files).
#   tests/zip/run-wine.sh SOURCE_DIR WINDOWS_EXE LINUX_TOOL WORK_DIR [ARCHIVE_DIR...]
set -euo pipefail
src=$1
exe=$2
tool=$3
work=$4
shift 4

wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

# Windows refuses to overwrite a read-only file whoever asks; Wine run by root does not. So
# under root Wine runs as an unprivileged user, in a folder of /tmp that user can reach, with
# its own copies of the program and the archives.
runas=()
if [ "$(id -u)" = 0 ]; then
  runas=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  base=$(mktemp -d /tmp/hollyvane-wine.XXXXXX)
  # The prefix's wineserver (and what it started) outlives the last program for a while and
  # may still write into the prefix: end it, and give the removal a few tries.
  cleanup() {
    "${runas[@]}" env WINEPREFIX="$base/home/prefix" wineserver -k 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      rm -rf "$base" 2>/dev/null && return
      sleep 1
    done
    rm -rf "$base"
  }
  trap cleanup EXIT
  chmod 755 "$base"
else
  base=$work
  rm -rf "$base/runs" "$base/archives"
fi
mkdir -p "$base/home" "$base/runs" "$base/archives"
cp "$exe" "$base/hollyvane-unzip.exe"
export WINEPREFIX="$base/home/prefix" HOME="$base/home"

# A small package as Info-ZIP makes it: folders, an empty file, a read-only file, CJK names.
pkg="$base/package"
mkdir -p "$pkg/bin/plugins" "$pkg/资源/皮肤" "$pkg/empty"
printf 'client' >"$pkg/hollyvane.exe"
head -c 200000 /dev/urandom >"$pkg/bin/plugins/data.bin"
: >"$pkg/bin/empty.txt"
printf '默认' >"$pkg/资源/皮肤/默认.qss"
printf 'ro' >"$pkg/readonly.txt"
chmod 444 "$pkg/readonly.txt"
(cd "$pkg" && zip -q -r "$base/archives/00-package.zip" .)
# The same package behind 2.5 GiB of hole: every position needs more than 31 bits.
truncate -s 2684354560 "$base/archives/01-far.zip"
cat "$base/archives/00-package.zip" >>"$base/archives/01-far.zip"

n=1
for archive in "$src"/tests/fuzz/corpus/*; do
  n=$((n + 1))
  cp "$archive" "$base/archives/$(printf %02d $n)-$(basename "$archive")"
done
for dir in "$@"; do
  [ -d "$dir" ] || continue
  for archive in "$dir"/*/*; do
    n=$((n + 1))
    cp "$archive" "$base/archives/$(printf %02d $n)-$(basename "$archive")"
  done
done
[ ${#runas[@]} = 0 ] || chown -R 65534:65534 "$base/home" "$base/runs"

failed=0
n=0
for archive in "$base"/archives/*; do
  n=$((n + 1))
  out="$base/runs/$n"
  mkdir -p "$out"
  [ ${#runas[@]} = 0 ] || chown 65534:65534 "$out"
  for pass in 1 2; do
    set +e
    "$tool" "$archive" "$out/linux" >"$out/linux.$pass.txt" 2>/dev/null
    linux=$?
    "${runas[@]}" "$wine" "$base/hollyvane-unzip.exe" "Z:$archive" "Z:$out/windows" 2>/dev/null \
      | tr -d '\r' >"$out/windows.$pass.txt"
    windows=${PIPESTATUS[0]}
    set -e
    if [ "$linux" != "$windows" ] || ! cmp -s "$out/linux.$pass.txt" "$out/windows.$pass.txt"; then
      echo "differs ($(basename "$archive"), pass $pass): exit $linux on Linux, $windows on Windows" >&2
      diff "$out/linux.$pass.txt" "$out/windows.$pass.txt" >&2 || true
      failed=1
    fi
    if [ -d "$out/linux" ] || [ -d "$out/windows" ]; then
      if ! diff -r "$out/linux" "$out/windows" >&2; then
        echo "extracted trees differ ($(basename "$archive"), pass $pass)" >&2
        failed=1
      fi
    fi
  done
done
rm -f "$base/archives/01-far.zip"
[ "$failed" = 0 ] && echo "run-wine: $n archives give the same results on Linux and on Windows (Wine)"
exit "$failed"
