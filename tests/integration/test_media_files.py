"""Media services over real HTTP: the feed and icon proxy against the loopback fixture
server (with real curl), byte-range playback, offline downloads, uploads, listing and
deleting, and the replies to bad input."""

import base64
import hashlib
import json
import os
import threading
import time
import urllib.parse

import pytest

INVALID_ADDRESS = {"ok": False,
                   "error": "Please enter a valid web address starting with http:// or https://."}
FEED_FAILED = {"ok": False, "error": "Could not load that online feed right now. "
                                     "Check your connection and try again."}
SAVE_FAILED = {"ok": False,
               "error": "Could not save that audio file offline right now. Try again shortly."}
NOT_FOUND = {"ok": False, "error": "Audio file not found."}


def q(url):
    return urllib.parse.quote(url, safe="")


@pytest.fixture
def eng(engine):
    return engine()


def media_dir(eng):
    return eng.app_dir / "data" / "media"


def cache_path(eng, url, ending):
    return eng.app_dir / "data" / "icon_cache" / (hashlib.md5(url.encode()).hexdigest() + ending)


def test_feed_proxy_returns_feeds_typed_by_their_first_character(eng, media_server):
    cases = [
        ("/feeds/leading-blanks.xml", "application/xml; charset=utf-8"),
        ("/feeds/show.xml", "application/xml; charset=utf-8"),
        ("/feeds/show.json", "application/json; charset=utf-8"),
        ("/feeds/plain.txt", "text/plain; charset=utf-8"),
        ("/redirect?to=/feeds/show.atom", "application/xml; charset=utf-8"),
    ]
    for path, content_type in cases:
        reply = eng.get("/api/media/fetch?url=" + q(media_server.url(path)))
        assert reply.status == 200, (path, reply)
        assert reply.header("Content-Type") == content_type, path
        assert reply.header("Cache-Control") == "no-cache"
    reply = eng.get("/api/media/fetch?url=" + q(media_server.url("/feeds/leading-blanks.xml")))
    assert reply.body.startswith(b"\n\n  \n<?xml")
    assert b"Fixture Radio Hour" in reply.body

    reply = eng.get("/api/media/fetch?url=" + q(media_server.url("/feeds/error500")))
    assert reply.status == 502 and reply.json() == FEED_FAILED
    for query in ("", "?url=", "?url=" + q("ftp://127.0.0.1/feed.xml"),
                  "?url=" + q("http://127.0.0.1/a\nb"), "?url=javascript%3Aalert(1)"):
        reply = eng.get("/api/media/fetch" + query)
        assert reply.status == 400, query
        assert reply.json() == INVALID_ADDRESS


def test_icon_cache_serves_without_the_network_and_remembers_failures(eng, media_server):
    cover = media_server.url("/img/cover.png")
    broken = media_server.url("/img/error.html")
    first = eng.get("/api/media/icon?url=" + q(cover))
    assert first.status == 200
    assert first.header("Content-Type") == "image/png"
    assert first.header("Cache-Control") == "public, max-age=604800"
    assert 15000 < len(first.body) < 30000
    miss = eng.get("/api/media/icon?url=" + q(broken))
    assert miss.status == 404 and miss.body == b""
    assert miss.header("Cache-Control") == "public, max-age=3600"
    svg = eng.get("/api/media/icon?url=" + q(media_server.url("/img/icon.svg")))
    assert svg.header("Content-Type") == "image/svg+xml"

    # With the host gone, the cached image and the remembered failure both answer.
    media_server.proc.terminate()
    media_server.proc.wait(timeout=5)
    again = eng.get("/api/media/icon?url=" + q(cover))
    assert again.status == 200 and again.body == first.body
    assert again.header("Content-Type") == "image/png"
    assert eng.get("/api/media/icon?url=" + q(broken)).status == 404

    # Six hours after the failure the host is asked again; now it is unreachable, so
    # the failure is remembered afresh.
    miss_file = cache_path(eng, broken, ".miss")
    old = time.time() - 6 * 3600 - 10
    os.utime(miss_file, (old, old))
    assert eng.get("/api/media/icon?url=" + q(broken)).status == 404
    assert miss_file.stat().st_mtime > time.time() - 60

    reply = eng.get("/api/media/icon?url=" + q("file:///etc/passwd"))
    assert reply.status == 400 and reply.body == b"Invalid icon URL"
    assert reply.header("Content-Type").startswith("text/plain")


