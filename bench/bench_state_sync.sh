#!/usr/bin/env bash
# State benchmark with a heavy listener's library: a 50 000-entry progress map (about
# 8.7 MB) and 500 subscriptions. Figures: reading such JSON (the engine's reader
# against the document model's own readers); /api/state/put of the whole map (the
# reference: what saving one place cost when the interface saved whole sections);
# one progress change through /api/state/change (p99, as the interface sends it, and
# with the whole section in the reply, and the p99 of the cheapest request in the
# same run for what the machine adds); a subscription change; GET /api/state (p99);
# how soon a waiting device hears of a change; the same change while another client
# reads GET /api/state back to back (p99 as a ratio to the cheapest request's); changes
# lost by three devices beside a client that reads a list and writes it back whole,
# with and without the revision it read ("baseRev"); the engine's memory after it all.
# Usage: bench/bench_state_sync.sh BUILD_DIR
# Targets: one progress change p99 < 5 ms, alone and beside a reader; whole-map put
# < 300 ms, compact or spaced; no change lost with baseRev; RSS after < 100 MB.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(realpath "${1:-build}")
APP="$BUILD_DIR/app"
ENTRIES=50000
SUBSCRIPTIONS=500
PUTS=5

BENCH_NAME=bench_state_sync
WORK=$(mktemp -d /tmp/quarlo-bench-state.XXXXXX)
chmod 755 "$WORK"
source "$HERE/lib.sh"
trap bench_cleanup EXIT
require_tools wrk python3 curl

