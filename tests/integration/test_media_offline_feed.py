"""GET /api/media/feed: the feed proxy that keeps the last good copy of each feed and,
when the host cannot be reached, answers with it and the time it was fetched."""

import gzip
import hashlib
import os
import re
import threading
import time
import urllib.parse
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

FEED_FAILED = {"ok": False, "error": "Could not load that online feed right now. "
                                     "Check your connection and try again."}
ISO_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")


class FeedHost:
    """A loopback podcast host whose feed, status and very presence the test controls."""

    def __init__(self):
        self.feeds = {}
        self.status = 200
        self.etags = {}  # path -> the ETag it is sent with (and answers 304 to)
        self.asked = []  # the headers of every request, in order
        self.bodies_sent = 0
        self.raw = {}  # path -> bytes sent as they are, gzip-labelled (a packed body)
        host = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                host.asked.append(dict(self.headers))
                body = host.feeds.get(self.path, b"")
                etag = host.etags.get(self.path)
                if etag and body and self.headers.get("If-None-Match") == etag:
                    self.send_response(304)
                    self.send_header("ETag", etag)
                    self.end_headers()
                    return
                status = host.status if body or self.path in host.raw else 404
                packed = self.path in host.raw
                if packed:
                    body = host.raw[self.path]
                elif "gzip" in (self.headers.get("Accept-Encoding") or ""):
                    body = gzip.compress(body)
                    packed = True
                self.send_response(status)
                self.send_header("Content-Type", "application/rss+xml")
                if packed:
                    self.send_header("Content-Encoding", "gzip")
                if etag:
                    self.send_header("ETag", etag)
                    self.send_header("Last-Modified", "Tue, 15 Dec 2026 09:25:12 GMT")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                host.bodies_sent += 1

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def go_down(self):
        """Stops listening: connections to the port are refused from now on."""
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


@pytest.fixture
def host():
    h = FeedHost()
    yield h
    h.go_down()


def feed(title):
    return (f'<?xml version="1.0"?><rss version="2.0"><channel><title>{title}</title>'
            f'<item><title>One</title><guid>1</guid></item></channel></rss>').encode()


def get_feed(eng, url, etag=None, fresh=None):
    query = "url=" + urllib.parse.quote(url, safe="")
    if fresh is not None:
        query += f"&fresh={fresh}"
    return eng.get("/api/media/feed?" + query,
                   headers={"If-None-Match": etag} if etag else None)


def copies_dir(eng):
    return eng.app_dir / "data" / "feed_copies"


def copy_path(eng, url):
    return copies_dir(eng) / (hashlib.sha256(url.encode()).hexdigest() + ".feed")


def test_a_kept_copy_answers_while_the_host_is_down(engine, host):
    eng = engine()
    url = host.url("/show.xml")
    host.feeds["/show.xml"] = feed("Before")
    before = time.time()
    online = get_feed(eng, url)
    assert online.status == 200 and b"Before" in online.body
    assert online.header("Content-Type") == "application/xml; charset=utf-8"
    assert online.header("X-Quarlo-Offline-Copy") is None
    assert copy_path(eng, url).read_bytes() == feed("Before")

    # A newer answer replaces the copy.
    host.feeds["/show.xml"] = feed("Latest")
    assert b"Latest" in get_feed(eng, url).body

    # The host fails (a server error), then goes away altogether: the copy answers both
    # times, with the time it was fetched in UTC.
    for fail in (lambda: setattr(host, "status", 503), host.go_down):
        fail()
        offline = get_feed(eng, url)
        assert offline.status == 200, offline
        assert offline.body == feed("Latest")
        assert offline.header("Content-Type") == "application/xml; charset=utf-8"
        stamp = offline.header("X-Quarlo-Offline-Copy")
        assert stamp and ISO_UTC.match(stamp), stamp
        fetched = datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
        assert before - 2 <= fetched.timestamp() <= time.time() + 1

    # The plain proxy keeps nothing and answers its failure as before.
    plain = eng.get("/api/media/fetch?url=" + urllib.parse.quote(url, safe=""))
    assert plain.status == 502 and plain.json() == FEED_FAILED


def test_without_a_copy_the_failure_is_the_proxys(engine, host):
    eng = engine()
    host.feeds["/known.xml"] = feed("Known")
    assert get_feed(eng, host.url("/known.xml")).status == 200
    host.go_down()
    # Another address of the same host has no copy of its own.
    reply = get_feed(eng, host.url("/other.xml"))
    assert reply.status == 502 and reply.json() == FEED_FAILED
    assert reply.header("X-Quarlo-Offline-Copy") is None
    for bad in ("", "ftp%3A%2F%2F127.0.0.1%2Ffeed.xml"):
        reply = eng.get("/api/media/feed?url=" + bad)
        assert reply.status == 400


