"""Live recording over real HTTP with real curl against the loopback fixture server:
status while the never-ending stream is saved, stop keeping the file (which then plays
like any offline file), a silent stream leaving nothing, a second start finalising the
first, and engine shutdown (SIGTERM) finalising a running recording."""

import signal
import time
from pathlib import Path

import pytest

TOO_SHORT = "Recording stopped before audio data arrived. Try recording for a few seconds."


@pytest.fixture
def eng(engine):
    return engine()


def media_dir(eng):
    return eng.app_dir / "data" / "media"


def start(eng, url, station="Fixture FM"):
    reply = eng.post("/api/media/record/start", json={"url": url, "station": station})
    assert reply.status == 200, reply
    body = reply.json()
    assert body["ok"] is True and body["recording"] is True and body["station"] == station
    return body


def status(eng):
    reply = eng.get("/api/media/record/status")
    assert reply.status == 200
    return reply.json()


def wait_for_size(eng, at_least, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        current = status(eng)
        if current["sizeBytes"] >= at_least:
            return current
        time.sleep(0.1)
    pytest.fail(f"recording never reached {at_least} bytes: {status(eng)}")


def size_of(path):
    return path.stat().st_size if path.exists() else 0


def stopped_growing(path, wait=0.6):
    before = size_of(path)
    time.sleep(wait)
    return size_of(path) == before


def curl_writing(path):
    """True while some process has `path` on its command line (the recording tool)."""
    needle = str(path).encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if needle in (entry / "cmdline").read_bytes():
                return True
        except OSError:
            pass
    return False


def test_live_stream_is_recorded_until_stopped_and_then_plays(eng, media_server):
    started = start(eng, media_server.url("/audio/live"))
    name = started["fileName"]
    assert name.startswith("rec_Fixture_FM_") and name.endswith(".mp3")

    first = wait_for_size(eng, 2048)
    assert first["recording"] is True
    assert first["fileName"] == name and first["station"] == "Fixture FM"
    later = wait_for_size(eng, first["sizeBytes"] + 2048)
    assert later["sizeBytes"] > first["sizeBytes"]

    reply = eng.post("/api/media/record/stop")
    assert reply.status == 200
    stopped = reply.json()
    path = media_dir(eng) / name
    assert list(stopped) == ["ok", "recording", "fileName", "station", "sizeBytes",
                             "durationSecs", "localUrl"]
    assert stopped["ok"] is True and stopped["recording"] is False
    assert stopped["fileName"] == name and stopped["station"] == "Fixture FM"
    assert stopped["durationSecs"] >= 1
    assert stopped["localUrl"] == "/api/media/file/" + name
    assert stopped_growing(path)
    assert stopped["sizeBytes"] == size_of(path) >= later["sizeBytes"]
    assert not curl_writing(path)

    assert status(eng) == {"ok": True, "recording": False, "fileName": "", "station": "",
                           "sizeBytes": 0, "durationSecs": 0}
    listed = eng.get("/api/media/files").json()
    assert name in [f["fileName"] for f in listed["files"]]
    part = eng.get(stopped["localUrl"], headers={"Range": "bytes=0-99"})
    assert part.status == 206 and part.body == path.read_bytes()[:100]


def test_a_stream_that_sends_nothing_leaves_no_file(eng, media_server):
    started = start(eng, media_server.url("/audio/silent"), station="Dead Air")
    time.sleep(1.2)
    assert status(eng)["recording"] is True
    stopped = eng.post("/api/media/record/stop").json()
    assert stopped == {"ok": False, "recording": False, "fileName": started["fileName"],
                       "station": "Dead Air", "sizeBytes": 0,
                       "durationSecs": stopped["durationSecs"], "error": TOO_SHORT}
    assert stopped["durationSecs"] >= 1
    assert not (media_dir(eng) / started["fileName"]).exists()
    assert eng.get("/api/media/files").json()["files"] == []


def test_bad_addresses_are_refused(eng):
    refused = {"ok": False, "error": "Start playing a live station first before recording."}
    for body in ({}, {"url": "ftp://127.0.0.1/live"}, {"url": "http://127.0.0.1/a\r\nb"},
                 {"url": ["http://127.0.0.1/"]}):
        reply = eng.post("/api/media/record/start", json=body)
        assert reply.status == 400 and reply.json() == refused, body
    assert status(eng)["recording"] is False


def test_starting_again_finalises_the_running_recording(eng, media_server):
    first = start(eng, media_server.url("/audio/live"), station="One")
    wait_for_size(eng, 2048)
    second = start(eng, media_server.url("/audio/live"), station="Two")
    first_path = media_dir(eng) / first["fileName"]
    assert stopped_growing(first_path)
    assert size_of(first_path) >= 2048
    assert not curl_writing(first_path)

    now = wait_for_size(eng, 1024)
    assert now["recording"] is True
    assert now["fileName"] == second["fileName"] and now["station"] == "Two"
    eng.post("/api/media/record/stop")


def test_engine_shutdown_finalises_a_running_recording(engine, media_server):
    eng = engine()
    started = start(eng, media_server.url("/audio/live"), station="Closing Time")
    wait_for_size(eng, 2048)
    path = media_dir(eng) / started["fileName"]
    assert eng.stop(signal.SIGTERM) is not None
    assert not curl_writing(path)
    assert stopped_growing(path)
    assert size_of(path) >= 2048

    # A recording that never received a byte is dropped at shutdown too.
    eng = engine()
    silent = start(eng, media_server.url("/audio/silent"), station="Nothing")
    time.sleep(0.5)
    eng.stop(signal.SIGTERM)
    assert not (media_dir(eng) / silent["fileName"]).exists()
    assert not curl_writing(media_dir(eng) / silent["fileName"])
