#!/bin/sh
# Installs the Debian packages the project needs. Safe to run again: only what
# is missing is installed.
#   install-deps.sh        everything: the build, every test, the benchmarks,
#                          the package check (two browsers, debootstrap, four
#                          BitTorrent clients, heaptrack, lintian, ...)
#   install-deps.sh demo   only what building the programs and running
#                          scripts/demo.sh need
set -eu

# Building the programs (the tests and benchmarks are left out of this build).
BUILD="
  build-essential cmake ninja-build pkg-config scdoc
  libtorrent-rasterbar-dev libboost-dev
  libcurl4-openssl-dev ca-certificates
  nlohmann-json3-dev libsimdjson-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libplist-dev libicu-dev libsystemd-dev libx11-dev
"
# What the demo scripts run besides the programs: local peers for the torrent,
# a private session bus for the notification, the loopback-only namespace.
DEMO="
  python3 python3-dbus python3-gi dbus dbus-bin opentracker aria2 mktorrent curl
  iproute2 util-linux procps
"
# The tests, the benchmarks and the package check.
FULL="
  clang-format clang-tidy
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3-websockets
  xvfb xdotool dunst libseccomp-dev
  transmission-cli rtorrent qbittorrent-nox ctorrent heaptrack
  time chromium firefox-esr
  dpkg-dev debootstrap file lintian man-db bash-completion
"

case "${1:-all}" in
  demo) PACKAGES="$BUILD $DEMO" ;;
  all) PACKAGES="$BUILD $DEMO $FULL" ;;
  *) echo "usage: $0 [demo|all]" >&2; exit 2 ;;
esac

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
