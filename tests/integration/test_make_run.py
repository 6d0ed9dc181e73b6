"""`make run` and `make clean` in a checkout: the app runs from a run folder that no
build or clean step removes, so its data outlives `make clean` and a rebuild.

The Makefile's own recipes run in a temp checkout whose build folder is assembled
from the built app; `-o app` takes that folder as built, so nothing is compiled."""

import os
import shutil
import signal
import subprocess
import time

from conftest import LISTENING_RE, REPO_DIR, Engine, built_app_dir

MAKEFILE = REPO_DIR / "Makefile"
SUBSCRIPTIONS = [{"feedUrl": "http://127.0.0.1:9/feed.xml", "title": "Kept"}]
# Stands in for the engine where only the folder it runs from matters.
STUB_APP = """#!/bin/sh
here=$(dirname "$0")
echo "app in $here, data: $(cat "$here/data/state" 2>/dev/null)"
"""


def make_env():
    env = dict(os.environ)
    # An outer make (make test) must not hand its job server or settings down.
    for key in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "BUILD_DIR", "RUN_DIR", "ARGS", "JOBS"):
        env.pop(key, None)
    return env


def make_command(checkout, *targets):
    return ["make", "--no-print-directory", "-f", str(MAKEFILE), "-C", str(checkout),
            "-o", "app", *targets]


def make(checkout, *targets):
    done = subprocess.run(make_command(checkout, *targets), env=make_env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def build_app(checkout, extra_ui=None):
    """A fresh build/app as `make app` leaves it: the engine and the interface."""
    built = built_app_dir()
    app = checkout / "build" / "app"
    shutil.rmtree(app, ignore_errors=True)
    app.mkdir(parents=True)
    shutil.copy2(built / "quarlo-pod", app / "quarlo-pod")
    shutil.copytree(built / "ui", app / "ui")
    for rel, text in (extra_ui or {}).items():
        (app / "ui" / rel).write_text(text)
    (checkout / "build" / "CMakeCache.txt").write_text("# stands in for the build tree\n")


def stub_app(checkout, data=None):
    app = checkout / "build" / "app"
    (app / "ui").mkdir(parents=True, exist_ok=True)
    (app / "ui" / "index.html").write_text("<!doctype html>")
    (app / "quarlo-pod").write_text(STUB_APP)
    (app / "quarlo-pod").chmod(0o755)
    if data is not None:
        (app / "data").mkdir(exist_ok=True)
        (app / "data" / "state").write_text(data)


class MakeRun:
    """`make run ARGS=--headless` in its own process group, so stopping it reaches
    the engine that make started as well as make."""

    def __init__(self, checkout):
        proc = subprocess.Popen(make_command(checkout, "run", "ARGS=--headless"),
                                env=make_env(), start_new_session=True,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.engine = Engine(checkout / "run", proc, None)
        self.engine._start_readers()

    def __enter__(self):
        m = self.engine.wait_for_line(LISTENING_RE.pattern)
        if m is None:
            self.stop()
            raise AssertionError(f"make run did not serve: {self.engine.lines} "
                                 f"{self.engine.stderr}")
        self.engine.port = int(m.group(1))
        return self.engine

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        proc = self.engine.proc
        try:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=15)
        except ProcessLookupError:
            pass
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        # make may end before the engine's shutdown does: wait for the whole group.
        for _ in range(300):
            try:
                os.killpg(proc.pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGKILL)


def test_run_folder_data_survives_clean_and_rebuild(tmp_path):
    checkout = tmp_path / "checkout"
    run = checkout / "run"
    build_app(checkout, extra_ui={"retired-page.html": "<p>old</p>"})
    with MakeRun(checkout) as eng:
        reply = eng.post("/api/state/put",
                         json={"section": "subscriptions", "data": SUBSCRIPTIONS})
        assert reply.status == 200, reply
    assert (run / "data" / "quarlo_podcasts.sqlite3").exists()
    assert not (checkout / "build" / "app" / "data").exists()

    make(checkout, "clean")
    assert not (checkout / "build").exists()
    assert (run / "data" / "quarlo_podcasts.sqlite3").exists()

    build_app(checkout)
    with MakeRun(checkout) as eng:
        assert eng.state()["subscriptions"] == SUBSCRIPTIONS
    # The program files follow the new build; the data stays the app's.
    assert not (run / "ui" / "retired-page.html").exists()


def test_data_in_the_build_is_kept_by_clean_and_moved_once_by_run(tmp_path):
    checkout = tmp_path / "checkout"
    stub_app(checkout, data="from an older make run")
    (checkout / "build" / "tests").mkdir()
    (checkout / "build" / "tests" / "unit_tests").write_text("")

    out = make(checkout, "clean")
    assert "build/app/data" in out
    left = sorted(str(p.relative_to(checkout)) for p in (checkout / "build").rglob("*"))
    assert left == ["build/app", "build/app/data", "build/app/data/state"]

    stub_app(checkout)
    out = make(checkout, "run")
    assert "app in run, data: from an older make run" in out
    assert not (checkout / "build" / "app" / "data").exists()

    # Once the run folder has data, data left in the build again is never copied over it.
    stub_app(checkout, data="stale")
    out = make(checkout, "run")
    assert "app in run, data: from an older make run" in out
    assert (checkout / "build" / "app" / "data" / "state").read_text() == "stale"
