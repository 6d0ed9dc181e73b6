// Live recording through the media router with a stand-in curl first on PATH (it
// streams bytes into its -o file, stays silent, or ends by itself): the tool's
// arguments, status while running, stop keeping or dropping the file, a new start
// finalising the running one, and the manager's destruction finalising it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kFakeCurlDir = kFixtureDir / "shims" / "fake-curl";
const std::string kBrowserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36";
const std::string kTooShortError =
    "Recording stopped before audio data arrived. Try recording for a few seconds.";

std::uintmax_t SizeOf(const fs::path& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The app folder sits below the root so the stand-in's log can sit beside it; the
// stand-in goes first on PATH before the manager is built.
class MediaRecordingTest : public MediaTest {
 protected:
  MediaRecordingTest() : MediaTest("quarlo-rec-", "app") {}

  void SetUp() override {
    MakeRoot();
    path_ =
        std::make_unique<ScopedEnv>("PATH", kFakeCurlDir.string() + ":" + platform::GetEnv("PATH"));
    log_ = std::make_unique<ScopedEnv>("QUARLO_FAKE_CURL_LOG", (root_ / "curl.log").string());
    mode_ = std::make_unique<ScopedEnv>("QUARLO_FAKE_CURL_MODE", "stream");
    OpenManager();
  }
  void TearDown() override {
    // The manager, which finalises a running recording, goes before its environment.
    media_.reset();
    mode_.reset();
    log_.reset();
    path_.reset();
    MediaTest::TearDown();
  }

  Json Start(const std::string& station, const std::string& mode = "stream") {
    platform::SetEnv("QUARLO_FAKE_CURL_MODE", mode);
    Json body = Json::object();
    body["url"] = "http://127.0.0.1:9/live?x=[1]";
    body["station"] = station;
    return CallJson("POST", "/api/media/record/start", DumpJson(body));
  }
  Json Status() { return CallJson("GET", "/api/media/record/status"); }
  Json Stop() { return CallJson("POST", "/api/media/record/stop"); }
  fs::path MediaPath(const Json& reply) {
    return fs::path(media_->MediaDir()) / reply["fileName"].get<std::string>();
  }
  // Polls until the file holds at least `bytes` bytes (the stand-in writes 100
  // bytes every 50 ms); false after a generous deadline.
  bool WaitForBytes(const fs::path& path, std::uintmax_t bytes) {
    for (int i = 0; i < 200; ++i) {
      if (SizeOf(path) >= bytes) return true;
      platform::SleepMs(25);
    }
    return false;
  }
  // True when the file's size does not change over a few of the stand-in's beats.
  bool StoppedGrowing(const fs::path& path) {
    std::uintmax_t before = SizeOf(path);
    platform::SleepMs(300);
    return SizeOf(path) == before;
  }
  std::vector<std::string> CurlArgs() {
    std::ifstream in(root_ / "curl.log");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") break;
      args.push_back(line);
    }
    return args;
  }

  std::unique_ptr<ScopedEnv> path_, log_, mode_;
};

