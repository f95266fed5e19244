#!/bin/sh
# Installing and registering: `cmake --install` of this build into a temporary
# prefix, then the installed kuv-register writes the host manifests for the
# browsers found in a temporary HOME (Chromium and Firefox here; the others
# are skipped), lists them, and removes them again.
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
unset XDG_CONFIG_HOME
mkdir -p "$HOME/.config/chromium" "$HOME/.mozilla" "$work/Applications/KUV.app"
register="$work/usr/bin/kuv-register"

echo
echo "\$ kuv-register --app <bundle>"
"$register" --app "$work/Applications/KUV.app"
echo
echo "\$ kuv-register --list"
"$register" --list
echo
echo "Chromium's manifest for the native host:"
cat "$HOME/.config/chromium/NativeMessagingHosts/com.tamsory.kuv.native.json"
echo
echo "\$ kuv-register --browser safari"
"$register" --browser safari 2>&1 | head -1 || true
echo
echo "\$ kuv-register --uninstall"
"$register" --uninstall
