// HandleRequest called directly: interface files, icon fallback, the podcast API's
// query decoding, state writes, settings and presets, and refused bodies.
#include "test_api_fixture.h"

#include "media/media.h"

namespace quarlo::testing {
namespace {

using ApiRoutesTest = ApiTest;

// The podcast API's refusal for any method and path it does not route. The tests compare it byte
// for byte, so its wording and key order are fixed here.
constexpr const char* kNotAvailable = R"({"ok":false,"error":"Requested action is not available."})";

// Methods match in any case ("get" works like "GET"), but paths match exactly. A non-GET request
// to a file path reaches the podcast API's JSON 404, not the plain file 404.
TEST_F(ApiRoutesTest, InterfaceFilesAreServedForGetInAnyCase) {
  HttpResponse root = Call("GET", "/");
  HttpResponse index = Call("get", "/index.html");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(BodyOf(root), "<!doctype html><title>Quarlo</title>");
  EXPECT_EQ(BodyOf(index), BodyOf(Call("GET", "/")));
  EXPECT_EQ(index.Header("Connection"), "close");

  // Only GET serves interface files. A POST to the same path is answered by the podcast API with
  // its JSON refusal and status 404.
  HttpResponse post = Call("POST", "/index.html");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, kNotAvailable);
  EXPECT_EQ(post.contentType, "application/json; charset=utf-8");

  HttpResponse font = Call("GET", "/fonts/fontawesome.ttf");
  EXPECT_EQ(font.contentType, "font/ttf");
  EXPECT_EQ(font.Header("Cache-Control"), "public, max-age=86400");
  // The expected bytes are built with an explicit length of 8 so that the embedded zero bytes are
  // compared rather than ending the literal.
  EXPECT_EQ(BodyOf(font), std::string("\0\1\0\0font", 8));

  HttpResponse seed = Call("GET", "/podcasts_seed.json");
  EXPECT_EQ(seed.contentType, "application/json; charset=utf-8");
  // The seed catalogue is sent with no-cache, unlike the font, so each load checks it again.
  EXPECT_EQ(seed.Header("Cache-Control"), "no-cache");

