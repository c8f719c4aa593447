#!/usr/bin/env bash
# Cross-compiles the zip library, its platform layer and hollyvane-unzip.exe for Windows
# (x86_64, mingw-w64) against the real <windows.h>. No Qt: the GUI and the tests stay off.
#   scripts/cross-windows.sh [BUILD_DIR]    (default: build-windows)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-windows}

cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/scripts/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DHOLLYVANE_BUILD_GUI=OFF -DHOLLYVANE_BUILD_TESTS=OFF -DHOLLYVANE_WERROR=ON
cmake --build "$build" --target hollyvane-unzip -j "$(nproc)"

exe="$build/tools/unzip/hollyvane-unzip.exe"
test -f "$exe"
# A PE32+ executable for x86-64 that needs no DLL beyond those of Windows itself.
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q "Magic.*020b" <<<"$headers"
if grep -i "DLL Name" <<<"$headers" | grep -viE "kernel32|user32|shell32|advapi32|msvcrt|api-ms-win"; then
  echo "cross-windows: unexpected DLL dependency" >&2
  exit 1
fi
echo "cross-windows: built $exe"