def test_a_host_that_answers_not_found_gets_no_stale_copy(engine, host):
    """A reachable host saying the feed is gone is not an unreachable host, and the
    listener is told that, not to check the connection."""
    eng = engine()
    host.feeds["/gone.xml"] = feed("Soon gone")
    assert get_feed(eng, host.url("/gone.xml")).status == 200
    del host.feeds["/gone.xml"]
    reply = get_feed(eng, host.url("/gone.xml"))
    assert reply.status == 502 and reply.json()["reason"] == "not-found"
    assert "answered that this feed is not there" in reply.json()["error"]
    assert reply.header("X-Quarlo-Offline-Copy") is None


def test_an_unchanged_feed_is_asked_for_conditionally_and_sent_once(engine, host):
    eng = engine()
    url = host.url("/show.xml")
    host.feeds["/show.xml"] = feed("First")
    host.etags["/show.xml"] = '"v1"'

    first = get_feed(eng, url)
    assert first.status == 200 and first.body == feed("First")  # unpacked
    assert "gzip" in host.asked[-1].get("Accept-Encoding", "")
    assert "If-None-Match" not in host.asked[-1]
    tag = first.header("ETag")
    assert tag and tag.startswith('"')

    # The host is asked with its validators and answers 304: the copy answers, with the
    # same validator, and the interface asking with that one gets a 304 of its own.
    second = get_feed(eng, url)
    assert host.asked[-1].get("If-None-Match") == '"v1"'
    assert host.asked[-1].get("If-Modified-Since") == "Tue, 15 Dec 2026 09:25:12 GMT"
    assert second.status == 200 and second.body == feed("First")
    assert second.header("ETag") == tag and host.bodies_sent == 1
    again = get_feed(eng, url, etag=tag)
    assert again.status == 304 and again.body == b"" and again.header("ETag") == tag

    # A changed feed comes whole, with a new validator, and replaces the copy.
    host.feeds["/show.xml"] = feed("Second")
    host.etags["/show.xml"] = '"v2"'
    changed = get_feed(eng, url, etag=tag)
    assert changed.status == 200 and changed.body == feed("Second")
    assert changed.header("ETag") != tag
    assert copy_path(eng, url).read_bytes() == feed("Second")

    # Offline, the copy is answered with a validator of its own (the listener is shown it
    # is a copy), even to an interface holding the online one.
    host.go_down()
    offline = get_feed(eng, url, etag=changed.header("ETag"))
    assert offline.status == 200 and offline.body == feed("Second")
    assert offline.header("X-Quarlo-Offline-Copy")
    assert offline.header("ETag") not in (tag, changed.header("ETag"))
    assert get_feed(eng, url, etag=offline.header("ETag")).status == 304


def test_a_recent_copy_answers_without_the_host_when_asked_fresh(engine, host):
    eng = engine()
    url = host.url("/fresh.xml")
    host.feeds["/fresh.xml"] = feed("Kept")
    assert get_feed(eng, url, fresh=3600).status == 200  # no copy yet: fetched
    host.feeds["/fresh.xml"] = feed("Newer")
    asked = len(host.asked)
    reply = get_feed(eng, url, fresh=3600)
    assert reply.body == feed("Kept") and len(host.asked) == asked
    assert reply.header("X-Quarlo-Offline-Copy") is None
    assert get_feed(eng, url).body == feed("Newer") and len(host.asked) == asked + 1


def test_a_packed_feed_is_held_to_the_size_limit_as_it_unpacks(engine, host):
    eng = engine()
    url = host.url("/bomb.xml")
    # 40 KB on the wire, 12 MB unpacked: past the feed's 10 MB limit.
    host.raw["/bomb.xml"] = gzip.compress(b"<rss>" + b" " * (12 * 1024 * 1024))
    reply = get_feed(eng, url)
    assert reply.status == 502
    assert not copy_path(eng, url).exists()


