#!/bin/sh
# Installing and registering: `cmake --install` of this build into a temporary
# prefix, then the installed kuv-register writes the host manifests for the
# browsers found in a temporary HOME (Chromium and Firefox here; the others
# are skipped), lists them, checks that each host answers as its browser
# would start it, and removes them again.
# Usage: sh scripts/demo/70-install-register.sh <bin-dir>
set -eu
bin_dir=${1:?usage: $0 <bin-dir>}
build_dir=$(cd "$bin_dir/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kuv-demo-install.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
cmake --install "$build_dir" --prefix "$work/usr" >/dev/null
echo "installed:"
(cd "$work/usr" && find bin lib -mindepth 1 | sort | sed 's/^/  /')

export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME
mkdir -p "$HOME/.config/chromium" "$HOME/.mozilla" "$work/Applications/KUV.app/Contents"
printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>' \
  '<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>' \
  >"$work/Applications/KUV.app/Contents/Info.plist"
register="$work/usr/bin/kuv-register"
# kuv-register registers a user for themselves, never as root: run as root,
# the demo hands the home folder to "nobody" and registers as that user.
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$work"
  chown -R nobody "$HOME"
  register_as() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$register" "$@"; }
else
  register_as() { "$register" "$@"; }
fi

echo
echo "\$ kuv-register --app <bundle>"
register_as --app "$work/Applications/KUV.app"
echo
echo "\$ kuv-register --list"
register_as --list
echo
echo "\$ kuv-register --check"
register_as --check
echo
echo "Chromium's manifest for the native host:"
cat "$HOME/.config/chromium/NativeMessagingHosts/com.tamsory.kuv.native.json"
echo
echo "\$ kuv-register --browser safari"
register_as --browser safari 2>&1 | head -1 || true
echo
echo "\$ kuv-register --uninstall"
register_as --uninstall
