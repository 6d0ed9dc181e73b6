"""Staff access over real sockets, with 127.0.0.2 and up standing in for other devices
on the network: sessions that must not outlive what they were won under, the rights
the vault routes need, strangers' wrong PINs against the PC's own window, and a huge
unsigned body refused without being built."""

from pathlib import Path

SIGN_IN_REQUIRED = {"ok": False, "rbacRequired": True,
                    "error": "Please sign in with your staff account to perform this action."}
RESTRICTED = {"ok": False, "rbacDenied": True,
              "error": "This action is restricted by your administrator."}
SAVE_DENIED = {"ok": False, "rbacDenied": True,
               "error": "Administrator permission or Admin PIN is required to update users and roles."}

USERS = [
    {"id": "usr-admin", "name": "Owner", "username": "admin", "roleId": "admin", "active": True,
     "pin": "2468"},
    {"id": "cash", "name": "Cashier", "username": "cash", "roleId": "cashier", "active": True,
     "pin": "1111"},
    {"id": "view", "name": "Viewer", "username": "view", "roleId": "viewer", "active": True,
     "pin": "2222"},
]


def sign_in(eng, user, pin, source=None):
    reply = eng.post("/api/quarlo/rbac/login", json={"userId": user, "pin": pin}, source=source)
    assert reply.status == 200, reply
    return reply.json()["token"]


def peak_kb(eng):
    for line in Path(f"/proc/{eng.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_sessions_vault_rights_and_strangers_pins_on_the_network(engine):
    eng = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    eng.allow_any_device()
    phone = "127.0.0.2"

    # While staff access is off, a device signs in as the owner, who has no PIN yet.
    open_token = sign_in(eng, "usr-admin", "", source=phone)
    reply = eng.post("/api/quarlo/rbac/save", json={"enabled": True, "users": USERS})
    assert reply.status == 200, reply

    # That session is worth nothing once staff access is on.
    takeover = {"token": open_token,
                "users": [dict(USERS[0], pin="0000")], "enabled": False}
    reply = eng.post("/api/quarlo/rbac/save", json=takeover, source=phone)
    assert (reply.status, reply.json()) == (403, SAVE_DENIED)
    reply = eng.post(f"/api/state/put?_qrl_tok={open_token}",
                     json={"section": "queue", "data": []}, source=phone)
    assert (reply.status, reply.json()) == (401, SIGN_IN_REQUIRED)

    # A cashier can neither restore nor delete a vault copy; a viewer cannot list them.
    cashier = sign_in(eng, "cash", "1111", source="127.0.0.3")
    viewer = sign_in(eng, "view", "2222", source="127.0.0.4")
    for token, path in ((cashier, "/api/quarlo/backup/cloud/restore"),
                        (cashier, "/api/quarlo/backup/cloud/delete"),
                        (viewer, "/api/quarlo/backup/cloud/status")):
        reply = eng.post(path, json={"_qrlToken": token, "fileName": "old.qrlbak"},
                         source="127.0.0.3")
        assert (reply.status, reply.json()) == (403, RESTRICTED), path

    # The owner changes the cashier's PIN: the cashier's session ends with it.
    owner = sign_in(eng, "usr-admin", "2468")
    users = [dict(u) for u in USERS]
    users[1]["pin"] = "7777"
    reply = eng.post("/api/quarlo/rbac/save", json={"token": owner, "users": users})
    assert reply.status == 200, reply
    reply = eng.post("/api/quarlo/customers", json={"_qrlToken": cashier, "name": "Amina"},
                     source="127.0.0.3")
    assert (reply.status, reply.json()) == (401, SIGN_IN_REQUIRED)

    # Strangers' wrong PINs lock them out, never the owner at the PC.
    for i in range(6):
        eng.post("/api/quarlo/rbac/login", json={"userId": "usr-admin", "pin": "0000"},
                 source=f"127.0.0.{10 + i}")
        eng.post("/api/quarlo/rbac/save", json={"adminPin": "0000"}, source=f"127.0.0.{10 + i}")
    assert eng.post("/api/quarlo/rbac/login", json={"userId": "usr-admin", "pin": "2468"},
                    source="127.0.0.20").status == 429
    sign_in(eng, "usr-admin", "2468")


def test_an_unsigned_huge_body_is_refused_without_building_it(engine):
    eng = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    reply = eng.post("/api/quarlo/rbac/save", json={"enabled": True, "users": USERS[:1]})
    assert reply.status == 200, reply
    before = peak_kb(eng)
    # A flat array just under what a state write may hold (a larger body is refused
    # from its head): as a document it would cost many times its size, so the gate
    # must find the missing token without building one.
    size = 60 * 1024 * 1024
    head, tail = b'{"section":"queue","data":[', b"0]}"
    body = head + b"0," * ((size - len(head) - len(tail)) // 2) + tail
    reply = eng.post("/api/state/put", body=body, headers={"Content-Type": "application/json"},
                     timeout=120)
    assert reply.status == 401, reply
    grown_mb = (peak_kb(eng) - before) / 1024
    # The body itself and a copy of it at most, never its document.
    assert grown_mb < 200, grown_mb
    assert eng.running()
