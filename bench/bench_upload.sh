#!/usr/bin/env bash
# Upload memory: the engine's peak resident memory while it imports a 150 MiB file
# sent as Base64 in a JSON body (about 210 MB), as a ratio to the body's size.
# Target: below 1.5x (the body itself has to be received whole).
# Usage: bench/bench_upload.sh BUILD_DIR
set -uo pipefail
BENCH_NAME=upload
WORK=$(mktemp -d)
source "$(dirname "$0")/lib.sh"
trap bench_cleanup EXIT

prepare_app "$1/app"
export QUARLO_API_BASE=http://127.0.0.1:9
start_engine
python3 - "$ENGINE" "$ENGINE_PID" "$WORK/app/data/media" <<'PY' || bench_fail "the upload failed"
import base64, http.client, json, os, sys, urllib.parse
engine, pid, media = sys.argv[1], int(sys.argv[2]), sys.argv[3]
data = os.urandom(150 * 1024 * 1024)
body = json.dumps({"dataBase64": base64.b64encode(data).decode(), "fileName": "big.mp3"}).encode()
url = urllib.parse.urlparse(engine)
conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)
conn.request("POST", "/api/media/upload", body=body, headers={"Content-Type": "application/json"})
reply = conn.getresponse()
reply.read()
if reply.status != 200 or open(os.path.join(media, "big.mp3"), "rb").read() != data:
    sys.exit(1)
peak_kb = next(int(line.split()[1]) for line in open(f"/proc/{pid}/status")
               if line.startswith("VmHWM:"))
ratio = peak_kb * 1024 / len(body)
print(f"upload of a {len(body) / 1e6:.0f} MB body: engine peak {peak_kb / 1024:.0f} MiB "
      f"= {ratio:.2f}x the body (target < 1.5x: {'met' if ratio < 1.5 else 'MISSED'})")
PY
