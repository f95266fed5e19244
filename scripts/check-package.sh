#!/bin/sh
# Builds the Debian package from the normal build and checks it as a Debian
# maintainer would:
# - packing the same build twice gives the same bytes, every file dated alike;
# - lintian (-I --pedantic) shows no error and no warning;
# - on a clean Debian 12 (a minimal bookworm made by debootstrap, kept pristine
#   in $KUV_DEB_CHECK_DIR and copied for every check) apt-get installs it with
#   every library it needs, the installed commands work there without network,
#   the browser manifests are dpkg's conffiles, and `apt-get purge` leaves
#   nothing of the package under /etc, /usr or /var, not even what
#   kuv-register wrote there.
# Needs root and the Debian registry; the checks inside run without network.
#   check-package.sh            the whole check
#   check-package.sh --prepare  only fetches the clean Debian 12, if missing
set -eu
cd "$(dirname "$0")/.."

state="${KUV_DEB_CHECK_DIR:-/var/tmp/kuv-deb-check}"
pristine="$state/bookworm"
if [ ! -x "$pristine/usr/bin/apt-get" ]; then
  rm -rf "$pristine" "$pristine.new"
  mkdir -p "$state"
  # Made under another name and renamed when whole, so that a run stopped
  # half-way is never taken for a clean system.
  debootstrap --variant=minbase bookworm "$pristine.new" http://deb.debian.org/debian \
    >"$state/debootstrap.log"
  # The same archives a Debian 12 machine has: release, updates and security.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$pristine.new/etc/apt/sources.list.d/"
    : >"$pristine.new/etc/apt/sources.list"
  fi
  mv "$pristine.new" "$pristine"
fi
if [ "${1:-}" = --prepare ]; then
  exit 0
fi

rm -f build/kuv-helpers_*.deb
(cd build && cpack -G DEB >/dev/null)
deb="$(ls build/kuv-helpers_*_amd64.deb)"
dpkg-deb --field "$deb" Package Version Depends Recommends Enhances

# Reproducible: packing the same build again gives the same bytes, and every
# file in the package carries the date of the changelog's newest entry (or
# SOURCE_DATE_EPOCH), never the time it was built or packed.
again="$(mktemp -d)"
(cd build && cpack -G DEB -B "$again" >/dev/null)
if ! cmp "$deb" "$again/$(basename "$deb")"; then
  rm -rf "$again"
  echo "two packages of the same build differ" >&2
  exit 1
fi
rm -rf "$again"
dates="$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | awk '{print $4 " " $5}' |
  sort -u)"
echo "file dates: $dates"
if [ "$(printf '%s\n' "$dates" | wc -l)" -ne 1 ]; then
  echo "the package's files carry more than one date" >&2
  exit 1
fi

# lintian: an error or a warning fails the check.
# lintian runs as a user without rights (it warns against root), on a copy of
# the package that user can read; its status tells only whether it could run.
lintian_dir="$(mktemp -d)"
chmod 755 "$lintian_dir"
cp "$deb" "$lintian_dir/"
chmod 644 "$lintian_dir/$(basename "$deb")"
lintian_log="$lintian_dir/lintian.log"
if ! (cd "$lintian_dir" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME="$lintian_dir" lintian -I --pedantic --fail-on none "$(basename "$deb")") \
  >"$lintian_log" 2>&1; then
  cat "$lintian_log" >&2
  rm -rf "$lintian_dir"
  echo "lintian could not check the package" >&2
  exit 1
fi
cat "$lintian_log"
if grep -qE '^[EW]: ' "$lintian_log"; then
  rm -rf "$lintian_dir"
  echo "lintian reports errors or warnings" >&2
  exit 1
fi
rm -rf "$lintian_dir"

work="$(mktemp -d "$state/check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp -a "$pristine/." "$work/"
cp /etc/resolv.conf "$work/etc/resolv.conf"
cp "$deb" "$work/tmp/"
name="$(basename "$deb")"

# Every path under /etc, /usr and /var but apt's and dpkg's own bookkeeping.
cat >"$work/tmp/files.sh" <<'FILES'
find /etc /usr /var -xdev \( -path /var/cache -o -path /var/log -o -path /var/lib/apt \) -prune \
  -o -print | grep -Ev '^/var/lib/dpkg/.*-old$|^/etc/ld\.so\.cache$' | LC_ALL=C sort
FILES

