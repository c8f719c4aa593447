#!/usr/bin/env bash
# Cross-compiles the Windows programs (x86_64, mingw-w64) from the same sources as the Linux
# build, against the real <windows.h>, with warnings as errors, and checks the PE files.
#
#   scripts/cross-windows.sh [BUILD_DIR]             (default: build-windows)
#       the whole installer: BUILD_DIR/app/hollyvane-setup.exe, BUILD_DIR/tools/unzip/hollyvane-unzip.exe
#       and the demo client in BUILD_DIR/democlient/ (hollyvane.exe, uninstall.exe, hollyvane-core.dll).
#       The installer's debug information goes to BUILD_DIR/app/hollyvane-setup.exe.debug, and the
#       installer is signed when a certificate is given (scripts/sign-windows.sh).
#       Needs the static Qt for Windows (scripts/windows-qt.sh says where it comes from) and builds
#       libsodium for Windows once (scripts/windows-sodium.sh). Without a Windows Qt it says so, builds
#       the zip part only and ends with status 3 (under CI=true: status 1).
#   scripts/cross-windows.sh --zip-only [BUILD_DIR]
#       the zip library and hollyvane-unzip.exe, no Qt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
zip_only=0
if [ "${1:-}" = --zip-only ]; then
  zip_only=1
  shift
fi
build=${1:-$top/build-windows}
status=0

# A build folder first configured with other compilers (the win32 thread model, which has no
# std::thread) keeps them in its cache whatever the toolchain says now: configure it afresh.
if compilers=$(cat "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null) \
  && ! grep -q 'set(CMAKE_CXX_COMPILER ".*-posix")' <<<"$compilers"; then
  echo "cross-windows: $build was configured with other compilers; configuring it afresh"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi

if [ "$zip_only" = 0 ]; then
  if qt=$("$top/scripts/windows-qt.sh"); then
    sodium=$("$top/scripts/windows-sodium.sh")
  else
    cat >&2 <<EOF

************************************************************************************************
*  THE WINDOWS INSTALLER WAS NOT BUILT: there is no static Qt for Windows (see above).
*  Only the zip library and hollyvane-unzip.exe are built for Windows.
*  Build Qt once with:  scripts/windows-qt.sh --build   (about 45 minutes on 2 cores)
************************************************************************************************

EOF
    [ "${CI:-}" = true ] && exit 1
    zip_only=1
    status=3
  fi
fi

if [ "$zip_only" = 1 ]; then
  cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/scripts/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DHOLLYVANE_BUILD_GUI=OFF -DHOLLYVANE_BUILD_TESTS=OFF -DHOLLYVANE_WERROR=ON
  cmake --build "$build" --target hollyvane-unzip -j "$(nproc)"
  "$top/tests/windows/pecheck.py" "$build/tools/unzip/hollyvane-unzip.exe" --console
  echo "cross-windows: built $build/tools/unzip/hollyvane-unzip.exe"
  exit "$status"
fi

# The settings of the build (update server, agreement pages, signing key) as the caller gives
# them, e.g. -DHOLLYVANE_UPDATE_HOST=... in HOLLYVANE_WINDOWS_CMAKE_ARGS.
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$top/scripts/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DHOLLYVANE_WINDOWS_QT="$qt" -DHOLLYVANE_WINDOWS_SODIUM="$sodium" \
  -DHOLLYVANE_BUILD_GUI=ON -DHOLLYVANE_BUILD_TESTS=OFF -DHOLLYVANE_WERROR=ON ${HOLLYVANE_WINDOWS_CMAKE_ARGS:-}
# hollyvane-setup-sign signs the installer when a certificate is given (scripts/sign-windows.sh:
# HOLLYVANE_SIGN_PKCS12, HOLLYVANE_SIGN_PASSWORD or HOLLYVANE_SIGN_PASSWORD_FILE,
# HOLLYVANE_SIGN_TIMESTAMP_URL); its debug information is kept in hollyvane-setup.exe.debug.
# tst_texts.exe is the window's text-fit test, which the Wine tests run with Windows' fonts.
cmake --build "$build" -j "$(nproc)" --target hollyvane-setup hollyvane-setup-sign hollyvane-unzip \
  hollyvane-democlient hollyvane-demouninstall hollyvane-core tst_texts

# Subsystem, imports (Windows' own DLLs only, besides the client's own library) and resources.
pe="$top/tests/windows/pecheck.py"
"$pe" "$build/app/hollyvane-setup.exe" --gui --resources --lean
"$pe" "$build/tools/unzip/hollyvane-unzip.exe" --console
"$pe" "$build/democlient/hollyvane.exe" --gui --own-dll hollyvane-core.dll
"$pe" "$build/democlient/uninstall.exe" --gui
"$pe" "$build/democlient/hollyvane-core.dll" --dll
echo "cross-windows: built $build/app/hollyvane-setup.exe"
