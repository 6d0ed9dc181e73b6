// The one-player registry: who becomes and stays the player, commands reaching only
// the player, a silent player dropped, and the routes refusing what a device must not
// send. A fake clock stands for time; nothing waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "api/player_presence.h"
#include "common/json.h"

namespace quarlo {
namespace {

class PlayerPresenceTest : public ::testing::Test {
 protected:
  std::int64_t now_ = 1000;
  TPlayerPresence presence_{[this] { return now_; }};

  Json Poll(const std::string& device, std::uint64_t commandsAfter = 0) {
    return presence_.Snapshot(device, commandsAfter);
  }
  HttpResponse Route(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& query = "") {
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.query = query;
    request.body = body;
    HttpResponse response;
    EXPECT_TRUE(HandlePlayerApi(presence_, method, request, response)) << path;
    return response;
  }
};

TEST_F(PlayerPresenceTest, TheDeviceThatStartsPlaybackBecomesTheOnlyPlayer) {
  EXPECT_FALSE(presence_.Announce("phone-0001", "Phone", false, {{"pos", 1}}));
  EXPECT_TRUE(Poll("phone-0001")["player"].is_null());

  ASSERT_TRUE(presence_.Announce("phone-0001", "Phone", true, {{"pos", 30}}));
  // Another device's plain announce does not take over; its claim does.
  EXPECT_FALSE(presence_.Announce("desk-00001", "Desk", false, {{"pos", 99}}));
  EXPECT_EQ(Poll("desk-00001")["player"]["state"]["pos"], 30);
  ASSERT_TRUE(presence_.Announce("desk-00001", "Desk", true, {{"pos", 31}}));
  std::string current;
  EXPECT_FALSE(presence_.Announce("phone-0001", "Phone", false, {{"pos", 40}}, nullptr, &current));
  EXPECT_EQ(current, "desk-00001");  // the phone hears who took over
  Json seen = Poll("phone-0001");
  EXPECT_EQ(seen["player"]["device"], "desk-00001");
  EXPECT_EQ(seen["player"]["name"], "Desk");
  EXPECT_EQ(seen["player"]["state"]["pos"], 31);

  EXPECT_FALSE(presence_.Release("phone-0001"));  // not the player: changes nothing
  EXPECT_TRUE(presence_.Release("desk-00001"));
  EXPECT_TRUE(Poll("phone-0001")["player"].is_null());
  EXPECT_FALSE(presence_.Announce("desk-00001", "Desk", false, Json::object(), nullptr, &current));
  EXPECT_EQ(current, "");  // nobody plays: a device still playing may claim again
}

TEST_F(PlayerPresenceTest, CommandsReachOnlyThePlayerAndEndWithItsTurn) {
  EXPECT_FALSE(presence_.Command("desk-00001", {{"type", "pause"}}));  // nobody plays
  presence_.Announce("phone-0001", "Phone", true, Json::object());
  auto first = presence_.Command("desk-00001", {{"type", "pause"}});
  auto second = presence_.Command("desk-00001", {{"type", "seek"}, {"value", 95}});
  ASSERT_TRUE(first && second);

  Json own = Poll("phone-0001");
  ASSERT_EQ(own["commands"].size(), 2u);
  EXPECT_EQ(own["commands"][1]["type"], "seek");
  EXPECT_EQ(own["commands"][1]["from"], "desk-00001");
  EXPECT_EQ(Poll("phone-0001", *first)["commands"].size(), 1u);  // what it acted on stays out
  EXPECT_TRUE(Poll("desk-00001")["commands"].empty());

  // A new player never acts on what was meant for the one before.
  presence_.Announce("desk-00001", "Desk", true, Json::object());
  EXPECT_TRUE(Poll("desk-00001")["commands"].empty());

  for (int i = 0; i < 40; ++i) presence_.Command("phone-0001", {{"type", "next"}});
  EXPECT_EQ(Poll("desk-00001")["commands"].size(), TPlayerPresence::kMaxCommands);
}

TEST_F(PlayerPresenceTest, ASilentPlayerStopsBeingThePlayer) {
  presence_.Announce("phone-0001", "Phone", true, {{"playing", true}});
  now_ += TPlayerPresence::kSilenceMs - 1;
  EXPECT_EQ(Poll("desk-00001")["player"]["age"], TPlayerPresence::kSilenceMs - 1);
  ASSERT_TRUE(
      presence_.Announce("phone-0001", "Phone", false, {{"playing", true}}));  // heard again
  std::uint64_t version = Poll("desk-00001")["version"];
  now_ += TPlayerPresence::kSilenceMs;
  Json after = Poll("desk-00001");
  EXPECT_TRUE(after["player"].is_null());
  EXPECT_GT(after["version"].get<std::uint64_t>(), version);
  // Back from sleep, it learns it no longer plays.
  EXPECT_FALSE(presence_.Announce("phone-0001", "Phone", false, {{"playing", true}}));
  // A waiting poll for a version already past returns at once.
  presence_.Wait(version, std::chrono::steady_clock::now() + std::chrono::hours(1), {});
}

// A waiting poll wakes for a command and when the engine stops; a deadline well past the
// bound keeps a fault from hanging the run.
TEST_F(PlayerPresenceTest, AWaitingPollWakesForACommandAndForStop) {
  using std::chrono::steady_clock;
  presence_.Announce("phone-0001", "Phone", true, Json::object());
  for (bool stop : {false, true}) {
    std::uint64_t version = Poll("phone-0001")["version"];
    std::thread other([this, stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (stop) {
        presence_.Stop();
      } else {
        presence_.Command("desk-00001", {{"type", "pause"}});
      }
    });
    auto start = steady_clock::now();
    presence_.Wait(version, start + std::chrono::seconds(10), {});
    other.join();
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << (stop ? "stop" : "command");
  }
}

TEST_F(PlayerPresenceTest, RoutesRefuseWhatADeviceMustNotSend) {
  struct Case {
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"/api/player/announce", R"({"device":"short","claim":true})", 400},
      {"/api/player/announce", R"({"device":"has space 123","claim":true})", 400},
      {"/api/player/announce", "[1]", 400},
      {"/api/player/command", R"({"device":"desk-00001","type":"format-disk"})", 400},
      {"/api/player/command", R"({"device":"desk-00001","type":"seek","value":"9"})", 400},
      {"/api/player/command", R"({"device":"desk-00001","type":"pause"})", 409},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Route("POST", c.path, c.body).status, c.status) << c.body;
  }
  std::string big(TPlayerPresence::kMaxStateBytes, 'x');
  EXPECT_EQ(Route("POST", "/api/player/announce",
                  R"({"device":"phone-0001","claim":true,"state":{"t":")" + big + "\"}}")
                .status,
            413);
  EXPECT_EQ(Route("GET", "/api/player", "", "device=../../x").status, 400);

  HttpResponse claimed =
      Route("POST", "/api/player/announce",
            R"({"device":"phone-0001","name":"  Lucy\u0007's phone ","claim":true})");
  Json claimedReply;
  ASSERT_TRUE(ParseJson(claimed.body, claimedReply));
  EXPECT_EQ(claimedReply["player"], true);
  EXPECT_EQ(
      Route("POST", "/api/player/command", R"({"device":"desk-00001","type":"seek","value":95})")
          .status,
      200);
  Json polled;
  ASSERT_TRUE(ParseJson(Route("GET", "/api/player", "", "device=phone-0001&since=0").body, polled));
  EXPECT_EQ(polled["player"]["name"], "Lucy's phone");
  EXPECT_EQ(polled["commands"][0]["value"], 95.0);
}

}  // namespace
}  // namespace quarlo
