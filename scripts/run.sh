#!/usr/bin/env bash
# Starts a simulated co-processor with its state in run/ (kept between runs; VYXEL_RUN_DIR names
# another) and opens an interactive shell on it in this terminal (with standard input not a
# terminal, it runs the command lines read from there). The simulator's log UART goes to
# run/vyxel-sim.log; leaving the shell (exit, Ctrl+D or Ctrl+]) stops the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
run=${VYXEL_RUN_DIR:-run}
bin=${BUILD_DIR:-build}/bin
mkdir -p "$run"
log=$run/vyxel-sim.log
"$bin/vyxel-sim" --state "$run" "$@" >"$log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
echo "vyxel-sim: state in $run/, log in $log (tail -f $log in another terminal)"
status=0
"$bin/vyxel-host" --sim "$run" shell || status=$?
if ! kill -0 "$sim" 2>/dev/null; then
  echo "vyxel-sim has stopped; the end of its log:"
  tail -n 20 "$log"
fi
exit "$status"
