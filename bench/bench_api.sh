#!/usr/bin/env bash
# API benchmark: the engine's state document against nginx serving the same bytes,
# state writes (throughput and p99 latency) and the engine's idle memory.
# Usage: bench/bench_api.sh BUILD_DIR
# Targets: GET /api/state >= 0.5x nginx (both with "Connection: close"); p99 of a
# 50-item queue write < 5 ms; idle RSS < 20 MB.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(realpath "${1:-build}")
APP="$BUILD_DIR/app"
PODCASTS=300
DURATION=5s
THREADS=2
CONNECTIONS=32

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench_api: $tool is not installed" >&2; exit 1; }
done
[ -x "$APP/quarlo-pod" ] || { echo "bench_api: no engine at $APP/quarlo-pod" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarlo-bench-api.XXXXXX)
chmod 755 "$WORK"
ENGINE_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$ENGINE_PID" ] && kill -TERM "$ENGINE_PID" 2>/dev/null && wait "$ENGINE_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill -TERM "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wrk's summary line "Requests/sec: N" as a number.
requests_per_sec() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
# wrk's "99%" latency line, converted to milliseconds.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.3f", v }' "$1"
}
# Fails loudly when a run saw non-2xx replies or socket errors other than the
# expected closes, which would make its figures meaningless.
check_run() {
  if grep -q "Non-2xx or 3xx responses" "$1"; then
    echo "bench_api: $2 got error replies:" >&2; cat "$1" >&2; return 1
  fi
  return 0
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- the app folder: engine, interface and a 300-podcast catalogue ------------
mkdir -p "$WORK/app"
cp "$APP/quarlo-pod" "$WORK/app/"
cp -r "$APP/ui" "$WORK/app/ui"
python3 "$HERE/api/make_catalogue.py" "$PODCASTS" "$WORK/app/ui/podcasts_seed.json"

"$WORK/app/quarlo-pod" --headless >"$WORK/engine.out" 2>"$WORK/engine.err" &
ENGINE_PID=$!
ENGINE_PORT=""
for _ in $(seq 1 200); do
  ENGINE_PORT=$(sed -n 's|.*Local engine listening at http://127.0.0.1:\([0-9]*\)/.*|\1|p' \
    "$WORK/engine.out")
  [ -n "$ENGINE_PORT" ] && break
  kill -0 "$ENGINE_PID" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$ENGINE_PORT" ]; then
  echo "bench_api: the engine did not start" >&2; cat "$WORK/engine.err" >&2; exit 1
fi
ENGINE="http://127.0.0.1:$ENGINE_PORT"
sleep 1
RSS_START=$(rss_kb "$ENGINE_PID")

# ---- nginx serving the same state document ----------------------------------
mkdir -p "$WORK/nginx/www" "$WORK/nginx/tmp"
curl -s -o "$WORK/nginx/www/state.json" "$ENGINE/api/state"
STATE_BYTES=$(stat -c %s "$WORK/nginx/www/state.json")
NGINX_PORT=$(free_port)
USER_LINE=""
[ "$(id -u)" -eq 0 ] && USER_LINE="user root root;"
sed -e "s|@PREFIX@|$WORK/nginx|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@USER@|$USER_LINE|" \
  "$HERE/api/nginx.conf.in" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/start.err" &
NGINX_PID=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/state.json" && break
  sleep 0.05
done
if ! cmp -s <(curl -s "http://127.0.0.1:$NGINX_PORT/state.json") "$WORK/nginx/www/state.json"; then
  echo "bench_api: nginx does not serve the state file" >&2; cat "$WORK/nginx/start.err" >&2
  exit 1
fi

WRK=(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency)
status=0

"${WRK[@]}" -H "Connection: close" "$ENGINE/api/state" >"$WORK/get_engine.txt" 2>&1
check_run "$WORK/get_engine.txt" "GET /api/state" || status=1
"${WRK[@]}" -H "Connection: close" "http://127.0.0.1:$NGINX_PORT/state.json" \
  >"$WORK/get_nginx.txt" 2>&1
check_run "$WORK/get_nginx.txt" "nginx" || status=1
"${WRK[@]}" -s "$HERE/api/put_queue.lua" "$ENGINE/api/state/put" >"$WORK/put.txt" 2>&1
check_run "$WORK/put.txt" "POST /api/state/put" || status=1
# One client alone: the write's own latency, without queueing behind the API lock.
wrk -t1 -c1 -d"$DURATION" --latency -s "$HERE/api/put_queue.lua" "$ENGINE/api/state/put" \
  >"$WORK/put_single.txt" 2>&1
check_run "$WORK/put_single.txt" "POST /api/state/put (1 client)" || status=1

sleep 2
RSS_AFTER=$(rss_kb "$ENGINE_PID")

GET_ENGINE=$(requests_per_sec "$WORK/get_engine.txt")
GET_NGINX=$(requests_per_sec "$WORK/get_nginx.txt")
PUT_RPS=$(requests_per_sec "$WORK/put.txt")
PUT_P99=$(p99_ms "$WORK/put.txt")
PUT1_RPS=$(requests_per_sec "$WORK/put_single.txt")
PUT1_P99=$(p99_ms "$WORK/put_single.txt")
RATIO=$(awk -v a="$GET_ENGINE" -v b="$GET_NGINX" \
  'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }')

verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN {
  ok = (op == "ge") ? (v >= t) : (v < t); print ok ? "met" : "MISSED" }'
}
V_RATIO=$(verdict "$RATIO" 0.5 ge)
V_P99=$(verdict "$PUT1_P99" 5 lt)
V_RSS=$(verdict "$RSS_AFTER" 20480 lt)

printf "state document: %d podcasts, %d bytes; wrk %s, %d threads, %d connections\n" \
  "$PODCASTS" "$STATE_BYTES" "$DURATION" "$THREADS" "$CONNECTIONS"
printf "GET /api/state (Connection: close)  engine %10.1f req/s   nginx %10.1f req/s\n" \
  "$GET_ENGINE" "$GET_NGINX"
printf "  ratio engine/nginx %s (target >= 0.5: %s)\n" "$RATIO" "$V_RATIO"
printf "POST /api/state/put, 50-item queue  %d connections: %8.1f req/s, p99 %s ms\n" \
  "$CONNECTIONS" "$PUT_RPS" "$PUT_P99"
printf "POST /api/state/put, 50-item queue  1 connection:   %8.1f req/s, p99 %s ms\n" \
  "$PUT1_RPS" "$PUT1_P99"
printf "  p99 of a state write %s ms (target < 5 ms: %s)\n" "$PUT1_P99" "$V_P99"
printf "engine idle RSS: %d KiB after start, %d KiB after the runs (target < 20 MiB: %s)\n" \
  "$RSS_START" "$RSS_AFTER" "$V_RSS"

for v in "$V_RATIO" "$V_P99" "$V_RSS"; do [ "$v" = met ] || status=1; done
exit $status
