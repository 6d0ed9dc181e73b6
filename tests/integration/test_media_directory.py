"""Directory search over real HTTP against the loopback fake directory: both API styles,
the day-long cache, the Podcast Index key kept engine-side (masked, owner-only, dropped
when the address changes), the country from the settings, and failures of the directory."""

import json
import re
import stat
import subprocess
import sys
import threading
import urllib.request
from pathlib import Path

import pytest

FAKE = Path(__file__).resolve().parents[1] / "fixtures" / "fake_directory.py"
KEY, SECRET = "TESTKEY1234", "TestSecret$5678"
PHONE = "127.0.0.2"


@pytest.fixture
def directory():
    proc = subprocess.Popen([sys.executable, str(FAKE), "--port", "0", "--key", KEY,
                             "--secret", SECRET], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    m = re.fullmatch(r"PORT (\d+)", proc.stdout.readline().decode().strip())
    assert m, "fake directory did not report its port"
    threading.Thread(target=proc.stdout.read, daemon=True).start()
    base = f"http://127.0.0.1:{m.group(1)}"

    class Fake:
        url = base

        def log(self):
            return json.loads(urllib.request.urlopen(base + "/__log").read())

        def config(self, **values):
            req = urllib.request.Request(base + "/__config", data=json.dumps(values).encode(),
                                         method="POST")
            urllib.request.urlopen(req).read()

    yield Fake()
    proc.terminate()
    proc.wait(timeout=5)


@pytest.fixture
def eng(engine, directory):
    started = engine()
    reply = started.post("/api/settings", json={"directoryItunesBase": directory.url,
                                                "directoryPodcastIndexBase": directory.url + "/pi/",
                                                "defaultCountry": "ke"})
    assert reply.status == 200, reply
    return started


def search(eng, query, **kw):
    return eng.get("/api/media/directory?" + query, **kw)


def test_itunes_style_search_gives_results_with_the_settings_country_and_caches_them(eng, directory):
    reply = search(eng, "q=tech%20weekly")
    assert reply.status == 200, reply
    body = reply.json()
    assert body["ok"] is True and body["source"] == "itunes"
    assert body["results"] == [{"title": "Nairobi Tech Weekly", "author": "Savannah Media",
                                "feedUrl": directory.url + "/feed/0.xml",
                                "artwork": directory.url + "/art/0.png", "episodes": 120,
                                "genre": "Technology"}]
    asked = directory.log()
    assert len(asked) == 1 and asked[0]["query"]["country"] == "ke"
    assert asked[0]["query"]["term"] == "tech weekly"
    # The same search again (in other capitals) is answered from the cache.
    again = search(eng, "q=Tech%20Weekly")
    assert again.json()["results"] == body["results"]
    assert len(directory.log()) == 1
    # A country the caller names is used instead, and is a search of its own.
    search(eng, "q=tech%20weekly&country=UG")
    assert directory.log()[-1]["query"]["country"] == "ug"


def test_podcast_index_key_is_kept_engine_side_and_signs_the_search(eng, directory):
    assert eng.get("/api/media/directory/key").json()["configured"] is False
    bad = eng.post("/api/media/directory/key", json={"key": KEY})
    assert bad.status == 400 and "both" in bad.json()["error"]
    saved = eng.post("/api/media/directory/key", json={"key": KEY, "secret": SECRET}).json()
    assert saved["configured"] is True and saved["key"].endswith("1234") and KEY not in json.dumps(saved)
    # The secret is in an owner-only file, never in the settings every device reads.
    assert SECRET not in json.dumps(eng.state())
    path = eng.data_dir / "quarlo_directory.json"
    assert stat.S_IMODE(path.stat().st_mode) & 0o077 == 0

    body = search(eng, "q=devotion").json()
    assert body["source"] == "podcastindex"
    assert body["results"][0]["title"] == "Morning Devotion"
    assert body["results"][0]["artwork"] == directory.url + "/art/3.png"
    assert body["results"][0]["genre"] == "Religion" and body["results"][0]["episodes"] == 365
    sent = directory.log()[-1]
    assert sent["path"] == "/pi/search/byterm"
    assert sent["headers"]["x-auth-key"] == KEY and "user-agent" in sent["headers"]


def test_a_wrong_secret_is_told_as_such(eng, directory):
    eng.post("/api/media/directory/key", json={"key": KEY, "secret": "not-the-secret"})
    reply = search(eng, "q=devotion")
    assert reply.status == 502 and "turned down your key" in reply.json()["error"]


def test_secret_is_dropped_when_the_podcast_index_address_changes(eng, directory):
    eng.post("/api/media/directory/key", json={"key": KEY, "secret": SECRET})
    eng.post("/api/settings", json={"directoryPodcastIndexBase": "http://127.0.0.1:9/other"})
    state = eng.get("/api/media/directory/key").json()
    assert state["configured"] is False and state["key"].endswith("1234")
    assert SECRET not in (eng.data_dir / "quarlo_directory.json").read_text()
    # Searches go to the iTunes-style directory again; nothing reached the new address.
    assert search(eng, "q=garden").json()["source"] == "itunes"
    # Removing the key leaves nothing behind.
    assert eng.post("/api/media/directory/key", json={"key": "", "secret": ""}).json()["configured"] is False
    assert not (eng.data_dir / "quarlo_directory.json").exists()


@pytest.mark.parametrize("status, body, code, words", [
    (500, "", 502, "not answering"),
    (200, "<html>busy</html>", 502, "could not be read"),
    (200, "[" * 5000 + "]" * 5000, 502, "could not be read"),
    (200, '{"results": 3}', 502, "could not be read"),
])
def test_directory_failures_are_clear_and_not_cached(eng, directory, status, body, code, words):
    directory.config(status=status, body=body)
    reply = search(eng, "q=tech")
    assert reply.status == code and words in reply.json()["error"]
    directory.config(status=None)
    assert search(eng, "q=tech").json()["ok"] is True


def test_bad_input_and_unusable_settings(eng, directory):
    assert search(eng, "q=%20%20").status == 400
    assert eng.post("/api/media/directory").status == 404
    eng.post("/api/settings", json={"directoryItunesBase": "ftp://example.org"})
    reply = search(eng, "q=tech")
    assert reply.status == 400 and "Settings" in reply.json()["error"]
    # The engine itself is never a directory, whatever the settings say.
    eng.post("/api/settings", json={"directoryItunesBase": f"http://127.0.0.1:{eng.port}"})
    assert search(eng, "q=tech").status == 400
    assert directory.log() == []


def test_a_paired_phone_searches_the_directory_the_pc_chose(eng, directory):
    # The loopback directory is the PC's own setting, so a phone's search may use it.
    headers = eng.pair(PHONE)
    reply = search(eng, "q=garden", headers=headers, source=PHONE)
    assert reply.status == 200 and reply.json()["results"][0]["title"] == "The Garden Hour"
