#!/usr/bin/env bash
# Puts the source of Debian's lwip package into DEST (the build tree), once. The firmware
# compiles lwIP itself with its own options; the source is never committed.
set -euo pipefail
dest=${1:?usage: fetch-lwip.sh DEST}
exec "$(dirname "$0")/fetch-source.sh" lwip "$dest" src/core/init.c
