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
rm -rf "$work/runs"
mkdir -p "$work/runs"

# Windows refuses to overwrite a read-only file whoever asks; Wine run by root does not, so
# Wine runs as an unprivileged user, with a prefix and folders of its own.
runas=()
if [ "$(id -u)" = 0 ]; then
  runas=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  mkdir -p "$work/home"
  chown 65534:65534 "$work/home" "$work/runs"
  chmod 755 "$work"
fi
export WINEPREFIX="$work/home/prefix" HOME="$work/home"

# A small package as Info-ZIP makes it: folders, an empty file, a read-only file, CJK names.
pkg="$work/runs/package"
mkdir -p "$pkg/bin/plugins" "$pkg/资源/皮肤" "$pkg/empty"
printf 'client' >"$pkg/hollyvane.exe"
head -c 200000 /dev/urandom >"$pkg/bin/plugins/data.bin"
: >"$pkg/bin/empty.txt"
printf '默认' >"$pkg/资源/皮肤/默认.qss"
printf 'ro' >"$pkg/readonly.txt"
chmod 444 "$pkg/readonly.txt"
(cd "$pkg" && zip -q -r ../package.zip .)

# The same package behind 2.5 GiB of hole: every position needs more than 31 bits.
truncate -s 2684354560 "$work/runs/far.zip"
cat "$work/runs/package.zip" >>"$work/runs/far.zip"

archives=("$work/runs/package.zip" "$work/runs/far.zip" "$src"/tests/fuzz/corpus/*)
for dir in "$@"; do
  [ -d "$dir" ] && archives+=("$dir"/*/*)
done

failed=0
n=0
for archive in "${archives[@]}"; do
  n=$((n + 1))
  out="$work/runs/$n"
  mkdir -p "$out"
  [ ${#runas[@]} = 0 ] || chown 65534:65534 "$out"
  for pass in 1 2; do
    set +e
    "$tool" "$archive" "$out/linux" >"$out/linux.$pass.txt" 2>/dev/null
    linux=$?
    "${runas[@]}" "$wine" "$exe" "Z:$archive" "Z:$out/windows" 2>/dev/null | tr -d '\r' >"$out/windows.$pass.txt"
    windows=${PIPESTATUS[0]}
    set -e
    if [ "$linux" != "$windows" ] || ! cmp -s "$out/linux.$pass.txt" "$out/windows.$pass.txt"; then
      echo "differs ($archive, pass $pass): exit $linux on Linux, $windows on Windows" >&2
      diff "$out/linux.$pass.txt" "$out/windows.$pass.txt" >&2 || true
      failed=1
    fi
    if [ -d "$out/linux" ] || [ -d "$out/windows" ]; then
      if ! diff -r "$out/linux" "$out/windows" >&2; then
        echo "extracted trees differ ($archive, pass $pass)" >&2
        failed=1
      fi
    fi
  done
done
rm -f "$work/runs/far.zip"
[ "$failed" = 0 ] && echo "run-wine: $n archives give the same results on Linux and on Windows (Wine)"
exit "$failed"
