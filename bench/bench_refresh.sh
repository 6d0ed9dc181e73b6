#!/usr/bin/env bash
# Refresh benchmark: the interface's refresh of 500 subscriptions (headless Chromium against
# the engine) side by side with gPodder's command line (`gpo`) on the same loopback host of
# 500 feeds (50-300 items each), every reply delayed 50 ms, then 200 ms; the host answers
# conditional requests with 304 and sends gzip when asked.
#  - first refresh: nothing kept yet (gPodder: importing the list, which reads every feed;
#    Quarlo Pod: the refresh at start-up with no kept copies);
#  - second refresh: right after (gPodder: `gpo update`; Quarlo Pod: the Refresh button).
# Prints time, requests, feed bytes sent by the host and CPU (engine with its curl children
# and the browser's processes, against gpo and its children), with ratios, and the
# browser's peak memory (the page's process, its JS heap, all the browser's processes)
# and the longest task on the page's main thread.
# Targets: second refresh <= 0.5x gPodder's time, no feed body sent, CPU <= 0.5x;
# first refresh <= 0.5x the time and CPU <= 1x; browser memory <= 300 MB, no task > 200 ms.
# Usage: bench/bench_refresh.sh BUILD_DIR       (BENCH_REFRESH_FEEDS, BENCH_REFRESH_DELAYS)
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
BUILD_DIR=$(realpath "${1:-build}")
FEEDS=${BENCH_REFRESH_FEEDS:-500}
DELAYS=${BENCH_REFRESH_DELAYS:-"50 200"}

BENCH_NAME=bench_refresh
WORK=$(mktemp -d /tmp/quarlo-bench-refresh.XXXXXX)
source "$HERE/lib.sh"
HOST_PID=""
trap 'stop_pid "$HOST_PID"; bench_cleanup' EXIT
require_tools python3 node curl

# gPodder is the reference; installed here on demand, not with the build's tools.
if ! command -v gpo >/dev/null 2>&1; then
  echo "$BENCH_NAME: installing gPodder (the reference)"
  if [ "$(id -u)" = 0 ]; then apt-get install -y gpodder >"$WORK/apt.log" 2>&1
  else sudo apt-get install -y gpodder >"$WORK/apt.log" 2>&1; fi || bench_fail "could not install gpodder"
fi

export QUARLO_APP_DIR="$BUILD_DIR/app"
status=0
for delay in $DELAYS; do
  python3 "$HERE/refresh/feed_host.py" --port 0 --feeds "$FEEDS" --delay-ms "$delay" >"$WORK/host.out" 2>&1 &
  HOST_PID=$!
  port=""
  for _ in $(seq 1 600); do
    port=$(awk '/^PORT / {print $2}' "$WORK/host.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || bench_fail "the feed host did not start"
  base="http://127.0.0.1:$port"
  curl -s "$base/feeds.opml" -o "$WORK/feeds.opml"

  # gPodder with a home of its own.
  gp="$WORK/gpodder-$delay"
  mkdir -p "$gp"
  curl -s "$base/__reset" >/dev/null
  HOME=$gp GPODDER_HOME=$gp/data python3 "$HERE/refresh/timed.py" gpo import "$WORK/feeds.opml" >"$WORK/gp-first.json"
  curl -s "$base/__stats" >"$WORK/gp-first-host.json"
  curl -s "$base/__reset" >/dev/null
  HOME=$gp GPODDER_HOME=$gp/data python3 "$HERE/refresh/timed.py" gpo update >"$WORK/gp-second.json"
  curl -s "$base/__stats" >"$WORK/gp-second-host.json"

  node "$HERE/refresh/quarlo_refresh.mjs" "$base" "$FEEDS" >"$WORK/quarlo.json" 2>"$WORK/quarlo.err" \
    || { cat "$WORK/quarlo.err" >&2; bench_fail "the interface's refresh did not run"; }
  python3 "$HERE/refresh/report.py" "$WORK" "$delay" "$FEEDS" || status=1
  stop_pid "$HOST_PID"
  HOST_PID=""
done
exit $status
