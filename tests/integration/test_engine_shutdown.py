"""Quitting while work runs: a stop signal or a kill during a slow download, a live
recording or an open folder dialog. The engine answers the waiting client, ends every
program it started, exits promptly, and a restart leaves no temporary file behind but
the partial file of a download it takes up again (while a temporary file that another
program still writes is left alone)."""

import os
import re
import signal
import stat
import threading
import time
from pathlib import Path

import pytest

# The engine must not wait for a transfer to end. The bound only separates "ends the
# transfer" from "waits for it" (a waiting engine needs 6 s or more); it is no speed
# target.
EXIT_BOUND_S = 5
SLOW_DOWNLOAD = "/audio/slow?bytes=4000000&chunk=4096&delay=100"  # about 100 s
LIVE = "/audio/live"


def media_dir(eng):
    return eng.app_dir / "data" / "media"


def temp_files(folder):
    return sorted(p.name for p in Path(folder).iterdir() if p.name.lower().endswith(".tmp"))


def alive(pid):
    """True while the process runs (a zombie waiting to be reaped counts as ended)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


def programs_under(folder):
    """Pids of live processes (zombies excluded) whose command line names `folder`:
    the transfer tool writes there, so this finds the engine's children even once
    they have been handed to init."""
    needle = str(folder).encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if needle in cmdline and b"quarlo-pod" not in cmdline and alive(int(entry.name)):
            found.append(int(entry.name))
    return found


def wait_until(check, timeout=15, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    return check()


def size_of(path):
    return path.stat().st_size if path.exists() else 0


class Download:
    """A slow download posted on its own thread; `reply` is set once it returns."""

    def __init__(self, eng, url):
        self.reply = None
        self.error = None

        def run():
            try:
                self.reply = eng.post("/api/media/download", json={"url": url, "id": "slow"},
                                      timeout=60)
            except Exception as error:  # the connection was cut without a reply
                self.error = error

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()


def begin_download(eng, media_server):
    download = Download(eng, media_server.url(SLOW_DOWNLOAD))
    # Under way: the tool runs and its temporary file holds bytes.
    assert wait_until(lambda: programs_under(eng.app_dir)), "the download tool never started"
    assert wait_until(lambda: any(size_of(media_dir(eng) / n) > 0
                                  for n in temp_files(media_dir(eng)))), "no bytes arrived"
    return download


def begin_recording(eng, media_server):
    reply = eng.post("/api/media/record/start",
                     json={"url": media_server.url(LIVE), "station": "Late Show"})
    assert reply.status == 200, reply
    path = media_dir(eng) / reply.json()["fileName"]
    assert wait_until(lambda: size_of(path) >= 2048), "the recording never received audio"
    return path


def timed_exit(eng, sig):
    began = time.monotonic()
    eng.send_signal(sig)
    code = eng.wait(timeout=30)
    return code, time.monotonic() - began


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["term", "kill"])
def test_quitting_during_a_download(engine, media_server, sig):
    eng = engine()
    download = begin_download(eng, media_server)

    code, took = timed_exit(eng, sig)
    assert code is not None, "the engine did not exit"
    # The tool dies with the engine, whichever way the engine ends.
    assert wait_until(lambda: not programs_under(eng.app_dir), timeout=5), \
        f"left running: {programs_under(eng.app_dir)}"
    if sig == signal.SIGTERM:
        assert code == 0
        assert took < EXIT_BOUND_S, f"shutdown took {took:.1f} s"
        download.thread.join(timeout=10)
        # The client that waited got its answer: the download goes on at the next start.
        assert download.error is None, download.error
        assert download.reply is not None and download.reply.status == 503, download.reply
    else:
        assert code == -signal.SIGKILL
    # Only the partial file stays (a kill may leave the reply head being written too).
    if sig == signal.SIGTERM:
        assert len(temp_files(media_dir(eng))) == 1, temp_files(media_dir(eng))
    partial = [n for n in temp_files(media_dir(eng)) if re.fullmatch(r"slow\.mp3\.[0-9a-f]{12}\.tmp", n)]
    assert len(partial) == 1 and partial[0].startswith("slow.mp3."), temp_files(media_dir(eng))
    kept = size_of(media_dir(eng) / partial[0])
    assert kept > 0

    # A restart takes the download up from where it stopped and clears everything else.
    again = engine(app_dir=eng.app_dir)
    entry = wait_until(lambda: next((d for d in again.get("/api/media/downloads").json()["downloads"]
                                     if d["id"] == "slow" and d["bytes"] > kept), None))
    assert entry and entry["state"] == "resuming", entry
    transfer = {partial[0], partial[0][:-4] + ".head.tmp", partial[0][:-4] + ".piece.tmp"}
    assert set(temp_files(media_dir(again))) <= transfer
    assert again.post("/api/media/download/cancel", json={"id": "slow"}).status == 200
    assert wait_until(lambda: temp_files(media_dir(again)) == [], timeout=5)
    assert again.get("/api/media/files").json()["files"] == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["term", "kill"])
def test_quitting_during_a_recording(engine, media_server, sig):
    eng = engine()
    path = begin_recording(eng, media_server)

    code, took = timed_exit(eng, sig)
    assert code is not None, "the engine did not exit"
    assert wait_until(lambda: not programs_under(eng.app_dir), timeout=5), \
        f"left running: {programs_under(eng.app_dir)}"
    if sig == signal.SIGTERM:
        assert code == 0
        assert took < EXIT_BOUND_S, f"shutdown took {took:.1f} s"
    # Nothing writes the recording any more, and what it holds is kept.
    before = size_of(path)
    time.sleep(0.6)
    assert size_of(path) == before >= 2048

    again = engine(app_dir=eng.app_dir)
    status = again.get("/api/media/record/status").json()
    assert status["recording"] is False
    time.sleep(0.3)
    assert size_of(path) == before
    assert temp_files(media_dir(again)) == []


@pytest.mark.linux_only("the folder picker is a zenity shim here, PowerShell on Windows")
def test_quitting_while_the_folder_dialog_is_open(engine, tmp_path):
    # A folder chooser that nobody answers.
    shims = tmp_path / "dialog-shims"
    shims.mkdir()
    marker = tmp_path / "dialog-open"
    dialog = shims / "zenity"
    dialog.write_text(f"#!/bin/sh\necho $$ > '{marker}.part'\nmv '{marker}.part' '{marker}'\n"
                      "exec sleep 300\n")
    dialog.chmod(dialog.stat().st_mode | stat.S_IXUSR)
    eng = engine(path_prefix=shims, env={"DISPLAY": ":0"})

    result = {}
    asking = threading.Thread(
        target=lambda: result.update(reply=eng.post("/api/media/pick-folder", timeout=60)),
        daemon=True)
    asking.start()
    assert wait_until(marker.exists), "the folder dialog never opened"
    dialog_pid = int(marker.read_text())
    try:
        code, took = timed_exit(eng, signal.SIGTERM)
        assert code == 0
        assert took < EXIT_BOUND_S, f"shutdown took {took:.1f} s"
        assert wait_until(lambda: not alive(dialog_pid), timeout=5), "the dialog was left open"
        asking.join(timeout=10)
        assert result.get("reply") is not None, "the client got no reply"
        assert result["reply"].json() == {"ok": False, "cancelled": True}
    finally:
        if alive(dialog_pid):
            os.kill(dialog_pid, signal.SIGKILL)


@pytest.mark.linux_only("the writer holding the file is a Linux process, unseen by Windows sharing")
def test_start_up_removes_temporary_files_nobody_writes(engine, tmp_path):
    eng = engine()
    eng.stop()
    media = media_dir(eng)
    icons = eng.app_dir / "data" / "icon_cache"
    stale = [media / "episode.mp3.0a1b2c3d4e5f.tmp", media / "UPPER.TMP",
             icons / "abc.img.00ff00ff00ff.tmp"]
    for path in stale:
        path.write_bytes(b"x" * 600)
    kept = [media / "episode.mp3", icons / "abc.img", media / "notes.tmp.txt"]
    for path in kept:
        path.write_bytes(b"y" * 600)
    # Another engine copy on the same folder is still writing this one.
    busy = media / "other.mp3.feedfacecafe.tmp"
    with open(busy, "wb") as writer:
        writer.write(b"z" * 600)
        writer.flush()
        engine(app_dir=eng.app_dir)
        assert not any(p.exists() for p in stale)
        assert all(p.exists() for p in kept)
        assert busy.exists()
