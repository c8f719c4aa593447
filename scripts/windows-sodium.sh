#!/usr/bin/env bash
# Provides libsodium for Windows (x86_64-w64-mingw32, static), built with Debian's mingw-w64
# from Debian's own source package libsodium (Debian's patches applied), and prints its prefix
# on standard output. The installer checks package signatures with it.
#
#   scripts/windows-sodium.sh       the prefix: HOLLYVANE_WINDOWS_SODIUM when given, else the
#                                   build in the cache folder, made now when missing (a few
#                                   minutes on 2 cores)
#
# The cache folder is HOLLYVANE_CACHE_DIR, by default ~/.cache/hollyvane (outside every build
# folder). Needs autoconf, automake, libtool and dpkg-dev (scripts/setup-debian.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
version=1.0.18-1+deb12u1
cache=${HOLLYVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollyvane}

if [ -n "${HOLLYVANE_WINDOWS_SODIUM:-}" ]; then
  echo "$HOLLYVANE_WINDOWS_SODIUM"
  exit 0
fi
prefix=$cache/libsodium-$version-x86_64-w64-mingw32
if [ -f "$prefix/.built" ]; then
  echo "$prefix"
  exit 0
fi

echo "windows-sodium: building libsodium $version for Windows into $prefix" >&2
work=$cache/sodium-build
rm -rf "$work" "$prefix"
mkdir -p "$work"
cd "$work"
"$top/scripts/debian-source.sh" "libsodium=$version" >&2
dpkg-source -x libsodium_*.dsc src >&2
cd src
# Only what signatures need (crypto_sign and the helpers): the minimal build.
{
  autoreconf -fi
  ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$prefix" \
    --disable-shared --enable-static --enable-minimal --disable-ssp
  make -j"$(nproc)"
  make install
} >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }
touch "$prefix/.built"
rm -rf "$work"
echo "$prefix"
