"""A kill at any moment leaves every suite file whole: the engine is killed (SIGKILL)
in the middle of a burst of customer saves, 200 times over the same app folder, and
after each kill every suite file parses and each customer holds either its last
acknowledged version or the one being saved, never less."""

import http.client
import json
import random
import signal
import threading
import time

WRITERS = 4
KILLS = 200


def save_loop(port, writer, acknowledged, stop):
    """Saves customer C<writer> with an increasing version until the engine dies."""
    version = acknowledged[writer]
    while not stop.is_set():
        version += 1
        body = json.dumps({"id": f"C{writer}", "name": f"Customer {writer}",
                           "phone": f"07{writer}", "notes": f"v{version}",
                           "address": "Moi Avenue " + "x" * 400})
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("POST", "/api/quarlo/customers", body=body,
                         headers={"Content-Type": "application/json"})
            reply = conn.getresponse()
            reply.read()
            conn.close()
        except (OSError, http.client.HTTPException):
            return  # the engine is gone
        if reply.status == 200:
            acknowledged[writer] = version


def test_killing_the_engine_during_saves_never_leaves_a_half_file(engine):
    rng = random.Random(20261214)
    first = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    app_dir = first.app_dir
    first.stop()
    acknowledged = {w: 0 for w in range(WRITERS)}
    customers_file = app_dir / "data" / "quarlo_customers.json"
    progressed = 0

    for round_no in range(KILLS):
        eng = engine(app_dir=app_dir, env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
        stop = threading.Event()
        before = dict(acknowledged)
        writers = [threading.Thread(target=save_loop, args=(eng.port, w, acknowledged, stop))
                   for w in range(WRITERS)]
        for t in writers:
            t.start()
        time.sleep(rng.uniform(0.005, 0.06))
        eng.proc.send_signal(signal.SIGKILL)
        eng.proc.wait(timeout=10)
        stop.set()
        for t in writers:
            t.join(timeout=10)

        for path in (app_dir / "data").glob("quarlo_*.json"):
            json.loads(path.read_text(encoding="utf-8"))  # whole, never half written
        if not customers_file.exists():
            assert all(v == 0 for v in acknowledged.values()), round_no
            continue
        stored = {c["id"]: c for c in json.loads(customers_file.read_text(encoding="utf-8"))}
        for writer, version in acknowledged.items():
            if version == 0:
                continue
            customer = stored[f"C{writer}"]
            kept = int(customer["notes"][1:])
            # The acknowledged save, or the one in flight when the kill came.
            assert version <= kept <= version + 1, (round_no, writer, version, kept)
            assert customer["address"].startswith("Moi Avenue ")
            progressed += kept > before[writer]
        # Each writer's state moves on from what the file holds.
        for writer in acknowledged:
            if f"C{writer}" in stored:
                acknowledged[writer] = int(stored[f"C{writer}"]["notes"][1:])

    assert progressed > 0  # saves went on between the kills
