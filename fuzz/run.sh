#!/usr/bin/env bash
# Runs every fuzz target (or those named) for SECONDS each, one at a time at
# low priority, and prints one line per target: the budget, executions per
# second, coverage (cov: and ft: from libFuzzer's last status line), the
# size of the corpus it ended with, and what it found.
#
#   cmake --preset fuzz && cmake --build --preset fuzz
#   scripts/in-private-net.sh fuzz/run.sh 120 [target...]
#
# The seeds in fuzz/corpus/<target>/ are only read; inputs libFuzzer adds go
# to build-fuzz/fuzz-work/<target>/, crashers to
# build-fuzz/fuzz-findings/<target>/ (copy them into fuzz/corpus/<target>/ as
# crash-* once understood, so that the test suite replays them), and each
# target's full output to build-fuzz/fuzz-logs/<target>.log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${KUV_FUZZ_BUILD:-$here/../build-fuzz}
seconds=${1:?usage: run.sh SECONDS [target...]}
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

printf '%-18s %8s %10s %8s %8s %8s %8s  %s\n' target budget execs exec/s cov ft corpus findings
for target in "${targets[@]}"; do
  program="$build/bin/kuv-fuzz-${target//_/-}"
  work="$build/fuzz-work/$target"
  findings="$build/fuzz-findings/$target"
  log="$build/fuzz-logs/$target.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  status=0
  nice -n 10 "$program" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$here/corpus/$target" \
    >"$log" 2>&1 || status=$?
  # The last status line ("#N DONE cov: ... ft: ... corp: N/..." or the last
  # one before a crash) and the final statistics.
  last=$(grep -E '^#[0-9]+[[:space:]]' "$log" | tail -n 1 || true)
  field() { sed -nE "s/.* $1 ([0-9]+).*/\1/p" <<<"$last"; }
  execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -n 1)
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log" | tail -n 1)
  corpus=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$last")
  found=$(find "$findings" -type f | wc -l)
  note="$found"
  if [ "$status" -ne 0 ]; then
    note="$found (stopped with status $status, see $log)"
  fi
  printf '%-18s %7ss %10s %8s %8s %8s %8s  %s\n' "$target" "$seconds" "${execs:-?}" "${rate:-?}" \
    "$(field cov:)" "$(field ft:)" "${corpus:-?}" "$note"
done
