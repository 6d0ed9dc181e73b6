"""Downloads that survive: a host that drops the connection, an engine stopped in the
middle of a download, a host that changed its file or refuses ranges. The partial file
is kept and continued with a range request the host's validators check, and the saved
file is byte for byte the host's; one that fails says why."""

import hashlib
import json
import threading
import time
import urllib.request

import pytest

SAVE_FAILED = "Could not save that audio file offline right now. Try again shortly."


def host_bytes(media_server, query):
    """The host's file itself, fetched directly (not logged as a resumable request)."""
    with urllib.request.urlopen(media_server.url("/audio/resumable?" + query), timeout=30) as r:
        data = r.read()
    return data


def ranges(media_server, key):
    with urllib.request.urlopen(media_server.url("/__ranges"), timeout=10) as r:
        seen = json.loads(r.read())
    return [(e["range"], e["ifRange"], e["status"]) for e in seen if f"key={key}" in e["path"]]


def set_version(media_server, key, version):
    urllib.request.urlopen(media_server.url(f"/__version?key={key}&v={version}"), timeout=10).read()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def wait_for(check, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting")


def listed(eng, download_id):
    for entry in eng.get("/api/media/downloads").json()["downloads"]:
        if entry["id"] == download_id:
            return entry
    return None


def post_in_background(eng, body):
    result = {}

    def run():
        try:
            result["reply"] = eng.post("/api/media/download", json=body, timeout=60)
        except Exception as error:  # cut without a reply
            result["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    return worker, result


@pytest.mark.parametrize("extra, expected", [
    # The host cuts the body at 120000 bytes; the rest comes as a range checked by ETag.
    ("", [("", "", 200), ("bytes=120000-", '"{key}-v1"', 206)]),
    # A host without ranges sends the whole file again.
    ("&noranges=1", [("", "", 200), ("bytes=120000-", '"{key}-v1"', 200)]),
    # A range that does not start where the partial file ends is not joined to it.
    ("&shift=7", [("", "", 200), ("bytes=120000-", '"{key}-v1"', 206), ("", "", 200)]),
])
def test_a_dropped_connection_is_resumed_to_the_same_bytes(engine, media_server, extra, expected):
    eng = engine()
    key = {"": "drop", "&noranges=1": "noranges", "&shift=7": "shifted"}[extra]
    query = f"key={key}&bytes=300000&chunk=30000&drop=120000{extra}"
    reply = eng.post("/api/media/download", json={"url": media_server.url("/audio/resumable?" + query),
                                                   "id": key}, timeout=60)
    assert reply.status == 200, reply
    assert reply.json()["sizeBytes"] == 300000
    assert ranges(media_server, key) == [(r, i.format(key=key), s) for r, i, s in expected]
    saved = (eng.app_dir / "data" / "media" / f"{key}.mp3").read_bytes()
    assert digest(saved) == digest(host_bytes(media_server, f"key={key}&bytes=300000"))
    assert [p.name for p in (eng.app_dir / "data" / "media").iterdir()] == [f"{key}.mp3"]


def stop_mid_download(engine, media_server, key, **body):
    """Starts a slow download of `key` and stops the engine once 80000 bytes are in:
    the waiting caller is told the download goes on, and only its partial file stays."""
    eng = engine()
    url = media_server.url(f"/audio/resumable?key={key}&bytes=400000&chunk=8000&delay=40")
    worker, result = post_in_background(eng, {"url": url, "id": key, **body})
    wait_for(lambda: (listed(eng, key) or {}).get("bytes", 0) >= 80000)
    eng.stop()
    worker.join(timeout=10)
    assert result["reply"].status == 503, result
    media = eng.app_dir / "data" / "media"
    [partial] = list(media.iterdir())
    assert partial.name.startswith(f"{key}.mp3.") and partial.name.endswith(".tmp")
    assert (eng.app_dir / "data" / "download_list.json").stat().st_mode & 0o077 == 0
    return eng, partial.stat().st_size


@pytest.mark.parametrize("changed", [False, True], ids=["same-file", "changed-file"])
def test_a_download_cut_by_a_restart_is_taken_up_by_the_engine(engine, media_server, changed):
    key = f"restart{int(changed)}"
    entry = {"id": key, "title": "Night Show", "feedUrl": "http://example.invalid/feed"}
    eng, kept = stop_mid_download(engine, media_server, key, title="Night Show", entry=entry)
    assert 0 < kept < 400000
    if changed:
        set_version(media_server, key, 2)

    # No page asks: the engine takes the download up by itself and says so.
    again = engine(app_dir=eng.app_dir)
    states = []

    def finished():
        e = listed(again, key)
        states.append((e["state"], e["bytes"]) if e else None)
        return e if e and e["state"] == "done" else None
    done = wait_for(finished)
    assert any(s and s[0] == "resuming" and s[1] >= kept for s in states), states
    assert done["entry"] == entry and done["title"] == "Night Show"
    assert done["sizeBytes"] == 400000 and done["localUrl"] == f"/api/media/file/{key}.mp3"
    # The rest was asked for, valid only while the host's file was the same; a changed
    # file came whole instead.
    assert ranges(media_server, key) == [
        ("", "", 200), (f"bytes={kept}-", f'"{key}-v1"', 200 if changed else 206)]
    media = again.app_dir / "data" / "media"
    saved = (media / f"{key}.mp3").read_bytes()
    assert digest(saved) == digest(host_bytes(media_server, f"key={key}&bytes=400000"))

    # Once an interface has seen how it ended, it leaves the list.
    assert again.post("/api/media/download/cancel", json={"id": key}).status == 200
    assert listed(again, key) is None
    assert sorted(p.name for p in media.iterdir()) == [f"{key}.mp3"]
    assert not (again.app_dir / "data" / "download_list.json").exists()


def test_a_download_that_fails_with_nobody_waiting_says_why(engine, media_server):
    eng, _ = stop_mid_download(engine, media_server, "gone")
    set_version(media_server, "gone", 0)  # the host has removed the episode
    again = engine(app_dir=eng.app_dir)
    failed = wait_for(lambda: (e := listed(again, "gone")) and e["state"] == "failed" and e)
    assert failed["error"] == "the host answered 404"
    assert list((again.app_dir / "data" / "media").iterdir()) == []
    assert again.post("/api/media/download/cancel", json={"id": "gone"}).status == 200
    assert again.get("/api/media/downloads").json()["downloads"] == []
