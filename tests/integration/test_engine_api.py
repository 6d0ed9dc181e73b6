"""The podcast API end to end: routing of interface files and API paths, query
decoding in search, state writes, settings and listening presets."""

import pytest

NOT_AVAILABLE = {"ok": False, "error": "Requested action is not available."}

# 90 podcasts (over the search cap of 80) and 15 Bible editions (over their cap of 12).
PODCASTS = [
    {"id": f"p{i}", "name": f"Show {i}", "artist": "Host", "cat": "talk",
     "desc": "Daily News roundup" if i % 10 == 0 else "conversation",
     "feedUrl": f"http://127.0.0.1:1/feed{i}.xml", "artwork": "http://127.0.0.1:1/a.png"}
    for i in range(90)
]
PODCASTS.append({"id": "plus", "name": "a+b c", "feedUrl": "http://127.0.0.1:1/plus.xml"})
PODCASTS.append({"id": "pct", "name": "100%zz club", "feedUrl": "http://127.0.0.1:1/pct.xml"})
BIBLES = [{"title": f"Gospel {i}", "language": "sw", "version": "SUV"} for i in range(15)]
SEED = {"podcasts": PODCASTS, "bibles": BIBLES}

PRESETS = {
    "african_news_talk": ["african_news_talk", "ke", 1.25, 15, 30, True, True, "voice"],
    "study_speed_pod": ["study_speed_pod", "us", 1.5, 10, 30, True, False, "crisp"],
    "bedtime_devotion": ["bedtime_devotion", "ke", 1.0, 15, 15, False, True, "warm"],
    "kenya_faith_pod": ["kenya_faith_pod", "ke", 1.0, 15, 30, False, False, "balanced"],
}
PRESET_KEYS = ["preset_type", "defaultCountry", "playbackSpeed", "skipBackSecs",
               "skipFwdSecs", "voiceBoost", "softenPeaks", "eqPreset"]

ICON_PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 32


@pytest.fixture
def eng(engine):
    return engine(seed=SEED, files={"ui/app-icon.png": ICON_PNG})


def assert_json_reply(reply, status):
    assert reply.status == status, reply
    assert reply.header("Content-Type") == "application/json; charset=utf-8"
    assert reply.header("Cache-Control") == "no-cache"
    assert reply.header("Connection", "").lower() == "keep-alive"
    return reply.json()


# ---- routing ------------------------------------------------------------------------


def test_interface_files(eng):
    index = (eng.app_dir / "ui" / "index.html").read_bytes()
    for method, path in [("GET", "/"), ("GET", "/index.html"), ("get", "/")]:
        reply = eng.request(method, path)
        assert reply.status == 200, (method, path)
        assert reply.body == index
        assert reply.header("Content-Type") == "text/html; charset=utf-8"
        assert reply.header("Cache-Control") == "no-cache"

    seed = eng.get("/podcasts_seed.json")
    assert seed.status == 200
    assert seed.header("Content-Type") == "application/json; charset=utf-8"
    assert seed.header("Cache-Control") == "no-cache"
    assert seed.json() == SEED

    font = eng.get("/fonts/fontawesome.ttf")
    if (eng.app_dir / "ui" / "fontawesome.ttf").exists():
        assert font.status == 200
        assert font.header("Content-Type") == "font/ttf"
        assert font.header("Cache-Control") == "public, max-age=86400"
    else:
        assert font.status == 404


def test_icon_falls_back_to_png_then_prefers_ico(engine):
    eng = engine(files={"ui/app-icon.png": ICON_PNG})
    (eng.app_dir / "ui" / "app-icon.ico").unlink(missing_ok=True)
    for path in ("/favicon.ico", "/app-icon.ico", "/app-icon.png"):
        reply = eng.get(path)
        assert reply.status == 200, path
        assert reply.header("Content-Type") == "image/png"
        # "/app-icon.png" is a shell asset the suite router answers, without caching.
        cache = "no-cache" if path == "/app-icon.png" else "public, max-age=86400"
        assert reply.header("Cache-Control") == cache
        assert reply.body == ICON_PNG
    (eng.app_dir / "ui" / "app-icon.ico").write_bytes(b"\x00\x00\x01\x00ico")
    reply = eng.get("/favicon.ico")
    assert reply.header("Content-Type") == "image/x-icon"
    assert reply.body == b"\x00\x00\x01\x00ico"


