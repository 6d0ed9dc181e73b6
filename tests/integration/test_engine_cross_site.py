"""The cross-site guard of the real engine: writes from the engine's own pages, from
tools without an Origin and by this machine's own names get through; a foreign Origin
or a foreign Host name is refused before anything is stored."""

import pytest

from conftest import TARGET

UNKNOWN_HOST = {"ok": False, "error": "Unknown host name."}
CROSS_SITE = {"ok": False, "error": "Cross-site requests are not allowed."}


@pytest.fixture
def eng(engine):
    return engine()


def put_queue(eng, data, **headers):
    return eng.post("/api/state/put", json={"section": "queue", "data": data}, headers=headers)


def test_foreign_origins_and_host_names_change_nothing(eng):
    own = f"127.0.0.1:{eng.port}"
    refused = [
        ({"Origin": "http://evil.example"}, CROSS_SITE),
        ({"Origin": f"http://localhost:{eng.port}"}, CROSS_SITE),  # another origin's page
        ({"Origin": f"http://{own}", "Sec-Fetch-Site": "cross-site"}, CROSS_SITE),
        ({"Host": f"evil.example:{eng.port}"}, UNKNOWN_HOST),  # DNS rebinding
        ({"Host": f"127.0.0.1.nip.io:{eng.port}"}, UNKNOWN_HOST),
        ({"Host": f"127.0.0.1:{eng.port + 1}"}, UNKNOWN_HOST),
    ]
    for headers, refusal in refused:
        reply = put_queue(eng, ["evil"], **headers)
        assert reply.status == 403, headers
        assert reply.json() == refusal, headers
    assert eng.state()["queue"] == []


def test_the_engines_own_pages_tools_and_machine_names_get_through(eng):
    own = f"127.0.0.1:{eng.port}"
    allowed = [
        {},  # a tool: no Origin
        {"Origin": f"http://{own}", "Sec-Fetch-Site": "same-origin"},
        {"Host": f"localhost:{eng.port}", "Origin": f"http://localhost:{eng.port}"},
        {"Host": f"{TARGET.machine_name()}:{eng.port}"},  # a LAN device by the PC's name
    ]
    for i, headers in enumerate(allowed):
        reply = put_queue(eng, [i], **headers)
        assert reply.status == 200, (headers, reply)
        assert eng.state()["queue"] == [i]
