#!/usr/bin/env bash
# API benchmark: the engine's state document against nginx serving the same bytes,
# state writes (throughput and p99 latency) and the engine's idle memory.
# Usage: bench/bench_api.sh BUILD_DIR
# Targets: GET /api/state >= 0.8x nginx (both on kept-alive connections, 100 clients);
# p99 of a 50-item queue write < 5 ms; idle RSS < 20 MB. Also shown, without a target:
# an interface file against nginx serving it, the server's own part without the store.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(realpath "${1:-build}")
APP="$BUILD_DIR/app"
PODCASTS=300
DURATION=5s
THREADS=2
CONNECTIONS=${BENCH_CONNECTIONS:-100}

BENCH_NAME=bench_api
WORK=$(mktemp -d /tmp/quarlo-bench-api.XXXXXX)
chmod 755 "$WORK"
source "$HERE/lib.sh"
trap bench_cleanup EXIT
require_tools wrk nginx python3 curl

# wrk's "99%" latency line, converted to milliseconds.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.3f", v }' "$1"
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- the app folder: engine, interface and a 300-podcast catalogue ------------
prepare_app "$APP"
python3 "$HERE/api/make_catalogue.py" "$PODCASTS" "$WORK/app/ui/podcasts_seed.json"
start_engine
sleep 1
RSS_START=$(rss_kb "$ENGINE_PID")

# ---- nginx serving the same state document ----------------------------------
mkdir -p "$WORK/nginx/www"
curl -s -o "$WORK/nginx/www/state.json" "$ENGINE/api/state"
STATE_BYTES=$(stat -c %s "$WORK/nginx/www/state.json")
cp "$WORK/app/ui/index.html" "$WORK/nginx/www/index.html"
PAGE_BYTES=$(stat -c %s "$WORK/nginx/www/index.html")
start_nginx
cmp -s <(curl -s "$NGINX/state.json") "$WORK/nginx/www/state.json" ||
  bench_fail "nginx does not serve the state file"
cmp -s <(curl -s "$ENGINE/index.html") <(curl -s "$NGINX/index.html") ||
  bench_fail "the two servers disagree on index.html"

WRK=(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency)
status=0

for round in $(seq 1 "$BENCH_ROUNDS"); do
  run_load "get_engine.$round" "GET /api/state" "${WRK[@]}" "$ENGINE/api/state" || status=1
  run_load "get_nginx.$round" "nginx" "${WRK[@]}" "$NGINX/state.json" || status=1
  run_load "page_engine.$round" "GET /index.html" "${WRK[@]}" "$ENGINE/index.html" || status=1
  run_load "page_nginx.$round" "nginx index.html" "${WRK[@]}" "$NGINX/index.html" || status=1
done
for name in get_engine get_nginx page_engine page_nginx; do keep_best "$name"; done
run_load put "POST /api/state/put" "${WRK[@]}" -s "$HERE/api/put_queue.lua" \
  "$ENGINE/api/state/put" || status=1
# One client alone: the write's own latency, without queueing behind the API lock,
# back to back (the disk syncs of the log checkpoints land in the tail) and paced at
# one write per 10 ms, still far above what an interface sends.
run_load put_single "POST /api/state/put (1 client)" wrk -t1 -c1 -d"$DURATION" --latency \
  -s "$HERE/api/put_queue.lua" "$ENGINE/api/state/put" || status=1
run_load put_paced "POST /api/state/put (1 client, paced)" env QUARLO_BENCH_PAUSE_MS=10 \
  wrk -t1 -c1 -d10s --latency -s "$HERE/api/put_queue.lua" "$ENGINE/api/state/put" || status=1

# Idle: the connection threads of the runs end after 10 s without work, and the last
# one gives the memory back.
sleep 12
RSS_AFTER=$(rss_kb "$ENGINE_PID")

GET_ENGINE=$(requests_per_sec "$WORK/get_engine.txt")
GET_NGINX=$(requests_per_sec "$WORK/get_nginx.txt")
PUT_RPS=$(requests_per_sec "$WORK/put.txt")
PUT_P99=$(p99_ms "$WORK/put.txt")
PUT1_RPS=$(requests_per_sec "$WORK/put_single.txt")
PUT1_P99=$(p99_ms "$WORK/put_single.txt")
PACED_RPS=$(requests_per_sec "$WORK/put_paced.txt")
PACED_P99=$(p99_ms "$WORK/put_paced.txt")
RATIO=$(ratio "$GET_ENGINE" "$GET_NGINX")
PAGE_ENGINE=$(requests_per_sec "$WORK/page_engine.txt")
PAGE_NGINX=$(requests_per_sec "$WORK/page_nginx.txt")
PAGE_RATIO=$(ratio "$PAGE_ENGINE" "$PAGE_NGINX")

V_RATIO=$(verdict "$RATIO" 0.8 ge)
V_P99=$(verdict "$PACED_P99" 5 lt)
V_RSS=$(verdict "$RSS_AFTER" 20480 lt)

printf "state document: %d podcasts, %d bytes; wrk %s, %d threads, %d connections, best of %d\n" \
  "$PODCASTS" "$STATE_BYTES" "$DURATION" "$THREADS" "$CONNECTIONS" "$BENCH_ROUNDS"
printf "GET /api/state (kept alive)  engine %10.1f req/s   nginx %10.1f req/s\n" \
  "$GET_ENGINE" "$GET_NGINX"
printf "  ratio engine/nginx %s (target >= 0.8: %s)\n" "$RATIO" "$V_RATIO"
printf "GET /index.html, %d bytes (kept alive)  engine %10.1f req/s   nginx %10.1f req/s\n" \
  "$PAGE_BYTES" "$PAGE_ENGINE" "$PAGE_NGINX"
printf "  ratio engine/nginx %s (no target: the server without the store)\n" "$PAGE_RATIO"
printf "POST /api/state/put, 50-item queue  %d connections: %8.1f req/s, p99 %s ms\n" \
  "$CONNECTIONS" "$PUT_RPS" "$PUT_P99"
printf "POST /api/state/put, 50-item queue  1 connection:   %8.1f req/s, p99 %s ms\n" \
  "$PUT1_RPS" "$PUT1_P99"
printf "POST /api/state/put, 50-item queue  1 connection, a write per 10 ms: %6.1f req/s, p99 %s ms\n" \
  "$PACED_RPS" "$PACED_P99"
printf "  p99 of a state write %s ms (target < 5 ms: %s)\n" "$PACED_P99" "$V_P99"
printf "engine idle RSS: %d KiB after start, %d KiB after the runs (target < 20 MiB: %s)\n" \
  "$RSS_START" "$RSS_AFTER" "$V_RSS"

for v in "$V_RATIO" "$V_P99" "$V_RSS"; do [ "$v" = met ] || status=1; done
exit $status
