// The rules every outbound hop obeys, through the media router with a chosen caller.
// A stand-in curl first on PATH logs every run (its address and host pin) and hands
// runs for this machine's fixture servers to the real curl; addresses beyond this
// machine it answers itself from a table ("address code [location]" lines, else no
// connection), so nothing beyond loopback is ever contacted.
// One fixture server plays a web host, a second one plays the engine itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_media_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToolScript = R"(#!/bin/sh
url="" pin="" fmt="" out="" prev=""
for arg in "$@"; do
  case "$prev" in
    --resolve) pin="$arg" ;;
    -w) fmt="$arg" ;;
    -o) out="$arg" ;;
  esac
  prev="$arg"
  url="$arg"
done
printf '%s %s\n' "$url" "$pin" >>"$QUARLO_HOPS_LOG"
authority=${url#*://}
authority=${authority%%[/?]*}
case "${authority%:*}" in
  127.0.0.1 | localhost) exec "$QUARLO_REAL_CURL" "$@" ;;
esac
answer=$(printf '%s\n' "$QUARLO_FAR_ANSWERS" | while read -r from code location; do
  if [ "$from" = "$url" ]; then echo "$code $location"; break; fi
done)
code=${answer%% *}
location=${answer#* }
[ -n "$code" ] || code=000
body=""
[ "$code" = 200 ] && body="<rss><channel><title>Far away</title></channel></rss>"
if [ -n "$out" ]; then printf '%s' "$body" >"$out"; else printf '%s' "$body"; fi
while :; do
  case "$fmt" in
    *"%{http_code}"*) fmt="${fmt%%"%{http_code}"*}$code${fmt#*"%{http_code}"}" ;;
    *"%{redirect_url}"*) fmt="${fmt%%"%{redirect_url}"*}$location${fmt#*"%{redirect_url}"}" ;;
    *) break ;;
  esac
done
printf '%s' "$fmt"
[ "$code" != 000 ]
)";

class MediaOutboundTest : public MediaTest {
 protected:
  MediaOutboundTest() : MediaTest("quarlo-outbound-", "app") {}

  static void SetUpTestSuite() {
    host_ = new FixtureServer();
    engine_ = new FixtureServer();
  }
  static void TearDownTestSuite() {
    delete host_;
    delete engine_;
    host_ = engine_ = nullptr;
  }

  void SetUp() override {
    const std::string realCurl = platform::FindProgram("curl");
    if (realCurl.empty()) GTEST_SKIP() << "curl is not installed";
    ASSERT_TRUE(host_->Running() && engine_->Running()) << "fixture servers did not start";
    MakeRoot();
    const fs::path bin = root_ / "bin";
    WriteBytes(bin / "curl", kToolScript);
    fs::permissions(bin / "curl", fs::perms::owner_all);
    path_ = std::make_unique<ScopedEnv>("PATH", bin.string() + ":" + platform::GetEnv("PATH"));
    real_ = std::make_unique<ScopedEnv>("QUARLO_REAL_CURL", realCurl);
    log_ = std::make_unique<ScopedEnv>("QUARLO_HOPS_LOG", (root_ / "hops.log").string());
    far_ = std::make_unique<ScopedEnv>("QUARLO_FAR_ANSWERS", "");
    OpenManager();
    const std::uint16_t enginePort = engine_->Port();
    media_->SetEnginePort([enginePort] { return enginePort; });
    host_->ResetLog();
    engine_->ResetLog();
  }
  void TearDown() override {
    media_.reset();
    far_.reset();
    log_.reset();
    real_.reset();
    path_.reset();
    MediaTest::TearDown();
  }

