#!/usr/bin/env bash
# Media benchmark: the engine against nginx serving the same files, in one run.
#  - a 5 MiB offline episode fetched in 2 MiB range requests (throughput);
#  - a cached 20 KB icon (requests per second), the cache primed first through the
#    loopback fixture server.
# Usage: bench/bench_media.sh BUILD_DIR
# Targets: range throughput >= 0.7x nginx; cached icon >= 0.5x nginx. Every request
# carries "Connection: close" on both servers (the engine closes every connection).
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
BUILD_DIR=$(realpath "${1:-build}")
APP="$BUILD_DIR/app"
DURATION=${BENCH_DURATION:-5s}
THREADS=2
CONNECTIONS=${BENCH_CONNECTIONS:-16}

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench_media: $tool is not installed" >&2; exit 1; }
done
[ -x "$APP/quarlo-pod" ] || { echo "bench_media: no engine at $APP/quarlo-pod" >&2; exit 1; }

WORK=$(mktemp -d /tmp/quarlo-bench-media.XXXXXX)
chmod 755 "$WORK"
ENGINE_PID=""
NGINX_PID=""
FIXTURE_PID=""
stop_pid() {
  [ -n "$1" ] && kill -TERM "$1" 2>/dev/null && wait "$1" 2>/dev/null
}
cleanup() {
  stop_pid "$ENGINE_PID"
  stop_pid "$NGINX_PID"
  stop_pid "$FIXTURE_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
requests_per_sec() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
# wrk's "Transfer/sec: 1.23GB" in MiB/s.
mib_per_sec() {
  awk '/^Transfer\/sec:/ {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v);
    if (unit == "B") v /= 1048576; else if (unit == "KB") v /= 1024;
    else if (unit == "GB") v *= 1024; else if (unit == "TB") v *= 1048576;
    printf "%.1f", v }' "$1"
}
check_run() {
  if grep -q "Non-2xx or 3xx responses" "$1"; then
    echo "bench_media: $2 got wrong replies:" >&2; cat "$1" >&2; return 1
  fi
  return 0
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v >= t) ? "met" : "MISSED" }'; }

# ---- the fixture server: the outside host of the episode and the icon ----------
python3 "$REPO/tests/fixtures/media_server.py" >"$WORK/fixture.out" 2>/dev/null &
FIXTURE_PID=$!
FIXTURE_PORT=""
for _ in $(seq 1 100); do
  FIXTURE_PORT=$(awk '/^PORT / {print $2}' "$WORK/fixture.out")
  [ -n "$FIXTURE_PORT" ] && break
  sleep 0.05
done
[ -n "$FIXTURE_PORT" ] || { echo "bench_media: the fixture server did not start" >&2; exit 1; }
FIXTURE="http://127.0.0.1:$FIXTURE_PORT"

# ---- the engine, its offline episode and its primed icon cache -----------------
mkdir -p "$WORK/app"
cp "$APP/quarlo-pod" "$WORK/app/"
cp -r "$APP/ui" "$WORK/app/ui"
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
  echo "bench_media: the engine did not start" >&2; cat "$WORK/engine.err" >&2; exit 1
fi
ENGINE="http://127.0.0.1:$ENGINE_PORT"

curl -s -o "$WORK/download.json" -H "Content-Type: application/json" \
  -d "{\"url\":\"$FIXTURE/audio/big.mp3\",\"id\":\"bench_episode\"}" "$ENGINE/api/media/download"
EPISODE="$WORK/app/data/media/bench_episode.mp3"
if [ "$(stat -c %s "$EPISODE" 2>/dev/null)" != 5242880 ]; then
  echo "bench_media: the offline download failed:" >&2; cat "$WORK/download.json" >&2; exit 1
fi
ICON_URL="$FIXTURE/img/cover.png"
url_encode() {
  python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}
ICON_QUERY="url=$(url_encode "$ICON_URL")"
curl -s -o "$WORK/icon.png" "$ENGINE/api/media/icon?$ICON_QUERY"
ICON_KEY=$(printf '%s' "$ICON_URL" | md5sum | cut -d' ' -f1)
if ! cmp -s "$WORK/icon.png" "$WORK/app/data/icon_cache/$ICON_KEY.img"; then
  echo "bench_media: the icon cache was not primed" >&2; exit 1
fi
# From here on the icon must come from disk: the outside host goes away.
stop_pid "$FIXTURE_PID"
FIXTURE_PID=""

