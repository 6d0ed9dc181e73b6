"""Bad input never hurts: malformed bodies get the right reply, broken or oversized
requests are refused, and in every case the stored state is left exactly as it was
and the engine keeps serving."""

import pytest

READ_ERROR = {"ok": False, "error": "Could not read saved changes."}
PREFS_ERROR = {"ok": False, "error": "Please check your preferences and try again."}


def raw_status(data):
    """The status code of a raw HTTP reply; None when the server just closed."""
    if not data.startswith(b"HTTP/1."):
        return None
    return int(data.split(b" ", 2)[1])


@pytest.fixture
def eng(engine):
    eng = engine()
    assert eng.post("/api/state/put", json={"section": "queue", "data": ["keep"]}).status == 200
    return eng


@pytest.mark.parametrize(
    "path, body, expected",
    [
        ("/api/state/put", b"", READ_ERROR),
        ("/api/state/put", b"  \r\n\t ", READ_ERROR),
        ("/api/state/put", b"{not json", READ_ERROR),
        ("/api/state/put", b'{"section":"queue","data":[1,2]', READ_ERROR),
        ("/api/state/put", b'[{"section":"queue","data":[]}]', READ_ERROR),
        ("/api/state/put", b'"queue"', READ_ERROR),
        ("/api/state/put", b'{"section":"queue","data":"\xff\xfe bad"}', READ_ERROR),
        ("/api/state/put", b'{"\xc3\x28":[]}', READ_ERROR),
        ("/api/state/put", b'{"section":"queue","data":[1]} trailing', READ_ERROR),
        ("/api/settings", b"", PREFS_ERROR),
        ("/api/settings", b"[]", PREFS_ERROR),
        ("/api/settings", b'{"theme":"\xed\xa0\x80"}', PREFS_ERROR),
    ],
)
def test_malformed_bodies_are_refused_and_change_nothing(eng, path, body, expected):
    before_state = eng.state()
    before_rows = eng.sections()
    reply = eng.post(path, body=body, headers={"Content-Type": "application/json"})
    assert reply.status == 400, reply
    assert reply.json() == expected
    assert eng.state() == before_state
    assert eng.sections() == before_rows


def test_patch_skips_blank_names(eng):
    before = eng.sections()
    reply = eng.post("/api/state/put", json={"patch": {"queue": [9], "  ": [1]}})
    # Blank names are skipped, so the rest of the patch applies.
    assert reply.status == 200
    assert eng.sections() == {**before, "queue": [9]}


@pytest.mark.parametrize(
    "data",
    [
        # The head never completes.
        b"POST /api/state/put HTTP/1.1\r\nHost: 127.0.0.1",
        # The body is shorter than announced.
        b"POST /api/state/put HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n"
        b"Content-Type: application/json\r\n\r\n{\"section\":\"queue\",\"data\":[]}",
        # A chunked body cut off in the middle.
        b"POST /api/state/put HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        b"\r\n1b\r\n{\"section\":\"queue\",\"data\":",
        b"\x00\x01\x02 not http at all\r\n\r\n",
        b"POST /api/state/put HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n{}",
    ],
    ids=["cut-head", "short-body", "cut-chunk", "garbage", "negative-length"],
)
def test_broken_requests_never_write(eng, data):
    before = eng.sections()
    status = raw_status(eng.raw(data))
    assert status is None or 400 <= status < 500, status
    assert eng.sections() == before
    assert eng.get("/api/state").status == 200


def test_huge_headers_are_refused(eng):
    before = eng.sections()
    body = b'{"section":"queue","data":["overwritten"]}'
    data = (b"POST /api/state/put HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"X-Filler: " + b"a" * (200 * 1024) + b"\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    status = raw_status(eng.raw(data, half_close=False))
    assert status in (None, 431), status
    assert eng.sections() == before
    assert eng.get("/api/state").status == 200


def test_many_small_bad_requests_in_a_row_leave_the_engine_healthy(eng):
    before = eng.sections()
    for i in range(50):
        eng.post("/api/state/put", body=b"{" * (i + 1))
    assert eng.sections() == before
    assert eng.running()


@pytest.mark.parametrize("path", ["/api/settings", "/api/state/put", "/api/preset",
                                  "/api/media/scan-folder"])
def test_deeply_nested_bodies_never_end_the_engine(eng, path):
    before = eng.sections()
    body = b'{"x":' + b"[" * 100_000 + b"]" * 100_000 + b"}"
    reply = eng.post(path, body=body, headers={"Content-Type": "application/json"})
    assert reply.status in (200, 400), reply
    if path in ("/api/settings", "/api/state/put"):
        assert reply.status == 400
    assert eng.running()
    assert eng.sections().get("queue") == before["queue"]
    assert "x" not in eng.sections()


def test_a_section_named_ok_cannot_poison_the_state(eng):
    reply = eng.post("/api/state/put", json={"section": "ok", "data": False})
    assert reply.status == 400
    assert reply.json() == READ_ERROR
    assert eng.get("/api/state").json()["ok"] is True
    assert "ok" not in eng.sections()
