#!/bin/sh
# kuv-torrent against real local peers: a small torrent made with mktorrent,
# opentracker and an aria2c seeder on 127.0.0.1, then a real download whose
# events are printed as they come. Run inside a loopback-only network
# namespace (scripts/in-private-net.sh), where these fixed ports are free.
# Usage: sh scripts/demo/40-torrent.sh <bin-dir>
set -eu

bin="${1:?usage: $0 <bin-dir>}"
kuv="$bin/kuv-torrent"
tracker_port=16969
seeder_port=16881

work=$(mktemp -d)
# opentracker drops to "nobody" and chroots into its directory, so that one
# must be readable by "nobody" (mktemp's directories are private).
tracker_dir=$(mktemp -d /var/tmp/kuv-demo-tracker-XXXXXX)
chmod 755 "$tracker_dir"
tracker_pid=
seeder_pid=

cleanup() {
  for pid in $seeder_pid $tracker_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work" "$tracker_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/seed" "$work/download"
head -c 4194304 /dev/urandom >"$work/seed/demo.bin"
mktorrent -l 16 -a "http://127.0.0.1:$tracker_port/announce" \
  -o "$work/demo.torrent" "$work/seed/demo.bin" >/dev/null
infohash=$(aria2c -S "$work/demo.torrent" | sed -n 's/^Info Hash: //p')
echo "torrent: demo.bin, 4194304 bytes, infohash $infohash"

echo "$infohash" >"$tracker_dir/whitelist"
chmod 644 "$tracker_dir/whitelist"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" \
  -d "$tracker_dir" -u nobody -w whitelist >"$work/tracker.log" 2>&1 &
tracker_pid=$!

aria2c --dir="$work/seed" --bt-seed-unverified=true --seed-ratio=0.0 \
  --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
  --enable-peer-exchange=false --interface=127.0.0.1 \
  --listen-port="$seeder_port" --quiet=true "$work/demo.torrent" \
  >"$work/seeder.log" 2>&1 &
seeder_pid=$!

# Ready once the tracker counts the seeder as complete.
scrape="http://127.0.0.1:$tracker_port/scrape?info_hash=$(echo "$infohash" | sed 's/../%&/g')"
tries=0
until curl -s --max-time 1 "$scrape" 2>/dev/null | grep -q '8:completei1e'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "the seeder did not reach the tracker" >&2
    exit 1
  fi
  sleep 0.1
done
echo "opentracker on 127.0.0.1:$tracker_port, aria2c seeding on 127.0.0.1:$seeder_port"

echo
echo "\$ kuv-torrent -capabilities"
"$kuv" -capabilities

echo
echo "\$ kuv-torrent -source demo.torrent -dir download"
status=0
"$kuv" -source "$work/demo.torrent" -dir "$work/download" || status=$?
echo "exit status $status"
[ "$status" -eq 0 ]

want=$(sha256sum <"$work/seed/demo.bin" | cut -d' ' -f1)
got=$(sha256sum <"$work/download/demo.bin" | cut -d' ' -f1)
echo "sha256 seeder    $want"
echo "sha256 download  $got"
if [ "$want" != "$got" ]; then
  echo "content differs" >&2
  exit 1
fi
echo "content matches"
