"""Integration harness: the built engine in a fresh temp app folder, driven over HTTP.

`engine(...)` copies the executable in $QUARLO_APP_DIR and $QUARLO_APP_DIR/ui into a temp
app folder, starts the engine ("--headless" unless told otherwise), reads its port
from the start-up line and returns an `Engine` with HTTP and database helpers.
Every engine started by a test is stopped (SIGTERM, then kill) when the test ends.

`media_server` starts the loopback fixture server tests/fixtures/media_server.py.

A recording `xdg-open` shim is always first on the engine's PATH, so no test ever
opens a real browser; `Engine.opened_urls()` reads what it was asked to open.

The same tests run against the Windows build under Wine when QUARLO_ENGINE_TARGET is
"wine": the app folder then holds QuarloPod.exe and sqlite3.dll, the engine runs as
`scripts/wine-run.sh $QUARLO_WINE QuarloPod.exe ...` in the Wine prefix $WINEPREFIX,
and a terminate request is a console Ctrl+C (Windows has no terminate signal; Wine
turns SIGINT into that event). Tests marked `linux_only` are skipped there, and so is
every test that uses `media_server` (outbound fetches run curl, which this suite has
only on Linux).
"""

import http.client
import json as jsonlib
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO_DIR = Path(__file__).resolve().parents[2]
FIXTURES_DIR = REPO_DIR / "tests" / "fixtures"
LISTENING_RE = re.compile(r"\[QuarloCode\] Local engine listening at http://127\.0\.0\.1:(\d+)/")
# A Windows program under Wine starts much more slowly than a native one, the more so
# on a busy machine.
START_TIMEOUT_S = 90 if os.environ.get("QUARLO_ENGINE_TARGET") == "wine" else 20
STOP_TIMEOUT_S = 45 if os.environ.get("QUARLO_ENGINE_TARGET") == "wine" else 15

XDG_OPEN_SHIM = """#!/bin/sh
printf '%s\\n' "$*" >> "$QUARLO_XDG_OPEN_LOG"
"""


class LinuxTarget:
    """The engine as built for Linux: run directly."""

    name = "linux"
    executable = "quarlo-pod"
    companions = ()  # files copied beside the executable

    def command(self, app_dir, args):
        return [str(app_dir / self.executable), *args]

    def stop_signal(self, sig):
        return sig

    def machine_name(self):
        return socket.gethostname()


class WineTarget(LinuxTarget):
    """QuarloPod.exe under Wine, in the build's own Wine prefix."""

    name = "wine"
    executable = "QuarloPod.exe"
    companions = ("sqlite3.dll",)

    def __init__(self):
        self.wine = os.environ.get("QUARLO_WINE") or shutil.which("wine64") or "/usr/lib/wine/wine64"
        self.runner = REPO_DIR / "scripts" / "wine-run.sh"
        # Every Wine program of the run, the server included, shares one prefix.
        os.environ.setdefault("WINEPREFIX", str(REPO_DIR / "build-win" / "wineprefix"))

    def command(self, app_dir, args):
        return [str(self.runner), self.wine, str(app_dir / self.executable), *args]

    def stop_signal(self, sig):
        # Windows has no terminate signal: a stop is a console Ctrl+C, which Wine
        # raises for SIGINT. A kill stays a kill.
        return signal.SIGINT if sig == signal.SIGTERM else sig

    def machine_name(self):
        # Windows knows the machine by its short DNS host name.
        return socket.gethostname().split(".")[0]

    def server(self):
        found = Path(self.wine).with_name("wineserver")
        return str(found) if found.exists() else (shutil.which("wineserver") or "wineserver")

    def restart_server(self):
        """Ends the Wine server and everything of the prefix, so the next program starts
        a new Wine session (with the display it names: one session keeps the display
        of its first window)."""
        subprocess.run([self.server(), "-k"], check=False, stderr=subprocess.DEVNULL)
        subprocess.run([self.server(), "-w"], check=False, stderr=subprocess.DEVNULL)


TARGET = WineTarget() if os.environ.get("QUARLO_ENGINE_TARGET") == "wine" else LinuxTarget()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "linux_only(reason): runs against the Linux build only, never under Wine")


def pytest_collection_modifyitems(config, items):
    if TARGET.name != "wine":
        return
    for item in items:
        marker = item.get_closest_marker("linux_only")
        if marker is not None:
            reason = marker.args[0] if marker.args else "Linux only"
            item.add_marker(pytest.mark.skip(reason=f"Linux only: {reason}"))


