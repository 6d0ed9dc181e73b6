#!/usr/bin/env python3
"""Changes lost when devices share one engine: three devices add items to one list
section item by item (and remove every fifth again), while a fourth client reads the
section and writes it back whole with an item of its own added, as an interface that
saves whole lists does. Run once with the whole writes carrying the revision they were
read at ("baseRev": a refused write is made again on the value the engine answers
with) and once without. Counts every acknowledged change missing at the end (an added
item gone, a removed item back). Prints
"<lost with baseRev> <lost without> <changes per run> <409 answers with baseRev>".
Usage: lost_changes.py ENGINE_URL [ITEMS_PER_DEVICE]"""
import json
import sys
import threading
import urllib.error
import urllib.request

base = sys.argv[1].rstrip("/")
per_device = int(sys.argv[2]) if len(sys.argv) > 2 else 200
DEVICES = 3


def call(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def run(section, with_base):
    status, _ = call("/api/state/put", {"section": section, "data": []})
    assert status == 200, status
    kept, removed, written = set(), set(), set()
    lock = threading.Lock()
    conflicts = [0]
    done = threading.Event()

    def device(n):
        for i in range(per_device):
            item = f"d{n}-{i}"
            status, _ = call("/api/state/change", {
                "section": section, "reply": "rev",
                "ops": [{"op": "insert", "item": {"id": item}}]})
            assert status == 200, status
            with lock:
                kept.add(item)
            if i % 5 == 4:
                gone = f"d{n}-{i - 2}"
                status, _ = call("/api/state/change", {
                    "section": section, "reply": "rev", "ops": [{"op": "remove", "id": gone}]})
                assert status == 200, status
                with lock:
                    kept.discard(gone)
                    removed.add(gone)

    def writer_back():
        n = 0
        while not done.is_set():
            status, state = call("/api/state/changes?since=0")
            assert status == 200, status
            value, rev = state["sections"].get(section) or [], state["rev"]
            item = f"w-{n}"
            n += 1
            while True:
                body = {"section": section, "data": value + [{"id": item}]}
                if with_base:
                    body["baseRev"] = rev
                status, reply = call("/api/state/put", body)
                if status != 409 or done.is_set():
                    break
                conflicts[0] += 1
                value, rev = reply["value"], reply["rev"]  # the edit again, on the current list
            if status == 409:
                break  # the devices are done; this write was not acknowledged
            assert status == 200, status
            with lock:
                written.add(item)

    threads = [threading.Thread(target=device, args=(n,)) for n in range(DEVICES)]
    back = threading.Thread(target=writer_back)
    back.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    back.join()

    _, state = call("/api/state/changes?since=0")
    ids = {item["id"] for item in state["sections"][section]}
    changes = len(kept) + 2 * len(removed) + len(written)
    lost = len(kept - ids) + len(removed & ids) + len(written - ids)
    return lost, changes, conflicts[0]


lost_base, changes, conflicts = run("bench_lost_base", True)
lost_plain, _, _ = run("bench_lost_plain", False)
print(lost_base, lost_plain, changes, conflicts)
