#!/bin/sh
# kuv-torrent in a swarm of four independent clients: downloading against
# aria2c, and seeding to each client against aria2c, with and without an
# upload limit. Inside a loopback-only network namespace; needs ~3x the
# torrent size of free disk under $BENCH_DIR (default /var/tmp).
# Usage: bench/torrent/swarm.sh [bin-dir] [--size-mib N] [--rounds N] [--upload-limit B/s]
set -eu
# swarm.py imports bench.py; no __pycache__ left in the source tree
export PYTHONDONTWRITEBYTECODE=1
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/bin}
[ $# -gt 0 ] && shift
exec "$root/scripts/in-private-net.sh" /usr/bin/python3 "$root/bench/torrent/swarm.py" \
  --bin "$bin" "$@"
