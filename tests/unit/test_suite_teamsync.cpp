// Team sync: which recorded actions are replayed and how (recording curl stand-in),
// the ping and export documents, and the cloud sync against the loopback fake vendor,
// which also stands in for this engine's own API (GET /api/state and the replays).
#include "common/text.h"
#include "test_suite_update_vendor.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// One request the curl stand-in recorded: method, address and body (when one was sent).
struct SentRequest {
  std::string method;
  std::string url;
  std::string body;
};

class SuiteTeamSyncTest : public SuiteTest {
 protected:
  std::vector<SentRequest> Sent() const {
    std::vector<SentRequest> sent;
    for (const fs::path& file : RecordedFiles(curlDir_, ".args")) {
      std::vector<std::string> args = RecordedArgs(file);
      SentRequest request;
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-X") request.method = args[i + 1];
      }
      request.url = args.back();
      std::string stem = file.string();
      stem.resize(stem.size() - 5);
      if (fs::exists(stem + ".1")) request.body = ReadText(stem + ".1");
      sent.push_back(request);
    }
    return sent;
  }
};

TEST_F(SuiteTeamSyncTest, ImportReplaysOnlyReplayableActionsAsTheyWereRecorded) {
  EnvOverride state("QUARLO_CURL_BODY", R"({"ok":true,"queue":[]})");
  Json import = {{"actions", Json::parse(R"([
      {"path":" /api/state/put ","body":{"section":"queue","data":[1]}},
      {"method":" put ","path":"/api/settings","body":"{\"speed\":1.5}"},
      {"method":"get","path":"/api/search?q=jazz","body":7},
      {"path":"/api/quarlo/customers","body":[1,2]},
      {"path":"/api/quarlo/sync/cloud-now"},
      {"path":"/api/quarlo/sync/import","body":{"actions":[]}},
      {"path":"/api/../api/quarlo/sync/import"},
      {"path":"/api/./state/put"},
      {"path":"/state"},
      {"path":""},
      {"method":"POST /x HTTP/1.1\r\nX-A: b","path":"/api/state/put"},
      {"path":"/api/state put"},
      "not an action", 42, null
  ])")}};
  Json reply = CallJson("POST", "/api/quarlo/sync/import", DumpJson(import));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["appliedCount"], 4);
  EXPECT_EQ(reply["state"], Json::parse(R"({"ok":true,"queue":[]})"));

  std::vector<SentRequest> sent = Sent();
  ASSERT_EQ(sent.size(), 5u);  // four actions, then the state
  const std::string base = "http://127.0.0.1:19030";
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, base + "/api/state/put");
  EXPECT_EQ(sent[0].body, "{\"section\":\"queue\",\"data\":[1]}\r\n");
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].url, base + "/api/settings");
  EXPECT_EQ(sent[1].body, "{\"speed\":1.5}\r\n");
  EXPECT_EQ(sent[2].method, "GET");
  EXPECT_EQ(sent[2].url, base + "/api/search?q=jazz");
  EXPECT_EQ(sent[2].body, "");
  EXPECT_EQ(sent[3].url, base + "/api/quarlo/customers");
  EXPECT_EQ(sent[3].body, "{}\r\n");
  EXPECT_EQ(sent[4].method, "GET");
  EXPECT_EQ(sent[4].url, base + "/api/state");
  // No staff token travels with a replay.
  for (const fs::path& file : RecordedFiles(curlDir_, ".args")) {
    for (const std::string& arg : RecordedArgs(file))
      EXPECT_EQ(arg.find("_qrl"), std::string::npos);
  }
}

TEST_F(SuiteTeamSyncTest, ImportWithoutActionsOrWithoutAnswersAppliesNothing) {
  {
    EnvOverride state("QUARLO_CURL_BODY", R"({"ok":true})");
    Json reply = CallJson("POST", "/api/quarlo/sync/import", R"({"actions":{"path":"/api/x"}})");
    EXPECT_EQ(reply, Json::parse(R"({"ok":true,"appliedCount":0,"state":{"ok":true}})"));
  }
  // Nothing answers: no action counts and the reply carries no state.
  EnvOverride down("QUARLO_CURL_EXIT", "7");
  Json reply = CallJson("POST", "/api/quarlo/sync/import", R"({"actions":[{"path":"/api/x"}]})");
  EXPECT_EQ(reply, Json::parse(R"({"ok":true,"appliedCount":0})"));
}

