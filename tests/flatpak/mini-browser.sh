# A browser in miniature, run inside the Flatpak sandbox by `sh -c`: it finds
# a native messaging host as Firefox does, from
# ~/.mozilla/native-messaging-hosts/NAME.json as the sandbox sees it, starts
# the program the manifest names with Firefox's two arguments (the manifest's
# path and the add-on's ID), sends one message and prints the reply.
#   sh -c "$(cat mini-browser.sh)" mini-browser NAME ADD-ON-ID MESSAGE
# A fork looks in a folder of its own: KUV_MANIFESTS names it below $HOME;
# with KUV_KIND=chromium it starts the program as Chromium does, with the
# extension's origin alone.
# Exit status: 0 a reply on stdout; 3 no manifest (Firefox: "No such native
# application"); 4 the manifest does not allow the add-on; 5 no whole reply.
set -u
name=$1
addon=$2
message=$3
manifest="$HOME/${KUV_MANIFESTS:-.mozilla/native-messaging-hosts}/$name.json"
if [ ! -f "$manifest" ]; then
  echo "No such native application $name" >&2
  exit 3
fi
# The manifests here are written two-space indented, one member a line.
path=$(sed -n 's/^  "path": "\(.*\)",\{0,1\}$/\1/p' "$manifest")
if ! grep -qxF "    \"$addon\"" "$manifest" && ! grep -qxF "    \"$addon\"," "$manifest"; then
  echo "$name does not allow $addon" >&2
  exit 4
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A frame: the length in four bytes, least significant first, then the bytes.
n=$(printf %s "$message" | wc -c)
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((n % 256)) $((n / 256 % 256)) \
  $((n / 65536 % 256)) $((n / 16777216)))" >"$work/request"
printf %s "$message" >>"$work/request"

if [ "${KUV_KIND:-firefox}" = chromium ]; then
  set -- "$addon"
else
  set -- "$manifest" "$addon"
fi
"$path" "$@" <"$work/request" >"$work/reply" 2>"$work/errors"
status=$?
length=$(head -c 4 "$work/reply" | od -An -tu4 | tr -d ' ')
if [ -z "$length" ] || [ "$(wc -c <"$work/reply")" -lt $((length + 4)) ]; then
  echo "no reply from $path (exit status $status)" >&2
  cat "$work/errors" >&2
  exit 5
fi
tail -c +5 "$work/reply" | head -c "$length"
