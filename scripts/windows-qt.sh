#!/usr/bin/env bash
# Provides the static Qt 5.15.8 for Windows (x86_64-w64-mingw32, qtbase from Debian's source
# package qtbase-opensource-src, built with Debian's mingw-w64) that the Windows build links,
# and prints its prefix on standard output.
#
#   scripts/windows-qt.sh           the prefix, from the first of:
#                                     1. HOLLYVANE_WINDOWS_QT, a prefix you give;
#                                     2. the team's archive ../shared/toolchains/qt5.15.8-x86_64-w64-mingw32-static.tar.xz
#                                        beside the checkout, checked against its .sha256 and unpacked once into the
#                                        cache folder;
#                                     3. a build made earlier with --build, in the cache folder.
#                                   Exit status 3 (and the reason on standard error) when there is none.
#   scripts/windows-qt.sh --build   builds it from Debian's source package into the cache folder (about 45 minutes
#                                   on 2 cores; needs root for apt-get) and prints the prefix.
#
# The cache folder is HOLLYVANE_CACHE_DIR, by default ~/.cache/hollyvane: outside every build folder, so that a clean
# build does not unpack or build Qt again. Qt comes from nowhere else.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
name=qt5.15.8-x86_64-w64-mingw32-static
cache=${HOLLYVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollyvane}
archive=$top/../shared/toolchains/$name.tar.xz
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
    prefix=$cache/$name-${sum:0:12}
    if [ -f "$prefix/.unpacked" ] && usable "$prefix"; then
      echo "$prefix"
      exit 0
    fi
    if ! echo "$sum  $archive" | sha256sum -c --quiet - >&2; then
      echo "windows-qt: $archive does not match its SHA-256 ($sum); not used" >&2
      exit 1
    fi
    echo "windows-qt: unpacking $archive into $prefix" >&2
    mkdir -p "$cache"
    rm -rf "$prefix" "$prefix.part"
    mkdir "$prefix.part"
    tar -xJf "$archive" -C "$prefix.part"
    mv "$prefix.part/$name" "$prefix"
    rmdir "$prefix.part"
    touch "$prefix/.unpacked"
    echo "$prefix"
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
work=$cache/qt-build
prefix=$cache/$name-built
mkdir -p "$work"
cd "$work"
if [ ! -f qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz ]; then
  "$top/scripts/debian-source.sh" qtbase-opensource-src=5.15.8+dfsg-11+deb12u3 >&2
fi
[ -d qtbase-everywhere-src-5.15.8 ] || tar -xJf qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz

# Qt's test library needs std::mutex, which only mingw-w64's posix thread model provides: qmake's CROSS_COMPILE prefix
# points at the -posix compilers through a folder of links.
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
make install >&2
# The link lines name two system libraries with capitals (Windows does not care, a Linux file system does).
grep -rl -e '-lCrypt32' -e '-lSecur32' "$prefix" | xargs -r sed -i 's/-lCrypt32/-lcrypt32/g; s/-lSecur32/-lsecur32/g'
touch "$prefix/.built"
echo "$prefix"