TEST_F(MediaRecordingTest, RecordsWhileRunningAndKeepsTheFileOnStop) {
  Json started = Start("Night FM");
  EXPECT_EQ(started["ok"], true);
  EXPECT_EQ(started["recording"], true);
  EXPECT_EQ(started["station"], "Night FM");
  std::string name = started["fileName"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(rec_Night_FM_\d{8}_\d{6}\.mp3)"))) << name;
  fs::path file = MediaPath(started);

  // The tool: no configuration file (first), literal URL, http and https only, no
  // buffering, the size limit, the browser agent, no time limit, redirects left to the
  // engine, the host pinned to the address the engine checked, error pages never
  // written, output to the file, the URL last.
  ASSERT_TRUE(WaitForBytes(file, 1));
  std::vector<std::string> args = CurlArgs();
  auto has = [&](const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  };
  auto after = [&](const std::string& a) {
    auto it = std::find(args.begin(), args.end(), a);
    return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
  };
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "-q");
  for (const char* flag : {"-s", "-S", "-N", "-g", "--fail"}) EXPECT_TRUE(has(flag)) << flag;
  EXPECT_FALSE(has("-L"));
  EXPECT_FALSE(has("--max-time"));
  EXPECT_EQ(after("--proto"), "=http,https");
  EXPECT_EQ(after("--resolve"), "127.0.0.1:9:127.0.0.1");
  EXPECT_EQ(after("--max-filesize"), "134217728");
  EXPECT_EQ(after("-A"), kBrowserAgent);
  EXPECT_EQ(after("-o"), file.string());
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "http://127.0.0.1:9/live?x=[1]");

  ASSERT_TRUE(WaitForBytes(file, 300));
  Json status = Status();
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["fileName"], name);
  EXPECT_EQ(status["station"], "Night FM");
  std::uint64_t firstSize = status["sizeBytes"];
  EXPECT_GE(firstSize, 300u);
  ASSERT_TRUE(WaitForBytes(file, firstSize + 200));
  EXPECT_GT(Status()["sizeBytes"].get<std::uint64_t>(), firstSize);

  Json stopped = Stop();
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["recording"], false);
  EXPECT_EQ(stopped["fileName"], name);
  EXPECT_EQ(stopped["station"], "Night FM");
  EXPECT_GE(stopped["durationSecs"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(stopped["localUrl"], "/api/media/file/" + name);
  EXPECT_FALSE(stopped.contains("error"));
  EXPECT_TRUE(StoppedGrowing(file));
  EXPECT_EQ(stopped["sizeBytes"].get<std::uint64_t>(), SizeOf(file));

  Json idle = Status();
  EXPECT_EQ(idle["recording"], false);
  EXPECT_EQ(idle["fileName"], "");
  EXPECT_EQ(idle["sizeBytes"], 0);
  EXPECT_EQ(idle["durationSecs"], 0);
}

TEST_F(MediaRecordingTest, ARecordingThatReceivedNothingIsDeletedOnStop) {
  Json started = Start("Quiet", "silent");
  ASSERT_EQ(started["ok"], true);
  platform::SleepMs(300);
  EXPECT_EQ(Status()["recording"], true);
  Json stopped = Stop();
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["recording"], false);
  EXPECT_EQ(stopped["sizeBytes"], 0);
  EXPECT_EQ(stopped["durationSecs"], 1);  // whole seconds, at least 1
  EXPECT_EQ(stopped["error"], kTooShortError);
  EXPECT_FALSE(stopped.contains("localUrl"));
  EXPECT_TRUE(fs::is_empty(media_->MediaDir()));
}

TEST_F(MediaRecordingTest, StopWithNothingRunningReportsTheShortRecordingError) {
  Json stopped = Stop();
  EXPECT_EQ(DumpJson(stopped),
            R"({"ok":false,"recording":false,"fileName":"","station":"","sizeBytes":0,)"
            R"("durationSecs":0,"error":")" +
                kTooShortError + R"("})");
}

TEST_F(MediaRecordingTest, StartingASecondRecordingFinalisesTheFirst) {
  Json first = Start("Same");
  fs::path firstFile = MediaPath(first);
  ASSERT_TRUE(WaitForBytes(firstFile, 300));
  // Same station within the same second: the first file must not be overwritten.
  Json second = Start("Same");
  EXPECT_EQ(second["ok"], true);
  EXPECT_NE(second["fileName"], first["fileName"]);
  EXPECT_TRUE(StoppedGrowing(firstFile));
  EXPECT_GE(SizeOf(firstFile), 300u);
  Json status = Status();
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["fileName"], second["fileName"]);

  // A first recording that got nothing is dropped when replaced.
  fs::path secondFile = MediaPath(second);
  ASSERT_TRUE(WaitForBytes(secondFile, 300));
  Json silent = Start("Third", "silent");
  Json fourth = Start("Fourth");
  EXPECT_EQ(fourth["ok"], true);
  EXPECT_FALSE(fs::exists(MediaPath(silent)));
  EXPECT_TRUE(fs::exists(secondFile));
  Stop();
}

TEST_F(MediaRecordingTest, DestroyingTheManagerFinalisesARunningRecording) {
  Json started = Start("Shutdown");
  fs::path file = MediaPath(started);
  ASSERT_TRUE(WaitForBytes(file, 300));
  media_.reset();
  EXPECT_TRUE(StoppedGrowing(file));
  EXPECT_GE(SizeOf(file), 300u);

  // And one that received nothing leaves no file.
  OpenManager();
  fs::path silentFile = MediaPath(Start("Nothing", "silent"));
  for (int i = 0; i < 200 && !fs::exists(silentFile); ++i) platform::SleepMs(25);
  ASSERT_TRUE(fs::exists(silentFile));
  media_.reset();
  EXPECT_FALSE(fs::exists(silentFile));
}