  HttpResponse GetFrom(const std::string& caller, const std::string& path, const std::string& url) {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.query = "url=" + Encode(url);
    request.remoteAddress = caller;
    return Route(request);
  }
  HttpResponse PostFrom(const std::string& caller, const std::string& path, const Json& body) {
    HttpRequest request;
    request.method = "POST";
    request.path = path;
    request.body = DumpJson(body);
    request.remoteAddress = caller;
    return Route(request);
  }
  // Each run of the tool as "address pin", then forgets them.
  std::vector<std::string> TakeHops() {
    std::vector<std::string> hops;
    std::ifstream in(root_ / "hops.log");
    for (std::string line; std::getline(in, line);) hops.push_back(line);
    fs::remove(root_ / "hops.log");
    return hops;
  }
  static std::vector<std::string> Addresses(const std::vector<std::string>& hops) {
    std::vector<std::string> out;
    for (const std::string& hop : hops) out.push_back(hop.substr(0, hop.find(' ')));
    return out;
  }

  static FixtureServer* host_;
  static FixtureServer* engine_;
  std::unique_ptr<ScopedEnv> path_, real_, log_, far_;
};

FixtureServer* MediaOutboundTest::host_ = nullptr;
FixtureServer* MediaOutboundTest::engine_ = nullptr;

