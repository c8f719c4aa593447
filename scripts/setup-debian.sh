#!/usr/bin/env bash
# Installs what building, testing and running the installer need on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools zlib1g-dev libsodium-dev
  python3 python3-cryptography openssl
  xvfb xauth xdotool x11-utils imagemagick fonts-wqy-microhei fonts-dejavu-core
  zip unzip libarchive-tools tinyproxy squid nginx-light strace
  desktop-file-utils libglib2.0-bin
  at-spi2-core python3-pyatspi dbus-x11
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev autoconf automake libtool dpkg-dev xz-utils
  clang libclang-rt-dev clang-format
  wine64 osslsigncode stress-ng
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # apt-get makes a second apt-get fail at once; runs on one machine (two checkouts testing
  # together) wait for each other on this lock instead, and for any other apt on dpkg's lock.
  apt_lock=/var/lock/hollyvane-apt.lock
  $sudo flock "$apt_lock" apt-get update -q
  $sudo flock "$apt_lock" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
