#!/bin/sh
# kuv-torrent's magnet -> "ready" time on a small local DHT (qbittorrent-nox
# nodes, an aria2c seeder), with and without the routing table kept by an
# earlier run. Inside a loopback-only network namespace and a mount namespace
# of its own, whose /etc/hosts points the engine's bootstrap host names at a
# local node; the real /etc/hosts is untouched.
# Usage: bench/torrent/dht.sh [bin-dir] [--rounds N]
set -eu
. "$(dirname "$0")/launcher.sh"
# The engine runs its DHT only on interfaces with a route to the Internet: a
# veth pair carries the addresses and the default route, its other end has no
# address and drops what reaches it; the name servers are made unreachable so
# that lookups fail at once.
exec "$root/scripts/in-private-net.sh" unshare --mount --propagation private -- sh -c '
  ip link add kuvnet0 type veth peer name kuvnet1 && ip link set kuvnet1 up &&
  ip link set kuvnet0 up &&
  for a in 10.71.0.1 10.72.0.1 10.73.0.1 10.78.0.1; do ip addr add $a/24 dev kuvnet0; done &&
  ip route add default dev kuvnet0 &&
  for s in $(awk "/^nameserver [0-9.]+\$/ {print \$2}" /etc/resolv.conf); do
    ip route add unreachable $s/32; done &&
  hosts=$(mktemp) && cp /etc/hosts "$hosts" && mount --bind "$hosts" /etc/hosts &&
  exec /usr/bin/python3 "$0" "$@"' "$root/bench/torrent/dht.py" --bin "$bin" "$@"
