#!/usr/bin/env bash
# make fuzz: builds every fuzz target with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (clang; the firmware side 32-bit in build-fuzz, the host side native in build-fuzz/host) and runs
# each for FUZZ_SECONDS (default 180). FUZZ_TARGETS="name ..." runs only those.
#
# Seeds are read from the corpus beside each target and never written; what a run adds to the
# corpus goes to build-fuzz/corpus/NAME, findings (crash-*, leak-*, timeout-*, oom-*) to
# build-fuzz/findings/NAME. Ends with one line per target: executions, corpus size, findings.
# Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-180}
jobs=${JOBS:-2}
build=${FUZZ_BUILD_DIR:-build-fuzz}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/sim-i386-clang.cmake -DVYXEL_FUZZ=ON
fi
cmake --build "$build" --target fuzz_targets -j"$jobs"
if [ ! -f "$build/host/CMakeCache.txt" ]; then
  cmake -S host -B "$build/host" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DVYXEL_FUZZ=ON -DVYXEL_SIM_PATH=unused -DVYXEL_SOURCE_ROOT="$root"
fi
cmake --build "$build/host" --target fuzz_targets -j"$jobs"

summary=()
found_any=0
while read -r program corpus options; do
  [ -n "$program" ] || continue
  name=$(basename "$program")
  if [ -n "${FUZZ_TARGETS:-}" ] && ! grep -qw -- "$name" <<< "$FUZZ_TARGETS"; then
    continue
  fi
  work="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$work" "$findings"
  log="$build/findings/$name.log"
  extra=()
  if [ -n "${options:-}" ]; then
    IFS=, read -r -a extra <<< "$options"
  fi
  echo "== $name: ${seconds} s"
  # The firmware's threads allocate outside the input's run: leak checks only on the host side.
  leaks=1
  case "$program" in "$root/$build/host/"*) ;; *) leaks=0 ;; esac
  set +e
  "$program" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks="$leaks" \
    -close_fd_mask=1 -artifact_prefix="$findings/" -timeout=30 -rss_limit_mb=4096 \
    "${extra[@]}" "$work" "$corpus" > "$log" 2>&1
  status=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  units=$(find "$work" -type f | wc -l)
  count=$(find "$findings" -type f | wc -l)
  if [ "$count" -gt 0 ] || { [ "$status" -ne 0 ] && [ -z "$execs" ]; }; then
    found_any=1
    echo "   finding(s): see $log and $findings"
  fi
  summary+=("$(printf '%-28s executions %10s  new corpus %6s  findings %3s  exit %s' \
    "$name" "${execs:-?}" "$units" "$count" "$status")")
done < <(cat "$build/fuzz/targets.txt" "$build/host/fuzz/targets.txt")

echo
echo "fuzzing: ${seconds} s per target"
printf '%s\n' "${summary[@]}"
exit "$found_any"
