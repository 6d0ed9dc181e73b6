// Team sync: which recorded actions are replayed and how, and as whom (a stand-in for
// the engine's own request handler records what it is asked), the ping and export
// documents, and the cloud sync against the loopback fake vendor as the relay.
#include <mutex>

#include "common/text.h"
#include "test_suite_update_vendor.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// Stands in for the engine's own request handler: records every request it is handed
// and answers GET /api/state with `state` (and `stateStatus`), anything else 200.
class ApiStandIn {
 public:
  // The body answered for GET /api/state; tests change it to shape the state in replies and
  // pushes.
  std::string state = R"({"ok":true,"queue":[]})";
  int stateStatus = 200;

  void Hook(TQuarloManager& manager) {
    manager.SetApiDispatch([this](const HttpRequest& request, HttpResponse& response) {
      std::lock_guard<std::mutex> hold(mutex_);
      seen_.push_back(request);
      response.contentType = "application/json";
      if (request.method == "GET" && request.path == "/api/state") {
        response.status = stateStatus;
        response.body = state;
      } else {
        response.body = R"({"ok":true})";
      }
    });
  }
  // Returns a copy taken under the lock, so callers can read it while dispatches go on.
  std::vector<HttpRequest> Seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<HttpRequest> seen_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class SuiteTeamSyncTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    // Hooked in SetUp so every replayed request in these tests lands in api_.
    api_.Hook(Manager());
  }
  // An import sent from a device on the network, with headers of its own.
  Json Import(const Json& actions, const Headers& headers = {},
              const std::string& target = "/api/quarlo/sync/import") {
    HttpRequest request = Request("POST", target, DumpJson({{"actions", actions}}), kPhone);
    request.headers = headers;
    // Set only when a test supplies a gone check, so other imports keep the request's default.
    if (gone_) request.clientGone = gone_;
    SuiteReply reply = Manager().SuiteRoute(request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ParsedJson(reply.body);
  }

  static constexpr const char* kPhone = "127.0.0.2";
  ApiStandIn api_;
  std::function<bool()> gone_;
};

TEST_F(SuiteTeamSyncTest, ImportReplaysOnlyReplayableActionsAsTheyWereRecorded) {
  // Traced: paths and methods are trimmed, the method is upper-cased and defaults to POST; object
  // bodies are dumped and string bodies pass as they are; on GET the body 7 is dropped, and the
  // array body becomes "{}". The query is split off at ? and the fragment dropped. Sync paths,
  // even reached through "..", dot segments, paths outside /api, blanks, a method with CRLF, a
  // path with a space and non-objects are skipped.
  Json actions = Json::parse(R"([
      {"path":" /api/state/put ","body":{"section":"queue","data":[1]}},
      {"method":" put ","path":"/api/settings","body":"{\"speed\":1.5}"},
      {"method":"get","path":"/api/search?q=jazz#top","body":7},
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
  ])");
  Json reply = Import(actions);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["appliedCount"], 4);
  EXPECT_EQ(reply["state"], Json::parse(api_.state));

  std::vector<HttpRequest> seen = api_.Seen();
  // Four replays, then a GET /api/state whose answer becomes the reply's state.
  ASSERT_EQ(seen.size(), 5u);  // four actions, then the state
  struct Expected {
    const char* method;
    const char* path;
    const char* query;
    const char* body;
  } expected[] = {
      {"POST", "/api/state/put", "", R"({"section":"queue","data":[1]})"},
      {"PUT", "/api/settings", "", R"({"speed":1.5})"},
      {"GET", "/api/search", "q=jazz", ""},
      {"POST", "/api/quarlo/customers", "", "{}"},
      {"GET", "/api/state", "", ""},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, expected[i].method);
    EXPECT_EQ(seen[i].path, expected[i].path);
    EXPECT_EQ(seen[i].query, expected[i].query);
    EXPECT_EQ(seen[i].body, expected[i].body);
  }
}

