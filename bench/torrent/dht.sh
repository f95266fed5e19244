#!/bin/sh
# kuv-torrent's magnet -> "ready" time on a small local DHT (qbittorrent-nox
# nodes, an aria2c seeder), with and without the routing table kept by an
# earlier run. Inside a loopback-only network namespace and a mount namespace
# of its own, whose /etc/hosts points the engine's bootstrap host names at a
# local node; the real /etc/hosts is untouched.
# Usage: bench/torrent/dht.sh [bin-dir] [--rounds N]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/build/bin
case "${1:-}" in
  '' | -*) ;;
  *) bin=$1; shift ;;
esac
exec "$root/scripts/in-private-net.sh" unshare --mount --propagation private -- sh -c '
  hosts=$(mktemp) && cp /etc/hosts "$hosts" && mount --bind "$hosts" /etc/hosts &&
  exec /usr/bin/python3 "$0" "$@"' "$root/bench/torrent/dht.py" --bin "$bin" "$@"