# What runs on the clean system once the package is in: no network needed.
cat >"$work/tmp/smoke.sh" <<'SMOKE'
set -eu
kuv-torrent -capabilities
# dpkg owns the system-wide manifests, those under /etc as conffiles.
conffiles="$(dpkg-query -W -f='${Conffiles}\n' kuv-helpers | grep -c native-messaging-hosts)"
echo "conffiles: $conffiles"
test "$conffiles" -eq 4
for file in /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json \
            /etc/brave/native-messaging-hosts/com.tamsory.kuv.extension.json \
            /usr/lib/mozilla/native-messaging-hosts/com.tamsory.kuv.native.json; do
  grep -q '"path": "/usr/lib/kuv-helpers/kuv-' "$file"
done
export HOME=/root
# Root registers only for everyone (--system); a user registers for themselves.
if kuv-register 2>/tmp/root.err; then exit 1; fi
grep -q 'only with --system' /tmp/root.err
su kim -s /bin/sh -c 'mkdir -p ~/.config/chromium ~/.mozilla && kuv-register && kuv-register --list'
# The package ships no app-path.txt and no bootstrap capability: no link of the
# user's points at a file that is not there.
test -z "$(su kim -s /bin/sh -c 'find ~/.local/share/kuv-helpers -xtype l')"
# A browser starting the host: one framed option-state query in, one framed reply out.
body='{"action":"option-state-v20"}'
printf "\\$(printf %03o ${#body})\\000\\000\\000%s" "$body" |
  /usr/lib/kuv-helpers/kuv-native-host chrome-extension://noafpmgiiljgembdnbafhgipolaifbch/ |
  tail -c +5 >/tmp/reply
cat /tmp/reply; echo
grep -q '"optionPressed":false' /tmp/reply
su kim -s /bin/sh -c 'kuv-register --uninstall'
# System-wide: the package's own manifests (Chromium, Brave, Firefox) are left
# as they are, Chrome's folder (made before the package came, as Chrome's
# package would) gets kuv-register's, other names are written beside the
# package's, and the application's path beside the host; the purge must take
# all of these away.
kuv-register --system >/tmp/system.out
cat /tmp/system.out
test "$(grep -c 'is registered by the kuv-helpers package' /tmp/system.out)" -eq 6
test "$(grep -c '^chrome: registered ' /tmp/system.out)" -eq 2
kuv-register --system --native-host-name com.example.kuv.native \
  --extension-host-name com.example.kuv.extension | grep -c ': registered ' | grep -qx 8
mkdir -p /tmp/KUV.app/Contents
printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>' \
  '<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>' \
  >/tmp/KUV.app/Contents/Info.plist
kuv-register --system --app /tmp/KUV.app --browser chromium >/dev/null
test -s /usr/lib/kuv-helpers/app-path.txt
SMOKE

# Mounts live in a mount namespace of their own and vanish with it.
unshare --mount --fork sh -eu -c '
  work="$1"; name="$2"
  mount -t proc proc "$work/proc"
  chroot "$work" sh -euc "
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq -o DPkg::Lock::Timeout=600
    # The libraries the package depends on come first, so that the file lists
    # before its installation and after its purge can be compared.
    apt-get satisfy -y -qq --no-install-recommends \"\$(dpkg-deb --field /tmp/$name Depends)\" \
      >/dev/null 2>&1
    mkdir -p /etc/opt/chrome
    # A user of the machine, made before the package comes (useradd leaves
    # backups of the files it changes in /etc).
    useradd --create-home kim
    sh /tmp/files.sh >/tmp/files.before
    apt-get install -y -qq --no-install-recommends ./tmp/$name >/dev/null 2>&1
  "
  unshare --net chroot "$work" sh /tmp/smoke.sh
  chroot "$work" sh -euc "
    export DEBIAN_FRONTEND=noninteractive
    apt-get remove -y -qq kuv-helpers >/dev/null 2>&1
    test ! -e /usr/lib/kuv-helpers/kuv-native-host
    test -f /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json
    apt-get purge -y -qq kuv-helpers >/dev/null 2>&1
    sh /tmp/files.sh >/tmp/files.after
    if ! diff -u /tmp/files.before /tmp/files.after; then
      echo \"left behind after apt-get purge (+) or removed (-)\" >&2
      exit 1
    fi
  "
' sh "$work" "$name"
echo "package check passed: $name on a clean Debian 12"
