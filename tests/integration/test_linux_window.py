"""The native window on Linux under a virtual X display (Xvfb): the WebKitGTK webview
library's export on its own, the window fitted to a small screen and opened where the
user left it, the engine's window over the real interface and its clean shutdown, the
GTK controller when the library is missing, and the terminal controller when there is
no display."""

import functools
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import FIXTURES_DIR, REPO_DIR, built_app_dir, prepare_app_dir
import desktop

TITLE = "Quarlo Pod \u2014 Podcasts & Audio"
CONTROLLER_TITLE = TITLE + " \u2014 Engine Running"
WINDOW_ENV = {"NO_AT_BRIDGE": "1"}  # no accessibility bus to look for under Xvfb

# A page that starts a second of silence without any click and reports how it went.
AUTOPLAY_PAGE = """<!doctype html><title>autoplay probe</title><body>probe<script>
const rate = 8000, n = rate, bytes = new DataView(new ArrayBuffer(44 + n * 2));
const text = (at, t) => [...t].forEach((c, i) => bytes.setUint8(at + i, c.charCodeAt(0)));
text(0, 'RIFF'); bytes.setUint32(4, 36 + n * 2, true); text(8, 'WAVEfmt ');
bytes.setUint32(16, 16, true); bytes.setUint16(20, 1, true); bytes.setUint16(22, 1, true);
bytes.setUint32(24, rate, true); bytes.setUint32(28, rate * 2, true);
bytes.setUint16(32, 2, true); bytes.setUint16(34, 16, true); text(36, 'data');
bytes.setUint32(40, n * 2, true);
const audio = new Audio(URL.createObjectURL(new Blob([bytes.buffer], {type: 'audio/wav'})));
audio.play().then(() => fetch('/report?played'), (e) => fetch('/report?' + e.name));
</script>"""


def real_webview():
    library = built_app_dir() / "libquarlo_webview.so"
    if not library.exists():
        pytest.skip("the WebKitGTK webview library was not built (no webkit2gtk-4.1 found)")
    return library


@pytest.fixture(scope="module")
def screen():
    try:
        shown = desktop.VirtualDisplay()
    except RuntimeError as error:
        pytest.skip(f"no virtual display for window tests: {error}")
    yield shown
    shown.close()


