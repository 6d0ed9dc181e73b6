"""A kill at any moment of a backup or a restore leaves the data whole: the engine is
killed (SIGKILL) at a random moment of a backup or of a restore, 200 times over the same
app folder, and after each restart the database passes its integrity check, every JSON
file parses, every backup file opens, no scratch file is left, and the data is either
all as it was before the restore or all restored: the database and the customer file
never disagree."""

import json
import random
import re
import signal
import sys
import threading
import time
from pathlib import Path

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
import backup_envelope  # noqa: E402

ROUNDS = 200
PASSWORD = "open sesame"
SCRATCH = re.compile(r"(^snap_|^restore_.*\.sqlite3|\.staged$|\.journal$|\.tmp$)")


def set_data(eng, value):
    assert eng.post("/api/state/put", json={"section": "marker", "data": [value]}).status == 200
    reply = eng.post("/api/quarlo/customers", json={"id": "C1", "name": "Wanjiru", "notes": value})
    assert reply.status == 200


def request_in_background(eng, path, body):
    def send():
        try:
            eng.post(path, json=body, timeout=30)
        except OSError:
            pass  # the engine was killed under it
    worker = threading.Thread(target=send)
    worker.start()
    return worker


def timed(eng, path, body):
    started = time.monotonic()
    reply = eng.post(path, json=body, timeout=30)
    assert reply.status == 200, reply
    return time.monotonic() - started


def check_whole(eng, opened):
    """Checks the app folder of a freshly started engine; the data's state, old or new."""
    assert eng.query("PRAGMA integrity_check") == [("ok",)]
    for path in eng.data_dir.glob("*.json"):
        json.loads(path.read_text(encoding="utf-8"))
    for folder in (eng.data_dir, eng.app_dir / "updates", eng.app_dir / "backups"):
        left = [p.name for p in folder.iterdir() if SCRATCH.search(p.name)]
        assert left == [], left
    for path in (eng.app_dir / "backups").glob("*.qrlbkp"):
        if path.name not in opened:
            backup_envelope.open_envelope(path.read_bytes(), PASSWORD)
            opened.add(path.name)
    [(marker,)] = eng.query("SELECT v FROM app_sections WHERE k = 'marker'")
    notes = json.loads((eng.data_dir / "quarlo_customers.json").read_text())[0]["notes"]
    database = json.loads(marker)[0]
    assert database == notes, (database, notes)
    return database


def test_kills_during_backups_and_restores_leave_the_data_whole(engine):
    rng = random.Random(20261215)
    eng = engine()
    app_dir = eng.app_dir
    assert eng.post("/api/quarlo/backup/config", json={"passphrase": PASSWORD}).status == 200
    set_data(eng, "restored")
    saved = eng.post("/api/quarlo/backup/run-now", json={}).json()
    backup = app_dir / "restore-me.qrlbkp"  # outside the backup folder, so never pruned
    backup.write_bytes(Path(saved["localPath"]).read_bytes())
    restore_body = {"filePath": str(backup)}
    set_data(eng, "old")
    backup_time = timed(eng, "/api/quarlo/backup/run-now", {})
    restore_time = timed(eng, "/api/quarlo/backup/restore", restore_body)
    eng.stop()

    opened = set()
    seen = {"old": 0, "restored": 0}
    killed_restore = False
    for round_no in range(ROUNDS + 1):
        eng = engine(app_dir=app_dir)
        state = check_whole(eng, opened)
        if killed_restore:
            seen[state] += 1
        if round_no == ROUNDS:
            break
        killed_restore = round_no % 2 == 0
        if killed_restore:
            set_data(eng, "old")
            worker = request_in_background(eng, "/api/quarlo/backup/restore", restore_body)
            delay = rng.uniform(0, restore_time * 1.3)
        else:
            worker = request_in_background(eng, "/api/quarlo/backup/run-now", {})
            delay = rng.uniform(0, backup_time * 1.3)
        time.sleep(delay)
        eng.proc.send_signal(signal.SIGKILL)
        eng.proc.wait(timeout=10)
        worker.join(timeout=30)
        eng.stop()
    # The kills came both before and after restores took hold.
    assert seen["old"] > 0 and seen["restored"] > 0, seen
