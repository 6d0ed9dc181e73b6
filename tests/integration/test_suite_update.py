"""Updates against the loopback fake vendor with the real curl: a verified download is
swapped in by the apply script once the engine has ended (at a restart request or at
a normal quit) and the new program starts; a bad digest leaves nothing behind; a
vendor that is down shows as offline."""

import base64
import hashlib
import json
import signal
import urllib.request

import pytest

from test_suite_engine import vendor, wait_for  # noqa: F401  (the vendor fixture)

# The stand-in new program: it notes where and with what it was started.
NEW_PROGRAM = (b"#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo \"started $*\" > s.tmp"
               b" && mv s.tmp started-new\n")


def announce(vendor, manifest, files=None):
    body = json.dumps({"manifest": manifest,
                       "files": {k: base64.b64encode(v).decode() for k, v in (files or {}).items()}})
    request = urllib.request.Request(vendor.base + "/__update", data=body.encode(), method="POST")
    with urllib.request.urlopen(request, timeout=5) as reply:
        assert reply.status == 200


def update_info(eng):
    return eng.get("/api/quarlo/info").json()["update"]


def downloads(eng):
    return sorted(p.name for p in (eng.app_dir / "updates").glob("*.bin"))


@pytest.mark.parametrize("how", ["restart-update", "quit"])
def test_verified_update_is_swapped_in_after_the_engine_ends_and_started(engine, vendor, how):
    announce(vendor, {"latest_version": "1.3.0", "release_notes": "Faster feeds",
                      "binary_update_url": vendor.base + "/__files/new.bin",
                      "binary_sha256": hashlib.sha256(NEW_PROGRAM).hexdigest().upper()},
             {"new.bin": NEW_PROGRAM})
    eng = engine(env={"QUARLO_API_BASE": vendor.base})
    exe = eng.app_dir / "quarlo-pod"
    old_program = exe.read_bytes()
    old_mode = exe.stat().st_mode & 0o7777

    assert wait_for(lambda: update_info(eng)["readyToRestart"]), update_info(eng)
    info = update_info(eng)
    assert (info["status"], info["latestVersion"]) == ("ready_to_restart", "1.3.0")
    assert downloads(eng) == ["quarlo-podcasts_1.3.0_linux64.bin"]

    if how == "restart-update":
        reply = eng.post("/api/quarlo/restart-update")
        assert (reply.status, reply.json()) == (200, {"ok": True, "restarting": True})
        assert eng.wait() == 0
    else:
        assert eng.stop(signal.SIGTERM) == 0

    marker = eng.app_dir / "started-new"
    assert wait_for(marker.exists, timeout=20)
    assert marker.read_text().strip() == "started"
    assert exe.read_bytes() == NEW_PROGRAM
    assert exe.stat().st_mode & 0o7777 == old_mode
    assert (eng.app_dir / "quarlo-pod.bak").read_bytes() == old_program
    assert not (eng.app_dir / "updates" / "apply_update.sh").exists()
    assert downloads(eng) == []


def test_bad_digest_deletes_the_download_and_stays_up_to_date(engine, vendor):
    announce(vendor, {"latest_version": "1.3.0",
                      "binary_update_url": vendor.base + "/__files/new.bin",
                      "binary_sha256": hashlib.sha256(b"another program").hexdigest()},
             {"new.bin": NEW_PROGRAM})
    eng = engine(env={"QUARLO_API_BASE": vendor.base})
    assert wait_for(lambda: any(e["path"] == "/__files/new.bin" for e in vendor.log()))
    assert wait_for(lambda: update_info(eng)["status"] == "up_to_date" and not downloads(eng))
    info = update_info(eng)
    assert info["latestVersion"] == "1.3.0" and info["readyToRestart"] is False
    assert not (eng.app_dir / "updates" / "apply_update.sh").exists()
    # Quitting applies nothing.
    exe_before = (eng.app_dir / "quarlo-pod").read_bytes()
    assert eng.stop() == 0
    assert (eng.app_dir / "quarlo-pod").read_bytes() == exe_before
    assert not (eng.app_dir / "quarlo-pod.bak").exists()


def test_a_download_without_end_stops_at_the_size_limit_and_keeps_nothing(engine, vendor):
    limit = 256 << 20
    announce(vendor, {"latest_version": "1.3.0", "binary_update_url": vendor.base + "/__endless",
                      "binary_sha256": "00" * 32})
    eng = engine(env={"QUARLO_API_BASE": vendor.base})

    def sent():
        with urllib.request.urlopen(vendor.base + "/__endless-sent", timeout=5) as reply:
            state = json.loads(reply.read())
        return state["sent"] if state["done"] else None

    # The host sends no length and would go on to 2 GiB: the engine hangs up at the limit
    # (what the socket buffers hold besides is all it sent more).
    assert wait_for(lambda: sent() is not None, timeout=60)
    assert limit <= sent() <= limit + (64 << 20)
    assert wait_for(lambda: update_info(eng)["status"] == "up_to_date")
    assert list((eng.app_dir / "updates").iterdir()) == []
    alerts = eng.get("/api/quarlo/info").json()["notifications"]
    assert alerts[0]["title"] == "Quarlo Pod: Podcasts & Audio Update Not Downloaded"
    assert alerts[0]["body"] == ("The download of version 1.3.0 was stopped at 256 MiB, the most an "
                                 "update may be. Nothing was kept.")
    # The next round tries again and says nothing more.
    assert eng.post("/api/quarlo/check-update").status == 200
    assert wait_for(lambda: len([e for e in vendor.log() if e["path"] == "/__endless"]) == 2)
    assert wait_for(lambda: sent() is not None, timeout=60)
    assert wait_for(lambda: update_info(eng)["status"] == "up_to_date")
    alerts = eng.get("/api/quarlo/info").json()["notifications"]
    assert [a["title"] for a in alerts].count(alerts[0]["title"]) == 1


def test_vendor_down_is_offline(engine):
    eng = engine(env={"QUARLO_API_BASE": "http://127.0.0.1:9"})
    assert wait_for(lambda: update_info(eng)["status"] == "offline"), update_info(eng)
    reply = eng.post("/api/quarlo/check-update")
    assert reply.status == 200 and reply.json()["ok"] is True
