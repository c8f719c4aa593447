#!/usr/bin/env bash
# Remakes the screenshots in this folder from a build (BUILD_DIR, default ./build): the installer
# window in its states at 96 DPI, and the install and finish pages at 144 DPI, each on its own
# Xvfb screen. The pictures are grabbed from the X screen, so dialogs over the window show.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$top/build}
tool=$build/tests/window/hv_screenshots
[ -x "$tool" ] || { echo "build hv_screenshots first (cmake --build $build --target hv_screenshots)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The finish page writes the install record and the shortcuts: keep them in the temporary folder.
# Without ProgramFiles the default folder is /opt/Hollyvane/.
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data TMPDIR=$tmp
export QT_QPA_PLATFORM=xcb FONTCONFIG_FILE=$top/tests/fonts.conf
unset ProgramFiles XDG_RUNTIME_DIR

# shoot LANGUAGE DPI STATE...: the Chinese pictures are named STATE-DPI.png, the others
# STATE-LANGUAGE-DPI.png.
shoot() {
  local language=$1 dpi=$2 suffix=$2
  shift 2
  [ "$language" = zh ] || suffix=$language-$dpi
  rm -rf "$tmp/xdg"
  mkdir -p "$tmp/xdg" "$HOME/Desktop"
  XDG_CONFIG_DIRS=$tmp/xdg QT_FONT_DPI=$dpi LANGUAGE=$language LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    "$top/tests/xvfb-run-free.sh" 1920x1200 "$dpi" "$tool" "$here" "$suffix" "$@"
}

# The finish page comes last: it records an installation, after which a window starts in update mode.
shoot zh 96 install panel reminder progress error question focus finish
shoot zh 144 install finish
shoot en 96 install panel reminder progress error question focus finish
shoot en 144 install finish
