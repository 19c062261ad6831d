#!/usr/bin/env bash
# Puts matter.js (pinned by package-lock.json) and the interop script into the build tree:
# install.sh SOURCE_DIR DEST_DIR. npm runs only when the lock file changed since the last install.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$src/interop.mjs" "$src/controller.mjs" \
  "$src/example_device.mjs" "$dest/"
cp "$src/bad_input.mjs" "$dest/"
stamp="$dest/node_modules/.vyxel-lock-sha256"
want=$(sha256sum "$src/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
