#!/bin/sh
# Builds the Debian source package from this tree and its binary packages in
# a clean Debian 12, and checks them as a Debian maintainer would:
# - the source package (dpkg-source -b) builds with only its Build-Depends
#   installed, as a user who is not root (Rules-Requires-Root: no), without
#   network;
# - two builds give the same bytes (the second with SOURCE_DATE_EPOCH set
#   but empty), every file of a package dated alike;
# - lintian -I --pedantic on the .changes (the .dsc, the .buildinfo and
#   every .deb) shows no error, no warning and no hardening tag;
# - each binary package installs alone with apt-get and purges leaving
#   nothing (the browser manifests under /etc are conffiles that stay after
#   a removal);
# - installed together, after what kuv-register --system (with --app)
#   writes, apt-get purge leaves nothing of the packages under /etc, /usr or
#   /var;
# - autopkgtest (debian/tests) passes against the three packages, in a
#   network namespace with loopback only.
# The clean Debian 12 is a minimal bookworm made by debootstrap, kept
# pristine in $KUV_DEB_CHECK_DIR. Two copies of it are kept beside it, one
# with the Build-Depends installed and one with what the packages and their
# tests need, each made afresh when that list changes; every run works on
# copies of those. The archives apt fetches are kept too.
# Needs root and the Debian registry; the builds and the tests run without
# network.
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

work="$(mktemp -d "$state/check.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$state/archives/partial" "$work/out"

version="$(dpkg-parsechangelog --show-field Version)"
upstream="${version%-*}"
epoch="$(dpkg-parsechangelog --show-field Timestamp)"

# The upstream tarball: the files git tracks (as they are in the tree),
# without debian/, in a fixed order with fixed owners and dates.
git ls-files -z | tr '\0' '\n' | grep -v '^debian/' | LC_ALL=C sort >"$work/files"
tar --create --file=- --files-from="$work/files" --transform="s,^,kuv-helpers-$upstream/," \
  --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode=u+w,go-w |
  xz -6 >"$work/out/kuv-helpers_$upstream.orig.tar.xz"
mkdir "$work/out/kuv-helpers-$upstream"
git ls-files -z debian | tr '\0' '\n' | tar --create --file=- --files-from=- |
  tar --extract --file=- --directory="$work/out/kuv-helpers-$upstream"
tar --extract --file="$work/out/kuv-helpers_$upstream.orig.tar.xz" --directory="$work/out"

# chroot_in ROOT [--net] SCRIPT ARG...: the script runs as root in a copy of
# the clean Debian 12, with /proc and the kept apt archives mounted in a
# mount namespace of its own (they vanish with it); without --net, in a
# network namespace that has loopback only.
chroot_in() {
  root=$1
  shift
  net=--net
  if [ "$1" = --net ]; then
    net=
    shift
  fi
  script=$1
  shift
  # shellcheck disable=SC2086
  unshare --mount $net --fork sh -eu -c '
    root=$1; archives=$2; script=$3; shift 3
    ip link set lo up 2>/dev/null || true
    mount -t proc proc "$root/proc"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" sh -euc "$script" sh "$@"
  ' sh "$root" "$state/archives" "$script" "$@"
}

fresh_root() {
  cp -a "$pristine/." "$1/"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  cat >"$1/etc/apt/apt.conf.d/90kuv-check" <<'APT'
APT::Install-Recommends "false";
DPkg::Lock::Timeout "600";
Dpkg::Use-Pty "0";
Binary::apt::APT::Keep-Downloaded-Packages "true";
APT
}

# kept_root NAME NEEDS SETUP: a copy of the clean Debian 12 with NEEDS (an
# apt dependency list) installed from the registry and SETUP run after, kept
# in $state for the next run as long as NEEDS and SETUP stay the same (one
# with other ones is made afresh, and the old one removed); prints its path.
kept_root() {
  key=$(printf '%s\n%s\n' "$2" "$3" | sha256sum | cut -c1-16)
  kept="$state/$1-$key"
  if [ ! -f "$kept/.kuv-ready" ]; then
    for old in "$state/$1"-*; do
      [ -e "$old" ] && rm -rf "$old"
    done
    mkdir "$kept"
    fresh_root "$kept"
    chroot_in "$kept" --net '
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get satisfy -y -qq "$1" >/dev/null
      eval "$2"
    ' "$2" "$3" >&2
    # Written last, so that a run stopped half-way is never taken for whole.
    : >"$kept/.kuv-ready"
  fi
  printf '%s\n' "$kept"
}

