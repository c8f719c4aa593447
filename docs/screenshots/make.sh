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

shoot() {
  local dpi=$1
  shift
  rm -rf "$tmp/xdg"
  mkdir -p "$tmp/xdg" "$HOME/Desktop"
  XDG_CONFIG_DIRS=$tmp/xdg QT_FONT_DPI=$dpi \
    "$top/tests/xvfb-run-free.sh" 1920x1200 "$dpi" "$tool" "$here" "$dpi" "$@"
}

# The finish page comes last: it records an installation, after which a window starts in update mode.
shoot 96 install panel reminder progress error question finish
shoot 144 install finish
