#!/bin/sh
# kuv-torrent seeding over uTP: qbittorrent-nox leeching from kuv-torrent
# (uTP) and from aria2c (TCP), over loopback and over a veth pair with a
# 200 Mbit/s token bucket. Inside a loopback-only network namespace (the veth
# pair and the leecher's namespace are made inside it and go with it); needs
# ~2x the torrent size of free disk under $BENCH_DIR (default /var/tmp).
# Usage: bench/torrent/utp.sh [bin-dir] [--size-mib N] [--rounds N] [--paths loopback,link]
set -eu
. "$(dirname "$0")/launcher.sh"
exec "$root/scripts/in-private-net.sh" /usr/bin/python3 "$root/bench/torrent/utp.py" \
  --bin "$bin" "$@"
