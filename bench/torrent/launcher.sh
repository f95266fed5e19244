# Sourced by the torrent benchmark launchers: sets root (the project) and bin
# (the programs: the first argument unless that is an option, else
# build/bin) and drops that argument.
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$root/build/bin
case "${1:-}" in
  '' | -*) ;;
  *) bin=$1; shift ;;
esac
# The Python benchmarks import each other; no __pycache__ left in the source tree.
export PYTHONDONTWRITEBYTECODE=1
