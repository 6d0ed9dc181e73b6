"""Outbound fetches of the real engine against the loopback fixture server, asked from
127.0.0.1 (the desktop) and from 127.0.0.2 (standing in for a phone on the home
network): a caller from the network gets nothing from this machine's own services, and
a host that redirects back into the engine's feed proxy no longer starts a chain of
fetches, each with its own curl process and thread."""

import http.client
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

from conftest import Reply

FEED_FAILED = {"ok": False, "error": "Could not load that online feed right now. "
                                     "Check your connection and try again."}
DESKTOP = "127.0.0.1"
PHONE = "127.0.0.2"


def q(url):
    return urllib.parse.quote(url, safe="")


@pytest.fixture
def eng(engine):
    started = engine()
    # The phone here is a device the engine lets in; what it may fetch is the question.
    started.allow_any_device()
    # A second after start the engine checks for updates with one curl of its own (the
    # vendor address refuses here); once it reports offline that child is gone, and every
    # child counted below is the fetch's.
    deadline = time.monotonic() + 30
    while started.get("/api/quarlo/info").json()["update"]["status"] != "offline":
        assert time.monotonic() < deadline, "the start-up update check never ended"
        time.sleep(0.05)
    return started


def get_from(eng, source, path, timeout=60):
    """One GET whose connection comes from the given loopback address."""
    conn = http.client.HTTPConnection("127.0.0.1", eng.port, timeout=timeout,
                                      source_address=(source, 0))
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return Reply(resp.status, resp.getheaders(), resp.read())
    finally:
        conn.close()


def children_of(pid):
    """The pids whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            for line in (entry / "status").read_text().splitlines():
                if line.startswith("PPid:"):
                    if int(line.split()[1]) == pid:
                        found.append(int(entry.name))
                    break
        except OSError:
            pass
    return found


class ChildCounter:
    """Samples the engine's child processes while a request runs; `most` is the peak."""

    def __init__(self, pid):
        self.pid = pid
        self.most = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.most = max(self.most, len(children_of(self.pid)))
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def test_a_caller_from_the_network_gets_nothing_from_services_on_this_machine(eng, media_server):
    feed = media_server.url("/feeds/show.xml")
    for url in (feed, "http://localhost:%d/feeds/show.xml" % media_server.port,
                media_server.url("/redirect?to=/feeds/show.xml")):
        reply = get_from(eng, PHONE, "/api/media/fetch?url=" + q(url))
        assert reply.status == 502, url
        assert reply.json() == FEED_FAILED
    icon = get_from(eng, PHONE, "/api/media/icon?url=" + q(media_server.url("/img/cover.png")))
    assert icon.status == 404 and icon.body == b""
    assert media_server.log() == []

    # The desktop is served as before.
    reply = get_from(eng, DESKTOP, "/api/media/fetch?url=" + q(feed))
    assert reply.status == 200 and b"Fixture Radio Hour" in reply.body
    assert reply.header("Content-Security-Policy") == "default-src 'none'; sandbox"


@pytest.mark.parametrize("source", [PHONE, DESKTOP])
def test_a_host_that_redirects_into_the_engine_starts_no_chain(eng, media_server, source):
    # The host answers with a redirect to the engine's own feed proxy, asking it to fetch
    # the host again: followed blindly, every round is one more curl and one more thread.
    bounce = media_server.url("/bounce?engine=" + q(eng.url.rstrip("/")))
    with ChildCounter(eng.pid) as counter:
        reply = get_from(eng, source, "/api/media/fetch?url=" + q(bounce))
        assert reply.status == 502
        assert reply.json() == FEED_FAILED
        time.sleep(1.0)  # a chain would go on after the first reply
    assert counter.most <= 1
    assert children_of(eng.pid) == []
    # The phone may not reach the host on this machine at all; the desktop reaches it
    # once and is then refused the way back into the engine.
    assert media_server.log().count("/bounce") == (0 if source == PHONE else 1)
