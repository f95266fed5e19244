#!/bin/sh
# kuv-native-host as a browser drives it: a temporary HOME and a fake installed
# desktop application, "app-path.txt" beside a copy of the host, then a few real
# frames on its stdin and every framed reply decoded.
# Usage: sh scripts/demo/10-native-host.sh <bin-dir>
set -eu
bin_dir=${1:?usage: $0 <bin-dir>}
host="$bin_dir/kuv-native-host"
[ -x "$host" ] || { echo "no kuv-native-host in $bin_dir" >&2; exit 1; }
python=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/kuv-demo-host.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home/Applications/KUV.app/Contents" "$work/browser-host"

cat > "$work/home/Applications/KUV.app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>app.kuv.desktop</string>
  <key>CFBundleShortVersionString</key><string>2.4.1</string>
</dict></plist>
PLIST
# The host reads app-path.txt from the directory of the path it was started by
# (argv[0]), here a symbolic link; the binary's real directory does not count.
ln -s "$(cd "$(dirname "$host")" && pwd)/kuv-native-host" "$work/browser-host/kuv-native-host"
printf '%s\n' "$work/home/Applications/KUV.app" > "$work/browser-host/app-path.txt"

# Frames: 4-byte little-endian length, then the UTF-8 JSON body.
frames() {
  "$python" - "$@" <<'PY'
import struct, sys
out = sys.stdout.buffer
for body in sys.argv[1:]:
    data = body.encode("utf-8")
    out.write(struct.pack("<I", len(data)) + data)
PY
}

# Prints each message beside its decoded reply (replies come back in order).
show() {
  "$python" -c '
import json, struct, sys
sent = sys.argv[1:]
data = sys.stdin.buffer.read()
replies = []
while len(data) >= 4:
    (n,) = struct.unpack("<I", data[:4])
    replies.append(data[4:4 + n].decode("utf-8"))
    data = data[4 + n:]
for i, body in enumerate(sent):
    print("  -> " + body)
    print("  <- " + (json.dumps(json.loads(replies[i]), sort_keys=True) if i < len(replies) else "(no reply)"))
if len(replies) != len(sent):
    print("  %d replies for %d messages" % (len(replies), len(sent)))
' "$@"
}

run() {
  echo "$1"; shift
  frames "$@" | env -u DISPLAY HOME="$work/home" "$work/browser-host/kuv-native-host" | show "$@"
  echo
}

run "Started as $work/browser-host/kuv-native-host (app-path.txt there names the bundle, version 2.4.1):" \
  '{"action":"option-state-v20"}' \
  '{"type":"download-everything"}' \
  '[1,2,3]' \
  '{"action":"bridge-session","allowLaunch":"yes"}' \
  '{"type":"hello","extensionVersion":"1.0.0"}'

echo "The same binary started from $bin_dir (no app-path.txt there): the version is empty."
frames '{"type":"unknown-kind"}' | env -u DISPLAY HOME="$work/home" "$host" | show '{"type":"unknown-kind"}'
echo

echo "A length field of 0 ends the host without a reply:"
printf '\000\000\000\000' > "$work/zero-length"
status=0
env -u DISPLAY HOME="$work/home" "$work/browser-host/kuv-native-host" \
  < "$work/zero-length" > "$work/zero-length.out" || status=$?
echo "  exit status $status, $(wc -c < "$work/zero-length.out") bytes written"