def engine_url(eng, timeout=20):
    """The engine's URL, from the port it listens on (a window prints none)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and eng.running():
        ports = [p for p in desktop.listening_ports(eng.pid) if 19030 <= p <= 19045]
        if ports:
            eng.port = ports[0]
            return eng.url
        time.sleep(0.1)
    pytest.fail(f"the engine listens on no engine port; stderr={eng.stderr}")


def wal_is_empty(eng):
    wal = eng.db_path.with_name(eng.db_path.name + "-wal")
    return not wal.exists() or wal.stat().st_size == 0


def wait_for_opened(eng, count, timeout=10):
    deadline = time.monotonic() + timeout
    while len(eng.opened_urls()) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return eng.opened_urls()


def all_ended(pids, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(desktop.pid_alive(pid) for pid in pids):
            return True
        time.sleep(0.1)
    return False


# ---- the library's export on its own ------------------------------------------------

class ProbeSite:
    """A loopback site with the autoplay page; `reports` collects what it said."""

    def __init__(self, root):
        root.mkdir()
        (root / "index.html").write_text(AUTOPLAY_PAGE)
        self.reports = []
        site = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/report?"):
                    site.reports.append(self.path.split("?", 1)[1])
                    self.send_response(204)
                    self.end_headers()
                    return
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=str(root)))
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_library_window_has_its_title_size_icon_and_autoplay_and_returns_1_on_close(
        screen, tmp_path):
    library = real_webview()
    site = ProbeSite(tmp_path / "site")
    app_dir = tmp_path / "app"
    app_dir.mkdir()
    # An .ico of compressed images, as the app ships, with a .png beside it.
    icon = app_dir / "app-icon.ico"
    shutil.copy2(built_app_dir() / "ui" / "app-icon.ico", icon)
    shutil.copy2(built_app_dir() / "ui" / "app-icon.png", app_dir / "app-icon.png")
    title = "Probe \u2014 \u00e9t\u00e9 & co"
    env = dict(os.environ, DISPLAY=screen.name, **WINDOW_ENV)
    run = subprocess.Popen(
        [sys.executable, str(FIXTURES_DIR / "run_webview.py"), str(library), title, site.url,
         "640", "480", str(app_dir) + "/", str(icon)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        window = screen.wait_for_window(title, alive=lambda: run.poll() is None)
        assert window is not None, run.stderr.read() if run.poll() is not None else "no window"
        assert screen.frame(window)[2:] == (640, 480)
        assert (256, 256) in screen.icon_sizes(window)
        deadline = time.monotonic() + 20
        while not site.reports and time.monotonic() < deadline:
            time.sleep(0.1)
        assert site.reports == ["played"], "audio must start without a click"
        # WebKit's own storage stays in the app folder, readable by this user only.
        assert (app_dir / "webview_data").stat().st_mode & 0o077 == 0

        screen.close_window(window)
        out, err = run.communicate(timeout=20)
        assert run.returncode == 0, err
        assert out.strip() == "result=1"
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        site.close()


# ---- the window on a small screen, and where the user left it --------------------

SMALL = (1280, 800)


@pytest.fixture(scope="module")
def small_screen():
    try:
        shown = desktop.VirtualDisplay(size=SMALL)
    except RuntimeError as error:
        pytest.skip(f"no virtual display for window tests: {error}")
    yield shown
    shown.close()


def on_screen(frame, size=SMALL):
    x, y, width, height = frame
    return x >= 0 and y >= 0 and x + width <= size[0] and y + height <= size[1]


def wait_for_frame(screen, window, want, timeout=10):
    deadline = time.monotonic() + timeout
    while screen.frame(window) != want and time.monotonic() < deadline:
        time.sleep(0.05)
    return screen.frame(window)


class LibraryWindow:
    """The webview library's export run on its own with the engine's window size."""

    def __init__(self, screen, app_dir, url):
        self.screen = screen
        env = dict(os.environ, DISPLAY=screen.name, **WINDOW_ENV)
        self.run = subprocess.Popen(
            [sys.executable, str(FIXTURES_DIR / "run_webview.py"), str(real_webview()), TITLE, url,
             "1380", "860", str(app_dir) + "/", ""],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.window = screen.wait_for_window(TITLE, alive=lambda: self.run.poll() is None)
        assert self.window is not None, self.run.stderr.read() if self.run.poll() is not None else ""

    def close(self):
        self.screen.close_window(self.window)
        out, err = self.run.communicate(timeout=20)
        assert out.strip() == "result=1", err

    def kill(self):
        if self.run.poll() is None:
            self.run.kill()
            self.run.wait()


def test_window_fits_a_small_screen_and_opens_again_where_the_user_left_it(small_screen, tmp_path):
    app_dir = tmp_path / "app"
    app_dir.mkdir()
    place_file = app_dir / "data" / "quarlo_window.json"
    url = "about:blank"

    first = LibraryWindow(small_screen, app_dir, url)
    try:
        frame = small_screen.frame(first.window)
        # 1380 x 860 does not fit 1280 x 800: the whole window, right edge and bottom
        # (the player bar) included, is on the screen, and not much smaller than it.
        assert on_screen(frame), frame
        assert frame[2] >= 1100 and frame[3] >= 700, frame
        small_screen.move_window(first.window, 120, 70, 900, 600)
        assert wait_for_frame(small_screen, first.window, (120, 70, 900, 600)) == (120, 70, 900, 600)
        first.close()
    finally:
        first.kill()
    saved = json.loads(place_file.read_text())
    assert (saved["x"], saved["y"], saved["width"], saved["height"]) == (120, 70, 900, 600)
    assert place_file.stat().st_mode & 0o077 == 0, "the place file is this user's only"
    assert [p.name for p in place_file.parent.iterdir()] == ["quarlo_window.json"], "no temp file left"

    again = LibraryWindow(small_screen, app_dir, url)
    try:
        assert wait_for_frame(small_screen, again.window, (120, 70, 900, 600)) == (120, 70, 900, 600)
        again.close()
    finally:
        again.kill()

    # A place on a screen that is gone (a second monitor, a larger screen) comes back
    # onto this one, no larger than it; a damaged file is as if there were none.
    for text, want_size in [
            ('{"x":2400,"y":1500,"width":1900,"height":1150,"maximized":false}', SMALL),
            ('{"x":2400,"y":1500,"width":700,"height":500,"maximized":false}', (700, 500)),
            ("{not json", None)]:
        place_file.write_text(text)
        moved = LibraryWindow(small_screen, app_dir, url)
        try:
            frame = small_screen.frame(moved.window)
            assert on_screen(frame), (text, frame)
            if want_size is not None:
                assert frame[2:] == want_size, (text, frame)
            else:
                assert frame[2] >= 1100 and frame[3] >= 700, (text, frame)
            moved.close()
        finally:
            moved.kill()


def test_engine_window_fits_a_small_screen(engine, small_screen, tmp_path):
    app = prepare_app_dir(tmp_path / "app", webview=real_webview())
    eng = engine(app_dir=app, args=[], wait_port=False,
                 env=dict(WINDOW_ENV, DISPLAY=small_screen.name))
    window = small_screen.wait_for_window(TITLE, alive=eng.running)
    assert window is not None, eng.stderr
    assert on_screen(small_screen.frame(window)), small_screen.frame(window)
    engine_url(eng)
    small_screen.close_window(window)
    assert eng.wait(timeout=20) == 0, eng.stderr
    assert (app / "data" / "quarlo_window.json").exists()


# ---- the engine's window ---------------------------------------------------------

def interface_render(url, out_png, tmp_path):
    """The interface as Debian's Chromium renders it at the window's size, taken through
    the browser tests' driver once the page says it is ready (the page's long polls never
    let a render that waits for the network to settle finish in time)."""
    node = shutil.which("node")
    script = REPO_DIR / "tests" / "e2e" / "helpers" / "render-page.mjs"
    if shutil.which("chromium") is None or node is None:
        pytest.skip("chromium or node is not installed: no reference render of the interface")
    if not (REPO_DIR / "tests" / "e2e" / "node_modules" / "playwright-core").is_dir():
        pytest.skip("the browser tests' driver is not installed: no reference render of the interface")
    subprocess.run([node, str(script), url, str(out_png), "1380", "860"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=90, check=True)
    return desktop.read_png(out_png)


def test_engine_window_shows_the_interface_and_closing_it_shuts_down_cleanly(
        engine, screen, tmp_path):
    app = prepare_app_dir(tmp_path / "app", webview=real_webview())
    eng = engine(app_dir=app, args=[], wait_port=False, env=dict(WINDOW_ENV, DISPLAY=screen.name))
    window = screen.wait_for_window(TITLE, alive=eng.running)
    assert window is not None, eng.stderr
    assert screen.frame(window)[2:] == (1380, 860)
    url = engine_url(eng)

    reference = interface_render(url, tmp_path / "chromium.png", tmp_path)
    blank = desktop.Image(reference.width, reference.height,
                          bytes([255]) * (reference.width * reference.height * 3))
    # A page that is not the interface (blank, an error page) shares little with it.
    assert desktop.grid_agreement(blank, reference) < 0.6
    deadline = time.monotonic() + 30
    while True:
        shot = screen.screenshot(window)
        agreement = desktop.grid_agreement(shot, reference)
        if agreement >= 0.9 or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    shot.write_png(tmp_path / "window.png")
    assert agreement >= 0.9, f"the window does not show the interface (see {tmp_path})"

    helpers = desktop.child_pids(eng.pid)
    screen.close_window(window)
    assert eng.wait(timeout=20) == 0, eng.stderr
    assert wal_is_empty(eng), "the database was checkpointed at shutdown"
    assert eng.opened_urls() == [], "no browser when the window ran"
    assert all_ended(helpers), "the web view's helper processes end with the engine"


def test_stop_signal_while_the_window_is_open_shuts_down_cleanly(engine, screen, tmp_path):
    app = prepare_app_dir(tmp_path / "app", webview=real_webview())
    eng = engine(app_dir=app, args=[], wait_port=False, env=dict(WINDOW_ENV, DISPLAY=screen.name))
    window = screen.wait_for_window(TITLE, alive=eng.running)
    assert window is not None, eng.stderr
    engine_url(eng)
    assert eng.get("/api/state").status == 200
    eng.send_signal(signal.SIGTERM)
    assert eng.wait(timeout=20) == 0, eng.stderr
    assert wal_is_empty(eng)
    assert screen.wait_until_gone(window)
    assert eng.opened_urls() == [], "a stop is no reason to open the browser"


# ---- the GTK controller ------------------------------------------------------------

def controller_buttons(screen, window):
    """Centres of "Open Application Window" and "Save & Quit": the row of buttons
    sits 20 px above the window's bottom edge, 36 px high, at x 18 (210 wide) and
    x 244 (200 wide)."""
    x, y, _, height = screen.frame(window)
    row = y + height - 20 - 18
    return (x + 18 + 105, row), (x + 244 + 100, row)


@pytest.mark.parametrize("how", ["quit button", "close box", "stop signal"])
def test_gtk_controller_without_the_library_reopens_and_quits_cleanly(
        engine, screen, tmp_path, how):
    eng = engine(args=[], wait_port=False, env=dict(WINDOW_ENV, DISPLAY=screen.name))
    window = screen.wait_for_window(CONTROLLER_TITLE, alive=eng.running)
    assert window is not None, (eng.lines, eng.stderr)
    x, y, width, height = screen.frame(window)
    assert (x, y, width) == (180, 180, 480) and height >= 190
    assert (256, 256) in screen.icon_sizes(window)
    url = engine_url(eng)
    assert wait_for_opened(eng, 1) == [url]
    assert not any("Save & Quit" in line for line in eng.lines), "no terminal controller"

    open_button, quit_button = controller_buttons(screen, window)
    screen.click(*open_button)
    assert wait_for_opened(eng, 2) == [url, url]
    assert eng.running()
    screen.screenshot(window).write_png(tmp_path / "controller.png")

    if how == "quit button":
        screen.click(*quit_button)
    elif how == "close box":
        screen.close_window(window)
    else:
        eng.send_signal(signal.SIGTERM)
    assert eng.wait(timeout=20) == 0, eng.stderr
    assert wal_is_empty(eng)
    assert screen.wait_until_gone(window)


# ---- no display ------------------------------------------------------------------

@pytest.mark.parametrize("display", [None, ":7319"], ids=["unset", "not answering"])
def test_without_a_display_the_library_gives_way_to_the_terminal_controller(
        engine, tmp_path, display):
    eng = engine(args=[], wait_port=False, webview=real_webview(),
                 env=dict(WINDOW_ENV, DISPLAY=display))
    assert eng.wait_for_line(re.escape(CONTROLLER_TITLE), timeout=20), (eng.lines, eng.stderr)
    assert eng.wait_for_line(r"\[q\] Save & Quit")
    assert wait_for_opened(eng, 1) == [engine_url(eng)]
    eng.send_input("q\n")
    assert eng.wait(timeout=15) == 0
    assert wal_is_empty(eng)
