"""Persistent connections against the real engine: requests in turn and pipelined on
one connection, the pairing check for every request on it, a refused body that must
not be read as the next request, the long poll on a kept connection, and the idle
limit."""

import json
import socket
import threading
import time

import pytest

IDLE_LIMIT_S = 5  # the engine's idle limit between two requests


class Kept:
    """One client connection kept for several requests; replies read one at a time."""

    def __init__(self, port, source=None, timeout=15):
        self.sock = socket.create_connection(
            ("127.0.0.1", port), timeout=timeout,
            source_address=(source, 0) if source else None)
        self.port = port
        self.pending = b""
        self.closed = False

    def request(self, method, path, body=b"", headers=None):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
        for name, value in (headers or {}).items():
            head += f"{name}: {value}\r\n"
        if body or method == "POST":
            head += f"Content-Length: {len(body)}\r\n"
        return head.encode() + b"\r\n" + body

    def send(self, data):
        self.sock.sendall(data)

    def _read(self):
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            self.closed = True
        self.pending += chunk

    def reply(self):
        """(status, headers as a lower-cased dict, body); None once the engine closed."""
        while b"\r\n\r\n" not in self.pending:
            if self.closed:
                return None
            self._read()
        head, rest = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length and not self.closed:
            self._read()
            rest = self.pending.split(b"\r\n\r\n", 1)[1]
        self.pending = rest[length:]
        return int(lines[0].split()[1]), headers, rest[:length]

    def closed_by_engine(self):
        """True when the engine ends the connection with nothing more sent."""
        while not self.closed:
            self._read()
        return self.pending == b""

    def close(self):
        self.sock.close()


@pytest.fixture
def kept(engine):
    opened = []

    def open_connection(eng, source=None):
        connection = Kept(eng.port, source)
        opened.append(connection)
        return connection

    yield open_connection
    for connection in opened:
        connection.close()


def test_requests_in_turn_and_pipelined_on_one_connection(engine, kept):
    eng = engine()
    state = eng.get("/api/state").body
    c = kept(eng)
    c.send(c.request("GET", "/api/state"))
    status, headers, body = c.reply()
    assert (status, headers["connection"], body) == (200, "keep-alive", state)

    # Several requests in one write, a write among them, answered in order.
    queue = json.dumps({"section": "queue", "data": [{"id": "k1"}]}).encode()
    c.send(c.request("GET", "/api/state") + c.request("POST", "/api/state/put", queue) +
           c.request("GET", "/no-such-page") + c.request("GET", "/api/state"))
    replies = [c.reply() for _ in range(4)]
    assert [r[0] for r in replies] == [200, 200, 404, 200]
    assert all(r[1]["connection"] == "keep-alive" for r in replies)
    assert replies[0][2] == state
    assert json.loads(replies[3][2])["queue"] == [{"id": "k1"}]


def test_every_request_on_a_connection_passes_the_pairing_check(engine, kept):
    eng = engine()
    device = eng.pair("127.0.0.2")
    c = kept(eng, source="127.0.0.2")
    c.send(c.request("GET", "/api/state", headers=device) + c.request("GET", "/api/state") +
           c.request("GET", "/api/state", headers=device))
    assert [c.reply()[0] for _ in range(3)] == [200, 401, 200]

    # A refused write's body is never read, so it cannot pass for a request of its own:
    # the connection closes after the refusal.
    smuggled = c.request("POST", "/api/state/put",
                         json.dumps({"section": "queue", "data": ["smuggled"]}).encode(),
                         headers=device)
    c.send(c.request("POST", "/api/state/put", smuggled))
    status, headers, _ = c.reply()
    assert (status, headers["connection"]) == (401, "close")
    assert c.closed_by_engine()
    assert "smuggled" not in eng.get("/api/state").text


def test_long_poll_on_a_kept_connection(engine, kept):
    eng = engine()
    rev = eng.post("/api/state/change", json={
        "section": "queue", "reply": "rev",
        "ops": [{"op": "insert", "item": {"id": "a"}}]}).json()["rev"]
    c = kept(eng)
    c.send(c.request("GET", "/api/state"))
    assert c.reply()[0] == 200
    started = time.monotonic()
    c.send(c.request("GET", f"/api/state/changes?since={rev}"))
    writer = threading.Timer(0.5, lambda: eng.post("/api/state/change", json={
        "section": "queue", "ops": [{"op": "insert", "item": {"id": "b"}}]}))
    writer.start()
    try:
        status, headers, body = c.reply()
    finally:
        writer.join()
    assert status == 200 and headers["connection"] == "keep-alive"
    assert b'"b"' in body
    assert time.monotonic() - started < 10  # woken by the write, not the poll's limit
    c.send(c.request("GET", "/api/state"))
    assert c.reply()[0] == 200


def test_idle_limit_closes_a_kept_connection(engine, kept):
    eng = engine()
    c = kept(eng)
    c.send(c.request("GET", "/api/state"))
    status, headers, _ = c.reply()
    assert headers["keep-alive"] == f"timeout={IDLE_LIMIT_S}"
    started = time.monotonic()
    assert c.closed_by_engine()
    assert IDLE_LIMIT_S - 0.5 < time.monotonic() - started < IDLE_LIMIT_S + 5
    # A request sent after the limit is not served on the closed connection.
    try:
        c.send(c.request("GET", "/api/state"))
    except OSError:
        pass
    assert c.reply() is None
