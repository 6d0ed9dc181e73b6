#!/usr/bin/env python3
"""How soon a device waiting for changes hears of another device's change: each round
starts a long poll from the engine's newest revision, writes one progress change 300 ms
later and times from sending the change to the poll's answer. Prints
"<median ms> <max ms>".
Usage: poll_latency.py ENGINE_URL ROUNDS"""
import json
import statistics
import sys
import threading
import time
import urllib.request

base, rounds = sys.argv[1].rstrip("/"), int(sys.argv[2])


def get(path):
    with urllib.request.urlopen(base + path, timeout=60) as reply:
        return json.loads(reply.read())


def post(path, body):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.loads(reply.read())


delays = []
for n in range(rounds):
    since = get("/api/state/changes?since=0&ops=1")["rev"]
    answered = {}

    def poll():
        reply = get(f"/api/state/changes?since={since}&ops=1")
        answered["at"] = time.monotonic()
        answered["reply"] = reply

    waiter = threading.Thread(target=poll)
    waiter.start()
    time.sleep(0.3)
    sent = time.monotonic()
    post("/api/state/change", {"section": "progress", "reply": "rev",
                               "ops": [{"op": "set", "key": f"poll-{n}", "value": {"pos": n}}]})
    waiter.join()
    if "progress" not in answered["reply"].get("ops", {}):
        sys.exit(f"round {n}: the poll answered without the change: {answered['reply']}")
    delays.append((answered["at"] - sent) * 1000)
print(f"{statistics.median(delays):.2f} {max(delays):.2f}")
