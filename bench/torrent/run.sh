#!/bin/sh
# kuv-torrent benchmark: download speed, CPU and memory against aria2c on the
# same local seeder and against the floor of a download (build/bench/
# kuv-bench-torrent-floor), seeding CPU against aria2c, rate-limit accuracy
# and -capabilities start-up time.
# Inside a loopback-only network namespace; needs ~2x the torrent size of
# free disk under $BENCH_DIR (default /var/tmp) and cleans up after itself.
# Usage: bench/torrent/run.sh [bin-dir] [--size-mib N] [--rounds N] [--seed-rounds N]
#        [--window S] [--skip-limits]
set -eu
. "$(dirname "$0")/launcher.sh"
exec "$root/scripts/in-private-net.sh" /usr/bin/python3 "$root/bench/torrent/bench.py" \
  --bin "$bin" --floor "$root/build/bench/kuv-bench-torrent-floor" "$@"
