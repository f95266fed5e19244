#!/bin/sh
# Makes, once, a real Flatpak sandbox for the tests out of Debian packages
# only, and keeps it in $KUV_FLATPAK_DIR (default /var/tmp/kuv-flatpak):
# - a runtime, org.kuv.Platform//12: the clean Debian 12 of the package check
#   (scripts/check-package.sh --prepare, debootstrap) with flatpak-xdg-utils,
#   whose flatpak-spawn the hosts' Flatpak launcher runs;
# - an app org.mozilla.firefox with metadata written by hand and nothing in
#   it, in two branches: "stable" keeps ~/.mozilla (persistent=.mozilla, as
#   Flathub's Firefox does), "plain" keeps nothing;
# - both in an OSTree repository (repo/) with a file:// remote, the runtime
#   installed in a system installation (system/, for FLATPAK_SYSTEM_DIR), and
#   each app branch in a user installation of its own (user-stable/,
#   user-plain/) that a test copies to a home's ~/.local/share/flatpak.
# The tests start the sandbox with `flatpak run` as a user who is not root.
# Needs root and the Debian registry (run it outside the loopback-only
# namespace); nothing here needs /dev/fuse or a system bus.
#   flatpak-sandbox.sh --prepare   makes it when missing or out of date
set -eu
cd "$(dirname "$0")/.."

if [ "${1:-}" != --prepare ]; then
  echo "usage: $0 --prepare" >&2
  exit 2
fi

state="${KUV_FLATPAK_DIR:-/var/tmp/kuv-flatpak}"
# Written last: a run stopped half-way, or one of an older layout, is made again.
layout=1
if [ "$(cat "$state/ready" 2>/dev/null)" = "$layout" ]; then
  exit 0
fi

./scripts/check-package.sh --prepare
pristine="${KUV_DEB_CHECK_DIR:-/var/tmp/kuv-deb-check}/bookworm"

rm -rf "$state"
mkdir -p "$state/build"
build="$state/build"

# The runtime's root: the clean Debian 12 with flatpak-spawn added.
cp -a "$pristine" "$build/root"
cp /etc/resolv.conf "$build/root/etc/resolv.conf"
unshare --mount --fork sh -eu -c '
  mount -t proc proc "$1/proc"
  chroot "$1" sh -euc "
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq -o DPkg::Lock::Timeout=600
    apt-get install -y -qq --no-install-recommends flatpak-xdg-utils >/dev/null
    apt-get clean
  "
' sh "$build/root" >"$state/apt.log" 2>&1
rm -rf "$build/root/var/lib/apt/lists"/* "$build/root/usr/share/doc" "$build/root/usr/share/man" \
  "$build/root/usr/share/locale" "$build/root/usr/share/info"
: >"$build/root/etc/resolv.conf"

# A runtime is what the sandbox mounts at /usr, with the system's /etc in it.
mkdir -p "$build/runtime"
mv "$build/root/usr" "$build/runtime/files"
mv "$build/root/etc" "$build/runtime/files/etc"
# flatpak-spawn where a program in the sandbox looks for it, and ldconfig
# where flatpak runs it to make the sandbox's library cache.
ln -s ../libexec/flatpak-xdg-utils/flatpak-spawn "$build/runtime/files/bin/flatpak-spawn"
ln -s ../sbin/ldconfig "$build/runtime/files/bin/ldconfig"
cat >"$build/runtime/metadata" <<'EOF'
[Runtime]
name=org.kuv.Platform
runtime=org.kuv.Platform/x86_64/12
sdk=org.kuv.Platform/x86_64/12
EOF

for branch in stable plain; do
  # export/ holds what the app shows outside (nothing here); its presence
  # marks the app as finished for flatpak build-export.
  mkdir -p "$build/app-$branch/files" "$build/app-$branch/export"
  {
    echo '[Application]'
    echo 'name=org.mozilla.firefox'
    echo 'runtime=org.kuv.Platform/x86_64/12'
    echo 'command=sh'
    if [ "$branch" = stable ]; then
      echo
      echo '[Context]'
      echo 'persistent=.mozilla;'
    fi
  } >"$build/app-$branch/metadata"
done

repo="$state/repo"
flatpak build-export --runtime --files=files --disable-sandbox "$repo" "$build/runtime" 12 \
  >"$state/export.log" 2>&1
for branch in stable plain; do
  flatpak build-export --disable-sandbox "$repo" "$build/app-$branch" "$branch" \
    >>"$state/export.log" 2>&1
done
flatpak build-update-repo "$repo" >>"$state/export.log" 2>&1
rm -rf "$build"

# install_into SCOPE DIR REF [OPTION...]: DIR is the user installation for
# --user; the system one is always system/.
install_into() {
  scope=$1 dir=$2 ref=$3
  shift 3
  FLATPAK_SYSTEM_DIR="$state/system" FLATPAK_USER_DIR="$state/$dir" \
    flatpak remote-add --"$scope" --if-not-exists --no-gpg-verify kuv-local "file://$repo"
  FLATPAK_SYSTEM_DIR="$state/system" FLATPAK_USER_DIR="$state/$dir" \
    flatpak install --"$scope" --noninteractive -y "$@" kuv-local "$ref"
}
{
  install_into system system org.kuv.Platform//12
  for branch in stable plain; do
    install_into user "user-$branch" "org.mozilla.firefox//$branch" --no-deps
  done
} >"$state/install.log" 2>&1
chmod -R a+rX "$state"
echo "$layout" >"$state/ready"
