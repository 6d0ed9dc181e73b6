"""The local music library over real HTTP: a scan of a nested folder with ID3v1 tags
written in Windows-1252, the depth and track limits, the default folder, local playback
with byte ranges, and the folder picker through the zenity/kdialog stand-ins."""

import shutil
from pathlib import Path

import pytest

SHIMS = Path(__file__).resolve().parents[1] / "fixtures" / "shims"
NOT_FOUND = {"ok": False, "error": "That folder could not be found on this device.", "tracks": []}
CANCELLED = {"ok": False, "cancelled": True}
NO_PICKER = {"ok": False, "cancelled": True, "noPicker": True}
TRACK_GONE = {"ok": False, "error": "Local track could not be found. Re-scan your music folder."}


def id3v1(title=b"", artist=b"", album=b""):
    def field(raw):
        return raw[:30].ljust(30, b"\0")
    return b"TAG" + field(title) + field(artist) + field(album) + b"1999" + field(b"") + b"\x0c"


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


@pytest.fixture
def eng(engine):
    return engine()


def scan(eng, folder):
    reply = eng.post("/api/media/scan-folder", json={"folder": str(folder)})
    assert reply.status == 200, reply
    return reply.json()


def test_scan_reads_tags_names_and_stops_below_the_fourth_level(eng, tmp_path):
    lib = tmp_path / "Music Box"
    audio = bytes(range(256)) * 4
    tag = id3v1(b"Caf\xe9 \x80 Song", b"Sm\xf8rrebr\xf8d", b"Live \x96 2001")  # Windows-1252
    write(lib / "tagged.mp3", audio + tag)
    write(lib / "Band - Tune.mp3", audio)
    write(lib / "field_recording_one.ogg", audio)
    write(lib / "cover.jpg", b"\xff\xd8\xff")
    write(lib / ".hidden" / "secret.mp3", audio)
    level4 = lib / "a" / "b" / "c" / "d"
    write(level4 / "deep.m4a", audio)
    write(level4 / "e" / "too-deep.mp3", audio)  # the sixth level: not listed

    reply = scan(eng, lib)
    assert reply["ok"] is True and reply["folder"] == str(lib)
    assert reply["count"] == 4 == len(reply["tracks"])
    by_name = {t["fileName"]: t for t in reply["tracks"]}
    assert set(by_name) == {"tagged.mp3", "Band - Tune.mp3", "field_recording_one.ogg", "deep.m4a"}

    tagged = by_name["tagged.mp3"]
    assert tagged["title"] == "Café € Song"
    assert tagged["artist"] == "Smørrebrød"
    assert tagged["album"] == "Live – 2001"
    assert tagged["folder"] == "Music Box"
    assert tagged["sizeBytes"] == len(audio) + 128
    assert tagged["ext"] == "mp3" and tagged["source"] == "device"
    assert list(tagged) == ["id", "title", "artist", "album", "folder", "fileName",
                            "sizeBytes", "ext", "localUrl", "source", "trackNumber",
                            "durationSecs", "artwork"]
    band = by_name["Band - Tune.mp3"]
    assert (band["artist"], band["title"], band["album"]) == ("Band", "Tune", "Music Box")
    field = by_name["field_recording_one.ogg"]
    assert (field["artist"], field["title"]) == ("Local Artist", "field recording one")
    deep = by_name["deep.m4a"]
    assert (deep["folder"], deep["album"], deep["ext"]) == ("d", "d", "m4a")
    for track in reply["tracks"]:
        assert track["localUrl"] == "/api/media/local/" + track["id"]


def test_a_thousand_files_give_eight_hundred_tracks(eng, tmp_path):
    lib = tmp_path / "Big"
    lib.mkdir()
    for n in range(1000):
        (lib / f"track{n:04d}.mp3").write_bytes(b"")
    reply = scan(eng, lib)
    assert reply["count"] == 800 and len(reply["tracks"]) == 800
    assert len({t["id"] for t in reply["tracks"]}) == 800
    # The 200 left out are said, and they are the last by name: the same 800 every time.
    assert reply["skipped"] == 200
    assert [t["fileName"] for t in reply["tracks"]] == [f"track{n:04d}.mp3" for n in range(800)]