@pytest.mark.parametrize(
    "method, path",
    [("POST", "/index.html"), ("GET", "/nope"), ("GET", "/api/state/put"),
     ("POST", "/api/state"), ("DELETE", "/api/state"), ("GET", "/API/STATE"),
     ("GET", "/index.html/")],
)
def test_unknown_routes_answer_404(eng, method, path):
    assert assert_json_reply(eng.request(method, path), 404) == NOT_AVAILABLE


def test_missing_interface_file_answers_not_found(eng):
    (eng.app_dir / "ui" / "index.html").unlink()
    reply = eng.get("/")
    assert reply.status == 404
    assert reply.body == b"Not found"


# ---- search and query decoding ------------------------------------------------------


def search(eng, query):
    return assert_json_reply(eng.get("/api/podcasts/search?" + query), 200)


@pytest.mark.parametrize(
    "query, expected_query, expected_podcasts",
    [
        ("limit=abc", "", 24),
        ("limit=0", "", 24),
        ("limit=500", "", 80),
        ("limit=5", "", 5),
        ("Q=NEWS", "NEWS", 9),
        ("q=a%2Bb+c", "a+b c", 1),
        ("q=100%zz", "100%zz", 1),
        ("q=show+1&q=nothing", "show 1", 11),  # Show 1, Show 10..19; the first q wins
        ("q=++news++", "news", 9),
        ("q=zzzz-no-match", "zzzz-no-match", 0),
    ],
)
def test_search_decodes_its_query(eng, query, expected_query, expected_podcasts):
    result = search(eng, query)
    assert list(result) == ["ok", "query", "podcasts", "bibles", "total"]
    assert result["query"] == expected_query
    assert len(result["podcasts"]) == expected_podcasts
    assert result["total"] == len(result["podcasts"]) + len(result["bibles"])


def test_search_caps_bibles_and_merges_subscriptions(eng):
    assert len(search(eng, "q=gospel")["bibles"]) == 12
    subs = [{"name": "Sub only", "feedUrl": "http://127.0.0.1:1/sub.xml"},
            {"name": "Show 1 again", "feedUrl": " HTTP://127.0.0.1:1/FEED1.XML "}]
    assert eng.post("/api/state/put", json={"section": "subscriptions", "data": subs}).status == 200

    def names(query):
        return [p["name"] for p in search(eng, query)["podcasts"]]

    assert names("q=sub+only") == ["Sub only"]
    # The same feed (letter case and blanks aside) as a matching catalogue entry: once.
    assert "Show 1 again" not in names("q=show+1")
    assert names("q=again") == ["Show 1 again"]


# ---- state writes -------------------------------------------------------------------


def put(eng, body, status=200):
    return assert_json_reply(eng.post("/api/state/put", json=body), status)


def test_state_document_order_and_write_reply(eng):
    reply = put(eng, {"section": "queue", "data": [{"id": "e1"}]})
    assert reply["ok"] is True
    state = reply["state"]
    assert state == eng.state()
    assert list(state)[0] == "ok"
    assert list(state)[1:] == sorted(list(state)[1:])
    assert state["queue"] == [{"id": "e1"}]


@pytest.mark.parametrize(
    "body, expected",
    [
        ({"section": "queue", "data": []}, {"queue": []}),
        ({"section": "  queue \t", "data": None}, {"queue": None}),
        # Without "data" the whole body is a patch: a section named "section".
        ({"section": "queue"}, {"section": "queue"}),
        ({"section": 7, "data": [1]}, {"section": 7, "data": [1]}),
        ({"patch": {"queue": [1], " history ": [2]}}, {"queue": [1], "history": [2]}),
        ({"patch": {"ok": 1}}, {}),
        ({"patch": {}}, {}),
        ({"section": "it's", "data": "o'k \"quoted\" é€"},
         {"it's": "o'k \"quoted\" é€"}),
    ],
)
def test_state_writes(eng, body, expected):
    before = eng.sections()
    reply = put(eng, body)
    assert eng.sections() == {**before, **expected}
    for name, value in expected.items():
        assert reply["state"][name] == value


