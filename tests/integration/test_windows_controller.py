"""The Win32 controller window of QuarloPod.exe under Wine on a virtual display: its
title and controls, the interface opened at start and on "Open Application Window",
and a clean shutdown (checkpointed database) from "Save & Quit", the close box and a
stop request. Runs only against the Windows build."""

import signal
import time

import pytest

from conftest import TARGET

pytestmark = pytest.mark.skipif(TARGET.name != "wine", reason="the Windows build's window")

desktop = pytest.importorskip("desktop")

TITLE = "Quarlo Pod \u2014 Podcasts & Audio"
CONTROLLER_TITLE = TITLE + " \u2014 Engine Running"
# Client-area centres of the buttons: "Open Application Window" at 18,98 (210 x 36) and
# "Save & Quit" at 244,98 (200 x 36).
OPEN_BUTTON = (18 + 105, 98 + 18)
QUIT_BUTTON = (244 + 100, 98 + 18)


@pytest.fixture
def screen():
    try:
        display = desktop.VirtualDisplay()
    except RuntimeError as error:
        pytest.skip(str(error))
    # A Wine session keeps the display its first window used: start one on this one.
    TARGET.restart_server()
    try:
        yield display
    finally:
        TARGET.restart_server()
        display.close()


def wait_for_opened(eng, count, timeout=15):
    deadline = time.monotonic() + timeout
    while len(eng.opened_urls()) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return eng.opened_urls()


def wal_is_empty(eng):
    wal = eng.db_path.with_name(eng.db_path.name + "-wal")
    return not wal.exists() or wal.stat().st_size == 0


@pytest.mark.parametrize("how", ["quit button", "close box", "stop request"])
def test_controller_window_reopens_the_interface_and_quits_cleanly(engine, screen, how):
    eng = engine(args=[], wait_port=False, env={"DISPLAY": screen.name})
    window = screen.wait_for_window(CONTROLLER_TITLE, timeout=60, alive=eng.running)
    assert window is not None, (eng.lines, eng.stderr)
    assert not any("Save & Quit" in line for line in eng.lines), "no terminal controller"
    # The shell's "open" verb reaches the desktop's opener (the recording shim here).
    opened = wait_for_opened(eng, 1)
    assert len(opened) == 1 and opened[0].startswith("http://127.0.0.1:190"), opened

    x, y, _, _ = screen.frame(window)
    screen.click(x + OPEN_BUTTON[0], y + OPEN_BUTTON[1])
    assert wait_for_opened(eng, 2) == opened * 2
    assert eng.running()

    if how == "quit button":
        screen.click(x + QUIT_BUTTON[0], y + QUIT_BUTTON[1])
    elif how == "close box":
        screen.close_window(window)
    else:
        eng.send_signal(signal.SIGTERM)
    assert eng.wait(timeout=30) == 0, eng.stderr
    assert wal_is_empty(eng)
    assert screen.wait_until_gone(window)
