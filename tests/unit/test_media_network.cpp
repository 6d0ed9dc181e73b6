// The media routes that run curl, against the loopback fixture server
// (tests/fixtures/media_server.py): the fetch tool's status marker, the feed proxy,
// the icon proxy and its disk cache, and offline downloads with their progress list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// Every test in this suite shares one fixture server; each gets its own temporary app folder.
class MediaNetworkTest : public MediaTest {
 protected:
  MediaNetworkTest() : MediaTest("quarlo-medianet-", "") {}

  // The server starts once per suite, and the one child process serves every test.
  static void SetUpTestSuite() { server_ = new FixtureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Skipped without curl, since every route here and the server helpers run it.
    if (platform::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    // A test may have stopped the server, or it may have failed to start; a new one is
    // move-assigned in place and the old child is released.
    if (!server_->Running()) *server_ = FixtureServer();
    ASSERT_TRUE(server_->Running()) << "fixture server did not start";
    // The base SetUp runs only once the server is known to run, so a failed check leaves no
    // manager open.
    MediaTest::SetUp();
    // Clearing the server's request log lets each test count only its own requests.
    server_->ResetLog();
  }

  HttpResponse Get(const std::string& path, const std::string& query = "") {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    return Route(request);
  }
  HttpResponse Feed(const std::string& url) {
    // Encoding keeps the whole address, with its own "?" and "&", as one query value.
    return Get("/api/media/fetch", "url=" + Encode(url));
  }
  HttpResponse Icon(const std::string& url) { return Get("/api/media/icon", "url=" + Encode(url)); }
  HttpResponse Post(const std::string& path, const Json& body) {
    return Call("POST", path, DumpJson(body));
  }
  // Both proxies answer a fetched address alike but for how long it may be kept.
  static void ExpectRelayed(const HttpResponse& response, const std::string& type,
                            const std::string& cacheControl) {
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, type);
    EXPECT_EQ(response.Header("Cache-Control"), cacheControl);
    // A feed leaves the connection open for the next feed of a refresh.
    EXPECT_EQ(response.Header("Connection"), cacheControl == "no-cache" ? "" : "close");
    // Served from the engine's origin, a proxied feed or image may never run a script.
    EXPECT_EQ(response.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
  }
  // Each address has its cache entries under the MD5 of the address with a different ending:
  // ".img", ".ct" or ".miss".
  std::string CachePath(const std::string& url, const std::string& ending) const {
    return media_->IconCacheDir() + Md5Hex(url) + ending;
  }
  // Counts exact matches, so a logged path with a query string only matches the same string.
  static long Count(const std::vector<std::string>& log, const std::string& path) {
    return std::count(log.begin(), log.end(), path);
  }

  // A fetch for the desktop interface (a loopback caller).
  FetchResult Fetch(const std::string& url, std::uint64_t sizeLimit = 1 << 20) {
    FetchRequest request;
    request.url = url;
    request.limits = {10000, sizeLimit};
    request.userAgent = "T/1";
    request.pollMs = 5;
    // Marks the fetch as made for the desktop interface on this machine.
    request.policy.callerOnLoopback = true;
    return media_->FetchWithTool(request);
  }

  static FixtureServer* server_;
};

// Stays null until SetUpTestSuite runs.
FixtureServer* MediaNetworkTest::server_ = nullptr;

TEST_F(MediaNetworkTest, FetchWithToolReportsTheFinalStatusAndTheExactBody) {
  FetchResult ok = Fetch(server_->Url("/audio/short.mp3"));
  EXPECT_EQ(ok.end, FetchEnd::kFinished);
  EXPECT_EQ(ok.status, 200);
  // The fetched body must match, byte for byte, what curl gets from the same address.
  EXPECT_EQ(ok.body, server_->Get("/audio/short.mp3"));
  EXPECT_EQ(ok.body.size(), 300u);

  FetchResult error = Fetch(server_->Url("/feeds/error500"));
  EXPECT_EQ(error.end, FetchEnd::kFinished);
  EXPECT_EQ(error.status, 500);
  EXPECT_NE(error.body.find("500 Internal Server Error"), std::string::npos);

  // Redirects are followed, and the status reported is that of the final answer.
  FetchResult moved = Fetch(server_->Url("/redirect?to=/img/icon.svg"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_TRUE(StartsWith(moved.body, "<?xml"));

  // A body larger than the size limit, with its length announced or not, and a host
  // nobody listens on.
  for (const char* path : {"/audio/big.mp3", "/unsized/x?bytes=5000"}) {
    // Whether or not the host announces the length, going over 1000 bytes ends with kSizeLimit and
    // an empty body.
    FetchResult big = Fetch(server_->Url(path), 1000);
    EXPECT_EQ(big.end, FetchEnd::kSizeLimit) << path;
    EXPECT_EQ(big.body, "") << path;
  }
  // A refused connection leaves status 0 and no body, which tells it apart from a host's error
  // answer.
  FetchResult refused = Fetch("http://127.0.0.1:9/");
  EXPECT_EQ(refused.end, FetchEnd::kFailed);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.body, "");
}

// leading-blanks.xml checks that blanks before the first character are passed over when choosing
// the type.
TEST_F(MediaNetworkTest, FeedProxyTypesTheBodyFromItsFirstCharacter) {
  struct Case {
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"/feeds/show.xml", "application/xml; charset=utf-8"},
      {"/feeds/leading-blanks.xml", "application/xml; charset=utf-8"},
      {"/feeds/show.atom", "application/xml; charset=utf-8"},
      {"/feeds/show.json", "application/json; charset=utf-8"},
      {"/feeds/plain.txt", "text/plain; charset=utf-8"},
      {"/redirect?to=/feeds/show.json", "application/json; charset=utf-8"},
  };
  for (const Case& c : cases) {
    HttpResponse response = Feed(server_->Url(c.path));
    SCOPED_TRACE(c.path);
    ExpectRelayed(response, c.type, "no-cache");
    // The proxy relays the body unchanged; only the headers are chosen by the proxy.
    EXPECT_EQ(response.body, server_->Get(c.path));
  }
  EXPECT_NE(Feed(server_->Url("/feeds/show.xml")).body.find("Fixture Radio Hour"),
            std::string::npos);
}

TEST_F(MediaNetworkTest, FeedProxyFailures) {
  const std::string upstream = R"({"ok":false,"error":"Could not load that online feed right now. )"
                               R"(Check your connection and try again."})";
  const std::string invalid = R"({"ok":false,"error":"Please enter a valid web address )"
                              R"(starting with http:// or https://."})";
  // An error status, a missing page and an unreachable host all give the same 502 reply.
  EXPECT_EQ(Feed(server_->Url("/feeds/error500")).status, 502);
  EXPECT_EQ(Feed(server_->Url("/feeds/error500")).body, upstream);
  EXPECT_EQ(Feed(server_->Url("/no/such/feed")).status, 502);
  EXPECT_EQ(Feed("http://127.0.0.1:9/feed.xml").body, upstream);

  // No query, an empty address, a non-web scheme, CR LF inside the address and a wrongly named
  // parameter all get 400.
  for (const char* query : {"", "url=", "url=ftp%3A%2F%2F127.0.0.1%2Ffeed",
                            "url=http%3A%2F%2Fa%0D%0Ab", "link=http%3A%2F%2F127.0.0.1%2F"}) {
    HttpResponse response = Get("/api/media/fetch", query);
    EXPECT_EQ(response.status, 400) << query;
    EXPECT_EQ(response.body, invalid);
  }
  // The parameter name is matched regardless of case.
  EXPECT_EQ(Get("/api/media/fetch", "URL=" + Encode(server_->Url("/feeds/plain.txt"))).status, 200);
}

