"""The suite services over real HTTP: the shell assets and the information reply in
front of the interface, the staff access gate in front of the media routes, support
tickets against a loopback vendor that goes down, refuses and comes back, opening web
addresses and notifications through stand-ins, and hostile request bodies."""

import json
import re
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
DESKTOP_SHIMS = FIXTURES / "shims" / "desktop"
SUITE_FILES = ("quarlo_rbac.json", "quarlo_tickets.json", "quarlo_integrations.json",
               "quarlo_notifications.json", "quarlo_business.json", "quarlo_customers.json")
NOT_AVAILABLE = {"ok": False, "error": "Requested action is not available."}
SIGN_IN_REQUIRED = {"ok": False, "rbacRequired": True,
                    "error": "Please sign in with your staff account to perform this action."}


class Vendor:
    """The loopback vendor service; stop() and start() keep its port."""

    def __init__(self):
        self.proc = None
        self.port = 0

    def start(self, ticket="ok"):
        self.proc = subprocess.Popen(
            [sys.executable, str(FIXTURES / "fake_vendor.py"), "--port", str(self.port),
             "--ticket", ticket],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode().strip()
        m = re.fullmatch(r"PORT (\d+)", first)
        assert m, f"vendor stand-in did not start: {first!r}"
        self.port = int(m.group(1))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def _get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=5) as reply:
            return json.loads(reply.read())

    def log(self):
        return self._get("/__log")

    def set_ticket_mode(self, mode):
        self._get("/__mode?ticket=" + mode)

    def tickets(self):
        return [e["body"] for e in self.log() if e["path"] == "/api/suite/support-ticket"]


@pytest.fixture
def vendor():
    v = Vendor()
    v.start()
    yield v
    v.stop()