@pytest.fixture(scope="session", autouse=True)
def wine_server():
    """Under Wine, one Wine server for the whole run, so each engine starts quickly."""
    if TARGET.name != "wine":
        yield
        return
    # A first run creates the prefix; after that the server stays until told to go.
    subprocess.run([str(TARGET.runner), TARGET.wine, "cmd", "/c", "exit"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    subprocess.run([TARGET.server(), "-p"], check=False)
    yield
    subprocess.run([TARGET.server(), "-k"], check=False)


def built_app_dir():
    app = os.environ.get("QUARLO_APP_DIR")
    if not app or not (Path(app) / TARGET.executable).exists():
        pytest.skip(f"QUARLO_APP_DIR does not hold a built {TARGET.executable}")
    return Path(app)


def fake_webview_library():
    """The stand-in webview library built beside the tests, or None."""
    candidates = []
    if os.environ.get("QUARLO_FAKE_WEBVIEW"):
        candidates.append(Path(os.environ["QUARLO_FAKE_WEBVIEW"]))
    app = os.environ.get("QUARLO_APP_DIR")
    if app:
        candidates.append(Path(app).parent / "tests" / "libquarlo_webview.so")
    return next((c for c in candidates if c.exists()), None)


class Reply:
    """One HTTP reply: status, headers (case-insensitive get), body bytes."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return jsonlib.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:200]!r})"


class Engine:
    def __init__(self, app_dir, proc, port):
        self.app_dir = app_dir
        self.proc = proc
        self.port = port
        self.lines = []  # stdout lines read so far
        self.stderr = []
        self._lines_changed = threading.Condition()
        self._threads = []

    # ---- process -------------------------------------------------------------

    @property
    def pid(self):
        return self.proc.pid

    @property
    def executable(self):
        """The engine's file name in its app folder."""
        return TARGET.executable

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    @property
    def data_dir(self):
        return self.app_dir / "data"

    @property
    def db_path(self):
        return self.data_dir / "quarlo_podcasts.sqlite3"

    def _drain(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._lines_changed:
                sink.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._lines_changed.notify_all()
        with self._lines_changed:
            self._lines_changed.notify_all()

    def _start_readers(self):
        for stream, sink in ((self.proc.stdout, self.lines), (self.proc.stderr, self.stderr)):
            t = threading.Thread(target=self._drain, args=(stream, sink), daemon=True)
            t.start()
            self._threads.append(t)

    def wait_for_line(self, pattern, timeout=START_TIMEOUT_S):
        """The first stdout line matching the regex; None on timeout or exit."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._lines_changed:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._readers_alive()):
                    return None
                self._lines_changed.wait(min(left, 0.2))

    def _readers_alive(self):
        return any(t.is_alive() for t in self._threads)

    def send_input(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def send_signal(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(TARGET.stop_signal(sig))

    def wait(self, timeout=STOP_TIMEOUT_S):
        """Exit code, or None when the process is still running after the timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT_S):
        """Sends the signal and waits; kills after the timeout. Returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(TARGET.stop_signal(sig))
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._threads:
            t.join(timeout=2)
        return self.proc.returncode

    def running(self):
        return self.proc.poll() is None

    def rss_kb(self):
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return None

    def opened_urls(self):
        log = self.app_dir / "xdg-open.log"
        return log.read_text().splitlines() if log.exists() else []

    def allow_any_device(self):
        """Lets every device on the network in without pairing (the open-network
        setting, changed from the PC), for tests that stand in for many devices."""
        reply = self.post("/api/pairing/open-network", json={"enabled": True})
        assert reply.status == 200, reply

    def pair(self, source, name="Test phone"):
        """Pairs the device at `source` with a fresh code from the PC; returns the
        headers its later requests carry (its device cookie)."""
        code = self.post("/api/pairing/code", json={}).json()["code"]
        reply = self.post("/api/pairing/pair", json={"code": code, "name": name}, source=source)
        assert reply.status == 200, reply
        cookie = reply.header("Set-Cookie")
        return {"Cookie": cookie.split(";", 1)[0]}

    # ---- HTTP ----------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, json=None, timeout=15,
                source=None):
        """One request on its own connection; body may be bytes/str, or pass json=.
        `source` sends it from another loopback address ("127.0.0.2" stands in for a
        device on the network; the engine's own window is 127.0.0.1)."""
        headers = dict(headers or {})
        if json is not None:
            body = jsonlib.dumps(json)
            headers.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode("utf-8")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            return Reply(resp.status, resp.getheaders(), data)
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body, **kw)

    def state(self):
        reply = self.get("/api/state")
        assert reply.status == 200, reply
        return reply.json()

    def raw(self, data, timeout=10, half_close=True):
        """Sends raw bytes on one connection and returns everything read until close."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
                if half_close:
                    s.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may refuse before reading everything; read its reply
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except (ConnectionResetError, socket.timeout):
                pass
            return b"".join(chunks)

    # ---- database ------------------------------------------------------------

    def query(self, sql, params=()):
        """Rows of a read-only query on the engine's database (works while it runs)."""
        conn = sqlite3.connect(f"file:{self.db_path}?mode=ro", uri=True, timeout=5)
        try:
            return conn.execute(sql, params).fetchall()
        finally:
            conn.close()

    def sections(self):
        """Every stored section as name -> parsed JSON value."""
        return {k: jsonlib.loads(v) for k, v in self.query("SELECT k, v FROM app_sections")}


def _write_seed(ui_dir, seed):
    path = ui_dir / "podcasts_seed.json"
    if seed is False:
        if path.exists():
            path.unlink()
        return
    text = seed if isinstance(seed, (str, bytes)) else jsonlib.dumps(seed)
    path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)


def prepare_app_dir(root, files=None, seed=None, webview=None):
    """A fresh app folder: the executable, a copy of ui/, extra files.

    files: {relative path: bytes or str}; seed: a catalogue object/text to write as
    ui/podcasts_seed.json, or False to remove it; webview: path of a library copied in
    as libquarlo_webview.so.
    """
    built = built_app_dir()
    app_dir = Path(root)
    app_dir.mkdir(parents=True, exist_ok=True)
    for name in (TARGET.executable, *TARGET.companions):
        shutil.copy2(built / name, app_dir / name)
    if (built / "ui").exists():
        shutil.copytree(built / "ui", app_dir / "ui")
    else:
        (app_dir / "ui").mkdir()
    if seed is not None:
        _write_seed(app_dir / "ui", seed)
    for rel, content in (files or {}).items():
        target = app_dir / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    if webview is not None:
        shutil.copy2(webview, app_dir / "libquarlo_webview.so")
    shims = app_dir.parent / (app_dir.name + "-shims")
    shims.mkdir(exist_ok=True)
    shim = shims / "xdg-open"
    shim.write_text(XDG_OPEN_SHIM)
    shim.chmod(0o755)
    return app_dir


@pytest.fixture
def engine(tmp_path):
    """Factory: engine(env=None, path_prefix=None, files=None, seed=None,
    args=("--headless",), webview=None, wait_port=True, app_dir=None, stdin=True,
    preexec_fn=None).

    env values of None remove the variable; path_prefix (a folder or a list) goes in
    front of PATH; app_dir reuses an existing app folder (a restart). With
    wait_port=False the caller waits for its own output (non-headless runs);
    preexec_fn runs in the child before the engine starts (limits, umask).
    """
    started = []
    counter = [0]

    def start(env=None, path_prefix=None, files=None, seed=None, args=("--headless",),
              webview=None, wait_port=True, app_dir=None, stdin=True, preexec_fn=None):
        if app_dir is None:
            counter[0] += 1
            app_dir = prepare_app_dir(tmp_path / f"app{counter[0]}", files, seed, webview)
        app_dir = Path(app_dir)
        run_env = dict(os.environ)
        run_env.pop("QUARLO_HEADLESS", None)
        # No engine opens a window on the desktop the tests run in; a test that wants
        # a display passes its own.
        run_env.pop("DISPLAY", None)
        run_env.pop("WAYLAND_DISPLAY", None)
        run_env["QUARLO_XDG_OPEN_LOG"] = str(app_dir / "xdg-open.log")
        # The vendor service is a loopback address that refuses, unless a test runs a
        # fake one: no engine under test ever reaches beyond this machine.
        run_env.setdefault("QUARLO_API_BASE", "http://127.0.0.1:9")
        prefixes = [str(app_dir.parent / (app_dir.name + "-shims"))]
        if path_prefix:
            extra = [path_prefix] if isinstance(path_prefix, (str, Path)) else path_prefix
            prefixes = [str(p) for p in extra] + prefixes
        run_env["PATH"] = os.pathsep.join(prefixes + [run_env.get("PATH", "")])
        for key, value in (env or {}).items():
            if value is None:
                run_env.pop(key, None)
            else:
                run_env[key] = str(value)
        proc = subprocess.Popen(
            TARGET.command(app_dir, args),
            cwd=str(app_dir),
            env=run_env,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=preexec_fn,
        )
        eng = Engine(app_dir, proc, None)
        eng._start_readers()
        started.append(eng)
        if wait_port:
            m = eng.wait_for_line(LISTENING_RE.pattern)
            if m is None:
                eng.stop()
                pytest.fail(
                    "engine did not report its port; stdout=%r stderr=%r"
                    % (eng.lines, eng.stderr)
                )
            eng.port = int(m.group(1))
            if eng.port > 19045:
                eng.stop()
                pytest.fail("every engine port 19030-19045 is taken on this machine")
        return eng

    yield start
    for eng in started:
        eng.stop()


class MediaServer:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", path)
            return conn.getresponse().read()
        finally:
            conn.close()

    def log(self):
        return jsonlib.loads(self._get("/__log"))

    def reset(self):
        self._get("/__reset")


@pytest.fixture
def media_server():
    if TARGET.name == "wine":
        pytest.skip("outbound fetches run curl, which this suite runs on Linux only")
    script = FIXTURES_DIR / "media_server.py"
    if not script.exists():
        pytest.skip("tests/fixtures/media_server.py is not there yet")
    proc = subprocess.Popen(
        [sys.executable, str(script), "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        cwd=str(REPO_DIR),
    )
    try:
        first = proc.stdout.readline().decode().strip()
        m = re.fullmatch(r"PORT (\d+)", first)
        if not m:
            pytest.fail(f"media fixture server did not report its port: {first!r}")
        # Keep the pipe drained so the server never blocks on a full stdout.
        threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
        yield MediaServer(proc, int(m.group(1)))
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
