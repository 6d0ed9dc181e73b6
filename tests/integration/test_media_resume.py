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
])
def test_a_dropped_connection_is_resumed_to_the_same_bytes(engine, media_server, extra, expected):
    eng = engine()
    key = "drop" if not extra else "noranges"
    query = f"key={key}&bytes=300000&chunk=30000&drop=120000{extra}"
    reply = eng.post("/api/media/download", json={"url": media_server.url("/audio/resumable?" + query),
                                                   "id": key}, timeout=60)
    assert reply.status == 200, reply
    assert reply.json()["sizeBytes"] == 300000
    saved = (eng.app_dir / "data" / "media" / f"{key}.mp3").read_bytes()
    assert digest(saved) == digest(host_bytes(media_server, f"key={key}&bytes=300000"))
    assert ranges(media_server, key) == [(r, i.format(key=key), s) for r, i, s in expected]
    assert [p.name for p in (eng.app_dir / "data" / "media").iterdir()] == [f"{key}.mp3"]