p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.3f", v }' "$1"
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
post_ms() {  # POST a body file, print the whole request's time in ms (reply read too)
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary "@$2" "$ENGINE$1" |
    awk '{ if ($1 != 200) { print "status " $1 > "/dev/stderr"; exit 1 } printf "%.1f", $2 * 1000 }'
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- reading JSON: the engine's reader against the document model's own --------
MICRO="$BUILD_DIR/bench/micro_bench"
if [ -x "$MICRO" ]; then
  "$MICRO" --benchmark_filter='Reader' --benchmark_min_time=0.5 2>/dev/null |
    awk '/^BM_/ { printf "  %-32s %8s %s\n", $1, $2, $3 }'
fi

# ---- the engine with the library ---------------------------------------------
prepare_app "$APP"
start_engine
# Lost changes first, while the state is small (the writing-back client reads it all).
LOST=$(python3 "$HERE/state/lost_changes.py" "$ENGINE" 200) || bench_fail "the lost-change run failed"
read -r LOST_BASE LOST_PLAIN LOST_OF LOST_409 <<<"$LOST"
python3 "$HERE/state/make_library.py" "$ENTRIES" "$SUBSCRIPTIONS" "$WORK"
MAP_BYTES=$(stat -c %s "$WORK/progress.json")
status=0

PUT_TIMES=()
for _ in $(seq 1 "$PUTS"); do
  t=$(post_ms /api/state/put "$WORK/progress.json") || bench_fail "the whole-map put failed"
  PUT_TIMES+=("$t")
done
SPACED_TIMES=()
for _ in $(seq 1 "$PUTS"); do
  t=$(post_ms /api/state/put "$WORK/progress_spaced.json") || bench_fail "the spaced put failed"
  SPACED_TIMES+=("$t")
done
post_ms /api/state/put "$WORK/progress.json" >/dev/null || bench_fail "the whole-map put failed"
post_ms /api/state/put "$WORK/subscriptions.json" >/dev/null || bench_fail "subscriptions put failed"
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
PUT_MEDIAN=$(median "${PUT_TIMES[@]}")
SPACED_MEDIAN=$(median "${SPACED_TIMES[@]}")
STATE_BYTES=$(curl -s "$ENGINE/api/state" | wc -c)
# The first change after a whole-map put (or after start) reads the section into memory
# once; every change after it is the steady state the runs below measure.
printf '{"section":"progress","reply":"rev","ops":[{"op":"set","key":"first","value":1}]}' \
  >"$WORK/first_change.json"
FIRST_CHANGE=$(post_ms /api/state/change "$WORK/first_change.json") || bench_fail "a change failed"

# The cheapest request the engine answers, paced the same: what the machine itself
# adds to a request's time in this run (other programs, the scheduler).
run_load icon "GET /app-icon.png" env QUARLO_BENCH_PAUSE_MS=10 \
  wrk -t1 -c1 -d5s --latency -s "$HERE/state/paced_get.lua" "$ENGINE/app-icon.png" || status=1
# One client, a change every 10 ms (an interface sends one every 4 s while playing).
run_load change "progress change" env QUARLO_BENCH_KEYS="$ENTRIES" QUARLO_BENCH_PAUSE_MS=10 \
  wrk -t1 -c1 -d10s --latency -s "$HERE/state/change_progress.lua" "$ENGINE/api/state/change" ||
  status=1
run_load change_value "progress change, value in reply" env QUARLO_BENCH_KEYS="$ENTRIES" \
  QUARLO_BENCH_REPLY=value QUARLO_BENCH_PAUSE_MS=10 \
  wrk -t1 -c1 -d5s --latency -s "$HERE/state/change_progress.lua" "$ENGINE/api/state/change" ||
  status=1
run_load subs "subscription change" env QUARLO_BENCH_PAUSE_MS=10 \
  wrk -t1 -c1 -d5s --latency -s "$HERE/state/change_subscription.lua" "$ENGINE/api/state/change" ||
  status=1
run_load get "GET /api/state" wrk -t1 -c2 -d5s --latency -H "Connection: close" \
  "$ENGINE/api/state" || status=1
POLL=$(python3 "$HERE/state/poll_latency.py" "$ENGINE" 20) || status=1
# The change again while another client reads the whole state back to back.
wrk -t1 -c1 -d14s -H "Connection: close" "$ENGINE/api/state" >"$WORK/reader.txt" 2>&1 &
READER_PID=$!
sleep 1
run_load change_read "progress change beside a reader" env QUARLO_BENCH_KEYS="$ENTRIES" \
  QUARLO_BENCH_PAUSE_MS=10 \
  wrk -t1 -c1 -d10s --latency -s "$HERE/state/change_progress.lua" "$ENGINE/api/state/change" ||
  status=1
wait "$READER_PID"
check_run "$WORK/reader.txt" "the reader beside the changes" || status=1

sleep 2
RSS_AFTER=$(rss_kb "$ENGINE_PID")

ICON_P99=$(p99_ms "$WORK/icon.txt")
CHANGE_P99=$(p99_ms "$WORK/change.txt")
CHANGE_RPS=$(requests_per_sec "$WORK/change.txt")
VALUE_P99=$(p99_ms "$WORK/change_value.txt")
SUBS_P99=$(p99_ms "$WORK/subs.txt")
GET_P99=$(p99_ms "$WORK/get.txt")
GET_RPS=$(requests_per_sec "$WORK/get.txt")
RATIO=$(ratio "$PUT_MEDIAN" "$CHANGE_P99")
READ_CHANGE_P99=$(p99_ms "$WORK/change_read.txt")
READER_RPS=$(requests_per_sec "$WORK/reader.txt")
READ_RATIO=$(ratio "$READ_CHANGE_P99" "$ICON_P99")

V_CHANGE=$(verdict "$CHANGE_P99" 5 lt)
V_PUT=$(verdict "$PUT_MEDIAN" 300 lt)
V_SPACED=$(verdict "$SPACED_MEDIAN" 300 lt)
V_RSS=$(verdict "$RSS_AFTER" 102400 lt)
V_READ_CHANGE=$(verdict "$READ_CHANGE_P99" 5 lt)
V_LOST=$(verdict "$LOST_BASE" 1 lt)

printf "library: %d progress entries (%d bytes as a put body), %d subscriptions; state document %d bytes\n" \
  "$ENTRIES" "$MAP_BYTES" "$SUBSCRIPTIONS" "$STATE_BYTES"
printf "POST /api/state/put, whole progress map: median %s ms of %d (%s ms) (target < 300 ms: %s)\n" \
  "$PUT_MEDIAN" "$PUTS" "${PUT_TIMES[*]}" "$V_PUT"
printf "  the same map written with spacing: median %s ms (%s ms), %sx the compact put (target < 300 ms: %s)\n" \
  "$SPACED_MEDIAN" "${SPACED_TIMES[*]}" "$(ratio "$SPACED_MEDIAN" "$PUT_MEDIAN")" "$V_SPACED"
printf "POST /api/state/change, one progress entry, 1 client, a change per 10 ms: %.1f req/s, p99 %s ms (target < 5 ms: %s)\n" \
  "$CHANGE_RPS" "$CHANGE_P99" "$V_CHANGE"
printf "  the whole-map put takes %sx the p99 of one change\n" "$RATIO"
printf "  the first change after the put (reads the section into memory): %s ms\n" "$FIRST_CHANGE"
printf "  reference, the cheapest request (GET /app-icon.png) paced the same: p99 %s ms\n" "$ICON_P99"
printf "  the same change answered with the whole section: p99 %s ms\n" "$VALUE_P99"
printf "POST /api/state/change, subscribe or unsubscribe among %d: p99 %s ms\n" "$SUBSCRIPTIONS" "$SUBS_P99"
printf "GET /api/state (Connection: close), 2 clients: %.1f req/s, p99 %s ms\n" "$GET_RPS" "$GET_P99"
printf "a waiting device hears of a change after: median %s ms, max %s ms (of 20)\n" ${POLL:-"? ?"}
printf "POST /api/state/change beside a client reading GET /api/state back to back (%.1f reads/s): p99 %s ms, %sx the cheapest request's p99 (target < 5 ms: %s)\n" \
  "$READER_RPS" "$READ_CHANGE_P99" "$READ_RATIO" "$V_READ_CHANGE"
printf "three devices changing a list item by item beside a client writing it back whole: lost %s of %s changes with baseRev (%s writes refused with 409 and made again; target 0: %s), %s without (the reference)\n" \
  "$LOST_BASE" "$LOST_OF" "$LOST_409" "$V_LOST" "$LOST_PLAIN"
printf "engine RSS after the runs: %d KiB (target < 100 MiB: %s)\n" "$RSS_AFTER" "$V_RSS"

for v in "$V_CHANGE" "$V_PUT" "$V_SPACED" "$V_RSS" "$V_READ_CHANGE" "$V_LOST"; do [ "$v" = met ] || status=1; done
exit $status
