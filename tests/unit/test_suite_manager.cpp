// The suite manager: identity, the vendor base address, the JSON file reader and
// writer, stale temporary files, and its threads (background worker, scheduler).
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

class SuiteManagerTest : public SuiteTest {};

// Waits up to `seconds` for the condition.
template <typename Condition>
bool Eventually(Condition condition, int seconds = 10) {
  // Uses the steady clock, so changes to the wall clock cannot stretch the deadline. Polls every
  // 20 ms and returns false once the deadline has passed with the condition still false.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The slug is trimmed and lower-cased, the name trimmed, and the folder given a trailing "/". The
// machine id is "QRM-" plus the first 12 hex digits, upper-cased, of the SHA-256 of a "|"-joined
// text. HOSTNAME and USER are cleared, so the text's variable parts are DESK-7, amina and the
// folder.
TEST_F(SuiteManagerTest, IdentityComesFromTheArgumentsAndTheEnvironment) {
  EnvOverride computer("COMPUTERNAME", "DESK-7");
  EnvOverride user("USERNAME", "amina");
  EnvOverride host("HOSTNAME", nullptr);
  EnvOverride login("USER", nullptr);
  std::string folder = appDir_.string();  // no trailing separator
  TQuarloManager manager("  Quarlo-PODCASTS ", "  Quarlo Pod: Podcasts & Audio ", folder, kPort);

  EXPECT_EQ(manager.AppSlug(), "quarlo-podcasts");
  EXPECT_EQ(manager.AppName(), "Quarlo Pod: Podcasts & Audio");
  EXPECT_EQ(manager.AppDir(), folder + "/");

  std::string digest = Sha256Hex("QUARLO_HW|DESK-7|||amina|" + folder + "/");
  EXPECT_EQ(manager.MachineId(), "QRM-" + UpperAscii(digest.substr(0, 12)));
  EXPECT_TRUE(std::regex_match(manager.MachineId(), std::regex("QRM-[0-9A-F]{12}")));
  // Another install folder is another machine id.
  EXPECT_NE(TQuarloManager::ComputeMachineId((root_ / "other").string() + "/"),
            manager.MachineId());

  // The LAN address depends on the host, so it is only checked to be loopback or in a private
  // range.
  const std::string& lan = manager.LanAddress();
  EXPECT_TRUE(lan == "127.0.0.1" || StartsWith(lan, "192.168.") || StartsWith(lan, "10.") ||
              StartsWith(lan, "172."))
      << lan;
  EXPECT_EQ(TQuarloManager::PlatformName(), "linux64");
  // Building the manager creates these three folders.
  for (const char* folderName : {"data", "updates", "backups"}) {
    EXPECT_TRUE(fs::is_directory(appDir_ / folderName)) << folderName;
  }
}

TEST_F(SuiteManagerTest, VendorBaseUrlIsTheTrimmedOverrideOrTheBuiltInAddress) {
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      {"  http://127.0.0.1:8080/api/ ", "http://127.0.0.1:8080/api"},
      {"http://vendor.test\\", "http://vendor.test"},
      {"http://vendor.test//", "http://vendor.test/"},
      {"   ", std::string(kVendorServiceBase)},
      {nullptr, std::string(kVendorServiceBase)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Replaces the fixture's QUARLO_API_BASE for this iteration only.
    EnvOverride base("QUARLO_API_BASE", c.value);
    EXPECT_EQ(TQuarloManager::VendorBaseUrl(), c.expected);
  }
}

// Returns true only for a parsable file of the requested kind. A missing file, an empty file, a
// damaged file or the wrong kind ("{}" asked for as an array) gives false.
TEST_F(SuiteManagerTest, LoadJsonFileGivesNothingForMissingDamagedOrOtherKinds) {
  struct Case {
    const char* content;  // nullptr: no file
    JsonKind kind;
    bool loads;
  } cases[] = {
      {nullptr, JsonKind::kObject, false}, {"", JsonKind::kObject, false},
      {"[]", JsonKind::kObject, false},    {"{\"a\":", JsonKind::kObject, false},
      {"{}", JsonKind::kArray, false},     {"{\"a\":1}", JsonKind::kObject, true},
      {"[1,2]", JsonKind::kArray, true},   {"\"text\"", JsonKind::kArray, false},
  };
  fs::path file = root_ / "file.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    fs::remove(file);
    if (c.content) WriteText(file, c.content);
    // A sentinel, showing that a failed load leaves `out` untouched.
    Json out = "untouched";
    EXPECT_EQ(TQuarloManager::LoadJsonFile(file.string(), c.kind, out), c.loads);
    if (!c.loads) {
      EXPECT_EQ(out, "untouched");
    }
  }
}

