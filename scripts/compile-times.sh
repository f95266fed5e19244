#!/bin/sh
# compile-times.sh BUILD_DIR [COUNT]: where a build's compiler time went, from
# its .ninja_log: the total, the COUNT targets (15 by default) and the COUNT
# files that took longest, so that the next slow file shows itself.
# Times are each step's wall time as ninja logged it; with several jobs at once
# on few processors they are a share of the machine, not of one processor.
set -eu
dir=${1:?usage: compile-times.sh BUILD_DIR [COUNT]}
count=${2:-15}
log="$dir/.ninja_log"
[ -r "$log" ] || {
  echo "compile-times.sh: no $log" >&2
  exit 1
}

# A file rebuilt several times is logged once per build: only its last entry
# counts. Objects and precompiled headers are compile steps; links, tests'
# discovery and generated files are not. Objects named by an absolute path are
# another build's test code, logged with the step that brought it up to date.
awk -v count="$count" -v name="$dir" '
  /^#/ { next }
  $4 ~ /\.(o|gch)$/ && $4 !~ /^\// { ms[$4] = $2 - $1 }
  END {
    for (out in ms) {
      target = out
      if (match(target, /CMakeFiles\/[^\/]+\.dir\//)) {
        target = substr(target, RSTART + 11, RLENGTH - 16)
      }
      total += ms[out]
      per[target] += ms[out]
    }
    targets = 0
    for (t in per) targets++
    printf "compile time %s: %.0f s in %d files of %d targets; the %d largest targets:\n",
      name, total / 1000, length(ms), targets, count
    cmd = "sort -rn | head -n " count
    for (t in per) printf "%9.1f s  %s\n", per[t] / 1000, t | cmd
    close(cmd)
    printf "the %d slowest files:\n", count
    cmd = "sort -rn | head -n " count
    for (out in ms) printf "%9.1f s  %s\n", ms[out] / 1000, out | cmd
    close(cmd)
  }
' "$log"