def test_offline_file_plays_with_ranges(eng, media_server):
    reply = eng.post("/api/media/download",
                     json={"url": media_server.url("/audio/big.mp3"), "id": "Big Episode"})
    assert reply.status == 200, reply
    saved = reply.json()
    assert saved == {"ok": True, "id": "Big Episode", "fileName": "Big_Episode.mp3",
                     "sizeBytes": 5242880, "localUrl": "/api/media/file/Big_Episode.mp3"}
    original = (media_dir(eng) / "Big_Episode.mp3").read_bytes()

    whole = eng.get(saved["localUrl"])
    assert whole.status == 200
    assert whole.header("Content-Length") == "5242880"
    assert whole.header("Accept-Ranges") == "bytes"
    assert whole.header("Content-Type") == "audio/mpeg"
    assert whole.body == original

    cases = [
        ("bytes=0-", 206, "bytes 0-2097151/5242880", original[:2097152]),
        ("bytes=100-199", 206, "bytes 100-199/5242880", original[100:200]),
        ("bytes=-5", 206, "bytes 5242875-5242879/5242880", original[-5:]),
        ("bytes=5242880-", 416, "bytes */5242880", b""),
        ("bytes=99999999999-", 416, "bytes */5242880", b""),
        ("bytes=10-5", 416, "bytes */5242880", b""),
        ("bytes=0-0,10-20", 206, "bytes 0-0/5242880", original[:1]),
        ("", 200, None, original),
        ("garbage", 200, None, original),
    ]
    for header, status, content_range, body in cases:
        reply = eng.get(saved["localUrl"], headers={"Range": header})
        assert reply.status == status, header
        assert reply.header("Content-Range") == content_range, header
        assert reply.body == body, header
        if status == 206:
            assert reply.header("Content-Length") == str(len(body))

    assert eng.get("/api/media/file/" + "x" * 5000).json() == NOT_FOUND
    assert eng.get("/api/media/file/..%2F..%2Fquarlo-pod").status == 404


def test_download_refusals_and_saves(eng, media_server):
    for path, reason in (("/audio/short.mp3", "the host sent no audio"),
                         ("/feeds/error500", "the host answered 500"),
                         ("/status/404?bytes=2000", "the host answered 404")):
        reply = eng.post("/api/media/download", json={"url": media_server.url(path), "id": "tiny"})
        assert reply.status == 502 and reply.json() == {**SAVE_FAILED, "reason": reason}
    for body in ({"url": "ftp://127.0.0.1/a.mp3"}, {"url": "http://a/\r\nb"}, {}, "not json"):
        kwargs = {"json": body} if isinstance(body, dict) else {"body": body}
        reply = eng.post("/api/media/download", **kwargs)
        assert reply.status == 400
        assert reply.json() == {"ok": False, "error": "Invalid audio link for offline download."}
    assert sorted(os.listdir(media_dir(eng))) == []

    tone = eng.post("/api/media/download",
                    json={"url": media_server.url("/audio/tone.wav?ep=1"), "ext": "wav"})
    assert tone.json()["fileName"] == "audio.wav"
    listing = eng.get("/api/media/files").json()
    assert [(f["fileName"], f["sizeBytes"]) for f in listing["files"]] == [("audio.wav", 480044)]
    assert eng.get("/api/media/downloads").json() == {"ok": True, "downloads": []}
    assert eng.post("/api/media/delete", json={"fileName": "audio.wav"}).json() == {"ok": True}
    assert sorted(os.listdir(media_dir(eng))) == []


