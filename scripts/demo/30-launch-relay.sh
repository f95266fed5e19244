#!/bin/sh
# Launch and relay: the desktop application is not running; a browser asks the
# native host to relay "downloads". The host starts the application through
# kuv-open (here a fake bundle whose executable runs the bridge stand-in),
# waits until its bridge answers, relays the call and writes its trace.
#   sh scripts/demo/30-launch-relay.sh <bin-dir>     (inside the private network)
set -eu
bin=$(cd "${1:?usage: 30-launch-relay.sh <bin-dir>}" && pwd)
for program in kuv-native-host kuv-native-host-bridge kuv-open kuv-bridge-sim; do
  [ -x "$bin/$program" ] || { echo "missing $bin/$program" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kuv-demo-launch-XXXXXX")
cleanup() {
  if [ -s "$work/app.pid" ]; then
    kill "$(cat "$work/app.pid")" 2>/dev/null || true
    # Wait until the stand-in has let go of its ports.
    i=0
    while kill -0 "$(cat "$work/app.pid")" 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.05; i=$((i + 1))
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

home="$work/home"
bundle="$work/KUV.app"
mkdir -p "$home" "$bundle/Contents/MacOS" "$work/host"

cat > "$bundle/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>kuv-app</string>
  <key>CFBundleShortVersionString</key><string>2.1</string>
</dict></plist>
PLIST
# The "application": records its pid and how it was opened, then becomes the
# bridge stand-in, which writes the credentials the host reads and serves.
cat > "$bundle/Contents/MacOS/kuv-app" <<APP
#!/bin/sh
echo \$\$ > "$work/app.pid"
echo "opened with KUV_OPEN_BACKGROUND=\${KUV_OPEN_BACKGROUND-unset}" > "$work/app.log"
exec "$bin/kuv-bridge-sim" --home "$home" --bundle "$bundle" --private-delay 0.3
APP
chmod 755 "$bundle/Contents/MacOS/kuv-app"

cp "$bin/kuv-native-host" "$bin/kuv-native-host-bridge" "$bin/kuv-open" "$work/host/"
printf '%s\n' "$bundle" > "$work/host/app-path.txt"
# The user's settings: launching from the browser allowed, stay in the background.
mkdir -p "$home/Library/Application Support/KUV"
printf '{"launchFromBrowser": true, "bringToFrontOnBrowserDownload": false}\n' \
  > "$home/Library/Application Support/KUV/settings.json"

echo "application running before the message: $( [ -s "$work/app.pid" ] && echo yes || echo no)"
echo "browser -> host: {\"action\":\"legacy-api\",\"path\":\"downloads\",\"requestId\":\"demo-1\"}"
HOME="$home" python3 - "$work/host/kuv-native-host" <<'PY'
import json, struct, subprocess, sys
host = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
body = json.dumps({"action": "legacy-api", "path": "downloads", "requestId": "demo-1"}).encode()
host.stdin.write(struct.pack("<I", len(body)) + body)
host.stdin.flush()
(length,) = struct.unpack("<I", host.stdout.read(4))
print("host -> browser:", json.dumps(json.loads(host.stdout.read(length)), sort_keys=True))
host.stdin.close()
host.wait()
PY
echo "application running after the message: $( [ -s "$work/app.pid" ] && echo "yes (pid $(cat "$work/app.pid"))" || echo no)"
[ -f "$work/app.log" ] && cat "$work/app.log"
echo "trace file (mode $(stat -c %a "$home/Library/Application Support/KUV/Diagnostics/runtime-transport-trace.log")):"
cat "$home/Library/Application Support/KUV/Diagnostics/runtime-transport-trace.log"