// Missing parent folders are created. The text uses two-space indents and CRLF line ends, with a
// final CRLF, non-ASCII characters written as they are, and owner-only permissions.
TEST_F(SuiteManagerTest, SaveJsonFileWritesIndentedCrlfTextOwnerOnlyAndReadsBack) {
  Json value = Json::parse(R"({"name":"Café Ñandú €","items":[1,{"k":"v"}],"empty":{}})");
  fs::path file = root_ / "nested" / "folder" / "quarlo_test.json";
  ASSERT_TRUE(TQuarloManager::SaveJsonFile(file.string(), value));
  EXPECT_EQ(ReadText(file),
            "{\r\n  \"name\": \"Café Ñandú €\",\r\n  \"items\": [\r\n    1,\r\n    {\r\n"
            "      \"k\": \"v\"\r\n    }\r\n  ],\r\n  \"empty\": {}\r\n}\r\n");
  Json back;
  ASSERT_TRUE(TQuarloManager::LoadJsonFile(file.string(), JsonKind::kObject, back));
  EXPECT_EQ(back, value);
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SuiteManagerTest, TemporaryFilesLeftByAKillAreSweptAtStart) {
  WriteText(appDir_ / "data" / "quarlo_customers.json", "[]");
  WriteText(appDir_ / "data" / "quarlo_customers.json.a1b2c3d4e5f6.tmp", "[{\"na");
  WriteText(appDir_ / "data" / "quarlo_podcasts.sqlite3", "db");
  WriteText(appDir_ / "data" / "notes.tmp", "kept");
  WriteText(appDir_ / "updates" / "req_140_99812.tmp", "{\"secret\":1}\r\n");
  WriteText(appDir_ / "updates" / "hdr_140_99812.tmp", "Authorization: Bearer x\n");
  WriteText(appDir_ / "updates" / "QuarloPod_1.3.0.exe", "program");
  Manager();
  EXPECT_FALSE(fs::exists(appDir_ / "data" / "quarlo_customers.json.a1b2c3d4e5f6.tmp"));
  EXPECT_FALSE(fs::exists(appDir_ / "updates" / "req_140_99812.tmp"));
  EXPECT_FALSE(fs::exists(appDir_ / "updates" / "hdr_140_99812.tmp"));
  for (fs::path kept :
       {appDir_ / "data" / "quarlo_customers.json", appDir_ / "data" / "quarlo_podcasts.sqlite3",
        appDir_ / "data" / "notes.tmp", appDir_ / "updates" / "QuarloPod_1.3.0.exe"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

// A pending ticket shows when a sync round has run: the stand-in vendor accepts it.
class SuiteThreadsTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    WriteText(
        DataFile("quarlo_tickets.json"),
        R"([{"name":"Amina","message":"Help","ticketRef":"TCK-LOCAL-101010","synced":false}])");
  }
  bool TicketSynced() {
    Json store = FileJson("quarlo_tickets.json");
    return store.is_array() && !store.empty() && store[0].value("synced", false);
  }
  EnvOverride reply_{"QUARLO_CURL_BODY", R"({"ok":true})"};
};

// A zero delay starts the check at once, and the 10-minute scheduler period leaves the background
// check as the only source of a sync. Two curl calls are expected in all.
TEST_F(SuiteThreadsTest, BackgroundCheckRunsOneSyncRound) {
  options_.backgroundDelayMs = 0;
  options_.schedulerCheckMs = 600000;
  Manager().StartBackgroundCheck();
  EXPECT_TRUE(Eventually([&] { return TicketSynced(); }));
  // The ticket, then the update manifest.
  EXPECT_TRUE(Eventually([&] { return CurlCalls().size() == 2u; }));
  EXPECT_EQ(CurlCalls().size(), 2u);
}

// A 50 ms check period reaches the third check quickly, and the long background delay leaves the
// scheduler as the only source of the sync.
TEST_F(SuiteThreadsTest, SchedulerRunsTheSyncRoundOnEveryThirdCheck) {
  options_.backgroundDelayMs = 600000;
  options_.schedulerCheckMs = 50;
  Manager();
  EXPECT_TRUE(Eventually([&] { return TicketSynced(); }));
}

TEST_F(SuiteThreadsTest, DestroyingTheManagerEndsWaitingWorkersAndTheSchedulerAtOnce) {
  // Periods far longer than the bound below: destruction must not wait them out.
  options_.backgroundDelayMs = 600000;
  options_.schedulerCheckMs = 600000;
  Manager();
  // Queues 20 background checks, all still waiting out their 10-minute delay.
  for (int i = 0; i < 20; ++i) Manager().StartBackgroundCheck();
  auto start = std::chrono::steady_clock::now();
  // Destroying the manager must wake every waiting thread. No sync may have run: the ticket stays
  // unsynced and curl was never called.
  manager_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(TicketSynced());
  EXPECT_TRUE(CurlCalls().empty());
}

}  // namespace
}  // namespace quarlo::testing
