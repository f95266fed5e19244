#!/bin/sh
# kuv-torrent benchmark: download speed, CPU and memory against aria2c on the
# same local seeder, rate-limit accuracy and -capabilities start-up time.
# Inside a loopback-only network namespace; needs ~2x the torrent size of
# free disk under $BENCH_DIR (default /var/tmp) and cleans up after itself.
# Usage: bench/torrent/run.sh [bin-dir] [--size-mib N] [--rounds N] [--window S]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
# The bin folder is optional: an option in its place is the first option.
bin=$root/build/bin
case "${1:-}" in
  '' | -*) ;;
  *) bin=$1; shift ;;
esac
exec "$root/scripts/in-private-net.sh" /usr/bin/python3 "$root/bench/torrent/bench.py" \
  --bin "$bin" "$@"
