#!/usr/bin/env bash
# Runs every benchmark against the built app folder and prints its figures.
# Usage: bench/run.sh BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${1:-build}")
export QUARLO_APP_DIR="$BUILD_DIR/app"
status=0
for script in bench/bench_*.sh; do
  [ -e "$script" ] || continue
  echo "== $script"
  bash "$script" "$BUILD_DIR" || status=1
done
if [ -f bench/ui_load.mjs ]; then
  echo "== bench/ui_load.mjs"
  node bench/ui_load.mjs || status=1
fi
if [ -f bench/ui_library.mjs ]; then
  echo "== bench/ui_library.mjs"
  node bench/ui_library.mjs || status=1
fi
exit $status
