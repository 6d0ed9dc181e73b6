# Shared pieces of the benchmark scripts: sourced, not run. A script sets BENCH_NAME
# and WORK (its temp folder) first; `bench_cleanup` stops what these helpers start.
BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ENGINE_PID=""
NGINX_PID=""

bench_fail() { echo "$BENCH_NAME: $*" >&2; exit 1; }

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || bench_fail "$tool is not installed"
  done
}

stop_pid() {
  [ -n "$1" ] && kill -TERM "$1" 2>/dev/null && wait "$1" 2>/dev/null
  return 0
}

bench_cleanup() {
  stop_pid "$ENGINE_PID"
  stop_pid "$NGINX_PID"
  rm -rf "$WORK"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wrk's summary line "Requests/sec: N" as a number.
requests_per_sec() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
# Fails loudly when a run saw error replies, which would make its figures meaningless.
check_run() {
  if grep -q "Non-2xx or 3xx responses" "$1"; then
    echo "$BENCH_NAME: $2 got error replies:" >&2; cat "$1" >&2; return 1
  fi
  return 0
}
# Runs a load command (wrk and its arguments) into $WORK/<name>.txt and checks the run.
run_load() {
  local name=$1 label=$2
  shift 2
  "$@" >"$WORK/$name.txt" 2>&1
  check_run "$WORK/$name.txt" "$label"
}
# Load runs are repeated this many times per server, the servers taking turns, so a
# burst of other work on the machine does not land on one server only.
BENCH_ROUNDS=${BENCH_ROUNDS:-2}
# Of the runs $WORK/<name>.1.txt, .2.txt, ... keeps the one with the most requests per
# second as $WORK/<name>.txt.
keep_best() {
  local name=$1 best="" best_rps=-1 file rps
  for file in "$WORK/$name".[0-9]*.txt; do
    rps=$(requests_per_sec "$file")
    if awk -v a="${rps:-0}" -v b="$best_rps" 'BEGIN { exit !(a > b) }'; then
      best=$file
      best_rps=${rps:-0}
    fi
  done
  [ -n "$best" ] && cp "$best" "$WORK/$name.txt"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }'; }
# "met" when the value is at least (ge) or below (lt) the target.
verdict() { awk -v v="$1" -v t="$2" -v op="${3:-ge}" 'BEGIN {
  ok = (op == "ge") ? (v >= t) : (v < t); print ok ? "met" : "MISSED" }'
}

# Copies the engine and its interface into $WORK/app (a seed catalogue may be put
# there first by the caller: `prepare_app` then `start_engine`).
prepare_app() {
  [ -x "$1/quarlo-pod" ] || bench_fail "no engine at $1/quarlo-pod"
  mkdir -p "$WORK/app"
  cp "$1/quarlo-pod" "$WORK/app/"
  cp -r "$1/ui" "$WORK/app/ui"
}

# Starts the engine in $WORK/app headless; sets ENGINE_PID and ENGINE (its URL).
start_engine() {
  "$WORK/app/quarlo-pod" --headless >"$WORK/engine.out" 2>"$WORK/engine.err" &
  ENGINE_PID=$!
  local port="" _
  for _ in $(seq 1 200); do
    port=$(sed -n 's|.*Local engine listening at http://127.0.0.1:\([0-9]*\)/.*|\1|p' \
      "$WORK/engine.out")
    [ -n "$port" ] && break
    kill -0 "$ENGINE_PID" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$WORK/engine.err" >&2; bench_fail "the engine did not start"; }
  ENGINE="http://127.0.0.1:$port"
}

# Starts nginx serving $WORK/nginx/www (fill it first); sets NGINX_PID and NGINX.
start_nginx() {
  mkdir -p "$WORK/nginx/www" "$WORK/nginx/tmp"
  local port user_line="" _
  port=$(free_port)
  [ "$(id -u)" -eq 0 ] && user_line="user root root;"
  sed -e "s|@PREFIX@|$WORK/nginx|g" -e "s|@PORT@|$port|g" -e "s|@USER@|$user_line|" \
    "$BENCH_LIB_DIR/nginx.conf.in" >"$WORK/nginx/nginx.conf"
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/start.err" &
  NGINX_PID=$!
  NGINX="http://127.0.0.1:$port"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$NGINX/" && return 0
    sleep 0.05
  done
  cat "$WORK/nginx/start.err" >&2
  bench_fail "nginx did not start"
}
