#!/bin/sh
# Installs the Debian packages of a build into a throwaway copy of a userland
# made by tools/i386/userland.sh and runs tests/package/test_installed.py
# there against the installed programs:
#
#   tools/deb/smoke.sh <userland> <deb-dir>
#
# The copy is an overlay over the userland (a plain copy where overlays are
# not available), so the userland itself is never changed. apt installs the
# packages of the userland's architecture from <deb-dir>, which must lie
# inside the checkout (tools/i386/chroot.sh mounts only the checkout).
# Run as root.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 <userland> <deb-dir>" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
userland=$(cd "$1" && pwd)
debs=$(cd "$2" && pwd)

# Everything is mounted in a private mount namespace: nothing outlives it.
if [ "${APPLIANCE_SMOKE_NS:-}" != "$userland" ]; then
  export APPLIANCE_SMOKE_NS="$userland"
  exec unshare --mount --propagation private "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/appliance-smoke.XXXXXX")
root=$work/root
cleanup() {
  umount "$root" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
mkdir -p "$work/upper" "$work/work" "$root"
if ! mount -t overlay overlay -o "lowerdir=$userland,upperdir=$work/upper,workdir=$work/work" "$root" 2>/dev/null; then
  echo "smoke.sh: no overlay file system; copying the userland" >&2
  cp -a "$userland/." "$root/"
fi

arch=$(chroot "$root" dpkg --print-architecture)
set --
for p in appliance libapicore0 appliance-simulator; do
  deb=$(ls "$debs"/${p}_*_"$arch".deb 2>/dev/null | tail -n 1)
  if [ -z "$deb" ]; then
    echo "smoke.sh: no ${p} package for $arch in $debs" >&2
    exit 1
  fi
  set -- "$@" "$deb"
done
echo "smoke.sh: installing into a copy of $userland ($arch):" "$@"

# The checkout is mounted at its own path inside; the test starts there.
"$top/tools/i386/chroot.sh" "$root" sh -c '
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q --no-install-recommends "$@" >/tmp/apt-install.log 2>&1 ||
    { cat /tmp/apt-install.log >&2; exit 1; }
  dpkg-query -W -f="\${Package} \${Version} \${Architecture}\n" appliance libapicore0 appliance-simulator
  exec tools/isolate.sh /usr/bin/python3 tests/package/test_installed.py' sh "$@"
