#!/usr/bin/env bash
# Provides the static Qt 5.15.8 for Windows (x86_64-w64-mingw32, qtbase from Debian's source
# package qtbase-opensource-src, built with Debian's mingw-w64) that the Windows build links,
# and prints its prefix on standard output.
#
#   scripts/windows-qt.sh           the prefix, from the first of:
#                                     1. HOLLYVANE_WINDOWS_QT, a prefix you give;
#                                     2. the team's archive ../shared/toolchains/qt5.15.8-x86_64-w64-mingw32-static.tar.xz
#                                        beside the checkout (or HOLLYVANE_WINDOWS_QT_ARCHIVE), checked against its
#                                        .sha256 and unpacked once into the cache folder;
#                                     3. a build made earlier with --build, in the cache folder.
#                                   Exit status 3 (and the reason on standard error) when there is none.
#   scripts/windows-qt.sh --build   builds it from Debian's source package into the cache folder (about 45 minutes
#                                   on 2 cores; needs root for apt-get) and prints the prefix.
#
# The cache folder is HOLLYVANE_CACHE_DIR, by default ~/.cache/hollyvane: outside every build folder, so that a clean
# build does not unpack or build Qt again. Every checkout on the machine shares it: Qt is unpacked or built there under
# a lock and published by a rename (scripts/cache.sh), so runs started together do it once and never see half of it.
# Qt comes from nowhere else.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=qt5.15.8-x86_64-w64-mingw32-static
# shellcheck source=cache.sh
. "$top/scripts/cache.sh"
cache=$hv_cache
archive=${HOLLYVANE_WINDOWS_QT_ARCHIVE:-$top/../shared/toolchains/$name.tar.xz}
build_hint="scripts/windows-qt.sh --build   (builds Qt 5.15.8 for Windows from Debian's source package; about 45 minutes on 2 cores)"

usable() { [ -f "$1/lib/cmake/Qt5/Qt5Config.cmake" ] && [ -f "$1/plugins/platforms/libqwindows.a" ]; }

if [ "${1:-}" != --build ]; then
  if [ -n "${HOLLYVANE_WINDOWS_QT:-}" ]; then
    if ! usable "$HOLLYVANE_WINDOWS_QT"; then
      echo "windows-qt: HOLLYVANE_WINDOWS_QT=$HOLLYVANE_WINDOWS_QT is not a static Qt for Windows (no lib/cmake/Qt5, no plugins/platforms/libqwindows.a)" >&2
      exit 3
    fi
    echo "$HOLLYVANE_WINDOWS_QT"
    exit 0
  fi

  if [ -f "$archive" ]; then
    sum=$(cut -d' ' -f1 "$archive.sha256")
    entry=$name-${sum:0:12}
    unpack_qt() {
      local out=$1
      if ! echo "$sum  $archive" | sha256sum -c --quiet - >&2; then
        echo "windows-qt: $archive does not match its SHA-256 ($sum); not used" >&2
        return 1
      fi
      echo "windows-qt: unpacking $archive into $cache/$entry" >&2
      # The folder $entry.part is where earlier versions of this script unpacked.
      rm -rf "$cache/$entry.part"
      mkdir "$out.unpack"
      tar -xJf "$archive" -C "$out.unpack"
      mv -T "$out.unpack/$name" "$out"
      rmdir "$out.unpack"
      usable "$out"
      touch "$out/.unpacked"
    }
    cache_entry "$entry" .unpacked unpack_qt
    usable "$cache/$entry" || { echo "windows-qt: $cache/$entry is not a static Qt for Windows" >&2; exit 1; }
    echo "$cache/$entry"
    exit 0
  fi

  if usable "$cache/$name-built" && [ -f "$cache/$name-built/.built" ]; then
    echo "$cache/$name-built"
    exit 0
  fi

  echo "windows-qt: no static Qt for Windows: HOLLYVANE_WINDOWS_QT is not set, $archive is not there and none was built into $cache." >&2
  echo "windows-qt: build it with: $build_hint" >&2
  exit 3
fi

# ---- Build from Debian's source package ----
# The team's recipe (as ../shared/toolchains/build-qt-mingw.sh made the archive), with its prefix in the cache folder.
# The work folder qt-build (the sources and the build, resumed by the next --build after a failure) is used only by
# the holder of the lock; `make install` goes into the private folder, with the prefix's paths, and is published.
prefix=$cache/$name-built
build_qt() {
  local out=$1
  local work=$cache/qt-build root
  root=$(dirname "$out")/root
  mkdir -p "$work"
  cd "$work"
  if [ ! -f qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz ]; then
    "$top/scripts/debian-source.sh" qtbase-opensource-src=5.15.8+dfsg-11+deb12u3 >&2
  fi
  [ -d qtbase-everywhere-src-5.15.8 ] || tar -xJf qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz

  # Qt's test library needs std::mutex, which only mingw-w64's posix thread model provides: qmake's CROSS_COMPILE
  # prefix points at the -posix compilers through a folder of links.
  mkdir -p toolbin
  for t in gcc g++; do ln -sf "/usr/bin/x86_64-w64-mingw32-$t-posix" "toolbin/hvmingw-$t"; done
  for t in ar ranlib windres objcopy strip nm ld objdump dlltool; do
    ln -sf "/usr/bin/x86_64-w64-mingw32-$t" "toolbin/hvmingw-$t"
  done
  export PATH="$work/toolbin:$PATH"

  mkdir -p build
  cd build
  # Debian's source leaves out the Wintab header (its licence), so tablet input is switched off.
  [ -f Makefile ] || ../qtbase-everywhere-src-5.15.8/configure -xplatform win32-g++ -device-option CROSS_COMPILE=hvmingw- \
    -prefix "$prefix" -static -static-runtime -release -opensource -confirm-license -nomake examples -nomake tests \
    -no-feature-tabletevent -no-opengl -no-dbus -no-icu -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-freetype \
    -qt-harfbuzz -no-openssl -schannel -no-sql-sqlite -no-sql-odbc >&2
  make -j"${JOBS:-$(nproc)}" >&2
  make install INSTALL_ROOT="$root" >&2
  mv -T "$root$prefix" "$out"
  # The link lines name two system libraries with capitals (Windows does not care, a Linux file system does).
  grep -rl -e '-lCrypt32' -e '-lSecur32' "$out" | xargs -r sed -i 's/-lCrypt32/-lcrypt32/g; s/-lSecur32/-lsecur32/g'
  usable "$out"
  touch "$out/.built"
}
cache_entry "$name-built" .built build_qt
echo "$prefix"
