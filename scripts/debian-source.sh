#!/usr/bin/env bash
# Downloads a Debian source package (name=version) into the current folder without unpacking it,
# with apt-get source. Adds source entries mirroring the binary ones when apt has none.
#   scripts/debian-source.sh PACKAGE=VERSION
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
    | $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
  $sudo apt-get update -qq
fi
if ! apt-get source --download-only "$1"; then
  # The source lists may be older than the entries: read them again once.
  $sudo apt-get update -qq
  apt-get source --download-only "$1"
fi