TEST_F(MediaNetworkTest, MissingCurlGivesCleanFailures) {
  HttpResponse feed, icon, download;
  {
    // This folder is never created, so no program can be found on PATH.
    ScopedEnv path("PATH", (root_ / "empty-bin").string());
    // The server keeps the curl path it found at startup, so its helpers still work while PATH is
    // empty.
    feed = Feed(server_->Url("/feeds/show.xml"));
    icon = Icon(server_->Url("/img/cover.png"));
    download =
        Post("/api/media/download", {{"url", server_->Url("/audio/big.mp3")}, {"id", "nocurl"}});
  }

  const std::string unavailable =
      R"({"ok":false,"error":"Network helper is unavailable on this computer."})";
  EXPECT_EQ(feed.status, 500);
  EXPECT_EQ(feed.body, unavailable);
  EXPECT_EQ(icon.status, 500);
  EXPECT_EQ(icon.body, unavailable);
  EXPECT_EQ(download.status, 500);
  EXPECT_EQ(download.body, unavailable);
  // Not the host's fault: no failure is remembered and no file is left.
  EXPECT_TRUE(Names(media_->IconCacheDir()).empty());
  EXPECT_TRUE(Names(media_->MediaDir()).empty());
  // An empty server log shows that no request was ever made.
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(MediaNetworkTest, IconsAreTypedFromTheirBytesAndServedFromDiskAfterwards) {
  struct Case {
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"/img/cover.png", "image/png"},
      {"/img/cover.jpg", "image/jpeg"},
      {"/img/icon.svg", "image/svg+xml"},
      {"/redirect?to=/img/cover.jpg", "image/jpeg"},
  };
  for (const Case& c : cases) {
    HttpResponse response = Icon(server_->Url(c.path));
    SCOPED_TRACE(c.path);
    // Images, unlike feeds, may be cached by the client.
    ExpectRelayed(response, c.type, "public, max-age=604800");
    EXPECT_TRUE(BodyOf(response) == server_->Get(c.path));
    const std::string url = server_->Url(c.path);
    // The ".img" file holds the exact bytes served, and ".ct" holds the type followed by a
    // newline.
    EXPECT_TRUE(BodyOf(response) == *ReadFileBytes(CachePath(url, ".img")));
    EXPECT_EQ(*ReadFileBytes(CachePath(url, ".ct")), c.type + "\n");
  }
  const std::string png = server_->Get("/img/cover.png");

  // With the host gone, every cached image still comes back, from disk.
  server_->Stop();
  for (const Case& c : cases) {
    HttpResponse response = Icon(server_->Url(c.path));
    SCOPED_TRACE(c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, c.type);
    EXPECT_EQ(response.Header("Cache-Control"), "public, max-age=604800");
    EXPECT_EQ(response.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
    // A body file rather than text shows the answer was streamed from disk.
    EXPECT_TRUE(response.bodyFile);
  }
  // The cache key is the trimmed address.
  EXPECT_TRUE(BodyOf(Icon(" " + server_->Url("/img/cover.png") + "\t")) == png);
  // An empty type file reads as image/png.
  std::ofstream(CachePath(server_->Url("/img/icon.svg"), ".ct"), std::ios::trunc).close();
  EXPECT_EQ(Icon(server_->Url("/img/icon.svg")).contentType, "image/png");
  *server_ = FixtureServer();
}

TEST_F(MediaNetworkTest, FailedIconsAreRememberedForSixHours) {
  // An HTML page, a missing image, a server error and audio bytes are each treated as a failed
  // icon.
  for (const char* path :
       {"/img/error.html", "/no/such.png", "/feeds/error500", "/audio/short.mp3"}) {
    const std::string url = server_->Url(path);
    SCOPED_TRACE(path);
    server_->ResetLog();
    HttpResponse first = Icon(url);
    EXPECT_EQ(first.status, 404);
    EXPECT_EQ(first.Header("Cache-Control"), "public, max-age=3600");
    EXPECT_EQ(first.Header("Connection"), "close");
    EXPECT_EQ(BodyOf(first), "");
    // A failure leaves a ".miss" marker and no image file.
    ASSERT_TRUE(fs::exists(CachePath(url, ".miss")));
    EXPECT_FALSE(fs::exists(CachePath(url, ".img")));

    // Within six hours the network is not asked again.
    HttpResponse second = Icon(url);
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.Header("Cache-Control"), "public, max-age=3600");
    const std::string logged = path;
    // None of these paths has a "?", so the whole path is what the log records.
    EXPECT_EQ(Count(server_->Log(), logged.substr(0, logged.find('?'))), 1);

    // Six hours later it is.
    ASSERT_TRUE(
        platform::SetFileModifiedTime(CachePath(url, ".miss"), UnixSeconds() - 6 * 3600 - 5));
    EXPECT_EQ(Icon(url).status, 404);
    EXPECT_EQ(Count(server_->Log(), logged), 2);
    // ...and the failure's time is renewed.
    EXPECT_GT(*platform::FileModifiedTime(CachePath(url, ".miss")), UnixSeconds() - 60);
  }
  // Five hours later it is still remembered.
  const std::string url = server_->Url("/img/error.html");
  // Five hours old is still inside the six-hour window, so the server's log stays empty.
  ASSERT_TRUE(platform::SetFileModifiedTime(CachePath(url, ".miss"), UnixSeconds() - 5 * 3600));
  server_->ResetLog();
  EXPECT_EQ(Icon(url).status, 404);
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(MediaNetworkTest, SuccessClearsARememberedFailureAndTinyImagesAreRefetched) {
  const std::string url = server_->Url("/img/cover.png");
  std::ofstream(CachePath(url, ".miss")).close();
  // Seven hours old, this marker has expired, so the fetch goes to the network.
  ASSERT_TRUE(platform::SetFileModifiedTime(CachePath(url, ".miss"), UnixSeconds() - 7 * 3600));
  EXPECT_EQ(Icon(url).status, 200);
  // A successful fetch removes the expired failure marker.
  EXPECT_FALSE(fs::exists(CachePath(url, ".miss")));

  // Exactly 24 image bytes are served, but a cached copy under 25 bytes is never used.
  const std::string tiny = server_->Url("/img/tiny.png");
  // Each request reaches the server: the stored 24-byte copy is under the 25-byte minimum.
  for (int i = 0; i < 3; ++i) {
    HttpResponse response = Icon(tiny);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "image/png");
    EXPECT_EQ(BodyOf(response).size(), 24u);
  }
  EXPECT_EQ(Count(server_->Log(), "/img/tiny.png"), 3);
  // cover.png was fetched once, by the request above, and never again.
  EXPECT_EQ(Count(server_->Log(), "/img/cover.png"), 1);

  for (const char* query :
       {"", "url=", "url=file%3A%2F%2F%2Fetc%2Fpasswd", "url=http%3A%2F%2Fx%0Ay"}) {
    HttpResponse response = Get("/api/media/icon", query);
    EXPECT_EQ(response.status, 400) << query;
    EXPECT_EQ(response.contentType, "text/plain");
    EXPECT_EQ(response.body, "Invalid icon URL");
  }
  // Only finished entries: no temporaries are left in the cache folder.
  for (const std::string& name : Names(media_->IconCacheDir())) {
    EXPECT_FALSE(EndsWith(name, ".tmp")) << name;
  }
}

