#!/bin/sh
# Installs what is missing, builds the normal and the sanitizer build, and runs
# every test of both inside a loopback-only network namespace, then checks
# the Debian package on a clean Debian 12. Prints how long each phase took.
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc)"

phase() {
  name=$1
  shift
  started=$(date +%s)
  "$@"
  echo "phase $name: $(($(date +%s) - started)) s"
}

phase install ./scripts/install-deps.sh

# The clean Debian 12 for the package check is fetched while the builds run:
# it waits on the network and the disk more than on the processors.
prepared="$(mktemp)"
./scripts/check-package.sh --prepare >"$prepared" 2>&1 &
prepare_pid=$!
trap 'kill "$prepare_pid" 2>/dev/null || true; rm -f "$prepared"' EXIT

phase build sh -c "cmake --preset default && cmake --build --preset default -j $jobs"
phase build-asan sh -c "cmake --preset asan && cmake --build --preset asan -j $jobs"

# halt_on_error keeps a sanitizer finding fatal; detect_leaks needs ptrace-free
# LeakSanitizer, which works here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

phase tests ./scripts/in-private-net.sh ctest --preset default -j "$jobs"
phase tests-asan ./scripts/in-private-net.sh ctest --preset asan -j "$jobs"

# The Debian package on a clean Debian 12: fetching that system needs the
# Debian registry, so this one runs outside the loopback-only namespace.
started=$(date +%s)
if ! wait "$prepare_pid"; then
  cat "$prepared" >&2
  exit 1
fi
phase package-check ./scripts/check-package.sh
echo "phase package-check (with the wait for the clean system): $(($(date +%s) - started)) s"
