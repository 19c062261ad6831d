#!/usr/bin/env bash
# Installs the npm packages of a test folder, pinned by its package-lock.json, into the build
# tree: npm-install-pinned.sh SOURCE_DIR DEST_DIR [FILE...]. Copies package.json,
# package-lock.json, .npmrc and the FILEs of SOURCE_DIR to DEST_DIR and runs `npm ci` there,
# only when the lock file changed since the last install. Each `--native PACKAGE` is a package
# with a native part the tests load: where it ships no prebuilt binary for this machine, it is
# built here (node-gyp with Node's own headers, python3, make, g++).
set -euo pipefail
src=$1
dest=$2
shift 2
native=()
files=()
while [ $# -gt 0 ]; do
  if [ "$1" = --native ]; then
    native+=("$2")
    shift 2
  else
    files+=("$1")
    shift
  fi
done
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/.npmrc" "$dest/"
for file in "${files[@]}"; do
  cp "$src/$file" "$dest/"
done
stamp="$dest/node_modules/.vyxel-lock-sha256"
want=$(sha256sum "$src/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
for name in "${native[@]}"; do
  package="node_modules/$name"
  if ! node -e "require('node-gyp-build')(process.argv[1])" "$package" > /dev/null 2>&1; then
    echo "npm-install-pinned: building $package from source"
    nodedir=()
    if [ -d /usr/include/node ]; then nodedir=(--nodedir=/usr); fi
    # The node-gyp that comes with npm.
    gyp_js="$(dirname "$(readlink -f "$(command -v npm)")")/../node_modules/node-gyp/bin/node-gyp.js"
    (cd "$package" && node "$gyp_js" rebuild "${nodedir[@]}" --loglevel=error)
  fi
done
echo "$want" > "$stamp"
