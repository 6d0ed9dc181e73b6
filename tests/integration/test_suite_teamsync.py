"""Team sync between real engines: the export of one engine, replayed as actions into a
second engine in another folder, changes it exactly as the interface's own requests
would, through the staff access gate; the cloud sync against the fake relay, with
the queued mobile actions carried into the second push; and replayed actions keep the
address rules of whoever sent them: a device on the network, or the relay, never gets
what only the PC's own window may fetch."""

import json
import urllib.request

import pytest

from test_suite_engine import enable_staff_access, vendor  # noqa: F401  (the vendor fixture)

# What the interface sends while someone listens: one queue, progress, a setting.
INTERFACE_REQUESTS = [
    ("POST", "/api/state/put", {"section": "queue", "data": [{"id": "ep-1", "title": "Café ☕"}]}),
    ("POST", "/api/state/put", {"section": "progress", "data": {"ep-1": 312.5}}),
    ("POST", "/api/settings", {"theme": "dark"}),
]


def as_actions(requests):
    return [{"method": m, "path": p, "body": b} for m, p, b in requests]


def test_export_replayed_into_another_engine_changes_it_like_the_interface(engine):
    source = engine()
    for method, path, body in INTERFACE_REQUESTS:
        assert source.request(method, path, json=body).status == 200
    exported = source.get("/api/quarlo/sync/export").json()
    ping = source.get("/api/quarlo/sync/ping").json()
    assert exported["ok"] is True and exported["machineId"] == ping["machineId"]
    assert ping["port"] == source.port
    assert exported["state"] == source.state()

    target = engine()
    assert target.get("/api/quarlo/sync/ping").json()["machineId"] != ping["machineId"]
    actions = as_actions(INTERFACE_REQUESTS) + [
        {"path": "/api/quarlo/sync/import", "body": {"actions": as_actions(INTERFACE_REQUESTS)}},
        {"path": "/index.html"},
        "not an action",
    ]
    reply = target.post("/api/quarlo/sync/import", json={"actions": actions})
    assert reply.status == 200
    imported = reply.json()
    assert imported["appliedCount"] == len(INTERFACE_REQUESTS)
    assert imported["state"] == target.state()
    assert target.state() == source.state()


def test_replayed_writes_need_their_own_staff_token(engine):
    eng = engine()
    token = enable_staff_access(eng)
    before = eng.state()
    put = {"section": "queue", "data": ["from-phone"]}
    actions = [{"path": "/api/state/put", "body": put}]
    reply = eng.post(f"/api/quarlo/sync/import?_qrl_tok={token}", json={"actions": actions})
    # Refused by the gate, yet it got an answer: counted, nothing changed.
    assert reply.json()["appliedCount"] == 1
    assert eng.state() == before

    actions = [{"path": "/api/state/put", "body": dict(put, _qrlToken=token)}]
    reply = eng.post(f"/api/quarlo/sync/import?_qrl_tok={token}", json={"actions": actions})
    assert reply.json()["appliedCount"] == 1
    assert eng.state()["queue"] == ["from-phone"]
    # The import itself is a write: without a sign-in it is refused.
    assert eng.post("/api/quarlo/sync/import", json={"actions": actions}).status == 401


def relay(vendor, **settings):
    request = urllib.request.Request(vendor.base + "/__relay", method="POST",
                                     data=json.dumps(settings).encode())
    with urllib.request.urlopen(request, timeout=5) as reply:
        assert reply.status == 200


def pushes(vendor):
    return [e["body"] for e in vendor.log() if e["path"].endswith("/cloud-sync/push")]


def test_cloud_sync_merges_queued_mobile_actions_and_pushes_the_result(engine, vendor):
    eng = engine(env={"QUARLO_API_BASE": vendor.base})
    queued = {"section": "queue", "data": [{"id": "ep-7", "title": "from the phone"}]}
    relay(vendor, queue=[{"path": "/api/state/put", "body": queued},
                         {"path": "/api/quarlo/sync/cloud-now"}])
    before = eng.state()

    reply = eng.post("/api/quarlo/sync/cloud-now",
                     json={"syncRoomCode": "shop7", "syncPasskey": "open sesame"})
    assert reply.status == 200, reply
    body = reply.json()
    assert (body["roomCode"], body["appliedMobileActions"]) == ("SHOP7", 1)
    assert eng.state()["queue"] == queued["data"]

    first, second = pushes(vendor)
    assert (first["room_code"], first["passkey"], first["consume_queue"]) == (
        "SHOP7", "open sesame", True)
    assert first["state"] == before
    assert second["consume_queue"] is False
    assert second["state"]["queue"] == queued["data"]
    assert second["state"] == eng.state()

    integrations = eng.get("/api/quarlo/info").json()["integrations"]
    assert integrations["syncRoomCode"] == "SHOP7"

    # A refusal reaches the interface as the relay's own reply; text is no answer.
    relay(vendor, mode="refuse", status=200)
    reply = eng.post("/api/quarlo/sync/cloud-now", json={})
    assert (reply.status, reply.json()) == (422, {"ok": False,
                                                  "error": "Unknown room code or passkey."})
    relay(vendor, mode="text", status=200)
    reply = eng.post("/api/quarlo/sync/cloud-now", json={})
    assert reply.status == 502
    assert reply.json()["error"] == "Could not complete Cloud Sync right now. Please try again."
    assert len(pushes(vendor)) == 4


PHONE = "127.0.0.2"


def loopback_download(media_server):
    """An action that saves a file of a service only this PC can reach."""
    return {"path": "/api/media/download",
            "body": {"url": media_server.url("/audio/tone.wav"), "id": "loopback-only"}}


def saved(eng):
    media = eng.data_dir / "media"
    return media.exists() and any(p.name.startswith("loopback") for p in media.iterdir())


@pytest.fixture
def engine_and_media(engine, media_server):
    eng = engine()
    eng.allow_any_device()
    return eng, media_server


def test_an_imported_action_runs_with_the_address_rules_of_the_device_that_sent_it(
        engine_and_media):
    eng, media_server = engine_and_media
    action = loopback_download(media_server)
    reply = eng.post("/api/quarlo/sync/import", json={"actions": [action]}, source=PHONE)
    assert reply.status == 200, reply
    # The device got its answer (a refusal), and nothing was fetched or saved for it.
    assert reply.json()["appliedCount"] == 1
    assert media_server.log() == []
    assert not saved(eng)

    # The same action from the PC's own window is the PC's to make.
    reply = eng.post("/api/quarlo/sync/import", json={"actions": [action]})
    assert reply.json()["appliedCount"] == 1
    assert "/audio/tone.wav" in media_server.log()
    assert saved(eng)


def test_a_relay_action_never_runs_as_the_pc(engine, media_server, vendor):
    eng = engine(env={"QUARLO_API_BASE": vendor.base})
    relay(vendor, queue=[loopback_download(media_server)])
    # Started from the PC's own window: the relay's action is still the relay's.
    reply = eng.post("/api/quarlo/sync/cloud-now",
                     json={"syncRoomCode": "shop7", "syncPasskey": "open sesame"})
    assert reply.status == 200, reply
    assert reply.json()["appliedMobileActions"] == 1
    assert media_server.log() == []
    assert not saved(eng)