# copy_root FROM TO: a root of this run's own, from a kept one.
copy_root() {
  mkdir "$2"
  cp -a "$1/." "$2/"
  rm -f "$2/.kuv-ready"
}

# --- The build: the source package, then twice its binary packages --------
# Only what the source package names, with build-essential (as apt-get
# build-dep installs it), and a user to build as.
build_depends=$(perl -MDpkg::Control::Info -e '
  my $depends = Dpkg::Control::Info->new("debian/control")->get_source->{"Build-Depends"};
  $depends =~ s/\s+/ /g;
  print $depends;')
build="$work/build"
kept=$(kept_root build-root "build-essential, $build_depends" 'useradd --create-home builder')
copy_root "$kept" "$build"
mkdir -p "$build/build"
cp -a "$work/out/kuv-helpers_$upstream.orig.tar.xz" "$work/out/kuv-helpers-$upstream" \
  "$build/build/"
chroot_in "$build" '
  chown -R builder:builder /build
  cd /build
  su builder -c "dpkg-source --build kuv-helpers-$1" >/dev/null
' "$upstream"

# Each build unpacks the .dsc afresh in the same folder, as the builder.
for round in 1 2; do
  if [ "$round" = 1 ]; then
    date_setting="unset SOURCE_DATE_EPOCH"
  else
    date_setting="export SOURCE_DATE_EPOCH="
  fi
  chroot_in "$build" "
    cd /build
    rm -rf kuv-helpers-$upstream
    su builder -c '
      $date_setting
      dpkg-source --extract kuv-helpers_$version.dsc kuv-helpers-$upstream >/dev/null
      cd kuv-helpers-$upstream && dpkg-buildpackage -us -uc >/build/build.log 2>&1 ||
        { tail -n 60 /build/build.log; exit 1; }
    '
    mkdir -p /build/round-$round
    mv /build/*.deb /build/*.changes /build/*.buildinfo /build/build.log /build/round-$round/
  "
done
rounds="$build/build"
ls "$rounds/round-1"
for deb in "$rounds"/round-1/*.deb; do
  name=$(basename "$deb")
  if ! cmp "$deb" "$rounds/round-2/$name"; then
    echo "two builds of the same source give different $name" >&2
    exit 1
  fi
  # Every file in a package carries the date of the changelog's newest entry.
  dates="$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{print $4 " " $5}' |
    sort -u)"
  if [ "$(printf '%s\n' "$dates" | wc -l)" -ne 1 ] ||
    [ "$dates" != "$(TZ=UTC0 date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ]; then
    echo "$name: its files are dated $dates, not by the changelog" >&2
    exit 1
  fi
done
echo "two builds are identical: $(cd "$rounds/round-1" && ls -- *.deb | tr '\n' ' ')"
cp "$build/build/kuv-helpers_$version.dsc" "$build/build/kuv-helpers_$upstream.orig.tar.xz" \
  "$build/build"/kuv-helpers_"$version".debian.tar.* "$rounds"/round-1/* "$work/out/"
rm -rf "$build"

# --- lintian --------------------------------------------------------------
# lintian runs as a user without rights (it warns against root), on copies
# that user can read; its status tells only whether it could run. The
# .changes names the .dsc, the .buildinfo and every .deb.
chmod -R a+rX "$work/out"
chmod 755 "$work"
lintian_log="$work/lintian.log"
if ! (cd "$work/out" && setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME="$work/out" lintian -I --pedantic --fail-on none \
  "kuv-helpers_${version}_amd64.changes") >"$lintian_log" 2>&1; then
  cat "$lintian_log" >&2
  echo "lintian could not check the packages" >&2
  exit 1
fi
cat "$lintian_log"
if grep -qE '^[EW]: ' "$lintian_log"; then
  echo "lintian reports errors or warnings" >&2
  exit 1
fi
if grep -q 'hardening-' "$lintian_log"; then
  echo "lintian finds a program built without Debian's hardening flags" >&2
  exit 1
fi

# --- Installing, autopkgtest, purging ---------------------------------------
# Every path under /etc, /usr and /var but apt's and dpkg's own bookkeeping.
files_script='find /etc /usr /var -xdev \( -path /var/cache -o -path /var/log -o -path /var/lib/apt \) -prune \
  -o -print | grep -Ev "^/var/lib/dpkg/.*-old\$|^/etc/ld\.so\.cache\$" | LC_ALL=C sort'

# What the packages need comes from the registry first, with autopkgtest and
# the tests' own needs; everything after runs without network, so apt finds
# no other source. A browser vendor's folder is made before the packages
# come, as its own package would, and a user of the machine (useradd leaves
# backups of the files it changes in /etc).
needs=""
for deb in "$work/out"/kuv-torrent_*.deb "$work/out"/kuv-browser-helpers_*.deb; do
  needs="$needs${needs:+, }$(dpkg-deb --field "$deb" Depends)"
done
test_needs=$(sed -n 's/^Depends://p' debian/tests/control | tr ',' '\n' |
  grep -v -e '^ *kuv-' -e '^ *$' | tr '\n' ',')
test_root="$work/test"
# autopkgtest's test dependencies from a source tree also want dpkg-dev.
kept=$(kept_root test-root "$needs, ${test_needs}autopkgtest, dpkg-dev" '
  rm -f /etc/apt/sources.list.d/*.sources /etc/apt/sources.list
  apt-get update -qq
  mkdir -p /etc/opt/chrome
  useradd --create-home kim')
copy_root "$kept" "$test_root"
mkdir -p "$test_root/tmp/debs" "$test_root/tmp/source"
cp "$work/out"/*.deb "$test_root/tmp/debs/"
rm -f "$test_root"/tmp/debs/*-dbgsym_*.deb
cp -a "$work/out/kuv-helpers-$upstream/." "$test_root/tmp/source/"
printf '%s\n' "$files_script" >"$test_root/tmp/files.sh"
chroot_in "$test_root" 'sh /tmp/files.sh >/tmp/files.before'

chroot_in "$test_root" '
  export DEBIAN_FRONTEND=noninteractive
  # files_as_before WHAT: nothing of the packages is left, nothing else gone.
  files_as_before() {
    sh /tmp/files.sh >/tmp/files.after
    if ! diff -u /tmp/files.before /tmp/files.after; then
      echo "left behind after $1 (+) or removed (-)" >&2
      exit 1
    fi
  }
  cd /tmp/debs
  # Each package alone.
  apt-get install -y -qq ./kuv-torrent_*.deb >/dev/null
  kuv-torrent -capabilities
  test ! -e /usr/bin/kuv-register
  apt-get purge -y -qq kuv-torrent >/dev/null
  files_as_before "apt-get purge kuv-torrent"
  apt-get install -y -qq ./kuv-browser-helpers_*.deb >/dev/null
  test ! -e /usr/bin/kuv-torrent
  apt-get remove -y -qq kuv-browser-helpers >/dev/null
  test ! -e /usr/lib/kuv-helpers/kuv-native-host
  test -f /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json
  apt-get purge -y -qq kuv-browser-helpers >/dev/null
  files_as_before "apt-get purge kuv-browser-helpers"

  # The three together. System-wide, the package'"'"'s own manifests
  # (Chromium, Brave, Firefox) are left as they are, Chrome'"'"'s folder gets
  # kuv-register'"'"'s, other names are written beside the package'"'"'s, and
  # the application'"'"'s path goes under /etc; the purge must take all of
  # these away.
  apt-get install -y -qq ./*.deb >/dev/null
  kuv-register --system >/tmp/system.out
  cat /tmp/system.out
  test "$(grep -c "is registered by the kuv-browser-helpers package" /tmp/system.out)" -eq 6
  test "$(grep -c "^chrome: registered " /tmp/system.out)" -eq 2
  kuv-register --system --native-host-name com.example.kuv.native \
    --extension-host-name com.example.kuv.extension | grep -c ": registered " | grep -qx 8
  mkdir -p /opt/KUV.app/Contents
  printf "%s\n" "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" \
    "<key>CFBundleShortVersionString</key><string>2.1</string></dict></plist>" \
    >/opt/KUV.app/Contents/Info.plist
  kuv-register --system --app /opt/KUV.app --browser chromium >/dev/null
  test -s /etc/kuv-helpers/app-path.txt
  rm -r /opt/KUV.app
  apt-get remove -y -qq kuv-helpers kuv-browser-helpers kuv-torrent >/dev/null
  test -f /etc/chromium/native-messaging-hosts/com.tamsory.kuv.native.json
  # Only kuv-browser-helpers has conffiles, so only it is left to purge
  # (apt knows the others no more).
  apt-get purge -y -qq kuv-browser-helpers >/dev/null
  files_as_before "apt-get purge"

  # Last, as it leaves the packages and its own apt source behind: autopkgtest
  # installs the three together and runs debian/tests as root and as kim.
  autopkgtest --user=kim --output-dir=/tmp/autopkgtest ./*.deb /tmp/source -- null
'
echo "package check passed: kuv-helpers $version built, tested and purged on a clean Debian 12"
