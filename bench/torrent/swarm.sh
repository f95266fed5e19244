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
# The bin folder is optional: an option in its place is the first option.
bin=$root/build/bin
case "${1:-}" in
  '' | -*) ;;
  *) bin=$1; shift ;;
esac
exec "$root/scripts/in-private-net.sh" /usr/bin/python3 "$root/bench/torrent/swarm.py" \
  --bin "$bin" "$@"
