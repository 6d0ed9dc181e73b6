"""Installing the app: `make install` into a folder the user owns (the launcher, the
desktop entry, data kept across a reinstall) and `make package` (the Debian
package's fields and files, and its launcher giving each user an app folder)."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import LISTENING_RE, REPO_DIR, Engine, built_app_dir

MAKEFILE = REPO_DIR / "Makefile"
QUEUE = [{"id": "kept-episode"}]


def make(*targets, **variables):
    """The Makefile's own recipe on the built tree; -o app: nothing is compiled."""
    build_dir = built_app_dir().parent
    env = dict(os.environ)
    for key in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
        env.pop(key, None)
    args = [f"{k}={v}" for k, v in dict(BUILD_DIR=build_dir, **variables).items()]
    done = subprocess.run(
        ["make", "--no-print-directory", "-f", str(MAKEFILE), "-C", str(REPO_DIR), "-o", "app",
         *targets, *args], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def start(launcher, app_dir, env=None):
    """The app started through a launcher, headless; an Engine whose data is in app_dir.
    env values of None remove the variable."""
    run_env = dict(os.environ)
    run_env.pop("DISPLAY", None)
    for key, value in (env or {}).items():
        if value is None:
            run_env.pop(key, None)
        else:
            run_env[key] = value
    proc = subprocess.Popen([str(launcher), "--headless"], env=run_env, cwd="/",
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    eng = Engine(Path(app_dir), proc, None)
    eng._start_readers()
    m = eng.wait_for_line(LISTENING_RE.pattern)
    if m is None:
        eng.stop()
        pytest.fail(f"the installed app did not serve: {eng.lines} {eng.stderr}")
    eng.port = int(m.group(1))
    return eng


def desktop_entry(path):
    entry = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        key, sep, value = line.partition("=")
        if sep:
            entry[key] = value
    validator = shutil.which("desktop-file-validate")
    if validator:
        done = subprocess.run([validator, str(path)], capture_output=True, text=True)
        assert done.returncode == 0 and not done.stdout.strip(), done.stdout + done.stderr
    return entry


def test_make_install_into_a_user_folder_keeps_the_data_on_reinstall(tmp_path):
    # Characters that the desktop entry's Exec key must quote or double.
    prefix = tmp_path / "my apps 100%"
    out = make("install", PREFIX=prefix)
    assert f"{prefix}/lib/quarlo-pod" in out
    app = prefix / "lib" / "quarlo-pod"
    launcher = prefix / "bin" / "quarlo-pod"
    assert launcher.is_symlink() and launcher.resolve() == (app / "quarlo-pod").resolve()
    assert (app / "ui" / "index.html").is_file()
    if (built_app_dir() / "libquarlo_webview.so").exists():
        assert (app / "libquarlo_webview.so").is_file()
    assert (prefix / "share/icons/hicolor/256x256/apps/quarlo-pod.png").is_file()
    entry = desktop_entry(prefix / "share/applications/quarlo-pod.desktop")
    assert entry["Exec"] == '"' + str(launcher).replace("%", "%%") + '"'
    assert (entry["Icon"], entry["StartupWMClass"]) == ("quarlo-pod", "quarlo-pod")

    eng = start(launcher, app)
    assert eng.post("/api/state/put", json={"section": "queue", "data": QUEUE}).status == 200
    assert eng.stop() == 0
    assert (app / "data" / "quarlo_podcasts.sqlite3").is_file(), "the data is beside the app"

    # A reinstall replaces the interface (a file it no longer has goes) and keeps the data.
    (app / "ui" / "retired.html").write_text("old")
    make("install", PREFIX=prefix)
    assert not (app / "ui" / "retired.html").exists()
    eng = start(launcher, app)
    assert eng.state()["queue"] == QUEUE
    assert eng.stop() == 0


@pytest.fixture(scope="module")
def package():
    if shutil.which("dpkg-deb") is None:
        pytest.skip("dpkg-deb is not installed")
    out = make("package")
    found = re.search(r"package: (\S+\.deb) generated", out)
    assert found, out
    return Path(found.group(1))


def dpkg_deb(*args):
    return subprocess.run(["dpkg-deb", *args], capture_output=True, text=True,
                          check=True).stdout


def test_package_fields_and_files(package):
    info = dpkg_deb("--info", str(package))
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == (
        "quarlo-pod", "1.2.0", "amd64")
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    needed = {"curl", "xdg-utils", "libsqlite3-0", "libssl3", "libgtk-3-0", "libc6"}
    if (built_app_dir() / "libquarlo_webview.so").exists():
        needed.add("libwebkit2gtk-4.1-0")
    assert needed <= depends, fields["Depends"]

    files = {line.split()[-1] for line in dpkg_deb("--contents", str(package)).splitlines()}
    for path in ["./usr/bin/quarlo-pod", "./usr/lib/quarlo-pod/quarlo-pod",
                 "./usr/lib/quarlo-pod/ui/index.html", "./usr/lib/quarlo-pod/ui/podcasts_seed.json",
                 "./usr/share/applications/quarlo-pod.desktop",
                 "./usr/share/icons/hicolor/256x256/apps/quarlo-pod.png"]:
        assert path in files, path
    # Only the app: no data folder, no test or benchmark programs.
    assert not any("/data/" in f or "test" in Path(f).name for f in files), sorted(files)


def test_package_launcher_gives_each_user_an_app_folder(package, tmp_path):
    root = tmp_path / "root"
    dpkg_deb("-x", str(package), str(root))
    entry = desktop_entry(root / "usr/share/applications/quarlo-pod.desktop")
    assert entry["Exec"] == "/usr/bin/quarlo-pod"

    home = tmp_path / "home"
    home.mkdir()
    user_app = home / ".local/share/quarlo-pod"
    eng = start(root / "usr/bin/quarlo-pod", user_app,
                env={"HOME": str(home), "XDG_DATA_HOME": None})
    assert eng.get("/").status == 200, "the shared interface is served"
    assert eng.post("/api/state/put", json={"section": "queue", "data": QUEUE}).status == 200
    assert eng.stop() == 0
    assert (user_app / "data" / "quarlo_podcasts.sqlite3").is_file()
    assert user_app.stat().st_mode & 0o077 == 0, "the user's app folder is theirs alone"
    assert (user_app / "ui").resolve() == (root / "usr/lib/quarlo-pod/ui").resolve()
    assert not (root / "usr/lib/quarlo-pod/data").exists(), "nothing written to the shared folder"
