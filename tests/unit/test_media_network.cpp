// The media routes that run curl, against the loopback fixture server
// (tests/fixtures/media_server.py): the fetch tool's status marker, the feed proxy,
// the icon proxy and its disk cache, and offline downloads with their progress list.
#include <gtest/gtest.h>

#include <algorithm>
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

// The fixture server as a child process; stopping it proves later answers come from
// disk.
class FixtureServer {
 public:
  FixtureServer() {
    const fs::path script = kFixtureDir / "media_server.py";
    platform::ProcessOptions options;
    options.argv = {platform::FindProgram("python3"), script.string()};
    options.joinStderr = false;
    child_ = platform::ChildProcess::Start(options);
    if (!child_) return;
    std::string out;
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) child_->ReadSome(out, 100);
    if (StartsWith(out, "PORT ")) port_ = std::stoi(out.substr(5));
  }
  bool Running() const { return port_ > 0 && child_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Stop() { child_.reset(); }
  std::string Get(const std::string& path) const {
    platform::ProcessOptions options;
    options.argv = {"curl", "-s", "-L", "-g", Url(path)};
    options.joinStderr = false;
    return platform::RunProcess(options, 10000).output;
  }
  void ResetLog() const { Get("/__reset"); }
  std::vector<std::string> Log() const {
    Json log;
    if (!ParseJson(Get("/__log"), log)) return {};
    return log.get<std::vector<std::string>>();
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
};

class MediaNetworkTest : public MediaTest {
 protected:
  MediaNetworkTest() : MediaTest("quarlo-medianet-", "") {}

  static void SetUpTestSuite() { server_ = new FixtureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (platform::FindProgram("curl").empty()) GTEST_SKIP() << "curl is not installed";
    if (!server_->Running()) *server_ = FixtureServer();
    ASSERT_TRUE(server_->Running()) << "fixture server did not start";
    MediaTest::SetUp();
    server_->ResetLog();
  }

  static std::string Encode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        out += "%" + HexEncode(std::string(1, static_cast<char>(c)));
      }
    }
    return out;
  }
  HttpResponse Get(const std::string& path, const std::string& query = "") {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    return Route(request);
  }
  HttpResponse Feed(const std::string& url) {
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
    EXPECT_EQ(response.Header("Connection"), "close");
  }
  std::string CachePath(const std::string& url, const std::string& ending) const {
    return media_->IconCacheDir() + Md5Hex(url) + ending;
  }
  static long Count(const std::vector<std::string>& log, const std::string& path) {
    return std::count(log.begin(), log.end(), path);
  }

  static FixtureServer* server_;
};

FixtureServer* MediaNetworkTest::server_ = nullptr;

TEST_F(MediaNetworkTest, FetchWithToolReportsTheFinalStatusAndTheExactBody) {
  FetchResult ok = media_->FetchWithTool(server_->Url("/audio/short.mp3"), 10, 1 << 20, "T/1", 5);
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, server_->Get("/audio/short.mp3"));
  EXPECT_EQ(ok.body.size(), 300u);

  FetchResult error = media_->FetchWithTool(server_->Url("/feeds/error500"), 10, 1 << 20, "T/1", 5);
  EXPECT_EQ(error.status, 500);
  EXPECT_NE(error.body.find("500 Internal Server Error"), std::string::npos);

  FetchResult moved =
      media_->FetchWithTool(server_->Url("/redirect?to=/img/icon.svg"), 10, 1 << 20, "T/1", 5);
  EXPECT_EQ(moved.status, 200);
  EXPECT_TRUE(StartsWith(moved.body, "<?xml"));

  // A body larger than the size limit, and a host nobody listens on.
  FetchResult big = media_->FetchWithTool(server_->Url("/audio/big.mp3"), 10, 1000, "T/1", 5);
  EXPECT_TRUE(big.body.size() < 1000u);
  FetchResult refused = media_->FetchWithTool("http://127.0.0.1:9/", 5, 1000, "T/1", 5);
  EXPECT_TRUE(refused.started);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.body, "");
}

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
  EXPECT_EQ(Feed(server_->Url("/feeds/error500")).status, 502);
  EXPECT_EQ(Feed(server_->Url("/feeds/error500")).body, upstream);
  EXPECT_EQ(Feed(server_->Url("/no/such/feed")).status, 502);
  EXPECT_EQ(Feed("http://127.0.0.1:9/feed.xml").body, upstream);

  for (const char* query : {"", "url=", "url=ftp%3A%2F%2F127.0.0.1%2Ffeed",
                            "url=http%3A%2F%2Fa%0D%0Ab", "link=http%3A%2F%2F127.0.0.1%2F"}) {
    HttpResponse response = Get("/api/media/fetch", query);
    EXPECT_EQ(response.status, 400) << query;
    EXPECT_EQ(response.body, invalid);
  }
  EXPECT_EQ(Get("/api/media/fetch", "URL=" + Encode(server_->Url("/feeds/plain.txt"))).status, 200);
}

