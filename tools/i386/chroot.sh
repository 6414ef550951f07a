#!/bin/sh
# Runs a command inside an i386 userland made by tools/i386/userland.sh:
#   tools/i386/chroot.sh [--no-checkout] <dir> <command...>
# The checkout is bind-mounted at its own path (so build trees and their
# absolute paths are the same inside and out), with /proc, /sys, /dev,
# /dev/pts and /dev/shm. The command starts in the current directory when
# that is inside the checkout, else at its top, with a clean environment
# (CI and TERM pass through), with uname reporting i686.
#
# Everything is mounted in a private mount namespace, so no mount is seen
# outside it and none outlives it even if this script is killed; the mounts
# are also taken down in order when the command ends. Run as root.
set -eu

with_checkout=1
if [ "${1:-}" = --no-checkout ]; then with_checkout=0; shift; fi
if [ $# -lt 2 ]; then
  echo "usage: $0 [--no-checkout] <dir> <command...>" >&2
  exit 2
fi
dir=$1; shift
case $dir in /*) ;; *) dir=$(pwd)/$dir ;; esac
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x "$dir/bin/sh" ]; then
  echo "$0: $dir is no userland (make it with tools/i386/userland.sh)" >&2
  exit 1
fi

cwd=/
if [ $with_checkout = 1 ]; then
  case $(pwd)/ in "$top"/*) cwd=$(pwd) ;; *) cwd=$top ;; esac
fi

if [ "${APPLIANCE_CHROOT_NS:-}" != "$dir" ]; then
  export APPLIANCE_CHROOT_NS="$dir"
  exec unshare --mount --propagation private "$0" \
    $( [ $with_checkout = 1 ] || echo --no-checkout ) "$dir" "$@"
fi

# In the private mount namespace from here on.
mounted=""
unmount_all() {
  for m in $mounted; do umount -l "$m" 2>/dev/null || true; done
}
trap unmount_all EXIT
trap 'exit 130' INT TERM HUP
bind() { # bind <source> <target below dir> [ro]
  mkdir -p "$dir$2"
  mount --bind "$1" "$dir$2"
  if [ "${3:-}" = ro ]; then mount -o remount,bind,ro "$dir$2"; fi
  mounted="$dir$2 $mounted"
}

mkdir -p "$dir/proc"
mount -t proc proc "$dir/proc"
mounted="$dir/proc $mounted"
bind /sys /sys ro
bind /dev /dev
bind /dev/pts /dev/pts
bind /dev/shm /dev/shm
if [ $with_checkout = 1 ]; then
  bind "$top" "$top"
fi

status=0
env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI="$CI"} \
  setarch i686 chroot "$dir" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@" || status=$?
exit $status