TEST_F(MediaOutboundTest, EveryHopIsJudgedForItsCaller) {
  const std::string local = "127.0.0.1";
  const std::string lan = "127.0.0.2";  // stands in for a phone on the home network
  const std::string host = "127.0.0.1:" + std::to_string(host_->Port());
  const std::string self = "127.0.0.1:" + std::to_string(engine_->Port());
  const std::string feed = "http://" + host + "/feeds/show.xml";
  auto redirect = [&](const std::string& to) {
    return "http://" + host + "/redirect?to=" + Encode(to);
  };
  const std::string loop = "http://" + host + "/loop";
  struct Case {
    std::string caller, url;
    int status;
    std::vector<std::string> hops;  // the addresses the tool was run for
    std::string farAnswers = "";    // how hosts beyond this machine answer
  };
  const Case cases[] = {
      // The desktop interface may reach services on this machine, one redirect after
      // another, but never the engine itself, nor any scheme but http and https.
      {local, feed, 200, {feed}},
      {local,
       redirect("/feeds/show.json"),
       200,
       {redirect("/feeds/show.json"), "http://" + host + "/feeds/show.json"}},
      {local, "http://" + self + "/feeds/show.xml", 502, {}},
      {local, "http://localhost:" + std::to_string(engine_->Port()) + "/feeds/show.xml", 502, {}},
      {local,
       redirect("http://" + self + "/feeds/show.xml"),
       502,
       {redirect("http://" + self + "/feeds/show.xml")}},
      {local,
       redirect("ftp://" + host + "/feed.xml"),
       502,
       {redirect("ftp://" + host + "/feed.xml")}},
      {local, loop, 502, {loop, loop, loop, loop, loop, loop}},
      {local,
       "http://169.254.169.254/feed",
       200,
       {"http://169.254.169.254/feed"},
       "http://169.254.169.254/feed 200"},
      // A caller from the network reaches nothing on this machine's loopback or on a
      // link-local address, by any spelling, on any hop; the home network stays open.
      {lan, feed, 502, {}},
      {lan, "http://localhost:" + std::to_string(host_->Port()) + "/feeds/show.xml", 502, {}},
      {lan, "http://[::ffff:127.0.0.1]:" + std::to_string(host_->Port()) + "/", 502, {}},
      {lan, "http://0.0.0.0:" + std::to_string(host_->Port()) + "/feeds/show.xml", 502, {}},
      {lan, "http://169.254.169.254/latest/meta-data", 502, {}},
      {lan, "http://[fe80::1]/feed", 502, {}},
      {lan,
       "http://10.0.0.7/feed.xml",
       200,
       {"http://10.0.0.7/feed.xml"},
       "http://10.0.0.7/feed.xml 200"},
      {lan,
       "http://172.16.0.5/moved",
       200,
       {"http://172.16.0.5/moved", "http://10.0.0.7/feed.xml"},
       "http://172.16.0.5/moved 302 http://10.0.0.7/feed.xml\nhttp://10.0.0.7/feed.xml 200"},
      {lan,
       "http://192.168.1.20/moved",
       502,
       {"http://192.168.1.20/moved"},
       "http://192.168.1.20/moved 302 " + feed},
      {lan,
       "http://192.168.1.20/ll",
       502,
       {"http://192.168.1.20/ll"},
       "http://192.168.1.20/ll 302 http://169.254.169.254/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.url);
    platform::SetEnv("QUARLO_FAR_ANSWERS", c.farAnswers);
    HttpResponse response = GetFrom(c.caller, "/api/media/fetch", c.url);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(Addresses(TakeHops()), c.hops);
  }
  // The engine itself never saw a request.
  EXPECT_TRUE(engine_->Log().empty());
}

TEST_F(MediaOutboundTest, NamedHostsArePinnedToTheAddressesThatWereJudged) {
  const std::string port = std::to_string(host_->Port());
  HttpResponse response =
      GetFrom("127.0.0.1", "/api/media/fetch", "http://localhost:" + port + "/feeds/show.xml");
  EXPECT_EQ(response.status, 200);
  std::vector<std::string> hops = TakeHops();
  ASSERT_EQ(hops.size(), 1u);
  const std::string pin = hops[0].substr(hops[0].find(' ') + 1);
  EXPECT_TRUE(StartsWith(pin, "localhost:" + port + ":")) << pin;
  EXPECT_NE(pin.find("127.0.0.1"), std::string::npos) << pin;
}

TEST_F(MediaOutboundTest, RefusedTargetsGetEachRoutesFailureAndLeaveNoTrace) {
  const std::string lan = "::ffff:192.168.1.20";
  const std::string image = host_->Url("/img/cover.png");
  const std::string audio = host_->Url("/audio/short.mp3");

  EXPECT_EQ(GetFrom(lan, "/api/media/icon", image).status, 404);
  EXPECT_EQ(PostFrom(lan, "/api/media/download", {{"url", host_->Url("/audio/big.mp3")}}).status,
            502);
  HttpResponse record = PostFrom(lan, "/api/media/record/start", {{"url", audio}});
  EXPECT_EQ(record.status, 400);
  EXPECT_EQ(record.body,
            R"({"ok":false,"error":"Start playing a live station first before recording."})");
  EXPECT_TRUE(TakeHops().empty());
  EXPECT_TRUE(Names(media_->MediaDir()).empty());
  EXPECT_TRUE(Names(media_->IconCacheDir()).empty());  // a refusal is not the host's failure

  // The desktop still gets the image, and the phone still does not, even from the cache.
  EXPECT_EQ(GetFrom("127.0.0.1", "/api/media/icon", image).status, 200);
  EXPECT_EQ(GetFrom(lan, "/api/media/icon", image).status, 404);
  EXPECT_EQ(TakeHops().size(), 1u);

  // A recording whose station redirects where its caller may not go ends with no file.
  platform::SetEnv("QUARLO_FAR_ANSWERS", "http://10.0.0.7/live 302 " + audio);
  Json started =
      Json::parse(PostFrom(lan, "/api/media/record/start", {{"url", "http://10.0.0.7/live"}}).body);
  ASSERT_EQ(started["ok"], true);
  Json status;
  for (int i = 0; i < 200; ++i) {
    status = Json::parse(Call("GET", "/api/media/record/status").body);
    if (status["recording"] == false) break;
    platform::SleepMs(25);
  }
  EXPECT_EQ(status["stoppedReason"], "refused");
  Json stopped = Json::parse(PostFrom(lan, "/api/media/record/stop", Json::object()).body);
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["stoppedReason"], "refused");
  EXPECT_TRUE(Names(media_->MediaDir()).empty());
  // Only the desktop's own fetch ever reached the host.
  EXPECT_EQ(host_->Log(), std::vector<std::string>{"/img/cover.png"});
}

}  // namespace
}  // namespace quarlo::testing
