"""The window host of the real engine: the sibling webview library (a stand-in that
records its arguments and returns a chosen result), the icon it is handed, and the
controller that takes over when no webview window can run."""

import re
import time

import pytest

from conftest import fake_webview_library, prepare_app_dir

TITLE = "Quarlo Pod \u2014 Podcasts & Audio"
URL_RE = r"http://127\.0\.0\.1:(\d+)/"
ICON = b"\x00\x00\x01\x00fake icon"


@pytest.fixture
def webview():
    lib = fake_webview_library()
    if lib is None:
        pytest.skip("the stand-in webview library is not built")
    return lib


def read_calls(log_path):
    """One dict per call of the stand-in library."""
    calls, current = [], {}
    for line in log_path.read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition("=")
        current[key] = value
        if key == "icon":
            calls.append(current)
            current = {}
    return calls


def clear_icons(app_dir):
    for ico in list(app_dir.glob("*.ico")) + list((app_dir / "ui").glob("*.ico")):
        ico.unlink()


def test_webview_gets_the_six_arguments_and_a_normal_close_shuts_down(engine, webview, tmp_path):
    log = tmp_path / "webview.log"
    app = prepare_app_dir(tmp_path / "app", webview=webview)
    clear_icons(app)
    eng = engine(app_dir=app, args=[], wait_port=False,
                 env={"QUARLO_FAKE_WEBVIEW_LOG": log, "QUARLO_FAKE_WEBVIEW_RESULT": "1"})
    assert eng.wait(timeout=20) == 0
    (call,) = read_calls(log)
    assert call["title"] == TITLE
    port = int(re.fullmatch(URL_RE, call["url"]).group(1))
    assert 19030 <= port <= 19045
    assert (call["width"], call["height"]) == ("1380", "860")
    assert call["appDir"] == str(app) + "/"
    assert call["icon"] == ""
    # The normal shutdown ran: the log was checkpointed away and no browser was opened.
    wal = eng.db_path.with_name(eng.db_path.name + "-wal")
    assert not wal.exists() or wal.stat().st_size == 0
    assert eng.opened_urls() == []


@pytest.mark.parametrize(
    "icons, expected",
    [
        (["ui/app-icon.ico", "zz.ico", "ui/aa.ico"], "ui/app-icon.ico"),
        (["root.ico", "ui/other.ico"], "root.ico"),
        (["ui/other.ico", "ui/readme.txt"], "ui/other.ico"),
        (["ui/app-icon.png"], ""),
    ],
)
def test_icon_choice(engine, webview, tmp_path, icons, expected):
    log = tmp_path / "webview.log"
    app = prepare_app_dir(tmp_path / "app", webview=webview)
    clear_icons(app)
    for rel in icons:
        (app / rel).write_bytes(ICON)
    eng = engine(app_dir=app, args=[], wait_port=False,
                 env={"QUARLO_FAKE_WEBVIEW_LOG": log})
    assert eng.wait(timeout=20) == 0
    (call,) = read_calls(log)
    assert call["icon"] == (str(app / expected) if expected else "")


def wait_for_opened(eng, count, timeout=10):
    """The URLs the browser shim was asked to open, once there are `count` of them."""
    deadline = time.monotonic() + timeout
    while len(eng.opened_urls()) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return eng.opened_urls()


def controller_url(eng):
    m = eng.wait_for_line(r"local database engine is active at " + URL_RE, timeout=20)
    assert m, (eng.lines, eng.stderr)
    return int(m.group(1))


def test_failed_webview_falls_back_to_browser_and_controller(engine, webview, tmp_path):
    log = tmp_path / "webview.log"
    eng = engine(args=[], wait_port=False, webview=webview,
                 env={"QUARLO_FAKE_WEBVIEW_LOG": log, "QUARLO_FAKE_WEBVIEW_RESULT": "0"})
    eng.port = controller_url(eng)
    assert len(read_calls(log)) == 1
    assert eng.wait_for_line(re.escape(TITLE + " \u2014 Engine Running"))
    assert eng.wait_for_line(r"Open Application Window")
    assert eng.wait_for_line(r"Save & Quit")
    # The engine keeps serving while the controller waits.
    assert eng.get("/api/state").status == 200
    assert wait_for_opened(eng, 1) == [eng.url]

    eng.send_input("o\n")
    eng.send_input("\n")  # blank lines and unknown words are ignored
    eng.send_input("q\n")
    assert eng.wait(timeout=15) == 0
    assert wait_for_opened(eng, 2) == [eng.url, eng.url]


def test_controller_without_webview_library_keeps_serving_after_end_of_input(engine):
    eng = engine(args=[], wait_port=False, stdin=False)
    eng.port = controller_url(eng)
    # On Linux the controller names the library that gives the native window, and where.
    hint = eng.wait_for_line(r"Keep this window open while working, or install (.*) "
                             r"for native single-window mode\.$")
    assert hint, eng.lines
    assert hint.group(1) == ("the WebKitGTK webview library libquarlo_webview.so beside the "
                             f"executable (in {eng.app_dir}/)")
    assert not any("WebView2" in line for line in eng.lines)
    # With stdin at its end the controller keeps the engine alive until a stop signal.
    assert eng.wait(timeout=1.5) is None
    assert eng.get("/api/state").status == 200
    assert eng.stop() == 0


def test_controller_says_when_damaged_data_was_set_aside(engine):
    noise = bytes((i * 131 + 7) % 256 for i in range(32 * 1024))
    eng = engine(args=[], wait_port=False, files={"data/quarlo_podcasts.sqlite3": noise})
    notice = eng.wait_for_line(r"The saved app data in .* was damaged and could not be read\. "
                               r"It was kept as (.*) and the app started afresh", timeout=20)
    assert notice, (eng.lines, eng.stderr)
    assert (eng.data_dir / notice.group(1).rsplit("/", 1)[-1]).read_bytes() == noise
    eng.port = controller_url(eng)
    assert eng.get("/api/state").status == 200
    assert eng.stop() == 0