TEST_F(SuiteTeamSyncTest, ImportedActionsRunAsTheDeviceThatSentThem) {
  const Headers headers = {{"Host", "192.168.1.20:19030"},
                           {"Origin", "http://192.168.1.20:19030"},
                           {"cookie", "qp_device=phone-key"},
                           {"X-Forwarded-For", "127.0.0.1"},
                           {"Content-Type", "application/json"}};
  Json actions = Json::parse(R"([{"path":"/api/media/download","body":{"url":"http://x/a.mp3"}},
                                 {"path":"/api/state/put","body":{"_qrlToken":"QRLSESS-OWN"}}])");
  // The import's own address carries a _qrl_tok token; the check below shows no replayed query has
  // any _qrl part.
  Import(actions, headers, "/api/quarlo/sync/import?_qrl_tok=QRLSESS-IMPORTER");
  std::vector<HttpRequest> seen = api_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const HttpRequest& request : seen) {
    SCOPED_TRACE(request.path);
    // The device's own address and identity, never this machine's; nothing else of
    // the import request (its host, origin, forwarding claims or its token) comes along.
    EXPECT_EQ(request.remoteAddress, kPhone);
    EXPECT_FALSE(request.admittedRemote);
    // The lower-case cookie header sent with the import is found under "Cookie" on each replayed
    // request.
    EXPECT_EQ(request.Header("Cookie"), "qp_device=phone-key");
    for (const char* name : {"Host", "Origin", "X-Forwarded-For"}) {
      EXPECT_FALSE(request.HasHeader(name)) << name;
    }
    EXPECT_EQ(request.query.find("_qrl"), std::string::npos);
  }
  EXPECT_EQ(seen[1].body, R"({"_qrlToken":"QRLSESS-OWN"})");
}

TEST_F(SuiteTeamSyncTest, AClientThatGoesAwayStopsItsReplay) {
  // The device leaves while its second action runs: the replayed requests could see
  // it go, and nothing after that one is replayed, nor is the state read for it.
  gone_ = [this] { return api_.Seen().size() >= 2; };
  Json actions = Json::array();
  for (int i = 0; i < 5; ++i) actions.push_back({{"path", "/api/state/put"}});
  Json reply = Import(actions);
  // Only the two actions that ran count, and no state member is added.
  EXPECT_EQ(reply, Json::parse(R"({"ok":true,"appliedCount":2})"));
  std::vector<HttpRequest> seen = api_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // The replayed request carries the import's gone check, so it also sees the client has left.
  EXPECT_TRUE(seen[1].ClientGone());
}

TEST_F(SuiteTeamSyncTest, ImportWithoutActionsOrWithoutAHandlerAppliesNothing) {
  api_.state = R"({"ok":true})";
  // A non-array actions member applies nothing, but the state is still read and returned.
  EXPECT_EQ(Import(Json{{"path", "/api/x"}}),
            Json::parse(R"({"ok":true,"appliedCount":0,"state":{"ok":true}})"));
  // Nothing can run the actions: none counts and the reply carries no state.
  Manager().SetApiDispatch(nullptr);
  EXPECT_EQ(Import(Json::parse(R"([{"path":"/api/x"}])")),
            Json::parse(R"({"ok":true,"appliedCount":0})"));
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
  // The phone address is built from the manager's LAN address and the fixed port.
  EXPECT_EQ(ping["lanPhoneURL"], "http://" + Manager().LanAddress() + ":19030/");

  api_.state = R"({"ok":true,"history":["a"]})";
  // Exported from the device's address; the state read runs as that device, as the last seen
  // request shows.
  Json exported = ParsedJson(Call("GET", "/api/quarlo/sync/export", "", kPhone).body);
  keys.clear();
  for (auto it = exported.begin(); it != exported.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "appSlug", "appName", "version", "machineId",
                                            "exportedAt", "state"}));
  EXPECT_EQ(exported["state"]["history"], Json::array({"a"}));
  EXPECT_EQ(api_.Seen().back().remoteAddress, kPhone);

  // A state request that errs or does not answer JSON leaves the state out.
  struct Case {
    const char* body;
    int status;
  } cases[] = {{"", 200}, {R"({"ok":false,"error":"x"})", 500}, {"<html>", 200}};
  // Each case answers the state read with an empty body, a 500, or non-JSON.
  for (const Case& c : cases) {
    api_.state = c.body;
    api_.stateStatus = c.status;
    Json failed = CallJson("GET", "/api/quarlo/sync/export");
    EXPECT_EQ(failed["ok"], true);
    EXPECT_FALSE(failed.contains("state")) << c.body;
  }
}

// ---- cloud sync against the fake relay ------------------------------------------

class SuiteCloudSyncTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    // Turns off curlShim_ so requests reach the fake vendor on its local port, whose base address
    // QUARLO_API_BASE carries for the whole test.
    curlShim_ = false;
    // Fails the test during setup when the fake vendor has no port.
    ASSERT_GT(vendor_.Port(), 0) << "fake vendor did not start";
    vendorEnv_ = std::make_unique<EnvOverride>("QUARLO_API_BASE", vendor_.Url("").c_str());
    options_.backgroundDelayMs = 60'000;
    api_.Hook(Manager());
  }
  void TearDown() override {
    // Base teardown runs first, then the base-address variable is restored.
    SuiteTest::TearDown();
    vendorEnv_.reset();
  }

  // The pushes the relay received, in order.
  std::vector<Json> Pushes() const {
    std::vector<Json> pushes;
    for (const Json& entry : vendor_.Log()) {
      if (EndsWith(entry["path"].get<std::string>(), "/cloud-sync/push")) {
        pushes.push_back(entry["body"]);
      }
    }
    return pushes;
  }

  FakeVendor vendor_;
  std::unique_ptr<EnvOverride> vendorEnv_;
  ApiStandIn api_;
};

