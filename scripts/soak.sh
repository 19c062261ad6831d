#!/usr/bin/env bash
# make soak: the long fault runs against vyxel-sim, each bounded and stopping by itself.
#
# Power cuts: SIGKILL of vyxel-sim at random moments while writes stream, restarted each time;
# after every restart each finished write reads back and nothing else changed.
#   NVM objects through the nvm_test tool (SOAK_NVM_KILLS, default 600), the key storage
#   through the crypto tools (SOAK_KEY_KILLS, default 400), and the configuration (the Matter
#   switch and its start-up mode over channel 8, the node label and location through `matter
#   write`; SOAK_CONFIG_KILLS, default 400): 1,400 kills in all.
# Link chaos (SOAK_CHAOS_SECONDS, default 600): garbage, corrupted frames, re-syncs, CTS held and
#   reconnects at random moments while traffic runs on every channel; afterwards every service
#   answers, the heap is back to its figure before and the log shows no crash.
# SOAK_RUNS="power_cut_nvm link_chaos" runs only those (power_cut_nvm, power_cut_keys,
# power_cut_config, link_chaos). Ends with the figures of each run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tests="$build/host/tests"
nvm_kills=${SOAK_NVM_KILLS:-600}
key_kills=${SOAK_KEY_KILLS:-400}
config_kills=${SOAK_CONFIG_KILLS:-400}
chaos_seconds=${SOAK_CHAOS_SECONDS:-600}
runs=${SOAK_RUNS:-power_cut_nvm power_cut_keys power_cut_config link_chaos}
logs="$build/soak"
mkdir -p "$logs"
status=0

run() {
  local name=$1
  shift
  grep -qw -- "$name" <<< "$runs" || return 0
  echo "== $name"
  if "$@" > "$logs/$name.log" 2>&1; then
    echo "   passed"
  else
    echo "   FAILED: see $logs/$name.log"
    status=1
  fi
  grep -E "^(SIGKILLs|Key storage|Power cuts|Chaos)" "$logs/$name.log" | sed 's/^/   /' || true
}

run power_cut_nvm env VYXEL_NVM_KILLS="$nvm_kills" "$tests/e2e_nvm_test" \
  --gtest_filter='NvmEndToEnd.CompletedWritesSurviveSigkill'
run power_cut_keys env VYXEL_KEY_KILLS="$key_kills" "$tests/e2e_key_storage_kill_test"
run power_cut_config env VYXEL_CONFIG_KILLS="$config_kills" "$tests/e2e_config_kill_test"
run link_chaos env VYXEL_CHAOS_SECONDS="$chaos_seconds" "$tests/e2e_link_recovery_test" \
  --gtest_filter='LinkChaosE2e.*'
exit $status