# ---- nginx serving the same two files -------------------------------------------
mkdir -p "$WORK/nginx/www" "$WORK/nginx/tmp"
cp "$EPISODE" "$WORK/nginx/www/episode.mp3"
cp "$WORK/icon.png" "$WORK/nginx/www/icon.png"
ICON_BYTES=$(stat -c %s "$WORK/icon.png")
NGINX_PORT=$(free_port)
USER_LINE=""
[ "$(id -u)" -eq 0 ] && USER_LINE="user root root;"
sed -e "s|@PREFIX@|$WORK/nginx|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@USER@|$USER_LINE|" \
  "$HERE/media/nginx.conf.in" >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/start.err" &
NGINX_PID=$!
NGINX="http://127.0.0.1:$NGINX_PORT"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$NGINX/icon.png" && break
  sleep 0.05
done
for range in 0-2097151 2097152-4194303 4194304-5242879; do
  for url in "$ENGINE/api/media/file/bench_episode.mp3" "$NGINX/episode.mp3"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -r "$range" "$url")
    [ "$code" = 206 ] || { echo "bench_media: $url answered $code to $range" >&2; exit 1; }
  done
  if ! cmp -s <(curl -s -r "$range" "$ENGINE/api/media/file/bench_episode.mp3") \
    <(curl -s -r "$range" "$NGINX/episode.mp3"); then
    echo "bench_media: the two servers disagree on $range" >&2; exit 1
  fi
done
if ! cmp -s <(curl -s "$ENGINE/api/media/icon?$ICON_QUERY") <(curl -s "$NGINX/icon.png"); then
  echo "bench_media: the two servers disagree on the icon" >&2; exit 1
fi

WRK=(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION")
status=0
"${WRK[@]}" -s "$HERE/media/ranges.lua" "$ENGINE/api/media/file/bench_episode.mp3" \
  >"$WORK/range_engine.txt" 2>&1
check_run "$WORK/range_engine.txt" "engine ranges" || status=1
"${WRK[@]}" -s "$HERE/media/ranges.lua" "$NGINX/episode.mp3" >"$WORK/range_nginx.txt" 2>&1
check_run "$WORK/range_nginx.txt" "nginx ranges" || status=1
"${WRK[@]}" -H "Connection: close" "$ENGINE/api/media/icon?$ICON_QUERY" \
  >"$WORK/icon_engine.txt" 2>&1
check_run "$WORK/icon_engine.txt" "engine icon" || status=1
"${WRK[@]}" -H "Connection: close" "$NGINX/icon.png" >"$WORK/icon_nginx.txt" 2>&1
check_run "$WORK/icon_nginx.txt" "nginx icon" || status=1

RANGE_ENGINE=$(mib_per_sec "$WORK/range_engine.txt")
RANGE_NGINX=$(mib_per_sec "$WORK/range_nginx.txt")
RANGE_ENGINE_RPS=$(requests_per_sec "$WORK/range_engine.txt")
RANGE_NGINX_RPS=$(requests_per_sec "$WORK/range_nginx.txt")
ICON_ENGINE=$(requests_per_sec "$WORK/icon_engine.txt")
ICON_NGINX=$(requests_per_sec "$WORK/icon_nginx.txt")
RANGE_RATIO=$(ratio "$RANGE_ENGINE" "$RANGE_NGINX")
ICON_RATIO=$(ratio "$ICON_ENGINE" "$ICON_NGINX")
V_RANGE=$(verdict "$RANGE_RATIO" 0.7)
V_ICON=$(verdict "$ICON_RATIO" 0.5)

printf "wrk %s, %d threads, %d connections, Connection: close\n" "$DURATION" "$THREADS" \
  "$CONNECTIONS"
printf "5 MiB episode in 2 MiB ranges  engine %8.1f MiB/s (%6.1f req/s)" \
  "$RANGE_ENGINE" "$RANGE_ENGINE_RPS"
printf "   nginx %8.1f MiB/s (%6.1f req/s)\n" \
  "$RANGE_NGINX" "$RANGE_NGINX_RPS"
printf "  ratio engine/nginx %s (target >= 0.7: %s)\n" "$RANGE_RATIO" "$V_RANGE"
printf "cached icon (%d bytes)        engine %8.1f req/s   nginx %8.1f req/s\n" \
  "$ICON_BYTES" "$ICON_ENGINE" "$ICON_NGINX"
printf "  ratio engine/nginx %s (target >= 0.5: %s)\n" "$ICON_RATIO" "$V_ICON"

for v in "$V_RANGE" "$V_ICON"; do [ "$v" = met ] || status=1; done
exit $status