TEST_F(SuiteCloudSyncTest, QueuedActionsAreReplayedForTheRelayAndTheMergedStatePushedAgain) {
  // Of the three queued entries only the download is replayed; the import path is refused and the
  // junk is skipped, giving 1.
  vendor_.SetRelay({{"queue", Json::parse(R"([
      {"path":"/api/media/download","body":{"url":"http://127.0.0.1:8080/a.mp3"}},
      {"path":"/api/quarlo/sync/import","body":{"actions":[]}},
      "junk"
  ])")}});
  // Started from the PC's own window, with a cookie of its own: neither travels on.
  HttpRequest request = Request("POST", "/api/quarlo/sync/cloud-now",
                                R"({"syncRoomCode":" team42 ","syncPasskey":" s3cret "})");
  request.headers = {{"Cookie", "qp_device=pc"}};
  Json reply = ParsedJson(Manager().SuiteRoute(request).body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["roomCode"], "TEAM42");
  EXPECT_EQ(reply["appliedMobileActions"], 1);
  EXPECT_EQ(reply["message"], "Cloud Sync completed (1 mobile action(s) merged).");
  // syncedAt is an eight-character time.
  EXPECT_EQ(reply["syncedAt"].get<std::string>().size(), 8u);

  // The state is read, the action replayed and the state read again, each for the
  // relay: a remote party admitted by the engine, not this machine.
  std::vector<HttpRequest> seen = api_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].path, "/api/media/download");
  EXPECT_EQ(seen[1].body, R"({"url":"http://127.0.0.1:8080/a.mp3"})");
  for (const HttpRequest& made : seen) {
    EXPECT_EQ(made.remoteAddress, "relay");
    EXPECT_TRUE(made.admittedRemote);
    EXPECT_FALSE(made.HasHeader("Cookie"));
  }

  std::vector<Json> pushes = Pushes();
  // The first push sends the state read before the replay and takes the queue (consume_queue
  // true). The second sends the merged state without touching the queue.
  ASSERT_EQ(pushes.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = pushes[0].begin(); it != pushes[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"room_code", "passkey", "machine_id", "consume_queue",
                                            "state"}));
  EXPECT_EQ(pushes[0]["room_code"], "TEAM42");
  EXPECT_EQ(pushes[0]["passkey"], "s3cret");
  EXPECT_EQ(pushes[0]["consume_queue"], true);
  EXPECT_EQ(pushes[0]["state"], Json::parse(api_.state));
  EXPECT_EQ(pushes[1]["consume_queue"], false);

  // The record keeps the trimmed, upper-cased code and passkey, with a 19-character time of the
  // last sync.
  Json record = FileJson("quarlo_integrations.json");
  EXPECT_EQ(record["syncRoomCode"], "TEAM42");
  EXPECT_EQ(record["syncPasskey"], "s3cret");
  EXPECT_EQ(record["lastCloudSyncAt"].get<std::string>().size(), 19u);
}

TEST_F(SuiteCloudSyncTest, EmptyQueueMeansOnePushAndStoredCredentialsAreKept) {
  WriteText(DataFile("quarlo_integrations.json"),
            R"({"syncRoomCode":"room1","syncPasskey":"pass1","cloudSyncEnabled":true})");
  // An empty body uses the stored credentials and writes the code back upper-cased.
  Json reply = CallJson("POST", "/api/quarlo/sync/cloud-now", "");
  EXPECT_EQ(reply["roomCode"], "ROOM1");
  EXPECT_EQ(reply["appliedMobileActions"], 0);
  std::vector<Json> pushes = Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["passkey"], "pass1");
  Json record = FileJson("quarlo_integrations.json");
  EXPECT_EQ(record["syncRoomCode"], "ROOM1");
  EXPECT_EQ(record["syncPasskey"], "pass1");

  // The sync round runs the same sync while it is switched on and the stored code and
  // password are long enough, counted in characters.
  Manager().SyncRound();
  EXPECT_EQ(Pushes().size(), 2u);
  WriteText(DataFile("quarlo_integrations.json"),
            R"({"syncRoomCode":"room1","syncPasskey":"ñañ","cloudSyncEnabled":true})");
  Manager().SyncRound();
  EXPECT_EQ(Pushes().size(), 2u);
  WriteText(DataFile("quarlo_integrations.json"),
            R"({"syncRoomCode":"room1","syncPasskey":"pass1","cloudSyncEnabled":false})");
  Manager().SyncRound();
  EXPECT_EQ(Pushes().size(), 2u);
}

