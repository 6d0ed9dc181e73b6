"""Start-up and shutdown of the real engine: a fresh folder, port fallback, a clean
shutdown on stop signals, a second copy on the same data, a store that cannot open,
and the headless switches."""

import errno
import json
import signal
import socket
import sqlite3
from pathlib import Path

import pytest

FIRST_PORT = 19030
LAST_PORT = 19045

SEED = {
    "podcasts": [
        {"id": "p1", "name": "Morning News", "feedUrl": "http://127.0.0.1:1/a.xml",
         "artwork": "http://127.0.0.1:1/a.png"},
        {"id": "p2", "name": "Faith Hour", "feedUrl": "http://127.0.0.1:1/b.xml"},
    ],
    "bibles": [{"title": "Psalms", "language": "en", "version": "KJV"}],
}

DEFAULT_SETTINGS = [
    ("defaultCountry", "ke"), ("playbackSpeed", 1.0), ("skipBackSecs", 15),
    ("skipFwdSecs", 30), ("voiceBoost", False), ("softenPeaks", False),
    ("autoDeletePlayed", False), ("theme", "system"), ("eqPreset", "balanced"),
    ("brand_color", "#7c3aed"), ("preset_type", "kenya_faith_pod"),
]


def wal_is_empty(db_path):
    wal = Path(str(db_path) + "-wal")
    return not wal.exists() or wal.stat().st_size == 0


def try_listen(port):
    """A listening socket on 0.0.0.0:port, or None when the port is taken."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Closed connections of earlier engines linger in TIME_WAIT; only a listener
    # really takes the port.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("0.0.0.0", port))
        s.listen(1)
        return s
    except OSError as e:
        s.close()
        if e.errno == errno.EADDRINUSE:
            return None
        raise


def test_fresh_folder_creates_database_with_default_sections(engine):
    eng = engine(seed=SEED)
    assert not (eng.app_dir / "ui" / "data").exists()
    assert eng.db_path.is_file()

    rows = eng.query("SELECT k, v FROM app_sections ORDER BY k")
    sections = {k: json.loads(v) for k, v in rows}
    assert set(sections) == {"bookmarks", "catalog", "downloads", "history", "progress",
                             "queue", "settings", "subscriptions"}
    for name in ("subscriptions", "queue", "downloads", "bookmarks", "history"):
        assert sections[name] == []
    assert sections["progress"] == {}
    assert list(sections["settings"].items()) == DEFAULT_SETTINGS
    # The seed is stored normalised; the second podcast had no artwork to backfill from.
    assert sections["catalog"] == SEED

    # The engine serves what it stored.
    state = eng.state()
    assert state["ok"] is True
    assert list(state)[0] == "ok"
    assert state["catalog"] == SEED


def test_missing_seed_gives_an_empty_catalogue(engine):
    eng = engine(seed=False)
    assert eng.sections()["catalog"] == {"podcasts": [], "bibles": []}


def test_taken_first_port_moves_to_the_next_free_one(engine):
    holder = try_listen(FIRST_PORT)  # None: another program already holds it
    try:
        expected = None
        for port in range(FIRST_PORT + 1, LAST_PORT + 1):
            probe = try_listen(port)
            if probe:
                probe.close()
                expected = port
                break
        assert expected is not None, "no free port to move to"
        eng = engine()
        # Another engine on this machine may grab a port between our check and the
        # bind; the engine must still land above the held port, within the range.
        assert expected <= eng.port <= LAST_PORT
        assert eng.get("/api/state").status == 200
    finally:
        if holder:
            holder.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signal_shuts_down_cleanly_and_empties_the_log(engine, sig):
    eng = engine()
    queue = [{"id": f"ep{i}", "title": "x" * 200} for i in range(50)]
    reply = eng.post("/api/state/put", json={"section": "queue", "data": queue})
    assert reply.status == 200, reply
    assert eng.stop(sig) == 0
    assert wal_is_empty(eng.db_path)
    # A self-contained file: readable with no companions, holding the last write.
    conn = sqlite3.connect(eng.db_path)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        (value,) = conn.execute("SELECT v FROM app_sections WHERE k='queue'").fetchone()
        assert json.loads(value) == queue
    finally:
        conn.close()


def test_restart_keeps_user_data(engine):
    eng = engine(seed=SEED)
    eng.post("/api/state/put", json={"section": "queue", "data": ["a"]})
    assert eng.stop() == 0
    again = engine(app_dir=eng.app_dir)
    assert again.state()["queue"] == ["a"]


def test_second_copy_on_the_same_folder_serves_on_another_port(engine):
    first = engine()
    second = engine(app_dir=first.app_dir)
    assert second.port != first.port
    reply = first.post("/api/state/put", json={"section": "history", "data": [1, 2]})
    assert reply.status == 200
    assert second.state()["history"] == [1, 2]
    assert second.stop() == 0
    assert first.stop() == 0
    assert wal_is_empty(first.db_path)


def test_damaged_database_is_kept_aside_and_the_app_starts_afresh(engine):
    eng = engine(seed=SEED)
    eng.post("/api/state/put", json={"section": "queue", "data": ["a"]})
    assert eng.stop() == 0
    noise = bytes((i * 131 + 7) % 256 for i in range(64 * 1024))
    eng.db_path.write_bytes(noise)
    again = engine(app_dir=eng.app_dir)
    state = again.state()
    assert state["queue"] == [] and state["settings"]["playbackSpeed"] == 1.0
    assert again.post("/api/state/put", json={"section": "queue", "data": ["b"]}).status == 200
    kept = [p for p in again.data_dir.iterdir()
            if ".damaged-" in p.name and not p.name.endswith(("-wal", "-shm"))]
    assert len(kept) == 1 and kept[0].read_bytes() == noise
    said = "".join(again.stderr)
    assert "damaged" in said and kept[0].name in said


def test_store_that_cannot_open_ends_start_up(engine):
    # A plain file where the data folder should be: the database cannot be created.
    eng = engine(files={"data": "not a folder"}, wait_port=False)
    assert eng.wait(timeout=15) == 1
    assert not any("listening" in line for line in eng.lines)
    assert "".join(eng.stderr).strip(), "the reason goes to stderr"


@pytest.mark.parametrize(
    "args, env",
    [
        (["--headless"], {}),
        (["--HEADLESS-Server"], {}),
        (["  --Server-Only\t"], {}),
        (["--verbose", "--server-only"], {}),
        ([], {"QUARLO_HEADLESS": "1"}),
    ],
)
def test_headless_switches(engine, args, env):
    eng = engine(args=args, env=env)
    assert eng.get("/api/state").status == 200
    assert eng.running()
    assert eng.opened_urls() == []


@pytest.mark.parametrize("value", [" 1", "true", "yes", "0"])
def test_other_headless_variable_values_show_the_controller(engine, value):
    eng = engine(args=[], env={"QUARLO_HEADLESS": value}, wait_port=False)
    assert eng.wait_for_line(r"Engine Running", timeout=15), eng.lines
    assert not any("[QuarloCode]" in line for line in eng.lines)
    assert eng.stop() == 0
