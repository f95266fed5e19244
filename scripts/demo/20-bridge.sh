#!/bin/sh
# kuv-native-host reaching the desktop application: kuv-bridge-sim stands in
# for the application's loopback bridge (127.0.0.1:18766/18767) and writes its
# credentials into a temporary HOME and app bundle; the host, started through a
# link beside "app-path.txt", answers a real "hello" and "prepared-job".
# Usage (inside the loopback-only namespace): sh scripts/demo/20-bridge.sh <bin-dir>
set -eu
bin_dir=${1:?usage: $0 <bin-dir>}
host="$bin_dir/kuv-native-host"
sim="$bin_dir/kuv-bridge-sim"
for program in "$host" "$sim"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done
python=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/kuv-demo-bridge.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/home" "$work/browser-host"
bundle="$work/home/Applications/KUV.app"

# The stand-in writes bridge-token, the bootstrap capability and Info.plist,
# then prints "ready"; its request log (credentials left out) goes to a file.
mkfifo "$work/ready"
"$sim" --home "$work/home" --bundle "$bundle" --bundle-version 2.1 --log-requests \
  >"$work/ready" 2>"$work/sim.log" &
sim_pid=$!
read -r line <"$work/ready"
[ "$line" = ready ] || { echo "kuv-bridge-sim did not start" >&2; exit 1; }
echo "kuv-bridge-sim is listening; it wrote:"
echo "  $bundle/Contents/Resources/kuv-bootstrap-capability.txt"
echo "  $work/home/Library/Application Support/KUV/bridge-token ($(stat -c %a "$work/home/Library/Application Support/KUV/bridge-token"))"

ln -s "$(cd "$(dirname "$host")" && pwd)/kuv-native-host" "$work/browser-host/kuv-native-host"
printf '%s\n' "$bundle" >"$work/browser-host/app-path.txt"

job='{"protocolVersion":"kuv-prepared-job-v1","extensionVersion":"2.1","appVersion":"2.1","sessionToken":"s","requestId":"demo-1","kind":"video","pageURL":"https://example.test/watch?v=1","canonicalURL":"https://example.test/v/1","title":"Demo clip","filename":"clip.mp4","sources":[{"url":"https://cdn.example.test/clip.mp4","headers":{},"cookies":[],"contentType":"video/mp4","expectedBytes":1048576,"role":"video"}]}'

# Writes the messages as frames, reads every framed reply and prints each
# message beside its decoded reply.
HOME="$work/home" "$python" - "$work/browser-host/kuv-native-host" \
  '{"type":"hello","extensionVersion":"2.1"}' \
  "{\"type\":\"prepared-job\",\"extensionVersion\":\"2.1\",\"job\":$job}" \
  '{"type":"hello","extensionVersion":"1.0"}' <<'PY'
import json, struct, subprocess, sys
host, messages = sys.argv[1], sys.argv[2:]
data = b"".join(struct.pack("<I", len(m.encode())) + m.encode() for m in messages)
out = subprocess.run([host], input=data, stdout=subprocess.PIPE, check=True).stdout
replies = []
while len(out) >= 4:
    (n,) = struct.unpack("<I", out[:4])
    replies.append(json.loads(out[4:4 + n]))
    out = out[4 + n:]
for message, reply in zip(messages, replies):
    shown = json.loads(message)
    if "job" in shown:
        shown["job"] = "{...prepared job \"%s\"...}" % shown["job"]["title"]
    print("  -> " + json.dumps(shown))
    if "sessionToken" in reply:
        reply["sessionToken"] = "<fresh session token>"
    print("  <- " + json.dumps(reply, sort_keys=True))
print("  %d replies for %d messages" % (len(replies), len(messages)))
PY

echo "what the stand-in received:"
sed 's/^/  /' "$work/sim.log"
