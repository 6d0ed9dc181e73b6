"""Hostile clients: a crowd of slow and kept-alive connections from other devices,
against an engine with the common limit of 1024 open descriptors, neither takes the
engine down nor locks its own window out; the engine answers the crowd 503 beyond its
caps, keeps answering the kept-alive connections it let in, and serves everyone again
once the crowd leaves."""

import resource
import socket
import threading
import time
from pathlib import Path

import pytest

DESCRIPTORS = 1024
SLOW_CLIENTS = 1000
# 127.0.0.2, 127.0.0.3, ... stand in for other devices on the network (every 127.x
# address is this machine on Linux); the engine's own window uses 127.0.0.1.
DEVICES = 40
CROWD_SECONDS = 8
# The most connections the engine takes at once under that limit (what is left after
# a reserve of descriptors, at 7 a connection).
CONNECTION_CAP = (DESCRIPTORS - 64 - DESCRIPTORS // 8) // 7
LOOPBACK_RESERVE = 16  # of them, kept for this machine's own window
KINDS = 4  # silent, head never finished, body trickled, kept alive and asking


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


@pytest.fixture
def enough_descriptors():
    """Room in this test process for the whole crowd's client sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = SLOW_CLIENTS + 256
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            pytest.skip(f"this process may open only {hard} descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def small_request(port):
    return b"GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port


def open_slow_client(port, index):
    """A connection that holds on: silent, a head never finished, a body trickled, or
    kept alive with a small request now and then."""
    device = f"127.0.0.{2 + index % DEVICES}"
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(5)
    s.bind((device, 0))
    s.connect(("127.0.0.1", port))
    host = b"Host: 127.0.0.1:%d\r\n" % port
    try:
        if index % KINDS == 1:
            s.sendall(b"GET /api/state HTTP/1.1\r\n" + host)
        elif index % KINDS == 3:
            s.sendall(small_request(port))
        elif index % KINDS == 2:
            s.sendall(b"POST /api/state/put HTTP/1.1\r\n" + host +
                      b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{")
    except OSError:
        pass  # refused and closed already
    return s


def test_crowd_of_slow_clients_under_1024_descriptors(engine, enough_descriptors):
    eng = engine(preexec_fn=limit_descriptors)
    limits = Path(f"/proc/{eng.pid}/limits").read_text()
    assert any(line.startswith("Max open files") and f" {DESCRIPTORS} " in line
               for line in limits.splitlines()), limits
    # The crowd stands in for devices the engine lets in, so its bodies are read.
    eng.allow_any_device()

    # The engine's own window keeps asking for its state while the crowd arrives.
    stop = threading.Event()
    statuses, errors = [], []

    def own_window():
        while not stop.is_set():
            try:
                statuses.append(eng.get("/api/state", timeout=10).status)
            except OSError as error:
                errors.append(repr(error))
            time.sleep(0.05)

    window = threading.Thread(target=own_window)
    window.start()
    crowd = []
    try:
        for index in range(SLOW_CLIENTS):
            crowd.append(open_slow_client(eng.port, index))
        deadline = time.monotonic() + CROWD_SECONDS
        while time.monotonic() < deadline:
            for s in crowd[2::KINDS]:
                try:
                    s.send(b" ")
                except OSError:
                    pass
            for s in crowd[3::KINDS]:
                try:
                    s.send(small_request(eng.port))
                except OSError:
                    pass
            assert eng.running(), eng.stderr
            time.sleep(1)
        served_during_crowd = len(statuses)
    finally:
        stop.set()
        window.join()

    try:
        assert eng.running(), eng.stderr
        assert errors == []
        assert statuses and all(status == 200 for status in statuses), statuses
        assert served_during_crowd >= 20
        # Beyond the caps the newest connections were answered 503 and closed; no more
        # than the cap were let in, and the kept-alive ones let in were answered every
        # time they asked.
        busy = admitted = 0
        kept_answers = []
        for index, s in enumerate(crowd):
            s.setblocking(False)
            received = b""
            try:
                while chunk := s.recv(65536):
                    received += chunk
            except OSError:
                pass
            if received.startswith(b"HTTP/1.1 503 "):
                busy += 1
                continue
            admitted += 1
            if index % KINDS == 3:
                kept_answers.append(received.count(b"HTTP/1.1 404 "))
        assert busy > 0
        assert admitted <= CONNECTION_CAP - LOOPBACK_RESERVE
        assert kept_answers and min(kept_answers) >= CROWD_SECONDS // 2, kept_answers
    finally:
        for s in crowd:
            s.close()

    # Once the crowd has gone, every device is served again.
    assert eng.get("/api/state").status == 200
    reply = b""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", eng.port))
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % eng.port)
            reply = s.recv(64)
        if reply.startswith(b"HTTP/1.1 200 "):
            break
        time.sleep(0.1)
    assert reply.startswith(b"HTTP/1.1 200 "), reply
    assert eng.running()
