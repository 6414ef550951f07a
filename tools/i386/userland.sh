#!/bin/sh
# Makes (or reuses) an i386 Debian 12 userland in <dir> for building and
# testing the programs as 32-bit x86:
#   tools/i386/userland.sh <dir> [package...]
# The packages default to the Makefile's I386_PACKAGES (the build and test
# dependencies). Packages come from the Debian mirror that apt on this
# machine already uses (its sources are read, none is written here).
#
# <dir>/.userland-complete is written last, after debootstrap and the package
# installation: a userland without it is half made and is made anew.
# <dir>/.userland-packages keeps the package list that was installed; a
# changed list installs again. Run as root.
set -eu

usage() { echo "usage: $0 <dir> [package...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
dir=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
case $dir in /*) ;; *) dir=$(pwd)/$dir ;; esac

if [ $# -gt 0 ]; then
  packages="$*"
else
  packages=$(make --no-print-directory -s -C "$top" print-i386-packages)
fi
packages=$(printf '%s\n' $packages | sort -u | tr '\n' ' ')
release=bookworm
marker=$dir/.userland-complete
stamp=$dir/.userland-packages

# The mirror apt uses here for a suite: the first source (one-line
# sources.list or deb822 *.sources) of type deb whose suites include it and
# that is not limited to other architectures.
debian_mirror() {
  suite=$1
  {
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^[[:space:]]*deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]\{1,\}\)\{0,1\}\([^[:space:]]\{1,\}\)[[:space:]]\{1,\}'"$suite"'[[:space:]].*/\2/p' /etc/apt/sources.list
    fi
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v suite="$suite" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && index(" " suites " ", " " suite " ") &&
              (arch == "" || arch ~ /i386/) && enabled != "no")
            n = split(uris, u, " ")
          for (i = 1; i <= n; i++) print u[i]
          n = 0; types = suites = uris = arch = enabled = ""
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
          if (key == "types") types = $0; else if (key == "suites") suites = $0
          else if (key == "uris") uris = $0; else if (key == "architectures") arch = $0
          else if (key == "enabled") enabled = tolower($0) }
        END { flush() }' "$f"
    done
  } | head -n 1
}

# Refuses to delete or reuse a userland that still has something mounted
# inside it (a bind mount of the checkout would be deleted with it).
check_no_mounts() {
  if awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "$0: $dir still has mounts inside it; unmount them first" >&2
    exit 1
  fi
}

in_root() {
  "$here/chroot.sh" --no-checkout "$dir" "$@"
}

if [ -f "$marker" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ]; then
  exit 0
fi

check_no_mounts
if [ ! -f "$dir/.debootstrap-complete" ]; then
  mirror=$(debian_mirror $release)
  if [ -z "$mirror" ]; then
    echo "$0: no Debian $release source found in /etc/apt/sources.list{,.d}" >&2
    exit 1
  fi
  if ! command -v debootstrap >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  echo "making an i386 $release userland in $dir from $mirror"
  rm -rf --one-file-system "$dir"
  mkdir -p "$dir"
  debootstrap --arch=i386 --variant=minbase "$release" "$dir" "$mirror"
  # The same mirror for the updates; the security archive as apt has it here.
  security=$(debian_mirror $release-security)
  {
    echo "deb $mirror $release main"
    echo "deb $mirror $release-updates main"
    if [ -n "$security" ]; then echo "deb $security $release-security main"; fi
  } > "$dir/etc/apt/sources.list"
  # Nothing started by a package's installation runs inside the userland.
  printf '#!/bin/sh\nexit 101\n' > "$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  touch "$dir/.debootstrap-complete"
fi

rm -f "$marker"
cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
in_root sh -c 'export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq &&
  apt-get install -y -qq --no-install-recommends "$@" &&
  apt-get clean' sh $packages
printf '%s' "$packages" > "$stamp"
touch "$marker"
echo "i386 userland ready in $dir"