def test_folder_that_does_not_exist(eng, tmp_path):
    write(tmp_path / "a-file.mp3", b"x")
    for folder in (tmp_path / "nowhere", tmp_path / "a-file.mp3", tmp_path / ("x" * 5000)):
        assert scan(eng, folder) == NOT_FOUND


@pytest.mark.linux_only("the home folder is HOME here, USERPROFILE on Windows")
def test_default_folder_is_music_under_home(engine, tmp_path):
    home = tmp_path / "home"
    write(home / "Music" / "Artist - Hit.wav", b"RIFF" + bytes(100))
    eng = engine(env={"HOME": home})
    reply = eng.post("/api/media/scan-folder", body="").json()
    assert reply["ok"] is True and reply["folder"] == str(home / "Music")
    assert [(t["artist"], t["title"]) for t in reply["tracks"]] == [("Artist", "Hit")]

    bare = tmp_path / "bare-home"
    bare.mkdir()
    eng2 = engine(env={"HOME": bare})
    assert eng2.post("/api/media/scan-folder", json={}).json() == NOT_FOUND


def test_local_tracks_play_with_ranges_and_survive_a_rescan(eng, tmp_path):
    lib = tmp_path / "Play"
    data = bytes((n * 7) % 251 for n in range(3000))
    write(lib / "song.mp3", data)
    first = scan(eng, lib)["tracks"][0]
    second = scan(eng, lib)["tracks"][0]
    assert first["id"] != second["id"]

    for track in (first, second):
        whole = eng.get(track["localUrl"])
        assert whole.status == 200 and whole.body == data
        assert whole.header("Content-Type") == "audio/mpeg"
        assert whole.header("Accept-Ranges") == "bytes"
    part = eng.get(first["localUrl"], headers={"Range": "bytes=1000-1099"})
    assert part.status == 206
    assert part.header("Content-Range") == "bytes 1000-1099/3000"
    assert part.body == data[1000:1100]
    tail = eng.get(second["localUrl"], headers={"Range": "bytes=-10"})
    assert tail.status == 206 and tail.body == data[-10:]

    for path in ("/api/media/local/loc_999", "/api/media/local/%2Fetc%2Fpasswd"):
        reply = eng.get(path)
        assert reply.status == 404 and reply.json() == TRACK_GONE


@pytest.mark.linux_only("the folder picker is a zenity shim here, PowerShell on Windows")
def test_folder_picker_chosen_cancelled_and_missing(engine, tmp_path):
    chosen = str(tmp_path / "Chosen Folder é")
    log = tmp_path / "dialog.log"
    eng = engine(path_prefix=SHIMS,
                 env={"QUARLO_FAKE_DIALOG_FOLDER": chosen, "QUARLO_FAKE_DIALOG_LOG": log,
                      "DISPLAY": ":0"})
    reply = eng.post("/api/media/pick-folder")
    assert reply.status == 200 and reply.json() == {"ok": True, "folder": chosen}
    assert log.read_text().startswith("zenity [--file-selection] [--directory]")

    eng = engine(path_prefix=SHIMS, env={"QUARLO_FAKE_DIALOG_FOLDER": "", "DISPLAY": ":0"})
    assert eng.post("/api/media/pick-folder").json() == CANCELLED

    kde_only = tmp_path / "kde-bin"
    kde_only.mkdir()
    shutil.copy2(SHIMS / "kdialog", kde_only / "kdialog")
    eng = engine(env={"PATH": kde_only, "QUARLO_FAKE_DIALOG_FOLDER": "/srv/music",
                      "WAYLAND_DISPLAY": "wayland-0"})
    assert eng.post("/api/media/pick-folder").json() == {"ok": True, "folder": "/srv/music"}

    empty = tmp_path / "empty-bin"
    empty.mkdir()
    eng = engine(env={"PATH": empty, "QUARLO_FAKE_DIALOG_FOLDER": "/srv/music", "DISPLAY": ":0"})
    assert eng.post("/api/media/pick-folder").json() == NO_PICKER

    # A chooser with no display to open on answers at once as well, without starting it.
    log.unlink()
    eng = engine(path_prefix=SHIMS, env={"QUARLO_FAKE_DIALOG_FOLDER": chosen, "QUARLO_FAKE_DIALOG_LOG": log})
    assert eng.post("/api/media/pick-folder").json() == NO_PICKER
    assert not log.exists()
