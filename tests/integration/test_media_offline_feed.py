"""GET /api/media/feed: the feed proxy that keeps the last good copy of each feed and,
when the host cannot be reached, answers with it and the time it was fetched."""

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
        host = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = host.feeds.get(self.path, b"")
                status = host.status if body else 404
                self.send_response(status)
                self.send_header("Content-Type", "application/rss+xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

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


def get_feed(eng, url):
    return eng.get("/api/media/feed?url=" + urllib.parse.quote(url, safe=""))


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
    """A reachable host saying the feed is gone is not an unreachable host."""
    eng = engine()
    host.feeds["/gone.xml"] = feed("Soon gone")
    assert get_feed(eng, host.url("/gone.xml")).status == 200
    del host.feeds["/gone.xml"]
    reply = get_feed(eng, host.url("/gone.xml"))
    assert reply.status == 502 and reply.json() == FEED_FAILED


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
