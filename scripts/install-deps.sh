#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need. Safe to run again: apt-get skips what is already there.
set -eu

PACKAGES="
  build-essential cmake ninja-build pkg-config clang-format clang-tidy
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libtorrent-rasterbar-dev libboost-dev
  libcurl4-openssl-dev ca-certificates
  nlohmann-json3-dev libsimdjson-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libplist-dev
  libicu-dev
  libsystemd-dev dbus dbus-bin python3 python3-dbus python3-gi
  libx11-dev xvfb xdotool
  opentracker aria2 transmission-cli mktorrent rtorrent qbittorrent-nox ctorrent heaptrack
  iproute2 util-linux curl procps time
  chromium firefox-esr python3-websockets
  dpkg-dev debootstrap file scdoc man-db bash-completion
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -o DPkg::Lock::Timeout=600
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 $missing
fi
