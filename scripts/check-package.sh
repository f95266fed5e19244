#!/bin/sh
# Builds the Debian package from the normal build, installs it with apt-get on
# a clean Debian 12 (a minimal bookworm made by debootstrap, kept pristine in
# $KUV_DEB_CHECK_DIR and copied for every check), and runs the installed
# commands there: the package must bring every library it needs.
# Needs root and the Debian registry; the checks inside run without network.
set -eu
cd "$(dirname "$0")/.."

(cd build && cpack -G DEB >/dev/null)
deb="$(ls build/kuv-helpers_*_amd64.deb)"
dpkg-deb --field "$deb" Package Version Depends

state="${KUV_DEB_CHECK_DIR:-/var/tmp/kuv-deb-check}"
pristine="$state/bookworm"
if [ ! -x "$pristine/usr/bin/apt-get" ]; then
  rm -rf "$pristine"
  mkdir -p "$state"
  debootstrap --variant=minbase bookworm "$pristine" http://deb.debian.org/debian >"$state/debootstrap.log"
  # The same archives a Debian 12 machine has: release, updates and security.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$pristine/etc/apt/sources.list.d/"
    : >"$pristine/etc/apt/sources.list"
  fi
fi

work="$(mktemp -d "$state/check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp -a "$pristine/." "$work/"
cp /etc/resolv.conf "$work/etc/resolv.conf"
cp "$deb" "$work/tmp/"
name="$(basename "$deb")"

# What runs on the clean system once the package is in: no network needed.
cat >"$work/tmp/smoke.sh" <<'SMOKE'
set -eu
kuv-torrent -capabilities
export HOME=/root
mkdir -p /root/.config/chromium /root/.mozilla
kuv-register
kuv-register --list
# A browser starting the host: one framed option-state query in, one framed reply out.
body='{"action":"option-state-v20"}'
printf "\\$(printf %03o ${#body})\\000\\000\\000%s" "$body" |
  /usr/lib/kuv-helpers/kuv-native-host chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/ |
  tail -c +5 >/tmp/reply
cat /tmp/reply; echo
grep -q '"optionPressed":false' /tmp/reply
kuv-register --uninstall
SMOKE

# Mounts live in a mount namespace of their own and vanish with it.
unshare --mount --fork sh -eu -c '
  work="$1"; name="$2"
  mount -t proc proc "$work/proc"
  chroot "$work" sh -euc "
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq -o DPkg::Lock::Timeout=600
    apt-get install -y -qq --no-install-recommends ./tmp/$name >/dev/null 2>&1
  "
  unshare --net chroot "$work" sh /tmp/smoke.sh
  chroot "$work" sh -euc "
    apt-get remove -y -qq kuv-helpers >/dev/null 2>&1
    test ! -e /usr/lib/kuv-helpers/kuv-native-host
  "
' sh "$work" "$name"
echo "package check passed: $name on a clean Debian 12"
