#!/bin/sh
# A desktop notification through kuv-extension-host: a private session bus
# (dbus-daemon with a configuration of its own, no service directories) with
# the recording notification service of the tests on it. One
# "kuv-safari-notify" message is sent; the message, the reply and the call
# the service received are printed.
# Usage: sh scripts/demo/60-notify.sh <bin-dir>
set -eu
bin_dir=${1:?usage: $0 <bin-dir>}
host="$bin_dir/kuv-extension-host"
[ -x "$host" ] || { echo "no kuv-extension-host in $bin_dir" >&2; exit 1; }
server="$(cd "$(dirname "$0")/../.." && pwd)/tests/support/notification_server.py"

work=$(mktemp -d "${TMPDIR:-/tmp}/kuv-demo-notify.XXXXXX")
bus_pid=
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/runtime"

cat > "$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

mkfifo "$work/address" "$work/ready"
dbus-daemon --config-file="$work/bus.conf" --print-address --nofork > "$work/address" 2>/dev/null &
bus_pid=$!
read -r address < "$work/address"
DBUS_SESSION_BUS_ADDRESS=$address /usr/bin/python3 "$server" --record "$work/calls.jsonl" --ready \
  > "$work/ready" &
server_pid=$!
read -r ready < "$work/ready"
[ "$ready" = ready ] || { echo "the notification service did not start" >&2; exit 1; }
echo "A private session bus at $address with a notification service on it."

HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS=$address \
/usr/bin/python3 - "$host" "$work/calls.jsonl" <<'PY'
import json, struct, subprocess, sys

host, calls = sys.argv[1], sys.argv[2]
proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
message = {"action": "kuv-safari-notify", "title": "KUV Images",
           "message": "sunset.png is in Downloads.", "sound": True}
body = json.dumps(message).encode()
proc.stdin.write(struct.pack("<I", len(body)) + body)
proc.stdin.flush()
(n,) = struct.unpack("<I", proc.stdout.read(4))
reply = json.loads(proc.stdout.read(n))
print("  -> " + json.dumps(message))
print("  <- " + json.dumps(reply, sort_keys=True))
proc.stdin.close()
status = proc.wait(timeout=20)
print("The notification service received:")
with open(calls, encoding="utf-8") as f:
    for line in f:
        print("  " + json.dumps(json.loads(line), sort_keys=True, ensure_ascii=False))
print("kuv-extension-host exited with status %d" % status)
PY
