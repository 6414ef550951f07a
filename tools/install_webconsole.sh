#!/bin/sh
# Copies the web console into a web root: webconsole/ of the source tree and
# the third-party files it serves itself (tools/webvendor, installed from
# its package-lock.json with `npm ci`): uPlot's script, style sheet and
# licence under vendor/uplot/. Nothing is fetched at run time. Files are made
# readable by the proxy's workers.
#
#   tools/install_webconsole.sh <source-dir> <web-root>
set -eu
src=$1
dst=$2
rm -rf "$dst"
mkdir -p "$dst"
if [ -d "$src/webconsole" ]; then
  cp -R "$src/webconsole/." "$dst/"
fi
uplot="$src/tools/webvendor/node_modules/uplot"
if [ -f "$uplot/dist/uPlot.iife.min.js" ]; then
  mkdir -p "$dst/vendor/uplot"
  cp "$uplot/dist/uPlot.iife.min.js" "$uplot/dist/uPlot.min.css" "$uplot/LICENSE" "$uplot/package.json" \
    "$dst/vendor/uplot/"
else
  echo "install_webconsole.sh: uPlot is not installed (make web-deps); the console draws no charts" >&2
fi
find "$dst" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