def test_copies_are_one_file_per_address_and_bounded_in_total(engine, host):
    eng = engine()
    for path in ("/a.xml", "/b.xml"):
        host.feeds[path] = feed(path)
        assert get_feed(eng, host.url(path)).status == 200
    names = sorted(p.name for p in copies_dir(eng).iterdir())
    assert names == sorted(copy_path(eng, host.url(p)).name for p in ("/a.xml", "/b.xml"))

    # Copies of 300 MB in all (sparse files: their size without the disk space), the
    # oldest first; keeping one more feed brings the folder back within its bound.
    old = []
    for i in range(3):
        name = copies_dir(eng) / (hashlib.sha256(f"old{i}".encode()).hexdigest() + ".feed")
        with open(name, "wb") as f:
            f.truncate(100 * 1024 * 1024)
        os.utime(name, (1_000_000 + i, 1_000_000 + i))
        old.append(name)
    host.feeds["/c.xml"] = feed("/c.xml")
    assert get_feed(eng, host.url("/c.xml")).status == 200
    total = sum(p.stat().st_size for p in copies_dir(eng).iterdir())
    assert total <= 256 * 1024 * 1024
    assert not old[0].exists() and old[2].exists()
    assert copy_path(eng, host.url("/c.xml")).exists()
    assert copy_path(eng, host.url("/a.xml")).exists()


def check(eng, urls, fresh=None):
    body = {"feeds": [{"url": u} for u in urls]}
    if fresh is not None:
        body["fresh"] = fresh
    reply = eng.post("/api/media/feeds/check", json=body)
    assert reply.status == 200, reply
    return {row["url"]: row for row in reply.json()["feeds"]}


def test_a_batch_check_asks_every_host_once_and_tells_what_changed(engine, host):
    eng = engine()
    host.feeds["/a.xml"] = feed("A")
    host.etags["/a.xml"] = '"a1"'
    host.feeds["/b.xml"] = feed("B")  # no validators: fetched whole each time
    host.feeds["/gone.xml"] = feed("Gone")
    a, b, gone = host.url("/a.xml"), host.url("/b.xml"), host.url("/gone.xml")
    nowhere = "http://127.0.0.1:9/nothing-listens.xml"
    del host.feeds["/gone.xml"]

    first = check(eng, [a, b, gone, nowhere, "ftp://127.0.0.1/x"])
    assert [first[u]["state"] for u in (a, b, gone, nowhere)] == ["ok", "ok", "missing", "unreachable"]
    assert first["ftp://127.0.0.1/x"]["state"] == "failed"
    assert "answered that this feed is not there" in first[gone]["error"]
    assert copy_path(eng, a).read_bytes() == feed("A")
    # The tag is the one the feed route answers with, so the interface can compare.
    assert get_feed(eng, a, etag=first[a]["tag"]).status == 304
    assert get_feed(eng, b, etag=first[b]["tag"]).status == 304

    # Asked again: the host answers 304 for A (sent once), the tags stay; B changed.
    host.feeds["/b.xml"] = feed("B2")
    sent = host.bodies_sent
    second = check(eng, [a, b])
    assert host.bodies_sent == sent + 1
    assert second[a]["tag"] == first[a]["tag"] and second[b]["tag"] != first[b]["tag"]
    assert copy_path(eng, b).read_bytes() == feed("B2")

    # A recent copy is taken as it is when asked so.
    asked = len(host.asked)
    assert check(eng, [a], fresh=3600)[a]["state"] == "ok" and len(host.asked) == asked

    # Offline: the kept copies answer with tags of their own.
    host.go_down()
    offline = check(eng, [a, host.url("/never.xml")])
    assert offline[a]["state"] == "offline" and offline[a]["tag"] != first[a]["tag"]
    assert offline[host.url("/never.xml")]["state"] == "unreachable"
    # The interface then takes that copy as it is, with the same tag.
    kept = eng.get("/api/media/feed?kept=offline&url=" + urllib.parse.quote(a, safe=""))
    assert kept.status == 200 and kept.body == feed("A")
    assert kept.header("X-Quarlo-Offline-Copy") and kept.header("ETag") == offline[a]["tag"]


def test_a_batch_check_holds_each_feed_to_the_size_limit(engine, host):
    eng = engine()
    host.feeds["/fine.xml"] = feed("Fine")
    host.raw["/bomb.xml"] = gzip.compress(b"<rss>" + b" " * (12 * 1024 * 1024))
    result = check(eng, [host.url("/bomb.xml"), host.url("/fine.xml")])
    assert result[host.url("/bomb.xml")]["state"] in ("failed", "retry")
    assert not copy_path(eng, host.url("/bomb.xml")).exists()
    assert result[host.url("/fine.xml")]["state"] in ("ok", "retry")
    assert not [p for p in copies_dir(eng).iterdir() if p.name.endswith(".tmp")]
    too_many = eng.post("/api/media/feeds/check", json={"feeds": [{"url": "http://a/"}] * 101})
    assert too_many.status == 400
