"""Backups asked for by a hostile caller, over real HTTP: archive names that a NUL would
cut short on their way to the system, restore paths to a device, a FIFO, a missing or
an unreadable file, and a backup run with the caller's own password."""

import base64
import hashlib
import json
import os
import sys
import time
from pathlib import Path

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
import backup_envelope  # noqa: E402

OWNER = "the owner's password"
CALLER = "the caller's own"
UNREADABLE = {"ok": False, "error": "Selected backup archive file could not be read from folder."}


def configure(eng):
    reply = eng.post("/api/quarlo/backup/config", json={"passphrase": OWNER})
    assert reply.status == 200, reply


def put_queue(eng, queue):
    reply = eng.post("/api/state/put", json={"section": "queue", "data": queue})
    assert reply.status == 200, reply


def sealed(files, passphrase):
    """A backup file, in Base64, packing (name, bytes) pairs, sealed by the caller."""
    archive = {"magic": "QUARLO_BACKUP_ARCHIVE_V1", "appSlug": "quarlo-podcasts",
               "createdAt": "2026-12-14 09:05:33", "version": "1.2.0",
               "files": [{"name": name, "kind": "json", "size": len(data),
                          "sha256": hashlib.sha256(data).hexdigest(),
                          "dataBase64": base64.b64encode(data).decode()} for name, data in files]}
    return base64.b64encode(backup_envelope.seal(json.dumps(archive).encode(), passphrase)).decode()


def files_beside_the_database(eng):
    """Every data file with its digest, but the live database and its companions (the
    store's connection keeps them changing); the queue tells of the database."""
    live = {"quarlo_podcasts.sqlite3", "quarlo_podcasts.sqlite3-wal", "quarlo_podcasts.sqlite3-shm"}
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
            for p in eng.data_dir.iterdir() if p.is_file() and p.name not in live}


def test_names_a_nul_would_cut_short_are_refused_before_anything_is_written(engine):
    eng = engine()
    configure(eng)
    put_queue(eng, ["kept"])
    (eng.data_dir / "victim.json").write_text('{"kept": true}')
    (eng.data_dir / "quarlo_podcasts.sqlite3.pre_restore.bak").write_bytes(b"the previous undo")
    before = files_beside_the_database(eng)
    # The live database under a JSON name; a file the clean-up of a failing restore (its
    # database copy is no database) would delete.
    cases = [[("quarlo_podcasts.sqlite3\0.json", b"{}")],
             [("victim.json\0.json", b"{}"), ("quarlo_podcasts.sqlite3", b"SQLite format 3\0" * 20)]]
    for files in cases:
        reply = eng.post("/api/quarlo/backup/restore",
                         json={"dataBase64": sealed(files, CALLER), "passphrase": CALLER})
        assert reply.status == 422, reply
        assert reply.json()["error"] == f"This backup file appears damaged ({files[0][0]})."
        assert files_beside_the_database(eng) == before
        assert eng.state()["queue"] == ["kept"]
    assert eng.stop() == 0
    assert engine(app_dir=eng.app_dir).state()["queue"] == ["kept"]


def test_a_restore_path_that_is_no_backup_answers_at_once_like_a_missing_file(engine, tmp_path):
    eng = engine()
    configure(eng)
    fifo = tmp_path / "backup.fifo"
    os.mkfifo(fifo)
    shadow = tmp_path / "shadow"  # unreadable, unless the engine runs as root
    shadow.write_text("root:*:19000:0:99999:7:::\n")
    shadow.chmod(0)
    rss_before = eng.rss_kb()
    for path in (tmp_path / "missing.qrlbkp", shadow, tmp_path, Path("/dev/zero"), fifo):
        started = time.monotonic()
        reply = eng.post("/api/quarlo/backup/restore", json={"filePath": str(path)}, timeout=10)
        assert time.monotonic() - started < 3, path
        assert (reply.status, reply.json()) == (404, UNREADABLE), path
    assert eng.rss_kb() < rss_before + 64 * 1024  # nothing of /dev/zero was read
    # No restore holds its lock: another one runs, and the engine stops cleanly.
    reply = eng.post("/api/quarlo/backup/restore",
                     json={"dataBase64": sealed([("notes.json", b"{}")], OWNER)})
    assert reply.status == 200, reply
    assert eng.stop() == 0


def test_a_run_with_the_callers_own_password_keeps_the_owners_and_hands_out_no_secrets(engine):
    eng = engine()
    configure(eng)
    put_queue(eng, ["ep1"])
    (eng.data_dir / "quarlo_integrations.json").write_text('{"smsApiKey": "sk_live_secret"}')

    reply = eng.post("/api/quarlo/backup/run-now",
                     json={"passphrase": CALLER, "downloadBase64": True})
    assert reply.status == 200, reply
    copy = base64.b64decode(reply.json()["dataBase64"])
    names = {f["name"] for f in json.loads(backup_envelope.open_envelope(copy, CALLER))["files"]}
    assert "quarlo_podcasts.sqlite3" in names and "quarlo_integrations.json" not in names

    # The owner's password is still the one every other run seals with.
    status = eng.get("/api/quarlo/backup/status").json()
    assert status["config"]["passphraseConfigured"] is True
    reply = eng.post("/api/quarlo/backup/run-now", json={"downloadBase64": True})
    copy = base64.b64decode(reply.json()["dataBase64"])
    names = {f["name"] for f in json.loads(backup_envelope.open_envelope(copy, OWNER))["files"]}
    assert "quarlo_integrations.json" in names