TEST_F(SuiteTeamSyncTest, PingAndExportIdentifyThisEngine) {
  Json ping = CallJson("GET", "/api/quarlo/sync/ping");
  std::vector<std::string> keys;
  for (auto it = ping.begin(); it != ping.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "appSlug", "appName", "version", "machineId",
                                            "port", "lanPhoneURL"}));
  EXPECT_EQ(ping["appName"], "Quarlo Pod: Podcasts & Audio");
  EXPECT_EQ(ping["port"], 19030);
  EXPECT_EQ(ping["machineId"], Manager().MachineId());
  EXPECT_EQ(ping["lanPhoneURL"], "http://" + Manager().LanAddress() + ":19030/");

  {
    EnvOverride state("QUARLO_CURL_BODY", R"({"ok":true,"history":["a"]})");
    Json exported = CallJson("GET", "/api/quarlo/sync/export");
    keys.clear();
    for (auto it = exported.begin(); it != exported.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "appSlug", "appName", "version", "machineId",
                                              "exportedAt", "state"}));
    EXPECT_EQ(exported["state"]["history"], Json::array({"a"}));
  }
  // A state request that fails, errs or does not answer JSON leaves the state out.
  struct Case {
    const char* body;
    const char* status;
    const char* exitCode;
  } cases[] = {{"", "0", "7"}, {R"({"ok":false,"error":"x"})", "500", "0"}, {"<html>", "200", "0"}};
  for (const Case& c : cases) {
    EnvOverride body("QUARLO_CURL_BODY", c.body);
    EnvOverride status("QUARLO_CURL_STATUS", c.status);
    EnvOverride exitCode("QUARLO_CURL_EXIT", c.exitCode);
    Json exported = CallJson("GET", "/api/quarlo/sync/export");
    EXPECT_EQ(exported["ok"], true);
    EXPECT_FALSE(exported.contains("state")) << c.body;
  }
}

// ---- cloud sync against the fake relay ------------------------------------------

class SuiteCloudSyncTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    curlShim_ = false;
    ASSERT_GT(vendor_.Port(), 0) << "fake vendor did not start";
    vendorEnv_ = std::make_unique<EnvOverride>("QUARLO_API_BASE", vendor_.Url("").c_str());
    // The fake also answers this engine's own loopback API.
    std::uint16_t port = vendor_.Port();
    options_.servedPort = [port] { return port; };
    options_.backgroundDelayMs = 60'000;
    vendor_.SetRelay({{"app_state", {{"ok", true}, {"queue", Json::array()}}}});
  }
  void TearDown() override {
    SuiteTest::TearDown();
    vendorEnv_.reset();
  }

  // The logged requests to the relay and to this engine's own API, in order (the
  // update manifest requests of a sync round left out).
  std::vector<Json> Traffic() const {
    std::vector<Json> traffic;
    for (const Json& entry : vendor_.Log()) {
      std::string path = entry["path"];
      if (!StartsWith(path, "/__") && !EndsWith(path, "/update-manifest")) {
        traffic.push_back(entry);
      }
    }
    return traffic;
  }

  FakeVendor vendor_;
  std::unique_ptr<EnvOverride> vendorEnv_;
};

TEST_F(SuiteCloudSyncTest, QueuedActionsAreReplayedAndTheMergedStatePushedAgain) {
  vendor_.SetRelay({{"queue", Json::parse(R"([
      {"path":"/api/state/put","body":{"section":"queue","data":["ep-9"]}},
      {"path":"/api/quarlo/sync/import","body":{"actions":[]}},
      "junk"
  ])")}});
  Json reply = CallJson("POST", "/api/quarlo/sync/cloud-now",
                        R"({"syncRoomCode":" team42 ","syncPasskey":" s3cret "})");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["roomCode"], "TEAM42");
  EXPECT_EQ(reply["appliedMobileActions"], 1);
  EXPECT_EQ(reply["message"], "Cloud Sync completed (1 mobile action(s) merged).");
  EXPECT_EQ(reply["syncedAt"].get<std::string>().size(), 8u);

  std::vector<Json> traffic = Traffic();
  ASSERT_EQ(traffic.size(), 3u) << Json(traffic);
  const std::string push = "/api/suite/quarlo-podcasts/cloud-sync/push";
  EXPECT_EQ(traffic[0]["path"], push);
  Json first = traffic[0]["body"];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"room_code", "passkey", "machine_id", "consume_queue",
                                            "state"}));
  EXPECT_EQ(first["room_code"], "TEAM42");
  EXPECT_EQ(first["passkey"], "s3cret");
  EXPECT_EQ(first["consume_queue"], true);
  EXPECT_EQ(first["state"], Json::parse(R"({"ok":true,"queue":[]})"));
  EXPECT_EQ(traffic[1]["path"], "/api/state/put");
  EXPECT_EQ(traffic[1]["body"], Json::parse(R"({"section":"queue","data":["ep-9"]})"));
  EXPECT_EQ(traffic[2]["path"], push);
  EXPECT_EQ(traffic[2]["body"]["consume_queue"], false);

  Json record = FileJson("quarlo_integrations.json");
  EXPECT_EQ(record["syncRoomCode"], "TEAM42");
  EXPECT_EQ(record["syncPasskey"], "s3cret");
  EXPECT_EQ(record["lastCloudSyncAt"].get<std::string>().size(), 19u);
}