// A recording that ends by itself keeps its file until the next stop: until then the
// status says what the file holds and why it ended, and the stop keeps it.
TEST_F(MediaRecordingTest, ARecordingThatEndsByItselfIsReportedAndFinalisedByTheNextStop) {
  struct Case {
    const char* name;
    const char* mode;
    std::uint64_t sizeLimit;  // 0: the product's
    const char* reason;
  } cases[] = {
      {"the stream closed", "burst", 0, "streamEnded"},
      {"the size limit was reached", "stream", 700, "sizeLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaLimits limits;
    if (c.sizeLimit != 0) limits.recording.sizeLimit = c.sizeLimit;
    media_->SetLimits(limits);
    Json started = Start(c.name, c.mode);
    fs::path file = MediaPath(started);
    Json status;
    for (int i = 0; i < 200; ++i) {
      status = Status();
      if (status["recording"] == false) break;
      platform::SleepMs(20);
    }
    EXPECT_EQ(status["recording"], false);
    EXPECT_EQ(status["fileName"], started["fileName"]);
    EXPECT_EQ(status["station"], c.name);
    EXPECT_EQ(status["stoppedReason"], c.reason);
    const std::uintmax_t size = SizeOf(file);
    EXPECT_GE(size, 700u);
    EXPECT_EQ(status["sizeBytes"], size);
    Json stopped = Stop();
    EXPECT_EQ(stopped["ok"], true);
    EXPECT_EQ(stopped["sizeBytes"], size);
    EXPECT_EQ(SizeOf(file), size);
  }
}

TEST_F(MediaRecordingTest, StartRequestInputs) {
  // Addresses that are not web addresses are refused before anything runs.
  const std::string refused =
      R"({"ok":false,"error":"Start playing a live station first before recording."})";
  for (const char* body : {R"({})", R"({"url":"ftp://example.test/live"})",
                           R"({"url":"http://127.0.0.1/a\nb"})", R"({"url":42})", "not json"}) {
    HttpResponse response = Call("POST", "/api/media/record/start", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.body, refused) << body;
  }
  EXPECT_FALSE(fs::exists(root_ / "curl.log"));

  // Defaults, the extension, and a station whose dot cuts the time stamp off.
  struct Case {
    std::string body, pattern, station;
  };
  const Case cases[] = {
      {R"({"url":"  http://127.0.0.1:9/a  "})", R"(rec_Live_Radio_\d{8}_\d{6}\.mp3)", "Live Radio"},
      {R"({"url":"http://127.0.0.1:9/a","station":"Jazz","ext":" AAC "})",
       R"(rec_Jazz_\d{8}_\d{6}\.aac)", "Jazz"},
      {R"({"url":"http://127.0.0.1:9/a","station":"Jazz","ext":"exe"})",
       R"(rec_Jazz_\d{8}_\d{6}\.mp3)", "Jazz"},
      {R"({"url":"HTTPS://127.0.0.1:9/a","station":"Radio 1.FM"})", R"(rec_Radio_1\.mp3)",
       "Radio 1.FM"},
      {R"({"url":"http://127.0.0.1:9/a","station":"a/b:c\\..\\Evil"})", R"(Evil_\d{8}_\d{6}\.mp3)",
       "a/b:c\\..\\Evil"},
  };
  for (const Case& c : cases) {
    Json reply = CallJson("POST", "/api/media/record/start", c.body);
    EXPECT_EQ(reply["ok"], true) << c.body;
    EXPECT_EQ(reply["station"], c.station) << c.body;
    std::string name = reply["fileName"];
    EXPECT_TRUE(std::regex_match(name, std::regex(c.pattern))) << c.body << " -> " << name;
  }
  Stop();
}

TEST_F(MediaRecordingTest, MissingDownloadToolAnswers500AndLeavesNothingRunning) {
  fs::create_directories(root_ / "empty-bin");
  ScopedEnv path("PATH", (root_ / "empty-bin").string());
  HttpResponse response =
      Call("POST", "/api/media/record/start", R"({"url":"http://127.0.0.1:9/live"})");
  EXPECT_EQ(response.status, 500);
  Json reply;
  ASSERT_TRUE(ParseJson(response.body, reply));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  Json status = Status();
  EXPECT_EQ(status["recording"], false);
  EXPECT_EQ(status["fileName"], "");
}

}  // namespace
}  // namespace quarlo::testing