def wait_for(condition, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return condition()


def read_json(path):
    return json.loads(path.read_text(encoding="utf-8"))


def enable_staff_access(eng):
    reply = eng.post("/api/quarlo/rbac/save", json={
        "enabled": True,
        "users": [{"id": "usr-admin", "name": "Owner", "username": "admin", "roleId": "admin",
                   "active": True, "pin": "2468"}]})
    assert reply.status == 200, reply
    return reply.json()["token"]


def test_shell_assets_and_information_reply_come_from_the_suite_router(engine):
    eng = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    ui = eng.app_dir / "ui"

    shell = eng.get("/quarlo-shell.js")
    assert shell.status == 200
    assert shell.header("Content-Type") == "application/javascript; charset=utf-8"
    assert shell.header("Cache-Control") == "no-cache"
    expected = b"".join(line.rstrip(b"\r\n") + b"\r\n"
                        for line in (ui / "quarlo-shell.js").read_bytes().splitlines())
    assert shell.body == expected
    css = eng.get("/quarlo-mobile-first.css")
    assert css.header("Content-Type") == "text/css; charset=utf-8"
    assert css.body.replace(b"\r\n", b"\n").strip() == (ui / "quarlo-mobile-first.css").read_bytes().replace(b"\r\n", b"\n").strip()

    icon = eng.get("/app-icon.png")
    assert icon.header("Content-Type") == "image/png"
    assert icon.body == (ui / "app-icon.png").read_bytes()

    info = eng.get("/api/quarlo/info")
    assert info.status == 200
    assert info.header("Connection") == "keep-alive"
    body = info.json()
    assert body["appSlug"] == "quarlo-podcasts"
    # "offline" once the first sync round has found the refusing vendor address.
    assert body["update"]["status"] in ("up_to_date", "checking", "offline")
    assert body["update"]["readyToRestart"] is False
    assert body["lanPhoneURL"].endswith(f":{eng.port}/")
    assert re.fullmatch(r"QRM-[0-9A-F]{12}", body["machineId"])
    assert body["productPageURL"] == "http://127.0.0.1:9/apps/quarlo-podcasts"

    assert eng.get("/api/quarlo/nothing").json() == NOT_AVAILABLE
    assert eng.request("DELETE", "/api/quarlo/info").json() == NOT_AVAILABLE
    # The podcast API and the interface still answer behind the suite router.
    assert eng.get("/api/state").status == 200
    assert eng.get("/").status == 200


def test_gate_keeps_devices_without_a_sign_in_away_from_media_writes(engine, tmp_path):
    eng = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    media = eng.data_dir / "media"
    media.mkdir(parents=True, exist_ok=True)
    (media / "keep.mp3").write_bytes(b"ID3 audio")
    music = tmp_path / "Music"
    music.mkdir()
    token = enable_staff_access(eng)

    attempts = [
        ("POST", "/api/media/scan-folder", {"folder": str(music)}),
        ("POST", "/api/media/pick-folder", {}),
        ("POST", "/api/media/download", {"url": "http://127.0.0.1:9/a.mp3", "fileName": "a.mp3"}),
        ("POST", "/api/media/upload", {"fileName": "b.mp3", "base64": "QUJD"}),
        ("POST", "/api/media/delete", {"fileName": "keep.mp3"}),
        ("DELETE", "/api/media/file/keep.mp3", None),
        ("POST", "/api/state/put", {"section": "queue", "data": ["x"]}),
    ]
    for method, path, body in attempts:
        reply = eng.request(method, path, json=body)
        assert (reply.status, reply.json()) == (401, SIGN_IN_REQUIRED), (method, path)
    assert (media / "keep.mp3").exists()
    assert sorted(p.name for p in media.iterdir()) == ["keep.mp3"]
    # Reads still pass without a sign-in, and the signed-in owner gets through.
    assert eng.get("/api/state").status == 200
    assert eng.get("/api/media/files").status == 200
    reply = eng.post(f"/api/media/delete?_qrl_tok={token}", json={"fileName": "keep.mp3"})
    assert reply.status != 401
    assert not (media / "keep.mp3").exists()


def test_tickets_wait_while_the_vendor_is_down_or_refuses_and_go_when_it_is_back(engine, vendor):
    eng = engine(env={"QUARLO_API_BASE": vendor.base + "/"})
    tickets = eng.data_dir / "quarlo_tickets.json"
    ticket = {"name": "Amina", "email": "amina@example.test", "message": "Feeds stopped"}

    up = eng.post("/api/quarlo/support-ticket", json=ticket).json()
    assert up["synced"] is True and up["ticketRef"].startswith("QS-")
    sent = vendor.tickets()[-1]
    assert sent["machine_id"] == eng.get("/api/quarlo/info").json()["machineId"]

    vendor.stop()
    down = eng.post("/api/quarlo/support-ticket", json=dict(ticket, message="Still stuck")).json()
    assert down["synced"] is False
    assert re.fullmatch(r"TCK-LOCAL-\d{6}", down["ticketRef"])
    assert read_json(tickets)[0]["synced"] is False

    vendor.start(ticket="refuse")
    assert eng.post("/api/quarlo/check-update").status == 200
    assert wait_for(lambda: any(t.get("message") == "Still stuck" for t in vendor.tickets()))
    time.sleep(0.5)
    assert read_json(tickets)[0]["synced"] is False  # refused: still pending

    vendor.set_ticket_mode("ok")
    assert eng.post("/api/quarlo/check-update").status == 200
    assert wait_for(lambda: read_json(tickets)[0]["synced"] is True)
    store = read_json(tickets)
    assert [t["synced"] for t in store] == [True, True]
    assert store[0]["ticketRef"] == down["ticketRef"]
    resent = [t for t in vendor.tickets() if t.get("message") == "Still stuck"][-1]
    assert resent["ticketRef"] == down["ticketRef"] and resent["synced"] is False


def test_urls_open_whole_through_the_opener_and_notifications_reach_the_desktop_tool(engine, tmp_path):
    notified = tmp_path / "notified"
    notified.mkdir()
    eng = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    url = "https://pay.example.test/checkout?ref=A1&amount=250|x"
    assert eng.post("/api/quarlo/open-url", json={"url": url}).json() == {"ok": True, "opened": True}
    assert wait_for(lambda: url in eng.opened_urls())
    assert eng.post("/api/quarlo/open-url", json={"url": "https://x.test/`reboot`"}).status == 422
    assert eng.opened_urls() == [url]

    eng2 = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9", "QUARLO_NOTIFY_DIR": notified,
                       "QUARLO_OPEN_DIR": tmp_path}, path_prefix=DESKTOP_SHIMS)
    reply = eng2.post("/api/quarlo/notify", json={"title": "Restore", "body": "O'Brien's data is back"})
    assert reply.json() == {"ok": True, "osDelivered": True,
                            "message": "Notification logged and dispatched to OS notification center."}
    assert read_json(eng2.data_dir / "quarlo_notifications.json")[0]["title"] == "Restore"
    runs = sorted(notified.glob("*.args"))
    assert len(runs) == 1
    assert runs[0].read_bytes().split(b"\0")[:-1] == [
        b"--app-name", "Quarlo Pod: Podcasts & Audio".encode(), b"--", b"Restore",
        "O'Brien's data is back".encode()]


