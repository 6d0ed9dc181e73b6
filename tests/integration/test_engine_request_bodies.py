"""Request bodies against the engine's memory: each route takes a body no larger than
what it stores, refused from the head before the body is read, and the bodies held at
once share one budget. 127.0.0.2 stands in for a device on the network."""

import socket
import threading
import time
from pathlib import Path

MIB = 1024 * 1024
PHONE = "127.0.0.2"


def peak_kb(eng):
    for line in Path(f"/proc/{eng.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def connect(eng):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(20)
    s.bind((PHONE, 0))
    s.connect(("127.0.0.1", eng.port))
    return s


def send_body(eng, path, head_extra, chunks):
    """Sends a POST head and then the chunks (as far as the engine takes them) and
    returns the status line the engine answered with."""
    s = connect(eng)
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{eng.port}\r\n"
            f"Content-Type: application/json\r\n{head_extra}\r\n").encode()

    def sender():
        try:
            s.sendall(head)
            for chunk in chunks:
                s.sendall(chunk)
        except OSError:
            pass  # refused: the engine stopped reading

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    reply = b""
    try:
        while b"\r\n" not in reply:
            data = s.recv(4096)
            if not data:
                break
            reply += data
    except OSError:
        pass
    s.close()
    thread.join(timeout=20)
    return reply.split(b"\r\n", 1)[0].decode("latin-1")


def flat_array(total):
    """A flat JSON array of about `total` bytes, as pieces of 1 MiB."""
    piece = b"1," * (MIB // 2)
    yield b"["
    for _ in range(total // MIB):
        yield piece
    yield b"1]"


def chunked(pieces):
    for piece in pieces:
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n\r\n"


def test_unsigned_large_bodies_are_refused_at_a_bounded_memory(engine):
    eng = engine()
    before = peak_kb(eng)
    # An unpaired device is refused from its head alone.
    status = send_body(eng, "/api/media/upload", f"Content-Length: {96 * MIB}\r\n",
                       flat_array(96 * MIB))
    assert " 401 " in status, status
    eng.allow_any_device()
    # A state write in any other form than the interface's (spacing aside) builds a
    # whole document: past a few MB it is refused instead.
    pretty = b'{ "queue" : [ ' + b"1.50, " * (3 * MIB // 2) + b"1 ] }"
    status = send_body(eng, "/api/state/put", f"Content-Length: {len(pretty)}\r\n", [pretty])
    assert " 413 " in status, status

    reply = eng.post("/api/quarlo/rbac/save", json={
        "enabled": True,
        "users": [{"id": "usr-admin", "name": "Owner", "username": "admin", "roleId": "admin",
                   "active": True, "pin": "2468"}]})
    assert reply.status == 200, reply

    size = 96 * MIB
    # Of known length, and sent in chunks with no length at all.
    for path in ("/api/settings", "/api/quarlo/customers", "/api/quarlo/backup/config"):
        status = send_body(eng, path, f"Content-Length: {size}\r\n", flat_array(size))
        assert " 413 " in status, (path, status)
    status = send_body(eng, "/api/settings", "Transfer-Encoding: chunked\r\n",
                       chunked(flat_array(size)))
    assert " 413 " in status, status

    grown_mb = (peak_kb(eng) - before) / 1024
    assert grown_mb < 64, f"the engine's peak grew by {grown_mb:.0f} MB"
    assert eng.get("/api/state").status == 200


def test_bodies_held_at_once_share_one_budget(engine):
    eng = engine()
    eng.allow_any_device()
    # Slow senders of large uploads: their bodies are counted as soon as their heads
    # are read, so the third is turned away before it costs anything.
    size = 200 * MIB
    slow = []
    try:
        for _ in range(2):
            s = connect(eng)
            s.sendall(f"POST /api/media/upload HTTP/1.1\r\nHost: 127.0.0.1:{eng.port}\r\n"
                      f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n"
                      '{"dataBase64":"'.encode())
            slow.append(s)
        time.sleep(0.5)
        status = send_body(eng, "/api/media/upload", f"Content-Length: {size}\r\n",
                           [b'{"dataBase64":"AAAA"}'])
        assert " 503 " in status, status
        # Small requests still go through.
        assert eng.get("/api/state", source=PHONE).status == 200
    finally:
        for s in slow:
            s.close()
    # Once the slow senders are gone their share is free again.
    deadline = time.monotonic() + 10
    status = ""
    while time.monotonic() < deadline:
        status = send_body(eng, "/api/media/upload", "Content-Length: 21\r\n",
                           [b'{"dataBase64":"AAAA"}'])
        if " 503 " not in status:
            break
        time.sleep(0.2)
    assert " 503 " not in status, status
