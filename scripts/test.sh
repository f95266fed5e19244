#!/bin/sh
# Installs what is missing, builds the normal and the sanitizer build, and runs
# every test of both inside a loopback-only network namespace (the Flatpak
# tests in a real sandbox made meanwhile), and builds and checks the Debian
# packages from source on a clean Debian 12. Prints how long each phase took
# and where each build's compiler time went.
set -eu
cd "$(dirname "$0")/.."
jobs="$(nproc)"

# phase NAME COMMAND...: runs the command, prints how long it took, and returns
# its status (also where "set -e" does not apply, as after "||").
phase() {
  name=$1
  shift
  started=$(date +%s)
  status=0
  "$@" || status=$?
  echo "phase $name: $(($(date +%s) - started)) s"
  return "$status"
}

phase install ./scripts/install-deps.sh

logs="$(mktemp -d)"
pids=""
trap 'for pid in $pids; do kill "$pid" 2>/dev/null || true; done; rm -rf "$logs"' EXIT

# The clean Debian 12 for the package check, and the Flatpak sandbox the tests
# run made from it, are fetched and made while the builds run: that waits on
# the network and the disk more than on the processors. Both are kept for the
# next run. Fetching needs the Debian registry, so this runs outside the
# loopback-only namespace.
./scripts/flatpak-sandbox.sh --prepare >"$logs/prepare" 2>&1 &
prepare_pid=$!
pids="$prepare_pid"

phase build sh -c "cmake --preset default && cmake --build --preset default -j $jobs"
./scripts/compile-times.sh build

# The tests start the sandbox.
prepare_status=0
phase prepare-wait wait "$prepare_pid" || prepare_status=$?
if [ "$prepare_status" -ne 0 ]; then
  cat "$logs/prepare" >&2
  exit 1
fi

# The Debian packages, built from the source package in the clean Debian 12
# (made above) and tested there: installing their build and test
# dependencies needs the Debian registry, so this runs outside the
# loopback-only namespace (the builds and tests inside it run without
# network). It builds from the source tree, not from the builds here, so it
# runs from now on beside the tests, the sanitizer build and its tests, at
# the lowest priority: they spend much of their time waiting.
phase package-check nice -n 19 ./scripts/check-package.sh >"$logs/package-check" 2>&1 &
package_pid=$!
pids="$pids $package_pid"

# halt_on_error keeps a sanitizer finding fatal; detect_leaks needs ptrace-free
# LeakSanitizer, which works here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The tests spend most of their time waiting on peers, signals and time-outs,
# not on the processors, so twice as many run at once as there are processors.
test_jobs=$((jobs * 2))

# The normal build's tests leave the processors mostly idle, so the sanitizer
# build is compiled meanwhile, at the lowest priority: whenever a test wants a
# processor, the compiler yields it. Test code is compiled alike in both
# builds, so the sanitizer build links the normal build's.
phase build-asan nice -n 19 sh -c "cmake --preset asan -DKUV_TEST_OBJECTS_FROM='$PWD/build' &&
  cmake --build --preset asan -j $jobs" >"$logs/build-asan" 2>&1 &
asan_pid=$!
pids="$pids $asan_pid"
tests_status=0
phase tests ./scripts/in-private-net.sh ctest --preset default -j "$test_jobs" ||
  tests_status=$?
asan_status=0
wait "$asan_pid" || asan_status=$?
cat "$logs/build-asan"
if [ "$tests_status" -ne 0 ] || [ "$asan_status" -ne 0 ]; then
  exit 1
fi
./scripts/compile-times.sh build-asan

asan_tests_status=0
phase tests-asan ./scripts/in-private-net.sh ctest --preset asan -j "$test_jobs" ||
  asan_tests_status=$?
package_status=0
wait "$package_pid" || package_status=$?
cat "$logs/package-check"
if [ "$asan_tests_status" -ne 0 ] || [ "$package_status" -ne 0 ]; then
  exit 1
fi