  // Paths are exact: no decoding, no case folding, no way out of the interface folder.
  for (const char* target : {"/INDEX.HTML", "/%69ndex.html", "/../index.html", "/ui/index.html"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Call("GET", target).body, kNotAvailable);
  }
}

// Module paths under /js are served only when every segment has the allowed shape and there are at
// most two folders below /js. A well-formed path with no file gets the plain "Not found", and any
// other shape gets the JSON refusal.
TEST_F(ApiRoutesTest, InterfaceModulesAreServedOnlyFromTheScriptFolder) {
  std::filesystem::create_directories(root_ / "ui" / "js" / "player");
  WriteUi("js/player/player-bar.js", "export const bar = 1;");
  WriteUi("quarlo-shell.js", "import './js/player/player-bar.js';");
  WriteUi("quarlo-mobile-first.css", "body{}");

  HttpResponse module = Call("GET", "/js/player/player-bar.js");
  EXPECT_EQ(module.status, 200);
  EXPECT_EQ(module.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(BodyOf(module), "export const bar = 1;");
  EXPECT_EQ(Call("GET", "/quarlo-shell.js").contentType, "application/javascript; charset=utf-8");
  // The suite router serves the shell assets as text lines ending in CR LF.
  EXPECT_EQ(BodyOf(Call("GET", "/quarlo-mobile-first.css")), "body{}\r\n");
  // A missing module is answered as plain not-found text, which lets a client tell a missing file
  // from a refused path.
  EXPECT_EQ(Call("GET", "/js/missing.js").body, "Not found");
  // Modules are kept in folders by area inside the script folder.
  std::filesystem::create_directories(root_ / "ui" / "js" / "player" / "fx");
  WriteUi("js/player/fx/eq-2.js", "export const eq = 2;");
  EXPECT_EQ(BodyOf(Call("GET", "/js/player/fx/eq-2.js")), "export const eq = 2;");
  // This path has an allowed shape but no file behind it, so it is plain not-found. "/js/Sub/x.js"
  // and "/js/a/b/c/x.js" below are refused for their shape: a capital letter, and one folder too
  // many.
  EXPECT_EQ(Call("GET", "/js/sub/x.js").body, "Not found");

  // Each target breaks one rule: a parent step, an encoded slash or dot, an empty or dot-led name,
  // a capital, an ending other than .js, a doubled slash, a backslash, or too many folders.
  for (const char* target : {"/js/../index.html", "/js/..%2Findex.js", "/js/.js", "/js/Player.js",
                             "/js/a.js.map", "/js/%2e%2e.js", "/js//x.js", "/js/sub//x.js",
                             "/js/sub/../x.js", "/js/Sub/x.js", "/js/a/b/c/x.js", "/js/a\\b.js",
                             "/js/sub/.js"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Call("GET", target).body, kNotAvailable);
  }
  EXPECT_EQ(Call("POST", "/js/player/player-bar.js").body, kNotAvailable);
}

// With the file gone the answer is the plain not-found form: text/html and no extra headers.
// Checking that the headers are empty catches any Cache-Control or Connection added by mistake.
TEST_F(ApiRoutesTest, MissingInterfaceFileIsPlainNotFound) {
  std::filesystem::remove(root_ / "ui" / "fontawesome.ttf");
  HttpResponse font = Call("GET", "/fonts/fontawesome.ttf");
  EXPECT_EQ(font.status, 404);
  EXPECT_EQ(font.body, "Not found");
  EXPECT_EQ(font.contentType, "text/html");
  EXPECT_TRUE(font.headers.empty());
}

// /favicon.ico is served from app-icon.ico when that file exists and from app-icon.png otherwise,
// each with its own content type.
TEST_F(ApiRoutesTest, IconPrefersIcoThenFallsBackToPng) {
  std::filesystem::remove(root_ / "ui" / "app-icon.ico");
  HttpResponse png = Call("GET", "/favicon.ico");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.contentType, "image/png");
  EXPECT_EQ(png.Header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(BodyOf(png), "\x89PNG\r\n\x1a\npng-bytes");

  // The ico is written after the png case, and the same request now returns it, so the choice is
  // made on each request.
  WriteUi("app-icon.ico", std::string("\0\0\1\0ico", 7));
  for (const char* target : {"/favicon.ico", "/app-icon.ico"}) {
    HttpResponse ico = Call("GET", target);
    EXPECT_EQ(ico.contentType, "image/x-icon") << target;
    EXPECT_EQ(BodyOf(ico), std::string("\0\0\1\0ico", 7));
  }

  std::filesystem::remove(root_ / "ui" / "app-icon.ico");
  std::filesystem::remove(root_ / "ui" / "app-icon.png");
  // With neither icon present the route answers 404, while a POST still gets the JSON refusal.
  EXPECT_EQ(Call("GET", "/favicon.ico").status, 404);
  EXPECT_EQ(Call("POST", "/favicon.ico").body, kNotAvailable);
}

// The catalogue holds 34 shows, more than the cap used when no limit is given. Every case expects
// at least one match.
TEST_F(ApiRoutesTest, SearchReadsItsQueryParameters) {
  Json catalog = Parsed(R"({"podcasts":[],"bibles":[]})");
  for (int i = 0; i < 30; ++i) {
    catalog["podcasts"].push_back({{"name", "Show " + std::to_string(i)},
                                   {"feedUrl", "http://feeds.test/" + std::to_string(i)}});
  }
  for (const char* name : {"C++ Weekly Talk", "Gospel Hour", "Morning News", "50%zz Radio"}) {
    catalog["podcasts"].push_back({{"name", name}, {"feedUrl", std::string("http://f/") + name}});
  }
  ASSERT_TRUE(db_->PutSection("catalog", DumpJson(catalog)));

  // Each case holds a raw query, the expected count and the first name. For example,
  // "c%2B%2B+weekly" decodes to "c++ weekly", which matches "C++ Weekly Talk" compared without
  // case.
  struct Case {
    const char* query;
    std::size_t count;
    const char* first;
  } cases[] = {
      {"", 24, "Show 0"},                     // no limit: 24
      {"limit=abc", 24, "Show 0"},            // not a number: 24
      {"limit=3", 3, "Show 0"},
      {"LIMIT=2&q=show", 2, "Show 0"},
      {"Q=gospel", 1, "Gospel Hour"},         // names compare in any case
      {"q=c%2B%2B+weekly", 1, "C++ Weekly Talk"},  // %2B is a plus, + a space
      {"q=gospel&q=news", 1, "Gospel Hour"},  // the first occurrence wins
      {"q=50%zz", 1, "50%zz Radio"},          // a % without hex digits stays literal
      {"%71=morning", 1, "Morning News"},     // names are decoded too
      {"q", 24, "Show 0"},                    // an item without "=" is skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse response = Call("GET", std::string("/api/podcasts/search?") + c.query);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("Cache-Control"), "no-cache");
    Json result = Parsed(response.body);
    // ASSERT ends the case before [0] is read when the count is wrong.
    ASSERT_EQ(result["podcasts"].size(), c.count);
    EXPECT_EQ(result["podcasts"][0]["name"], c.first);
  }
}

// The body is exactly StateJson with no wrapping. A trailing slash or another method is a
// different route and is refused.
TEST_F(ApiRoutesTest, StateReadsTheWholeDocument) {
  HttpResponse response = Call("GET", "/api/state");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, db_->StateJson());
  EXPECT_EQ(response.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(response.Header("Connection"), "close");
  EXPECT_EQ(response.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(Call("PUT", "/api/state").body, kNotAvailable);
  EXPECT_EQ(Call("GET", "/api/state/").body, kNotAvailable);
}

// Three forms are accepted: a section with data, a patch of several sections, and a body without
// "data", which is itself stored key by key. Section names are trimmed of spaces.
TEST_F(ApiRoutesTest, StateWriteForms) {
  HttpResponse queue = Call("POST", "/api/state/put", R"({"section":" queue ","data":[{"id":1}]})");
  EXPECT_EQ(queue.status, 200);
  EXPECT_EQ(Parsed(db_->GetSection("queue")), Parsed(R"([{"id":1}])"));
  Json reply = Parsed(queue.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["state"], Parsed(db_->StateJson()));

  // A null "data" is still data.
  ASSERT_EQ(Call("POST", "/api/state/put", R"({"section":"history","data":null})").status, 200);
  EXPECT_EQ(db_->GetSection("history"), "null");

  // Without "data" the body itself is the patch.
  ASSERT_EQ(Call("POST", "/api/state/put", R"({"section":"queue"})").status, 200);
  // This body has no "data", so it is applied as a patch: a section named "section" gets "queue",
  // and the real queue is left as it was.
  EXPECT_EQ(Parsed(db_->GetSection("section")), "queue");
  EXPECT_EQ(Parsed(db_->GetSection("queue")), Parsed(R"([{"id":1}])"));

  std::string before = db_->StateJson();
  // A patch holding only "ok" answers 200 but stores nothing, because "ok" is never written as a
  // section.
  HttpResponse okOnly = Call("POST", "/api/state/put", R"({"patch":{"ok":1}})");
  EXPECT_EQ(okOnly.status, 200);
  EXPECT_EQ(db_->StateJson(), before);

  ASSERT_EQ(Call("POST", "/api/state/put", R"({"patch":{"bookmarks":[7],"queue":[]}})").status,
            200);
  EXPECT_EQ(db_->GetSection("bookmarks"), "[7]");
  EXPECT_EQ(db_->GetSection("queue"), "[]");
  // The key "patch" is not stored as a section, and an absent section reads as an empty string.
  EXPECT_EQ(db_->GetSection("patch"), "");
}

// An empty, blank, non-JSON or non-object body is refused with 400 by both routes, each with its
// own message. The whole state is compared afterwards to show that nothing was partly written.
TEST_F(ApiRoutesTest, UnreadableBodiesAreRefusedAndChangeNothing) {
  const char* bodies[] = {"", " \r\n\t", "not json", "[1,2]", "\"queue\"", "{\"a\":", "null"};
  std::string before = db_->StateJson();
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    HttpResponse put = Call("POST", "/api/state/put", body);
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.body, R"({"ok":false,"error":"Could not read saved changes."})");
    HttpResponse settings = Call("POST", "/api/settings", body);
    EXPECT_EQ(settings.status, 400);
    EXPECT_EQ(settings.body,
              R"({"ok":false,"error":"Please check your preferences and try again."})");
  }
  EXPECT_EQ(db_->StateJson(), before);
}

// A section named "ok" would replace the state document's leading flag for good.
TEST_F(ApiRoutesTest, SectionNamedOkIsRefused) {
  std::string before = db_->StateJson();
  // Both the plain and the padded name trim to "ok" and are refused. Inside a patch, "ok" is
  // skipped instead and the request still succeeds.
  for (const char* body : {R"({"section":"ok","data":false})", R"({"section":" ok ","data":1})"}) {
    SCOPED_TRACE(body);
    HttpResponse put = Call("POST", "/api/state/put", body);
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.body, R"({"ok":false,"error":"Could not read saved changes."})");
  }
  EXPECT_EQ(Call("POST", "/api/state/put", R"({"patch":{"ok":false}})").status, 200);
  EXPECT_EQ(db_->StateJson(), before);
  EXPECT_EQ(Parsed(Call("GET", "/api/state").body)["ok"], true);
}

