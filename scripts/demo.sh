#!/bin/sh
# The main job on its embedded default: builds the three programs and runs each
# against local stand-ins only (nothing leaves this machine), printing what a
# browser or the desktop application would see.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

for part in scripts/demo/*.sh; do
  [ -e "$part" ] || continue
  echo
  echo "=== $(basename "$part" .sh) ==="
  ./scripts/in-private-net.sh sh "$part" "$PWD/build/bin"
done
