"""Backups over real HTTP: a backup and a restore while the engine keeps serving, the
envelope checked both ways against an independent reading of the format
(tests/fixtures/backup_envelope.py), damaged archives that write nothing, the progress
the status reply shows, and the remote vault through a loopback fake."""

import base64
import hashlib
import json
import re
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
import backup_envelope  # noqa: E402

PASSWORD = "open sesame"
SCRATCH = re.compile(r"(^snap_|^restore_.*\.sqlite3|\.staged$|\.journal$|\.tmp$)")


def put_section(eng, name, data):
    reply = eng.post("/api/state/put", json={"section": name, "data": data})
    assert reply.status == 200, reply


def save_customer(eng, notes):
    reply = eng.post("/api/quarlo/customers", json={"id": "C1", "name": "Wanjiru", "notes": notes})
    assert reply.status == 200, reply


def configure(eng, **settings):
    reply = eng.post("/api/quarlo/backup/config", json={"passphrase": PASSWORD, **settings})
    assert reply.status == 200, reply
    return reply.json()


def customer_notes(eng):
    return json.loads((eng.data_dir / "quarlo_customers.json").read_text())[0]["notes"]


def scratch_files(eng):
    found = []
    for folder in (eng.app_dir / "updates", eng.data_dir, eng.app_dir / "backups"):
        if folder.exists():
            found += [p.name for p in folder.iterdir() if SCRATCH.search(p.name)]
    return found


class Load:
    """Readers and a writer on the engine until stopped; every reply must be a 200."""

    def __init__(self, eng):
        self.eng = eng
        self.stop = threading.Event()
        self.failures = []
        self.count = 0
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(3)]

    def run(self, worker):
        while not self.stop.is_set():
            if worker == 0:
                reply = self.eng.post("/api/state/put", json={"section": "bookmarks", "data": [worker]})
            else:
                reply = self.eng.get("/api/state")
            self.count += 1
            if reply.status != 200:
                self.failures.append(reply)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=30)


def test_backup_then_restore_brings_the_data_back_while_the_engine_serves(engine):
    eng = engine()
    configure(eng)
    # Over 2 MiB of data, so the keystream is worked on by several threads.
    put_section(eng, "queue", ["ep1", "ep2"])
    put_section(eng, "history", {f"ep{i}": "x" * 40 for i in range(60000)})
    save_customer(eng, "before")

    with Load(eng) as load:
        backup = eng.post("/api/quarlo/backup/run-now", json={"downloadBase64": True})
        assert backup.status == 200, backup
        saved = backup.json()
        put_section(eng, "queue", ["changed"])
        save_customer(eng, "after")
        restore = eng.post("/api/quarlo/backup/restore", json={"filePath": saved["localPath"]})
    assert restore.status == 200, restore
    assert load.failures == [] and load.count > 0

    assert saved["status"] == "ok" and saved["packedFiles"] == 2
    assert eng.state()["queue"] == ["ep1", "ep2"]
    assert customer_notes(eng) == "before"
    assert restore.json()["restoredFiles"] == saved["packedFiles"]
    assert (eng.data_dir / "quarlo_podcasts.sqlite3.pre_restore.bak").exists()
    assert scratch_files(eng) == []

    # The independent reading opens the engine's file and finds the same archive.
    archive = json.loads(backup_envelope.open_envelope(
        Path(saved["localPath"]).read_bytes(), PASSWORD))
    assert archive["magic"] == "QUARLO_BACKUP_ARCHIVE_V1"
    names = {f["name"] for f in archive["files"]}
    assert {"quarlo_podcasts.sqlite3", "quarlo_customers.json"} <= names
    assert "quarlo_backup_config.json" not in names


def test_an_envelope_sealed_by_the_independent_reading_restores(engine):
    eng = engine()
    configure(eng)
    save_customer(eng, "live")
    customers = json.dumps([{"id": "C1", "name": "Wanjiru", "notes": "from python"}]).encode()
    archive = {"magic": "QUARLO_BACKUP_ARCHIVE_V1", "appSlug": "quarlo-podcasts",
               "createdAt": "2026-12-14 09:05:33", "version": "1.2.0",
               "files": [{"name": "quarlo_customers.json", "kind": "json", "size": len(customers),
                          "sha256": hashlib.sha256(customers).hexdigest(),
                          "dataBase64": base64.b64encode(customers).decode()}]}
    sealed = subprocess.run(
        [sys.executable, str(FIXTURES / "backup_envelope.py"), "seal", PASSWORD],
        input=json.dumps(archive).encode(), capture_output=True, check=True).stdout
    reply = eng.post("/api/quarlo/backup/restore",
                     json={"dataBase64": base64.b64encode(sealed).decode()})
    assert reply.status == 200, reply
    assert reply.json()["message"] == "Backup (2026-12-14 09:05:33) restored safely!"
    assert customer_notes(eng) == "from python"

    wrong = eng.post("/api/quarlo/backup/restore",
                     json={"dataBase64": base64.b64encode(sealed).decode(), "passphrase": "not it"})
    assert wrong.status == 403
    assert wrong.json()["error"] == "Incorrect backup password or damaged backup file."