TEST_F(SuiteCloudSyncTest, EmptyQueueMeansOnePushAndStoredCredentialsAreKept) {
  WriteText(DataFile("quarlo_integrations.json"),
            R"({"syncRoomCode":"room1","syncPasskey":"pass1","cloudSyncEnabled":true})");
  Json reply = CallJson("POST", "/api/quarlo/sync/cloud-now", "");
  EXPECT_EQ(reply["roomCode"], "ROOM1");
  EXPECT_EQ(reply["appliedMobileActions"], 0);
  std::vector<Json> traffic = Traffic();
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0]["body"]["passkey"], "pass1");
  Json record = FileJson("quarlo_integrations.json");
  EXPECT_EQ(record["syncRoomCode"], "ROOM1");
  EXPECT_EQ(record["syncPasskey"], "pass1");

  // The sync round runs the same sync while it is switched on.
  Manager().SyncRound();
  EXPECT_EQ(Traffic().size(), 2u);
  WriteText(DataFile("quarlo_integrations.json"),
            R"({"syncRoomCode":"room1","syncPasskey":"pass1","cloudSyncEnabled":false})");
  Manager().SyncRound();
  EXPECT_EQ(Traffic().size(), 2u);
}

TEST_F(SuiteCloudSyncTest, FailuresAnswerTheirStatusAndStoreNothing) {
  struct Case {
    const char* name;
    const char* body;
    Json relay;
    const char* vendorBase;  // nullptr: the fake
    int status;
    std::string reply;
  } cases[] = {
      {"code too short", R"({"syncRoomCode":"abc","syncPasskey":"long enough"})", Json::object(),
       nullptr, 422,
       R"({"ok":false,"error":"Enter your Team Sync Code and Team Sync Password (at least 4 characters each) first."})"},
      {"passkey too short", R"({"syncRoomCode":"long enough","syncPasskey":" abc "})",
       Json::object(), nullptr, 422,
       R"({"ok":false,"error":"Enter your Team Sync Code and Team Sync Password (at least 4 characters each) first."})"},
      {"state unreadable",
       R"({"syncRoomCode":"room1","syncPasskey":"pass1"})",
       {{"state_status", 500}},
       nullptr,
       500,
       R"({"ok":false,"error":"Could not read local application state for cloud sync."})"},
      {"relay unreachable", R"({"syncRoomCode":"room1","syncPasskey":"pass1"})", Json::object(),
       "http://127.0.0.1:9", 502,
       R"({"ok":false,"error":"Could not connect to Quarlo Cloud Sync. Please check your internet connection."})"},
      {"relay answers text",
       R"({"syncRoomCode":"room1","syncPasskey":"pass1"})",
       {{"mode", "text"}},
       nullptr,
       502,
       R"({"ok":false,"error":"Could not complete Cloud Sync right now. Please try again."})"},
      {"relay refuses with 200",
       R"({"syncRoomCode":"room1","syncPasskey":"pass1"})",
       {{"mode", "refuse"}, {"status", 200}},
       nullptr,
       422,
       R"({"ok":false,"error":"Unknown room code or passkey."})"},
      {"relay refuses with 403",
       R"({"syncRoomCode":"room1","syncPasskey":"pass1"})",
       {{"mode", "refuse"}, {"status", 403}},
       nullptr,
       403,
       R"({"ok":false,"error":"Unknown room code or passkey."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendor_.SetRelay({{"mode", "ok"}, {"status", 200}, {"state_status", 200}});
    if (!c.relay.empty()) vendor_.SetRelay(c.relay);
    std::unique_ptr<EnvOverride> base;
    if (c.vendorBase != nullptr)
      base = std::make_unique<EnvOverride>("QUARLO_API_BASE", c.vendorBase);
    SuiteReply reply = Call("POST", "/api/quarlo/sync/cloud-now", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(ParsedJson(reply.body), ParsedJson(c.reply));
    EXPECT_FALSE(fs::exists(DataFile("quarlo_integrations.json")));
  }
}

}  // namespace
}  // namespace quarlo::testing
