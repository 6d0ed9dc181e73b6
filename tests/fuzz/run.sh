#!/usr/bin/env bash
# Runs fuzz targets for a time budget each and reports how many inputs each ran:
#   run.sh <fuzz build folder> <seconds per target> [target ...]
# New inputs the fuzzer finds go to <build>/corpus/<target>; the committed seeds in
# tests/fuzz/corpus/<target> are read only. A finding is saved under <build>/findings/
# and fails the run.
set -uo pipefail
build=$1
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json query range request id3)
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
status=0
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  if [ ! -x "$program" ]; then
    echo "fuzz_$target: not built (run: make fuzz)"
    status=1
    continue
  fi
  mkdir -p "$build/corpus/$target" "$build/findings"
  log="$build/fuzz_$target.log"
  "$program" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2560 \
    -artifact_prefix="$build/findings/$target-" "$build/corpus/$target" "$seeds/$target" \
    >"$log" 2>&1
  code=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $code -ne 0 ]; then
    echo "fuzz_$target: FINDING after ${runs:-?} inputs (exit $code); log $log"
    tail -n 40 "$log"
    status=1
  else
    echo "fuzz_$target: ${runs:-0} inputs in ${seconds}s, no finding"
  fi
done
exit $status