// Deep nesting is unreadable input to every route that takes a body: each answers as
// it does for any unreadable body, and nothing deep is ever stored or serialised.
TEST_F(ApiRoutesTest, DeeplyNestedBodiesAreUnreadableOnEveryRoute) {
  struct Route {
    const char* path;
    // A route that ignores unreadable bodies answers 200 here, exactly as it would for an empty
    // object.
    int deepStatus;  // a route that ignores an unreadable body answers as for "{}"
  } routes[] = {
      {"/api/state/put", 400}, {"/api/settings", 400}, {"/api/preset", 200},
      {"/api/media/record/start", 400}, {"/api/media/scan-folder", 200},
  };
  // Depths 255 to 257 give 256 to 258 levels in all, and 100000 gives far more. Which of them
  // count as readable depends only on kJsonMaxDepth.
  for (std::size_t depth : {std::size_t{255}, std::size_t{256}, std::size_t{257},
                            std::size_t{100000}}) {
    // {"x": depth × "[" … "]" }: depth + 1 levels in all.
    std::string body = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    for (const Route& route : routes) {
      SCOPED_TRACE(std::string(route.path) + " at depth " + std::to_string(depth + 1));
      HttpResponse response = Call("POST", route.path, body);
      // The level count includes the outer object: depth 255 means 256 levels.
      bool readable = depth + 1 <= kJsonMaxDepth;
      if (!readable) EXPECT_EQ(response.status, route.deepStatus);
      // A readable body has no "section", so it is applied as a patch and "x" stores the nested
      // arrays exactly.
      if (readable && std::string(route.path) == "/api/state/put") {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(db_->GetSection("x"), std::string(depth, '[') + std::string(depth, ']'));
      }
    }
  }
  // The state still serialises after all these bodies, so nothing deeper than allowed was stored.
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
}

