#!/usr/bin/env bash
# Puts the source of a Debian source package into DEST (the build tree), once: the firmware
# compiles some of its dependencies itself, with its own options; their source is never committed.
# Adds source entries for the machine's own Debian mirror when it has none.
# usage: fetch-source.sh PACKAGE DEST MARKER   (MARKER: a file, relative to DEST, that a complete
# source tree has)
set -euo pipefail

package=${1:?usage: fetch-source.sh PACKAGE DEST MARKER}
dest=${2:?usage: fetch-source.sh PACKAGE DEST MARKER}
marker=${3:?usage: fetch-source.sh PACKAGE DEST MARKER}
if [ -f "$dest/$marker" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

has_sources() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

if ! has_sources; then
  echo "fetch-source: adding source entries for the machine's Debian mirror"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | $SUDO tee /etc/apt/sources.list.d/vyxel-deb-src.sources > /dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list \
      | $SUDO tee /etc/apt/sources.list.d/vyxel-deb-src.list > /dev/null
  else
    echo "fetch-source: no apt sources found" >&2
    exit 1
  fi
  $SUDO apt-get update -q
fi

command -v dpkg-source > /dev/null || $SUDO apt-get install -y -q --no-install-recommends dpkg-dev

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$package-*" | head -1)
if [ -z "$src" ] || [ ! -f "$src/$marker" ]; then
  # Perhaps the package lists predate the source entries.
  $SUDO apt-get update -q
  (cd "$work" && apt-get source -q "$package")
  src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$package-*" | head -1)
fi
if [ -z "$src" ] || [ ! -f "$src/$marker" ]; then
  echo "fetch-source: apt-get source $package gave no usable source" >&2
  exit 1
fi
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$src" "$dest"
echo "fetch-source: $package source in $dest"