TEST_F(SuiteCloudSyncTest, CodeAndPasswordNeedFourCharactersNotFourBytes) {
  const std::string refused =
      R"({"ok":false,"error":"Enter your Team Sync Code and Team Sync Password (at least 4 characters each) first."})";
  struct Case {
    const char* code;
    const char* passkey;
    bool accepted;
  } cases[] = {
      {"room1", "ñañ", false},    // 3 characters in 6 bytes
      {"日本", "pass1", false},   // 2 characters in 6 bytes
      {"room1", " ñañá ", true},  // 4 characters
      {"ÇÃÕÉ", "pass1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " / " + c.passkey);
    Json body = {{"syncRoomCode", c.code}, {"syncPasskey", c.passkey}};
    SuiteReply reply = Call("POST", "/api/quarlo/sync/cloud-now", DumpJson(body));
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(ParsedJson(reply.body)["ok"], true);
    } else {
      EXPECT_EQ(reply.status, 422);
      EXPECT_EQ(ParsedJson(reply.body), ParsedJson(refused));
    }
  }
  // The two accepted cases push once each, since the relay queue is empty.
  EXPECT_EQ(Pushes().size(), 2u);
}

// Each case fails at one stage, from the length check to the relay's answer; none may create the
// integrations record.
TEST_F(SuiteCloudSyncTest, FailuresAnswerTheirStatusAndStoreNothing) {
  const std::string refused =
      R"({"ok":false,"error":"Enter your Team Sync Code and Team Sync Password (at least 4 characters each) first."})";
  struct Case {
    const char* name;
    const char* body;
    Json relay;
    int stateStatus;
    const char* vendorBase;  // nullptr: the fake
    int status;
    std::string reply;
  } cases[] = {
      {"code too short", R"({"syncRoomCode":"abc","syncPasskey":"long enough"})", Json::object(),
       200, nullptr, 422, refused},
      {"passkey too short", R"({"syncRoomCode":"long enough","syncPasskey":" abc "})",
       Json::object(), 200, nullptr, 422, refused},
      {"state unreadable", R"({"syncRoomCode":"room1","syncPasskey":"pass1"})", Json::object(), 500,
       nullptr, 500,
       R"({"ok":false,"error":"Could not read local application state for cloud sync."})"},
      {"relay unreachable", R"({"syncRoomCode":"room1","syncPasskey":"pass1"})", Json::object(),
       200, "http://127.0.0.1:9", 502,
       R"({"ok":false,"error":"Could not connect to Quarlo Cloud Sync. Please check your internet connection."})"},
      {"relay answers text",
       R"({"syncRoomCode":"room1","syncPasskey":"pass1"})",
       {{"mode", "text"}},
       200,
       nullptr,
       502,
       R"({"ok":false,"error":"Could not complete Cloud Sync right now. Please try again."})"},
      {"relay refuses with 200",
       R"({"syncRoomCode":"room1","syncPasskey":"pass1"})",
       {{"mode", "refuse"}, {"status", 200}},
       200,
       nullptr,
       422,
       R"({"ok":false,"error":"Unknown room code or passkey."})"},
      {"relay refuses with 403",
       R"({"syncRoomCode":"room1","syncPasskey":"pass1"})",
       {{"mode", "refuse"}, {"status", 403}},
       200,
       nullptr,
       403,
       R"({"ok":false,"error":"Unknown room code or passkey."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The relay is reset to answer ok before each case, so a failure mode set by one case does not
    // carry into the next.
    vendor_.SetRelay({{"mode", "ok"}, {"status", 200}});
    if (!c.relay.empty()) vendor_.SetRelay(c.relay);
    api_.stateStatus = c.stateStatus;
    std::unique_ptr<EnvOverride> base;
    // Points at a local port with nothing listening, to make the relay unreachable for this case
    // only.
    if (c.vendorBase != nullptr)
      base = std::make_unique<EnvOverride>("QUARLO_API_BASE", c.vendorBase);
    SuiteReply reply = Call("POST", "/api/quarlo/sync/cloud-now", c.body);
    // A refusal sent with 200 answers 422, while one sent with 403 keeps its 403.
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(ParsedJson(reply.body), ParsedJson(c.reply));
    EXPECT_FALSE(fs::exists(DataFile("quarlo_integrations.json")));
  }
}

}  // namespace
}  // namespace quarlo::testing