def all_suite_files_parse(data_dir):
    for name in SUITE_FILES:
        path = data_dir / name
        if path.exists():
            json.loads(path.read_text(encoding="utf-8"))


def test_hostile_bodies_get_the_suite_replies_and_corrupt_nothing(engine):
    eng = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    # Long texts in every member, the whole body within what these routes take.
    huge = "x" * (100 * 1024)
    bodies = [b"[1,2,3]", b'"text"', b"null", b"{not json", b"\xff\xfe\x00garbage", b"",
              json.dumps({"name": huge, "message": huge, "email": huge, "event": huge,
                          "title": huge, "body": huge, "url": huge, "userId": huge}).encode(),
              json.dumps({"name": 5, "message": [], "email": {}, "users": "x", "roles": 7,
                          "enabled": "yes", "url": 3, "force": "true", "id": 9}).encode()]
    routes = ["/api/quarlo/support-ticket", "/api/quarlo/integrations", "/api/quarlo/notify",
              "/api/quarlo/business-profile", "/api/quarlo/customers", "/api/quarlo/open-url",
              "/api/quarlo/rbac/login", "/api/quarlo/rbac/logout", "/api/quarlo/rbac/save",
              "/api/quarlo/rbac/audit", "/api/quarlo/error-report"]
    for route in routes:
        for body in bodies:
            reply = eng.post(route, body=body, headers={"Content-Type": "application/json"},
                             timeout=60)
            # 429: the sign-in attempts above lock this address for a while.
            assert reply.status in (200, 401, 404, 422, 429), (route, body[:40], reply)
            assert "ok" in reply.json(), (route, body[:40])
    assert eng.running()
    all_suite_files_parse(eng.data_dir)
    # Wrong types for every member of the integrations save fall back to the defaults.
    wrong = {k: [1] for k in ("paystackPublicKey", "paystackSecretKey", "paystackCurrency",
                              "paypalClientId", "paypalClientSecret", "paypalMode",
                              "mspaceEndpoint", "mspaceApiKey", "mspaceUsername", "mspaceSenderId",
                              "mspaceMethod", "smsProvider", "smsProviderConfig", "emailProvider",
                              "emailProviderConfig", "waProvider", "waProviderConfig",
                              "defaultSmsChannel", "defaultPrinter", "modemPort", "modemImei",
                              "modemModel", "simNetwork", "syncRoomCode", "syncPasskey",
                              "cloudSyncEnabled", "notificationsEnabled")}
    reply = eng.post("/api/quarlo/integrations", json=wrong)
    assert reply.json() == {"ok": True, "message": "Saved Paystack, MSpace Bulk SMS & Hardware preferences."}
    view = eng.get("/api/quarlo/info").json()["integrations"]
    assert view["paystackCurrency"] == "KES" and view["paypalMode"] == "live"
    assert view["notificationsEnabled"] is True and view["cloudSyncEnabled"] is False
    assert view["smsProviderConfig"] == {}
    record = read_json(eng.data_dir / "quarlo_integrations.json")
    assert record["paystackSecretKey"] == ""  # never set, never replaced by junk
    assert eng.get("/api/quarlo/info").status == 200
