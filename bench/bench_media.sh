#!/usr/bin/env bash
# Media benchmark: the engine against nginx serving the same files, in one run.
#  - a 5 MiB offline episode fetched in 512 KiB range requests (throughput);
#  - a cached 20 KB icon (requests per second), the cache primed first through the
#    loopback fixture server.
# Usage: bench/bench_media.sh BUILD_DIR
# Targets: range throughput >= 0.9x nginx; cached icon >= 0.5x nginx. Both servers
# keep their connections alive, 100 clients.
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(dirname "$HERE")
BUILD_DIR=$(realpath "${1:-build}")
APP="$BUILD_DIR/app"
DURATION=${BENCH_DURATION:-5s}
THREADS=2
CONNECTIONS=${BENCH_CONNECTIONS:-100}

BENCH_NAME=bench_media
WORK=$(mktemp -d /tmp/quarlo-bench-media.XXXXXX)
chmod 755 "$WORK"
source "$HERE/lib.sh"
FIXTURE_PID=""
trap 'stop_pid "$FIXTURE_PID"; bench_cleanup' EXIT
require_tools wrk nginx python3 curl

# wrk's "Transfer/sec: 1.23GB" in MiB/s.
mib_per_sec() {
  awk '/^Transfer\/sec:/ {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v);
    if (unit == "B") v /= 1048576; else if (unit == "KB") v /= 1024;
    else if (unit == "GB") v *= 1024; else if (unit == "TB") v *= 1048576;
    printf "%.1f", v }' "$1"
}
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
prepare_app "$APP"
start_engine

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
mkdir -p "$WORK/nginx/www"
cp "$EPISODE" "$WORK/nginx/www/episode.mp3"
cp "$WORK/icon.png" "$WORK/nginx/www/icon.png"
ICON_BYTES=$(stat -c %s "$WORK/icon.png")
start_nginx
for range in 0-524287 2097152-2621439 4718592-5242879; do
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
for round in $(seq 1 "$BENCH_ROUNDS"); do
  run_load "range_engine.$round" "engine ranges" "${WRK[@]}" -s "$HERE/media/ranges.lua" \
    "$ENGINE/api/media/file/bench_episode.mp3" || status=1
  run_load "range_nginx.$round" "nginx ranges" "${WRK[@]}" -s "$HERE/media/ranges.lua" \
    "$NGINX/episode.mp3" || status=1
  run_load "icon_engine.$round" "engine icon" "${WRK[@]}" "$ENGINE/api/media/icon?$ICON_QUERY" ||
    status=1
  run_load "icon_nginx.$round" "nginx icon" "${WRK[@]}" "$NGINX/icon.png" || status=1
done
for name in range_engine range_nginx icon_engine icon_nginx; do keep_best "$name"; done

RANGE_ENGINE=$(mib_per_sec "$WORK/range_engine.txt")
RANGE_NGINX=$(mib_per_sec "$WORK/range_nginx.txt")
RANGE_ENGINE_RPS=$(requests_per_sec "$WORK/range_engine.txt")
RANGE_NGINX_RPS=$(requests_per_sec "$WORK/range_nginx.txt")
ICON_ENGINE=$(requests_per_sec "$WORK/icon_engine.txt")
ICON_NGINX=$(requests_per_sec "$WORK/icon_nginx.txt")
RANGE_RATIO=$(ratio "$RANGE_ENGINE" "$RANGE_NGINX")
ICON_RATIO=$(ratio "$ICON_ENGINE" "$ICON_NGINX")
V_RANGE=$(verdict "$RANGE_RATIO" 0.9)
V_ICON=$(verdict "$ICON_RATIO" 0.5)

printf "wrk %s, %d threads, %d connections, kept alive, best of %d\n" "$DURATION" "$THREADS" \
  "$CONNECTIONS" "$BENCH_ROUNDS"
printf "5 MiB episode in 512 KiB ranges  engine %8.1f MiB/s (%6.1f req/s)" \
  "$RANGE_ENGINE" "$RANGE_ENGINE_RPS"
printf "   nginx %8.1f MiB/s (%6.1f req/s)\n" \
  "$RANGE_NGINX" "$RANGE_NGINX_RPS"
printf "  ratio engine/nginx %s (target >= 0.9: %s)\n" "$RANGE_RATIO" "$V_RANGE"
printf "cached icon (%d bytes)        engine %8.1f req/s   nginx %8.1f req/s\n" \
  "$ICON_BYTES" "$ICON_ENGINE" "$ICON_NGINX"
printf "  ratio engine/nginx %s (target >= 0.5: %s)\n" "$ICON_RATIO" "$V_ICON"

for v in "$V_RANGE" "$V_ICON"; do [ "$v" = met ] || status=1; done
exit $status
