"""Following and cancelling offline downloads: the in-flight list's total size (the
host's announced length, else the size the caller expected) and title, and
POST /api/media/download/cancel, after which the download answers its failure and keeps
no file."""

import threading
import time

SAVE_FAILED = {"ok": False,
               "error": "Could not save that audio file offline right now. Try again shortly."}


def start_download(eng, body):
    result = {}

    def run():
        result["reply"] = eng.post("/api/media/download", json=body, timeout=60)

    worker = threading.Thread(target=run)
    worker.start()
    return worker, result


def wait_listed(eng, download_id, timeout=10, until=lambda d: True):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in eng.get("/api/media/downloads").json()["downloads"]:
            if entry["id"] == download_id and until(entry):
                return entry
        time.sleep(0.05)
    raise AssertionError(f"{download_id} never showed in the download list")


def test_cancel_stops_the_download_and_keeps_no_file(engine, media_server):
    eng = engine()
    media = eng.app_dir / "data" / "media"
    # About 20 s of audio at this pace, with its length announced by the host.
    url = media_server.url("/audio/slow?bytes=2000000&chunk=20000&delay=200&sized=1")
    worker, result = start_download(eng, {"url": url, "id": "ep-42", "title": "Episode 42: Ça va",
                                          "expectedBytes": 123})
    entry = wait_listed(eng, "ep-42", until=lambda d: d["bytes"] > 0)
    assert entry["title"] == "Episode 42: Ça va"
    assert entry["totalBytes"] == 2000000  # the host's length wins over the caller's guess
    assert entry["fileName"] == "ep-42.mp3"

    started = time.monotonic()
    reply = eng.post("/api/media/download/cancel", json={"id": "ep-42"})
    assert reply.status == 200 and reply.json() == {"ok": True, "id": "ep-42"}
    worker.join(timeout=15)
    assert not worker.is_alive()
    assert time.monotonic() - started < 5
    assert result["reply"].status == 502 and result["reply"].json() == SAVE_FAILED
    assert sorted(p.name for p in media.iterdir()) == []  # neither the file nor a temporary one
    assert eng.get("/api/media/downloads").json()["downloads"] == []
    # Once it has ended, the download is no longer known.
    assert eng.post("/api/media/download/cancel", json={"id": "ep-42"}).status == 404


def test_a_length_the_host_does_not_announce_comes_from_the_caller(engine, media_server):
    eng = engine()
    url = media_server.url("/audio/slow?bytes=60000&chunk=6000&delay=150")
    worker, result = start_download(eng, {"url": url, "id": "unsized", "expectedBytes": 60000})
    entry = wait_listed(eng, "unsized", until=lambda d: d["bytes"] > 0)
    assert entry["totalBytes"] == 60000 and entry["title"] == ""
    worker.join(timeout=30)
    assert result["reply"].status == 200
    assert (eng.app_dir / "data" / "media" / "unsized.mp3").stat().st_size == 60000


def test_cancel_of_an_unknown_or_unnamed_download(engine):
    eng = engine()
    reply = eng.post("/api/media/download/cancel", json={"id": "nothing-running"})
    assert reply.status == 404
    assert reply.json() == {"ok": False, "error": "That download is not running."}
    for body in ({}, {"id": ""}, {"id": 7}, None):
        reply = eng.post("/api/media/download/cancel", json=body) if body is not None else \
            eng.post("/api/media/download/cancel", body="not json")
        assert reply.status == 400, body
        assert reply.json() == {"ok": False, "error": "Say which download to cancel."}
    assert eng.request("GET", "/api/media/download/cancel").status == 404