TEST_F(MediaNetworkTest, DownloadsSaveThroughATemporaryFile) {
  // The space in the id becomes "_" and the extension "MP3" is lowercased, giving "ep_42.mp3".
  HttpResponse saved =
      Post("/api/media/download",
           {{"url", server_->Url("/audio/big.mp3")}, {"id", "ep 42"}, {"ext", "MP3"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json reply = Json::parse(saved.body);
  EXPECT_EQ(reply, Json::parse(R"({"ok":true,"id":"ep 42","fileName":"ep_42.mp3",
                                   "sizeBytes":5242880,"localUrl":"/api/media/file/ep_42.mp3"})"));
  EXPECT_EQ(Names(media_->MediaDir()), std::vector<std::string>{"ep_42.mp3"});
  EXPECT_EQ(fs::file_size(fs::path(media_->MediaDir()) / "ep_42.mp3"), 5242880u);

  // Without an id the name comes from "fileName", then "audio"; the reply's id is the name.
  Json named = Json::parse(Post("/api/media/download", {{"url", server_->Url("/audio/tone.wav")},
                                                        {"fileName", "Tone Test.wav"}})
                               .body);
  // "Tone Test.wav" becomes "Tone_Test.wav", and with no id given the reply's id is that name.
  EXPECT_EQ(named["id"], "Tone_Test.wav");
  EXPECT_EQ(named["sizeBytes"], 480044);
  Json plain = Json::parse(
      Post("/api/media/download", {{"url", server_->Url("/audio/tone.wav")}, {"ext", "wav"}}).body);
  // With neither id nor file name the base name is "audio", joined to the given extension.
  EXPECT_EQ(plain["fileName"], "audio.wav");

  // Too small to be audio, a host that fails, a bad address: nothing is left behind, and
  // the reply says why. A transfer cut short is a truncated episode, not a saved one,
  // whatever its size: tried again (this host ignores ranges and cuts at the same place
  // every time) until the tries run out.
  MediaLimits quickRetries;
  // Retries of the cut-short transfer wait only 5 ms each, so the loop below ends quickly.
  quickRetries.downloadRetryMs = 5;
  media_->SetLimits(quickRetries);
  const std::string failed = R"({"ok":false,"error":"Could not save that audio file offline )"
                             R"(right now. Try again shortly.","reason":")";
  for (auto [path, reason] : {std::pair{"/audio/short.mp3", "the host sent no audio"},
                              std::pair{"/status/404", "the host answered 404"},
                              std::pair{"/audio/truncated", "the host stopped answering"},
                              std::pair{"http://127.0.0.1:9/a.mp3", "the host could not be reached"}}) {
    // The unreachable address is used as written; the other paths go to the fixture server.
    const std::string url = StartsWith(path, "http") ? std::string(path) : server_->Url(path);
    HttpResponse response = Post("/api/media/download", {{"url", url}, {"id", "small"}});
    EXPECT_EQ(response.status, 502) << path;
    // Each failure's reply ends with a "reason" member naming why it failed.
    EXPECT_EQ(response.body, failed + reason + "\"}");
  }
  const std::string invalid = R"({"ok":false,"error":"Invalid audio link for offline download."})";
  // A missing address, a non-web scheme, a newline in the address and an address that is not a
  // string each get 400.
  for (const Json& body :
       {Json::parse(R"({"id":"x"})"), Json::parse(R"({"url":"ftp://x/a.mp3"})"),
        Json::parse(R"({"url":"http://x/\na.mp3"})"), Json::parse(R"({"url":42})")}) {
    HttpResponse response = Post("/api/media/download", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, invalid);
  }
  // The failures left nothing behind: only the three earlier saves are in the folder.
  EXPECT_EQ(Names(media_->MediaDir()),
            (std::vector<std::string>{"Tone_Test.wav", "audio.wav", "ep_42.mp3"}));
}

TEST_F(MediaNetworkTest, DownloadsInFlightAreListedWithTheirProgress) {
  // Ten chunks of 4000 bytes, 150 ms apart, keep the download running for about a second and a
  // half.
  const std::string url = server_->Url("/audio/slow?bytes=40000&chunk=4000&delay=150");
  auto running = std::async(std::launch::async, [&] {
    return Post("/api/media/download", {{"url", url}, {"id", "slow one"}});
  });
  Json seen;
  std::uint64_t lastBytes = 0;
  // Polls for at most 100 × 50 ms = 5 s and stops at the first sighting with some bytes received.
  for (int i = 0; i < 100; ++i) {
    Json list = Json::parse(Get("/api/media/downloads").body);
    if (!list["downloads"].empty()) {
      seen = list["downloads"][0];
      lastBytes = std::max<std::uint64_t>(lastBytes, seen["bytes"].get<std::uint64_t>());
      if (lastBytes > 0) break;
    }
    platform::SleepMs(50);
  }
  ASSERT_FALSE(seen.is_null()) << "the download never showed in the list";
  EXPECT_EQ(seen["id"], "slow one");
  EXPECT_EQ(seen["fileName"], "slow_one.mp3");
  EXPECT_GT(lastBytes, 0u);
  // Fewer than all 40000 bytes shows the entry was seen while the transfer was still running.
  EXPECT_LT(lastBytes, 40000u);
  EXPECT_TRUE(std::regex_match(seen["startedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Its temporary file is hidden from the listing while it grows.
  EXPECT_EQ(Json::parse(Get("/api/media/files").body)["files"].size(), 0u);

  HttpResponse done = running.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(Json::parse(done.body)["sizeBytes"], 40000);
  // A finished download leaves the progress list.
  EXPECT_EQ(Json::parse(Get("/api/media/downloads").body)["downloads"].size(), 0u);
}

TEST_F(MediaNetworkTest, TwoWritersOfOneNameNeverMixTheirBytes) {
  // Two downloads of different files under one name: the result is one of them, whole.
  const std::string big = server_->Get("/audio/big.mp3");
  // With delay 0 the reference body arrives at once; the download below asks for the same bytes
  // with a 50 ms delay.
  const std::string slow = server_->Get("/audio/slow?bytes=30000&chunk=3000&delay=0");
  auto first = std::async(std::launch::async, [&] {
    return Post("/api/media/download", {{"url", server_->Url("/audio/big.mp3")}, {"id", "same"}});
  });
  auto second = std::async(std::launch::async, [&] {
    return Post(
        "/api/media/download",
        {{"url", server_->Url("/audio/slow?bytes=30000&chunk=3000&delay=50")}, {"id", "same"}});
  });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  const std::string stored = *ReadFileBytes(media_->MediaDir() + "same.mp3");
  // Whichever writer finished last, the stored file is one of the two bodies whole, never a
  // mixture of both.
  EXPECT_TRUE(stored == big || stored == slow) << stored.size();
  // Neither writer leaves a temporary file behind.
  EXPECT_EQ(Names(media_->MediaDir()), std::vector<std::string>{"same.mp3"});
}

TEST_F(MediaNetworkTest, EveryLimitHoldsWhenTheHostSendsNoLength) {
  // The feed and icon limits are the product's; downloads and recordings get small ones.
  MediaLimits limits;
  // Downloads and recordings get 65536 bytes; the feed and icon limits are left as the product
  // sets them.
  limits.download.sizeLimit = 65536;
  limits.recording.sizeLimit = 65536;
  media_->SetLimits(limits);
  const std::string feedFailed = R"({"ok":false,"error":"Could not load that online feed )"
                                 R"(right now. Check your connection and try again."})";

  // Just under each limit the same hosts are served, so only the size decides.
  EXPECT_EQ(Feed(server_->Url("/unsized/feed.xml?bytes=1000000")).status, 200);
  HttpResponse feed = Feed(server_->Url("/unsized/feed.xml?bytes=12000000"));
  EXPECT_EQ(feed.status, 502);
  EXPECT_EQ(feed.body, feedFailed);

  // The icon limit lies between 500000 and 600000 bytes, and going over it counts as a failure
  // that is remembered.
  EXPECT_EQ(Icon(server_->Url("/unsized/cover.png?bytes=500000")).status, 200);
  const std::string bigIcon = server_->Url("/unsized/cover.png?bytes=600000");
  EXPECT_EQ(Icon(bigIcon).status, 404);
  EXPECT_TRUE(fs::exists(CachePath(bigIcon, ".miss")));
  EXPECT_FALSE(fs::exists(CachePath(bigIcon, ".img")));

  auto download = [&](int bytes) {
    return Post("/api/media/download",
                {{"url", server_->Url("/unsized/a.mp3?bytes=" + std::to_string(bytes))},
                 {"id", "unsized " + std::to_string(bytes)}});
  };
  // 60000 bytes is under 65536 and is saved; 200000 is over and leaves nothing.
  EXPECT_EQ(download(60000).status, 200);
  EXPECT_EQ(download(200000).status, 502);
  EXPECT_EQ(Names(media_->MediaDir()), std::vector<std::string>{"unsized_60000.mp3"});

  // A recording that reaches its limit stops by itself, keeps what it has and says why.
  Json started =
      Json::parse(Post("/api/media/record/start",
                       {{"url", server_->Url("/audio/slow?bytes=8000000&chunk=8192&delay=5")},
                        {"station", "Endless"}})
                      .body);
  ASSERT_EQ(started["ok"], true);
  Json status;
  // Polls for up to 200 × 50 ms = 10 s for the recording to stop by itself.
  for (int i = 0; i < 200; ++i) {
    status = Json::parse(Get("/api/media/record/status").body);
    if (status["recording"] == false) break;
    platform::SleepMs(50);
  }
  EXPECT_EQ(status["recording"], false);
  EXPECT_EQ(status["fileName"], started["fileName"]);
  EXPECT_EQ(status["stoppedReason"], "sizeLimit");
  Json stopped = Json::parse(Post("/api/media/record/stop", Json::object()).body);
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["stoppedReason"], "sizeLimit");
  const std::uint64_t kept = stopped["sizeBytes"];
  // The recording stops only once it has reached the limit, so the kept size is at least 65536 and
  // below the full 8,000,000.
  EXPECT_GE(kept, 65536u);
  EXPECT_LT(kept, 8000000u);
  EXPECT_EQ(fs::file_size(fs::path(media_->MediaDir()) / started["fileName"].get<std::string>()),
            kept);
}

TEST_F(MediaNetworkTest, ErrorPagesAreNeverSavedAsAudio) {
  const std::string failed = R"({"ok":false,"error":"Could not save that audio file offline )"
                             R"(right now. Try again shortly."})";
  for (const char* path : {"/status/404?bytes=4000", "/status/500?bytes=4000",
                           "/redirect?to=%2Fstatus%2F404%3Fbytes%3D4000"}) {
    HttpResponse response =
        Post("/api/media/download", {{"url", server_->Url(path)}, {"id", "error page"}});
    EXPECT_EQ(response.status, 502) << path;
    Json reply = Json::parse(response.body);
    EXPECT_EQ(reply["error"], Json::parse(failed)["error"]) << path;
    // The reason names the host's status, whichever error it was.
    EXPECT_TRUE(StartsWith(reply.value("reason", ""), "the host answered ")) << path;
  }

  // A station that answers an error ends its recording with no file, and says so.
  Json started = Json::parse(
      Post("/api/media/record/start", {{"url", server_->Url("/status/404?bytes=4000")}}).body);
  // Starting succeeds before the station's answer is known; the error shows up later in the
  // status.
  ASSERT_EQ(started["ok"], true);
  Json status;
  for (int i = 0; i < 200; ++i) {
    status = Json::parse(Get("/api/media/record/status").body);
    if (status["recording"] == false) break;
    platform::SleepMs(25);
  }
  EXPECT_EQ(status["recording"], false);
  EXPECT_EQ(status["stoppedReason"], "hostError");
  Json stopped = Json::parse(Post("/api/media/record/stop", Json::object()).body);
  // A recording that got nothing reports ok false and size 0, and leaves no file.
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["sizeBytes"], 0);
  EXPECT_EQ(stopped["stoppedReason"], "hostError");
  EXPECT_TRUE(stopped.contains("error"));
  EXPECT_TRUE(Names(media_->MediaDir()).empty());
}