def test_damaged_archives_write_nothing(engine):
    eng = engine()
    configure(eng)
    put_section(eng, "queue", ["kept"])
    save_customer(eng, "kept")
    good = eng.post("/api/quarlo/backup/run-now", json={}).json()
    file_bytes = Path(good["localPath"]).read_bytes()
    archive = json.loads(backup_envelope.open_envelope(file_bytes, PASSWORD))
    put_section(eng, "queue", ["live"])
    save_customer(eng, "live")

    # One changed byte in the payload; an archive whose database copy is cut short.
    flipped = bytearray(file_bytes)
    flipped[-10] = ord("A") if flipped[-10] != ord("A") else ord("B")
    for entry in archive["files"]:
        if entry["name"] == "quarlo_podcasts.sqlite3":
            cut = base64.b64decode(entry["dataBase64"])[:4096]
            entry["dataBase64"] = base64.b64encode(cut).decode()
            entry["sha256"] = hashlib.sha256(cut).hexdigest()
    cut_archive = backup_envelope.seal(json.dumps(archive).encode(), PASSWORD)
    damaged = eng.app_dir / "damaged.qrlbkp"
    for payload, status in ((bytes(flipped), 403), (cut_archive, 500)):
        damaged.write_bytes(payload)
        reply = eng.post("/api/quarlo/backup/restore", json={"filePath": str(damaged)})
        assert reply.status == status, reply
        assert eng.state()["queue"] == ["live"]
        assert customer_notes(eng) == "live"
        assert not (eng.data_dir / "quarlo_podcasts.sqlite3.pre_restore.bak").exists()
        assert scratch_files(eng) == []


class Vault:
    def __init__(self, tmp_path):
        self.proc = subprocess.Popen([sys.executable, str(FIXTURES / "fake_vault.py")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode().strip()
        m = re.fullmatch(r"PORT (\d+)", first)
        assert m, f"vault stand-in did not start: {first!r}"
        self.base = f"http://127.0.0.1:{m.group(1)}"
        real_curl = shutil.which("curl")
        assert real_curl, "curl is not installed"
        self.env = {"QUARLO_VAULT_FORWARD": self.base, "QUARLO_REAL_CURL": real_curl}
        self.path_prefix = FIXTURES / "shims" / "vault-curl"

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=5) as reply:
            return json.loads(reply.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


@pytest.fixture
def vault(tmp_path):
    v = Vault(tmp_path)
    yield v
    v.stop()


def test_the_remote_vault_keeps_restores_and_deletes_a_backup(engine, vault):
    eng = engine(env=vault.env, path_prefix=vault.path_prefix)
    configure(eng, cloudEmail=" Me@Example.com ", remoteCloudEnabled=True)
    put_section(eng, "queue", ["in the vault"])
    run = eng.post("/api/quarlo/backup/run-now", json={})
    assert run.status == 200, run
    assert run.json()["cloudSaved"] is True
    assert run.json()["message"].startswith("Backup saved safely to Device & Remote Cloud (")
    upload = vault.get("/__log")[-1]["body"]
    assert upload["email"] == "me@example.com" and "vault_proof" in upload

    listed = eng.post("/api/quarlo/backup/cloud/status", json={})
    assert listed.status == 200, listed
    [stored] = listed.json()["backups"]
    assert stored["filename"] == run.json()["fileName"]

    put_section(eng, "queue", ["changed"])
    restored = eng.post("/api/quarlo/backup/cloud/restore", json={"backupId": stored["id"]})
    assert restored.status == 200, restored
    assert eng.state()["queue"] == ["in the vault"]

    # Another password proves another account: the vault does not know this backup.
    other = eng.post("/api/quarlo/backup/cloud/restore",
                     json={"backupId": stored["id"], "passphrase": "not it"})
    assert other.status == 404
    deleted = eng.post("/api/quarlo/backup/cloud/delete", json={"backupId": stored["id"]})
    assert deleted.status == 200 and deleted.json() == {"ok": True}
    assert eng.post("/api/quarlo/backup/cloud/status", json={}).json()["backups"] == []


def test_the_status_shows_a_running_backup_and_restore_with_their_progress(engine, vault):
    eng = engine(env=vault.env, path_prefix=vault.path_prefix)
    configure(eng, remoteCloudEnabled=True)
    put_section(eng, "queue", ["ep1"])
    saved = eng.post("/api/quarlo/backup/run-now", json={}).json()
    vault.get("/__hold?seconds=3")

    def activity_while(start, want):
        result = {}
        worker = threading.Thread(target=lambda: result.setdefault("reply", start()))
        worker.start()
        seen = None
        deadline = time.monotonic() + 20
        while seen is None and time.monotonic() < deadline and worker.is_alive():
            status = eng.get("/api/quarlo/backup/status")
            assert status.status == 200
            seen = next((a for a in status.json()["activity"] if want(a)), None)
            time.sleep(0.02)
        return seen, worker, result

    # A backup waiting for the vault reports its upload and the bytes it sends.
    seen, worker, result = activity_while(
        lambda: eng.post("/api/quarlo/backup/run-now", json={}, timeout=30),
        lambda a: a["phase"] == "uploading")
    assert seen is not None
    assert seen["operation"] == "backup"
    assert seen["bytesTotal"] > 0
    worker.join(timeout=30)
    assert result["reply"].status == 200

    # A restore waiting for the database (another writer holds it) reports its phase.
    writer = sqlite3.connect(str(eng.db_path), timeout=5, isolation_level=None)
    writer.execute("BEGIN IMMEDIATE")
    try:
        seen, worker, result = activity_while(
            lambda: eng.post("/api/quarlo/backup/restore", json={"filePath": saved["localPath"]},
                             timeout=30),
            lambda a: a["phase"] == "restoring records")
    finally:
        writer.execute("COMMIT")
        writer.close()
    assert seen is not None and seen["operation"] == "restore"
    worker.join(timeout=30)
    assert result["reply"].status == 200, result["reply"]
    assert eng.get("/api/quarlo/backup/status").json()["activity"] == []
