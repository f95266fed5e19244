#!/bin/sh
# kuv-torrent in a swarm of four independent clients: downloading against
# aria2c, and seeding to each client against aria2c, with and without an
# upload limit. Inside a loopback-only network namespace; needs ~3x the
# torrent size of free disk under $BENCH_DIR (default /var/tmp).
# Usage: bench/torrent/swarm.sh [bin-dir] [--size-mib N] [--rounds N] [--upload-limit B/s]
set -eu
. "$(dirname "$0")/launcher.sh"
exec "$root/scripts/in-private-net.sh" /usr/bin/python3 "$root/bench/torrent/swarm.py" \
  --bin "$bin" "$@"
