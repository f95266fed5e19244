#!/bin/sh
# The main job on its embedded default: installs only what the programs and the
# demo need, builds only the programs (no tests, benchmarks or fuzz replays:
# the "demo" preset) and runs each against local stand-ins only (nothing
# leaves this machine), printing what a browser or the desktop application
# would see. ./scripts/test.sh builds the rest in the same build folder.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)"

for part in scripts/demo/*.sh; do
  [ -e "$part" ] || continue
  echo
  echo "=== $(basename "$part" .sh) ==="
  ./scripts/in-private-net.sh sh "$part" "$PWD/build/bin"
done
