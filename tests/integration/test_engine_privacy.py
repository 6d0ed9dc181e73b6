"""A person's data is theirs: the data folder and everything the engine (or the tools
it runs) writes there is readable by its user only, whatever the umask, and data left
open by an older engine is tightened at start-up. A file-size limit makes a save fail
instead of ending the engine."""

import base64
import os
import resource
import stat
from urllib.parse import quote

from conftest import prepare_app_dir


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def loose_umask():
    os.umask(0o022)


def test_everything_under_data_is_owner_only(engine, media_server):
    eng = engine(preexec_fn=loose_umask)
    upload = eng.post("/api/media/upload", json={
        "dataBase64": base64.b64encode(b"x" * 2048).decode(), "fileName": "mine.mp3"})
    assert upload.status == 200
    download = eng.post("/api/media/download",
                        json={"url": media_server.url("/audio/tone.wav"), "id": "ep1", "ext": "mp3"})
    assert download.status == 200, download
    assert eng.get("/api/media/icon?url=" + quote(media_server.url("/img/cover.png"))).status == 200
    assert eng.post("/api/state/put", json={"section": "history", "data": [1]}).status == 200

    folders = [eng.data_dir, eng.data_dir / "media", eng.data_dir / "icon_cache"]
    for folder in folders:
        assert mode(folder) == 0o700, folder
    files = [p for folder in folders for p in folder.iterdir() if p.is_file()]
    names = {p.name for p in files}
    assert {"quarlo_podcasts.sqlite3", "quarlo_podcasts.sqlite3-wal", "mine.mp3",
            "ep1.mp3"} <= names
    for path in files:
        assert mode(path) & 0o077 == 0, (path, oct(mode(path)))


def test_data_left_open_by_an_older_engine_is_tightened(engine, tmp_path):
    first = engine()
    first.stop()
    data = first.data_dir
    (data / "media" / "old.mp3").write_bytes(b"y" * 600)
    for path in [data, data / "media", data / "icon_cache"]:
        os.chmod(path, 0o755)
    os.chmod(first.db_path, 0o644)
    again = engine(app_dir=first.app_dir, preexec_fn=loose_umask)
    assert again.get("/api/state").status == 200
    for path in [data, data / "media", data / "icon_cache"]:
        assert mode(path) == 0o700, path
    assert mode(again.db_path) == 0o600


def test_a_file_size_limit_fails_the_save_and_the_engine_lives_on(engine):
    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4 * 1024 * 1024, 4 * 1024 * 1024))

    eng = engine(preexec_fn=small_files)
    assert eng.post("/api/state/put", json={"section": "queue", "data": ["kept"]}).status == 200
    big = eng.post("/api/state/put", json={"section": "history", "data": ["z" * 6_000_000]})
    assert big.status == 500, big
    assert eng.running()
    assert eng.get("/api/state").json()["queue"] == ["kept"]
    assert eng.post("/api/state/put", json={"section": "bookmarks", "data": [1]}).status == 200