def test_a_download_keeps_its_chapters_and_transcript(eng, media_server):
    feed_text = media_server._get("/feeds/show.json")
    reply = eng.post("/api/media/download", json={
        "url": media_server.url("/audio/tone.wav?ep=t"), "id": "with text", "ext": "wav",
        "chaptersUrl": media_server.url("/feeds/show.json"),
        "transcriptUrl": media_server.url("/feeds/plain.txt")})
    assert reply.status == 200, reply
    base = "/api/media/text/with_text.wav"
    chapters = eng.get(base + "/chapters")
    assert chapters.status == 200 and chapters.body == feed_text
    assert chapters.header("Content-Type") == "text/plain; charset=utf-8"
    assert eng.get(base + "/transcript").body == b"Just some plain text, not a feed.\n"
    for path in (base + "/other", "/api/media/text/nothing.mp3/chapters", "/api/media/text/"):
        assert eng.get(path).status == 404, path
    # No text from an address the engine may not fetch, and none of an earlier copy.
    again = eng.post("/api/media/download", json={
        "url": media_server.url("/audio/tone.wav?ep=t"), "id": "with text", "ext": "wav",
        "chaptersUrl": "ftp://127.0.0.1/chapters.json"})
    assert again.status == 200
    assert eng.get(base + "/chapters").status == 404
    assert eng.get(base + "/transcript").status == 404
    # The text goes with the audio file.
    eng.post("/api/media/download", json={"url": media_server.url("/audio/tone.wav?ep=t"),
                                          "id": "with text", "ext": "wav",
                                          "transcriptUrl": media_server.url("/feeds/plain.txt")})
    assert eng.get(base + "/transcript").status == 200
    assert eng.request("DELETE", "/api/media/file/with_text.wav").status == 200
    assert eng.get(base + "/transcript").status == 404


def test_upload_list_and_delete(eng):
    upload = eng.post("/api/media/upload",
                      json={"dataBase64": base64.b64encode(b"ID3" + b"\x00" * 600).decode()})
    assert upload.json() == {"ok": True, "fileName": "imported_track.mp3", "sizeBytes": 603,
                             "localUrl": "/api/media/file/imported_track.mp3"}
    named = eng.post("/api/media/upload", json={"dataBase64": base64.b64encode(b"OggS" * 50).decode(),
                                                "fileName": "Junk Data.ogg"})
    assert named.status == 200, named
    junk = named.json()["fileName"]
    # Text that decodes to nothing is no upload and never truncates the file it names.
    for body in ({"dataBase64": "@@@@ %%%% ****", "fileName": junk},
                 {"dataBase64": "!!!"}, {"fileName": "x.mp3"}):
        empty = eng.post("/api/media/upload", json=body)
        assert empty.status == 400
        assert empty.json() == {"ok": False, "error": "No audio file data was received."}
    assert (media_dir(eng) / junk).stat().st_size == 200

    listing = eng.get("/api/media/files").json()
    names = sorted(f["fileName"] for f in listing["files"])
    assert names == sorted(["imported_track.mp3", junk])
    assert listing["totalBytes"] == 603 + 200
    assert eng.get("/api/media/file/imported_track.mp3").body == b"ID3" + b"\x00" * 600

    assert eng.request("DELETE", "/api/media/file/" + urllib.parse.quote(junk)).json() == {"ok": True}
    outside = eng.post("/api/media/delete", json={"fileName": "../../" + eng.executable})
    assert outside.json() == {"ok": True}
    assert (eng.app_dir / eng.executable).exists()
    assert sorted(os.listdir(media_dir(eng))) == ["imported_track.mp3"]


def test_download_progress_is_listed_while_it_runs(eng, media_server):
    url = media_server.url("/audio/slow?bytes=60000&chunk=6000&delay=200")
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault(
        "reply", eng.post("/api/media/download", json={"url": url, "id": "slow"}, timeout=30)))
    worker.start()
    seen = []
    deadline = time.monotonic() + 10
    while worker.is_alive() and time.monotonic() < deadline:
        downloads = eng.get("/api/media/downloads").json()["downloads"]
        if downloads:
            seen.append(downloads[0])
        time.sleep(0.1)
    worker.join(timeout=30)
    assert result["reply"].status == 200
    assert seen, "the download never appeared in the progress list"
    assert seen[0]["id"] == "slow" and seen[0]["fileName"] == "slow.mp3"
    sizes = [entry["bytes"] for entry in seen]
    assert sizes == sorted(sizes) and max(sizes) > 0
    assert eng.get("/api/media/downloads").json()["downloads"] == []


def test_unknown_media_routes_and_stream_redirect(eng):
    for method, path in (("GET", "/api/media/nothing"), ("POST", "/api/media/record/status"),
                         ("PUT", "/api/media/files")):
        reply = eng.request(method, path)
        assert reply.status == 404
        assert reply.json() == {"ok": False, "error": "Media action is not available."}
    reply = eng.get("/api/media/stream?url=" + q("https://radio.example/live.mp3"))
    assert reply.status == 302
    assert reply.header("Location") == "https://radio.example/live.mp3"
    reply = eng.get("/api/media/stream?url=" + q("rtsp://radio.example/live"))
    assert reply.status == 400
    assert reply.json() == {"ok": False, "error": "Invalid audio address."}
