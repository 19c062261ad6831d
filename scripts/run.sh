#!/usr/bin/env bash
# Starts a simulated co-processor with its state in run/ (kept between runs); its log UART
# prints here. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p run
echo "vyxel-sim: state in run/, log UART below; Ctrl+C stops the simulator."
exec build/bin/vyxel-sim --state run "$@"
