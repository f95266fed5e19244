#!/bin/sh
# kuv-extension-host as a browser drives it: a temporary HOME whose Downloads
# folder is named by the desktop's user-dirs.dirs, a ZIP archive sent in
# base64 chunks, and an image fetched from a local web server, both saved
# into Downloads; then "wake", "bridge-session" and "legacy-api" relays to
# kuv-bridge-sim, which stands in for the desktop application's bridge on
# 127.0.0.1:18766. Every message and its decoded reply are printed.
# Usage: sh scripts/demo/50-extension.sh <bin-dir>
set -eu
bin_dir=${1:?usage: $0 <bin-dir>}
host="$bin_dir/kuv-extension-host"
sim="$bin_dir/kuv-bridge-sim"
for program in "$host" "$sim"; do
  [ -x "$program" ] || { echo "missing $program" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kuv-demo-extension.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/config" "$work/cache" "$work/site/gallery"
printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' > "$work/config/user-dirs.dirs"

/usr/bin/python3 - "$host" "$work" "$sim" <<'PY'
import base64, http.server, io, json, os, shutil, socketserver, struct, subprocess, sys, threading, zlib, zipfile

host, work, sim = sys.argv[1], sys.argv[2], sys.argv[3]

def png(width, height):
    rows = b"".join(b"\0" + bytes([(x * 255 // width) for x in range(width)] * 3) for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

image = png(64, 48)
with open(os.path.join(work, "site/gallery/sunset.png"), "wb") as f:
    f.write(image)

class Quiet(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=os.path.join(work, "site"), **k)
    def log_message(self, *a):
        pass

server = socketserver.TCPServer(("127.0.0.1", 0), Quiet)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
           XDG_CACHE_HOME=os.path.join(work, "cache"))
proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

def exchange(message, show=None):
    body = json.dumps(message).encode()
    proc.stdin.write(struct.pack("<I", len(body)) + body)
    proc.stdin.flush()
    (n,) = struct.unpack("<I", proc.stdout.read(4))
    reply = json.loads(proc.stdout.read(n))
    print("  -> " + json.dumps(show if show is not None else message))
    print("  <- " + json.dumps(reply, sort_keys=True, ensure_ascii=False))
    return reply

buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w") as archive:
    for i in range(3):
        archive.writestr("image-%d.png" % i, png(32 + 16 * i, 32))
data = buffer.getvalue()

print("An archive of %d bytes in chunks of 256:" % len(data))
exchange({"action": "kuv-safari-zip-begin", "transferId": "demo-1"})
for offset in range(0, len(data), 256):
    piece = data[offset:offset + 256]
    message = {"action": "kuv-safari-zip-chunk", "transferId": "demo-1", "offset": offset,
               "data": base64.b64encode(piece).decode()}
    shown = dict(message, data="<%d bytes of base64>" % len(message["data"]))
    exchange(message, shown)
exchange({"action": "kuv-safari-zip-chunk", "transferId": "demo-1", "offset": 0, "data": "AAAA"})
exchange({"action": "kuv-safari-zip-finish", "transferId": "demo-1", "totalBytes": len(data),
          "filename": "KUV/../Gallery\\sunset:set.zip"})

print("An image from the local web server, saved twice under the same name:")
url = "http://127.0.0.1:%d/gallery/sunset.png" % port
for _ in range(2):
    exchange({"action": "kuv-safari-download-image", "url": url,
              "pageUrl": "http://127.0.0.1:%d/gallery/" % port, "filename": "Pictures/sunset.png"})
exchange({"action": "kuv-safari-download-image", "url": "file:///etc/passwd"})

proc.stdin.close()
status = proc.wait(timeout=20)
downloads = os.path.join(work, "home/Downloads")
print("Downloads now holds:")
for folder, _, files in sorted(os.walk(downloads)):
    for name in sorted(files):
        path = os.path.join(folder, name)
        print("  %s (%d bytes)" % (os.path.relpath(path, downloads), os.path.getsize(path)))
with open(os.path.join(downloads, "KUV/Gallery/sunset_set.zip"), "rb") as f:
    assert f.read() == data, "the saved archive differs from the one sent"
with zipfile.ZipFile(os.path.join(downloads, "KUV/Gallery/sunset_set.zip")) as archive:
    print("  the archive opens: " + ", ".join(archive.namelist()))
with open(os.path.join(downloads, "Pictures/sunset (2).png"), "rb") as f:
    assert f.read() == image, "the saved image differs from the one served"
print("kuv-extension-host exited with status %d" % status)
server.shutdown()

# The bridge stand-in writes the application's bootstrap capability into its
# bundle; the extension's own bundle (the directory the browser starts the
# host from) carries a copy, as an installation would put it there.
app = os.path.join(work, "KUV.app")
stand_in = subprocess.Popen([sim, "--home", os.path.join(work, "home"), "--bundle", app, "--no-private"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
try:
    assert stand_in.stdout.readline().strip() == "ready", "kuv-bridge-sim did not start"
    bundle = os.path.join(work, "extension-bundle")
    os.makedirs(bundle)
    shutil.copy(os.path.join(app, "Contents/Resources/kuv-bootstrap-capability.txt"), bundle)
    os.symlink(os.path.realpath(host), os.path.join(bundle, "kuv-extension-host"))
    proc = subprocess.Popen([os.path.join(bundle, "kuv-extension-host")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    print("The desktop application's bridge, through kuv-extension-host:")
    exchange({"action": "wake"})
    exchange({"action": "bridge-session"})
    exchange({"action": "legacy-api", "path": "/downloads", "method": "post",
              "bodyJSON": json.dumps({"url": "https://example.invalid/video"})})
    exchange({"action": "legacy-api", "path": "media-formats"})
    exchange({"action": "legacy-api", "path": "../secrets"})
    proc.stdin.close()
    print("kuv-extension-host exited with status %d" % proc.wait(timeout=20))
finally:
    stand_in.terminate()
    stand_in.wait(timeout=20)
stand_in = None
print("With the bridge gone:")
proc = subprocess.Popen([os.path.join(bundle, "kuv-extension-host")], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, env=env)
exchange({"action": "wake"})
proc.stdin.close()
proc.wait(timeout=20)
PY