TEST_F(ApiRoutesTest, SettingsMergeAndReplyWithState) {
  HttpResponse response = Call("POST", "/api/settings", R"({"playbackSpeed":1.75})");
  ASSERT_EQ(response.status, 200);
  Json reply = Parsed(response.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["settings"]["playbackSpeed"], 1.75);
  // The reply's settings are the merged result, equal to the stored section, and the reply also
  // carries the whole state.
  EXPECT_EQ(reply["settings"], Parsed(db_->GetSection("settings")));
  EXPECT_EQ(reply["state"], Parsed(db_->StateJson()));
}

// A string "preset" wins after trimming, then "preset_type", and otherwise kenya_faith_pod is
// used. Unreadable or non-object bodies still answer 200 with that default.
TEST_F(ApiRoutesTest, PresetNamesAndTheDefault) {
  struct Case {
    const char* body;
    const char* applied;
  } cases[] = {
      {R"({"preset":" study_speed_pod "})", "study_speed_pod"},
      {"", "kenya_faith_pod"},
      {R"({"preset":5,"preset_type":"bedtime_devotion"})", "bedtime_devotion"},
      {"not json", "kenya_faith_pod"},
      {R"({"preset_type":"african_news_talk","preset":"study_speed_pod"})", "study_speed_pod"},
      {"[]", "kenya_faith_pod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpResponse response = Call("POST", "/api/preset", c.body);
    ASSERT_EQ(response.status, 200);
    Json reply = Parsed(response.body);
    EXPECT_EQ(reply["settings"]["preset_type"], c.applied);
    EXPECT_EQ(Parsed(db_->GetSection("settings"))["preset_type"], c.applied);
  }
}

// The routers run in order: the suite hook first, then the media router for its prefix, then the
// podcast API.
TEST_F(ApiRoutesTest, RoutersRunInOrder) {
  // The suite hook sees the method as received and may claim anything.
  std::string seenMethod;
  Api().SetSuiteRoute([&](const HttpRequest& request, HttpResponse& response) {
    seenMethod = request.method;
    // Returning false passes the request on, after the hook has already recorded the method
    // exactly as received.
    if (request.path != "/api/quarlo/info") return false;
    response.status = 202;
    response.contentType = "application/json";
    response.body = "{}";
    return true;
  });
  HttpResponse suite = Call("get", "/api/quarlo/info");
  EXPECT_EQ(seenMethod, "get");
  EXPECT_EQ(suite.status, 202);
  // Connection and Cache-Control are added after the hook answers, so the hook need not set them.
  EXPECT_EQ(suite.Header("Connection"), "close");
  EXPECT_EQ(suite.Header("Cache-Control"), "no-cache");

  // The media router claims its prefix before the podcast API's 404.
  ASSERT_NE(Api().Media(), nullptr);
  // Unknown paths under the media prefix get the media router's own 404 and never reach the
  // podcast API's refusal.
  HttpResponse media = Call("GET", "/api/media/no-such-thing");
  EXPECT_EQ(media.status, 404);
  EXPECT_EQ(media.body, R"({"ok":false,"error":"Media action is not available."})");

  // The podcast API still answers after both declined.
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
  EXPECT_EQ(Call("DELETE", "/api/other").body, kNotAvailable);
}

TEST_F(ApiRoutesTest, ForeignRequestsAreRefusedBeforeAnyRoute) {
  std::string before = db_->StateJson();
  HttpRequest request = Request("POST", "/api/state/put", R"({"section":"queue","data":[9]})");
  // A write from another Origin is refused with 403, and the queue stays as it was.
  request.headers.emplace_back("Origin", "http://evil.example");
  HttpResponse response = Call(request);
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, R"({"ok":false,"error":"Cross-site requests are not allowed."})");
  EXPECT_EQ(db_->StateJson(), before);

  bool suiteCalled = false;
  Api().SetSuiteRoute([&](const HttpRequest&, HttpResponse&) { return suiteCalled = true; });
  HttpRequest rebinding = Request("GET", "/api/state");
  // An unknown Host is refused, and the suite hook, which would claim any request, is never
  // called. This shows the check runs before every router.
  rebinding.headers = {{"Host", "attacker.example:19030"}};
  EXPECT_EQ(Call(rebinding).body, R"({"ok":false,"error":"Unknown host name."})");
  EXPECT_FALSE(suiteCalled);
}

}  // namespace
}  // namespace quarlo::testing