def test_stored_values_are_normalised(eng):
    raw = b'{"section":"bookmarks","data":[ 1 ,  2,{ "a" : true } ]}'
    assert eng.post("/api/state/put", body=raw).status == 200
    assert eng.query("SELECT v FROM app_sections WHERE k='bookmarks'") == [('[1,2,{"a":true}]',)]


def test_stale_whole_write_answers_409_and_the_state_follows_writes_beside_reads(eng):
    put(eng, {"section": "queue", "data": [{"id": "mine"}]})
    base = eng.get("/api/state/changes?since=0").json()["rev"]
    change = eng.post("/api/state/change", json={
        "section": "queue", "ops": [{"op": "insert", "item": {"id": "other"}}]}).json()
    # Written back as read: the other device's entry would go.
    refused = assert_json_reply(eng.post("/api/state/put", json={
        "section": "queue", "data": [{"id": "mine"}], "baseRev": base}), 409)
    assert refused["ok"] is False and refused["conflict"] is True
    assert (refused["section"], refused["value"], refused["rev"]) == (
        "queue", [{"id": "mine"}, {"id": "other"}], change["rev"])
    assert eng.state()["queue"] == [{"id": "mine"}, {"id": "other"}]
    # Made again on the value the refusal sent.
    done = put(eng, {"section": "queue", "data": refused["value"][1:], "baseRev": refused["rev"]})
    assert done["state"]["queue"] == [{"id": "other"}]
    assert eng.state()["queue"] == [{"id": "other"}]
    assert eng.get("/api/state/changes?since=0").json()["sections"]["queue"] == [{"id": "other"}]


# ---- settings and presets -----------------------------------------------------------


def test_settings_merge_moves_touched_members_to_the_end(eng):
    reply = assert_json_reply(eng.post("/api/settings", json={"theme": "dark", "extra": [1]}), 200)
    assert reply["ok"] is True and reply["success"] is True
    settings = reply["settings"]
    assert len(settings) == 12
    assert list(settings)[-2:] == ["theme", "extra"]
    assert settings["theme"] == "dark" and settings["playbackSpeed"] == 1.0
    assert reply["state"]["settings"] == settings
    assert eng.sections()["settings"] == settings


def test_settings_from_unreadable_stored_value_start_from_defaults(eng):
    put(eng, {"section": "settings", "data": "not an object"})
    reply = assert_json_reply(eng.post("/api/settings", json={"theme": "dark"}), 200)
    assert len(reply["settings"]) == 11
    assert reply["settings"]["brand_color"] == "#7c3aed"


@pytest.mark.parametrize(
    "body, preset",
    [
        (None, "kenya_faith_pod"),
        (b"not json", "kenya_faith_pod"),
        ({"preset": "  Study_Speed_POD "}, "study_speed_pod"),
        ({"preset_type": "bedtime_devotion"}, "bedtime_devotion"),
        ({"preset": 5, "preset_type": "african_news_talk"}, "african_news_talk"),
        ({"preset": "african_news_talk", "preset_type": "bedtime_devotion"}, "african_news_talk"),
        ({"preset": "unheard_of"}, "kenya_faith_pod"),
    ],
)
def test_presets(eng, body, preset):
    assert_json_reply(eng.post("/api/settings", json={"theme": "dark", "brand_color": "#000"}), 200)
    if isinstance(body, dict):
        reply = eng.post("/api/preset", json=body)
    else:
        reply = eng.post("/api/preset", body=body)
    reply = assert_json_reply(reply, 200)
    settings = reply["settings"]
    assert [settings[k] for k in PRESET_KEYS] == PRESETS[preset]
    assert list(settings)[-8:] == PRESET_KEYS
    assert (settings["theme"], settings["brand_color"]) == ("dark", "#000")
    assert reply["state"]["settings"] == settings
