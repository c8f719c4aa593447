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
# folder), shared by every checkout on the machine: the build is made under a lock and published
# by a rename (scripts/cache.sh), so runs started together build it once and never see half of
# it. Needs autoconf, automake, libtool and dpkg-dev (scripts/setup-debian.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
version=1.0.18-1+deb12u1
# shellcheck source=cache.sh
. "$top/scripts/cache.sh"

if [ -n "${HOLLYVANE_WINDOWS_SODIUM:-}" ]; then
  echo "$HOLLYVANE_WINDOWS_SODIUM"
  exit 0
fi
name=libsodium-$version-x86_64-w64-mingw32
prefix=$hv_cache/$name

# Builds into the folder $1 (a private one beside the prefix) what `make install` puts into the
# prefix: the build's own files (libsodium.pc names the prefix) are those of the final place.
build_sodium() {
  local out=$1 work
  echo "windows-sodium: building libsodium $version for Windows into $prefix" >&2
  work=$(dirname "$out")/work
  # Where earlier versions of this script built in place.
  rm -rf "$hv_cache/sodium-build"
  mkdir -p "$work"
  cd "$work"
  "$top/scripts/debian-source.sh" "libsodium=$version" >&2
  dpkg-source -x libsodium_*.dsc src >&2
  cd src
  # Only what signatures need (crypto_sign and the helpers): the minimal build.
  {
    autoreconf -fi \
      && ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$prefix" \
        --disable-shared --enable-static --enable-minimal --disable-ssp \
      && make -j"$(nproc)" \
      && make install DESTDIR="$work/root"
  } >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; return 1; }
  mv -T "$work/root$prefix" "$out"
  touch "$out/.built"
}

cache_entry "$name" .built build_sodium
echo "$prefix"
