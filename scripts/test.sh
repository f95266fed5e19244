#!/bin/sh
# Installs what is missing, builds the normal and the sanitizer build, and runs
# every test of both inside a loopback-only network namespace, then checks
# the Debian package on a clean Debian 12.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="$(nproc)"

cmake --preset default
cmake --build --preset default -j "$jobs"
cmake --preset asan
cmake --build --preset asan -j "$jobs"

# halt_on_error keeps a sanitizer finding fatal; detect_leaks needs ptrace-free
# LeakSanitizer, which works here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

./scripts/in-private-net.sh ctest --preset default -j "$jobs"
./scripts/in-private-net.sh ctest --preset asan -j "$jobs"

# The Debian package on a clean Debian 12: fetching that system needs the
# Debian registry, so this one runs outside the loopback-only namespace.
./scripts/check-package.sh