TEST_F(MediaNetworkTest, ATransferThatTricklesPastItsTimeLimitFails) {
  MediaLimits limits;
  // Both limits are one second, and the trickle below needs about three.
  limits.feed.timeLimitMs = 1000;
  limits.download.timeLimitMs = 1000;
  media_->SetLimits(limits);
  // 3000 bytes over about three seconds, no length.
  const std::string trickle = server_->Url("/audio/slow?bytes=3000&chunk=100&delay=100");
  EXPECT_EQ(Feed(trickle).status, 502);
  EXPECT_EQ(Post("/api/media/download", {{"url", trickle}, {"id", "trickle"}}).status, 502);
  // The failed download leaves nothing in the media folder.
  EXPECT_TRUE(Names(media_->MediaDir()).empty());
}

TEST_F(MediaNetworkTest, AFetchEndsWhenItsClientGoesAway) {
  // About ten seconds of transfer; the client leaves after a fraction of it.
  const std::string slow = server_->Url("/audio/slow?bytes=100000&chunk=1000&delay=100");
  struct Case {
    std::string method, path, query, body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/media/fetch", "url=" + Encode(slow), "", 502},
      {"GET", "/api/media/icon", "url=" + Encode(slow), "", 404},
      // A download belongs to the engine: its caller leaving ends only the wait.
      {"POST", "/api/media/download", "", DumpJson(Json{{"url", slow}, {"id", "gone"}}), 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::atomic<bool> gone{false};
    HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    request.body = c.body;
    // The route checks this callback while it waits on the transfer; the test flips it after 300
    // ms.
    request.clientGone = [&gone] { return gone.load(); };
    auto running = std::async(std::launch::async, [&] { return Route(request); });
    platform::SleepMs(300);
    gone = true;
    // Each route must return well before its transfer would have finished.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(running.get().status, c.status);
  }
  // The download's caller left, but the download itself is still running and listed.
  Json listed = Json::parse(Get("/api/media/downloads").body)["downloads"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "gone");
  EXPECT_EQ(Post("/api/media/download/cancel", {{"id", "gone"}}).status, 200);
  // Waits up to 200 × 25 ms = 5 s for the cancelled download to remove its file.
  for (int i = 0; i < 200 && !Names(media_->MediaDir()).empty(); ++i) platform::SleepMs(25);
  // A client that left says nothing about the image; the cancelled episode keeps nothing.
  EXPECT_TRUE(Names(media_->IconCacheDir()).empty());
  EXPECT_TRUE(Names(media_->MediaDir()).empty());
}

}  // namespace
}  // namespace quarlo::testing
