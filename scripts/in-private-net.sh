#!/bin/sh
# Runs a command in a fresh network namespace whose only interface is
# loopback, so that nothing it starts (the torrent engine's DHT bootstrap,
# port mapping, local discovery, a browser) can send a packet off this machine.
set -eu
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
else
  exec unshare --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