TEST_F(MediaNetworkTest, MissingCurlGivesCleanFailures) {
  HttpResponse feed, icon, download;
  {
    ScopedEnv path("PATH", (root_ / "empty-bin").string());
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
    ExpectRelayed(response, c.type, "public, max-age=604800");
    EXPECT_TRUE(BodyOf(response) == server_->Get(c.path));
    const std::string url = server_->Url(c.path);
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
    ASSERT_TRUE(fs::exists(CachePath(url, ".miss")));
    EXPECT_FALSE(fs::exists(CachePath(url, ".img")));

    // Within six hours the network is not asked again.
    HttpResponse second = Icon(url);
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.Header("Cache-Control"), "public, max-age=3600");
    const std::string logged = path;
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
  ASSERT_TRUE(platform::SetFileModifiedTime(CachePath(url, ".miss"), UnixSeconds() - 5 * 3600));
  server_->ResetLog();
  EXPECT_EQ(Icon(url).status, 404);
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(MediaNetworkTest, SuccessClearsARememberedFailureAndTinyImagesAreRefetched) {
  const std::string url = server_->Url("/img/cover.png");
  std::ofstream(CachePath(url, ".miss")).close();
  ASSERT_TRUE(platform::SetFileModifiedTime(CachePath(url, ".miss"), UnixSeconds() - 7 * 3600));
  EXPECT_EQ(Icon(url).status, 200);
  EXPECT_FALSE(fs::exists(CachePath(url, ".miss")));

  // Exactly 24 image bytes are served, but a cached copy under 25 bytes is never used.
  const std::string tiny = server_->Url("/img/tiny.png");
  for (int i = 0; i < 3; ++i) {
    HttpResponse response = Icon(tiny);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "image/png");
    EXPECT_EQ(BodyOf(response).size(), 24u);
  }
  EXPECT_EQ(Count(server_->Log(), "/img/tiny.png"), 3);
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
  EXPECT_EQ(named["id"], "Tone_Test.wav");
  EXPECT_EQ(named["sizeBytes"], 480044);
  Json plain = Json::parse(
      Post("/api/media/download", {{"url", server_->Url("/audio/tone.wav")}, {"ext", "wav"}}).body);
  EXPECT_EQ(plain["fileName"], "audio.wav");

  // Too small to be audio, a host that fails, a bad address: nothing is left behind.
  const std::string failed = R"({"ok":false,"error":"Could not save that audio file offline )"
                             R"(right now. Try again shortly."})";
  // A transfer cut short is a truncated episode, not a saved one, whatever its size.
  for (const char* path : {"/audio/short.mp3", "/status/404", "/audio/truncated"}) {
    HttpResponse response =
        Post("/api/media/download", {{"url", server_->Url(path)}, {"id", "small"}});
    EXPECT_EQ(response.status, 502) << path;
    EXPECT_EQ(response.body, failed);
  }
  const std::string invalid = R"({"ok":false,"error":"Invalid audio link for offline download."})";
  for (const Json& body :
       {Json::parse(R"({"id":"x"})"), Json::parse(R"({"url":"ftp://x/a.mp3"})"),
        Json::parse(R"({"url":"http://x/\na.mp3"})"), Json::parse(R"({"url":42})")}) {
    HttpResponse response = Post("/api/media/download", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, invalid);
  }
  EXPECT_EQ(Names(media_->MediaDir()),
            (std::vector<std::string>{"Tone_Test.wav", "audio.wav", "ep_42.mp3"}));
}

TEST_F(MediaNetworkTest, DownloadsInFlightAreListedWithTheirProgress) {
  const std::string url = server_->Url("/audio/slow?bytes=40000&chunk=4000&delay=150");
  auto running = std::async(std::launch::async, [&] {
    return Post("/api/media/download", {{"url", url}, {"id", "slow one"}});
  });
  Json seen;
  std::uint64_t lastBytes = 0;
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
  EXPECT_LT(lastBytes, 40000u);
  EXPECT_TRUE(std::regex_match(seen["startedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Its temporary file is hidden from the listing while it grows.
  EXPECT_EQ(Json::parse(Get("/api/media/files").body)["files"].size(), 0u);

  HttpResponse done = running.get();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(Json::parse(done.body)["sizeBytes"], 40000);
  EXPECT_EQ(Json::parse(Get("/api/media/downloads").body)["downloads"].size(), 0u);
}

TEST_F(MediaNetworkTest, TwoWritersOfOneNameNeverMixTheirBytes) {
  // Two downloads of different files under one name: the result is one of them, whole.
  const std::string big = server_->Get("/audio/big.mp3");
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
  EXPECT_TRUE(stored == big || stored == slow) << stored.size();
  EXPECT_EQ(Names(media_->MediaDir()), std::vector<std::string>{"same.mp3"});
}

}  // namespace
}  // namespace quarlo::testing
