#!/bin/sh
# Builds the Debian packages of this checkout with Debian's own tools
# (dpkg-buildpackage and debhelper, debian/):
#
#   tools/deb/build.sh [--source-only] <out-dir>
#
# The checkout's files (tracked and new ones git does not ignore) are copied
# to <out-dir>/src/appliance-<version>/ and built there, so nothing is
# written into the checkout or its parent; the .deb, .buildinfo and .changes
# files end up in <out-dir>. The web console's third-party files come from
# tools/webvendor/node_modules (make web-deps). --source-only stops after the copy (make deb32
# copies outside the i386 userland, which has no git, and builds inside).
# Build dependencies: debian/control (make deb installs them).
set -eu

source_only=0
if [ "${1:-}" = --source-only ]; then source_only=1; shift; fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--source-only] <out-dir>" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
case $out/ in
  "$top"/*) ;;
  *) echo "$0: warning: $out is outside the checkout" >&2 ;;
esac

version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$top/debian/changelog")
src=$out/src/appliance-$version

if [ ! -f "$src/.source-complete" ] || [ $source_only = 1 ]; then
  rm -rf "$out/src"
  mkdir -p "$src"
  if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
    # Files deleted but not yet committed are listed too; they are skipped.
    (cd "$top" && git ls-files -z --cached --others --exclude-standard |
      xargs -0 sh -c 'for f; do if [ -e "$f" ]; then printf "%s\0" "$f"; fi; done' sh |
      tar --null -T - -cf -) | tar -xf - -C "$src"
  else
    (cd "$top" && tar --exclude=./.git --exclude='./build*' --exclude=./.cache --exclude='./.sandbox*' \
      --exclude=node_modules --exclude=__pycache__ -cf - .) | tar -xf - -C "$src"
  fi
  # The third-party files the web console serves (make web-deps installs
  # them; git ignores them).
  if [ -d "$top/tools/webvendor/node_modules/uplot" ]; then
    mkdir -p "$src/tools/webvendor/node_modules"
    cp -R "$top/tools/webvendor/node_modules/uplot" "$src/tools/webvendor/node_modules/"
  fi
  : > "$src/.source-complete"
fi
[ $source_only = 1 ] && exit 0
# A copy is built once: the next build copies afresh.
rm -f "$src/.source-complete"

# debhelper points HOME into the build tree; a ccache of the caller's keeps
# serving the compiler there.
if command -v ccache >/dev/null 2>&1 && [ -z "${CCACHE_DIR:-}" ]; then
  CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null || true)
  if [ -n "$CCACHE_DIR" ]; then export CCACHE_DIR; else unset CCACHE_DIR; fi
fi

rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
(cd "$src" && dpkg-buildpackage -b -us -uc)
mv "$out"/src/*.deb "$out"/src/*.buildinfo "$out"/src/*.changes "$out"/
ls -l "$out"/*.deb
