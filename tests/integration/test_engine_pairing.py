"""Pairing over real sockets: 127.0.0.2 stands in for a phone on the network and
127.0.0.1 is the PC. An unpaired phone gets the pairing page and 401; it pairs with the
code the PC shows, keeps its key across a restart, and is out at once when the PC
removes it; the open-network setting lets it in without a key."""

import json
import os
import stat

PHONE = "127.0.0.2"
NOT_PAIRED = {"ok": False, "error": "This device is not paired with Quarlo Pod yet.",
              "pair": True}


def test_phone_pairs_with_the_pc_code_and_is_out_once_removed(engine):
    eng = engine()

    # Unpaired: the app's page is the pairing page, the API refuses.
    page = eng.get("/", headers={"Accept": "text/html"}, source=PHONE)
    assert page.status == 401
    assert 'id="pair-form"' in page.text
    assert eng.get("/pairing.js", source=PHONE).status == 200
    for method, path in [("GET", "/api/state"), ("GET", "/api/quarlo/info"),
                         ("GET", "/api/media/files"), ("POST", "/api/settings"),
                         ("GET", "/api/pairing/devices")]:
        reply = eng.request(method, path, json={} if method == "POST" else None, source=PHONE)
        assert (reply.status, reply.json()) == (401, NOT_PAIRED), path

    # The PC makes a code; its address leads to this engine's port.
    code = eng.post("/api/pairing/code", json={}).json()
    assert code["url"].endswith(f":{eng.port}/?pair={code['code']}")
    wrong = "000000" if code["code"] != "000000" else "111111"
    refused = eng.post("/api/pairing/pair", json={"code": wrong}, source=PHONE)
    assert refused.status == 403 and refused.json()["ok"] is False

    paired = eng.post("/api/pairing/pair", json={"code": code["code"], "name": "Anna's phone"},
                      headers={"User-Agent": "Mozilla/5.0 (Linux; Android 14) Chrome/124.0"},
                      source=PHONE)
    assert paired.status == 200, paired
    cookie = paired.header("Set-Cookie")
    assert "; HttpOnly" in cookie and "; SameSite=Strict" in cookie and "; Path=/" in cookie
    key = cookie.split(";", 1)[0].split("=", 1)[1]
    me = {"Cookie": f"quarlo_device={key}"}
    assert eng.get("/api/state", headers=me, source=PHONE).status == 200
    app = eng.get("/", headers={"Accept": "text/html", **me}, source=PHONE)
    assert app.status == 200 and 'id="pair-form"' not in app.text
    # The phone manages nothing; the code was for one device.
    assert eng.get("/api/pairing/devices", headers=me, source=PHONE).status == 403
    again = eng.post("/api/pairing/pair", json={"code": code["code"]}, source="127.0.0.3")
    assert again.status == 403

    # The engine keeps the key's hash only, in a file only its user reads.
    stored = eng.data_dir / "quarlo_devices.json"
    assert key not in stored.read_text()
    assert stat.S_IMODE(os.stat(stored).st_mode) & 0o077 == 0

    # A restart keeps the pairing.
    eng.stop()
    eng = engine(app_dir=eng.app_dir)
    assert eng.get("/api/state", headers=me, source=PHONE).status == 200
    devices = eng.get("/api/pairing/devices").json()["devices"]
    assert [(d["name"], d["browser"]) for d in devices] == [("Anna's phone", "Chrome on Android")]

    removed = eng.post("/api/pairing/remove", json={"id": devices[0]["id"]})
    assert removed.status == 200 and removed.json()["devices"] == []
    reply = eng.get("/api/state", headers=me, source=PHONE)
    assert (reply.status, reply.json()) == (401, NOT_PAIRED)


def test_open_network_setting_lets_any_device_in(engine):
    eng = engine()
    assert eng.get("/api/state", source=PHONE).status == 401
    # Only the PC may turn it on, and it starts off.
    assert eng.post("/api/pairing/open-network", json={"enabled": True},
                    source=PHONE).status == 401
    assert eng.get("/api/pairing/devices").json()["openNetwork"] is False

    eng.allow_any_device()
    assert eng.get("/api/state", source=PHONE).status == 200
    assert eng.post("/api/pairing/open-network", json={"enabled": False},
                    source=PHONE).status == 403
    assert json.loads((eng.data_dir / "quarlo_devices.json").read_text())["openNetwork"] is True

    assert eng.post("/api/pairing/open-network", json={"enabled": False}).status == 200
    assert eng.get("/api/state", source=PHONE).status == 401
    # With the network closed again, a paired device is let in by its key.
    paired = eng.pair("127.0.0.3")
    assert eng.get("/api/state", headers=paired, source="127.0.0.3").status == 200
