#!/usr/bin/env bash
# Downloads a Debian source package (name=version) into the current folder without unpacking it,
# with apt-get source. Adds source entries mirroring the binary ones when apt has none.
#   scripts/debian-source.sh PACKAGE=VERSION
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# apt-get makes a second apt-get that wants its lists fail at once; runs on one machine (two
# checkouts testing together) wait for each other on this lock instead.
apt_lock=/var/lock/hollyvane-apt.lock
has_sources() { grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ || grep -qs '^deb-src' /etc/apt/sources.list; }
if ! has_sources; then
  # shellcheck disable=SC2016
  $sudo flock "$apt_lock" bash -c '
    set -e
    grep -rqs "^Types:.*deb-src" /etc/apt/sources.list.d/ && exit 0
    sed "s/^Types: deb\$/Types: deb-src/" /etc/apt/sources.list.d/debian.sources >/etc/apt/sources.list.d/.debian-src.tmp
    mv /etc/apt/sources.list.d/.debian-src.tmp /etc/apt/sources.list.d/debian-src.sources
    apt-get update -qq'
fi
if ! apt-get source --download-only "$1"; then
  # The source lists may be older than the entries: read them again once.
  $sudo flock "$apt_lock" apt-get update -qq
  apt-get source --download-only "$1"
fi
