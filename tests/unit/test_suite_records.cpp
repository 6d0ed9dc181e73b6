// The suite's own records: the alert center with desktop notifications, the business
// profile and the customer list.
#include <regex>
#include <set>

#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own notified_ folder for recorded tool runs. notifyDir_ sets
// QUARLO_NOTIFY_DIR to nullptr for the whole fixture, so a test that wants runs recorded must
// override it again with notified_.
class SuiteNotifyTest : public SuiteTest {
 protected:
  // The folder named empty holds nothing, so a PATH made of it alone finds no notification tool.
  void SetUp() override {
    SuiteTest::SetUp();
    notified_ = root_ / "notified";
    fs::create_directories(notified_);
    fs::create_directories(root_ / "empty");
  }
  // notify-send on PATH (the stand-in), or no notification tool at all.
  std::unique_ptr<EnvOverride> PathWithNotifier(bool present) {
    // With present set, the shim folder comes first, so its notify-send is found before any in
    // /usr/bin or /bin. The caller must keep the returned override alive for as long as that PATH
    // should hold.
    std::string path = present ? (kSuiteShimDir / "desktop").string() + ":/usr/bin:/bin"
                               : (root_ / "empty").string();
    return std::make_unique<EnvOverride>("PATH", path.c_str());
  }
  // Gives one argument list per run, read from each .args file that the tool left in notified_.
  std::vector<std::vector<std::string>> Notified() const {
    std::vector<std::vector<std::string>> runs;
    for (const auto& file : RecordedFiles(notified_, ".args")) runs.push_back(RecordedArgs(file));
    return runs;
  }
  fs::path notified_;
  EnvOverride notifyDir_{"QUARLO_NOTIFY_DIR", nullptr};
};

// After 26 appends only 25 remain, newest first: index 0 is run 26, index 24 is run 2, and run 1
// is dropped. Each entry keeps the key order createdAt, title, body, kind, and createdAt is a
// local date and time with a space between them.
TEST_F(SuiteNotifyTest, AlertCenterKeepsTheTwentyFiveNewest) {
  for (int i = 1; i <= 26; ++i) {
    ASSERT_TRUE(Manager().AppendNotification("Backup", "run " + std::to_string(i), "backup"));
  }
  Json log = FileJson("quarlo_notifications.json");
  ASSERT_EQ(log.size(), 25u);
  EXPECT_EQ(log[0]["body"], "run 26");
  EXPECT_EQ(log[24]["body"], "run 2");
  std::vector<std::string> keys;
  for (auto it = log[0].begin(); it != log[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "title", "body", "kind"}));
  EXPECT_TRUE(std::regex_match(std::string(log[0]["createdAt"]),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// Three calls in order: switched off, forced, then switched on again with a failing tool. Each
// adds one entry to the alert log, so it ends with 3 entries.
TEST_F(SuiteNotifyTest, DesktopNotificationFollowsTheSwitchUnlessForced) {
  EnvOverride dir("QUARLO_NOTIFY_DIR", notified_.c_str());
  auto path = PathWithNotifier(true);
  const char* logged =
      R"({"ok":true,"osDelivered":false,"message":"Notification logged in app alert center."})";
  const char* shown =
      R"({"ok":true,"osDelivered":true,"message":"Notification logged and dispatched to OS notification center."})";

  // With notificationsEnabled false, nothing runs. A blank title is replaced by the app name and a
  // missing kind becomes info.
  WriteText(DataFile("quarlo_integrations.json"), R"({"notificationsEnabled":false})");
  SuiteReply quiet = Call("POST", "/api/quarlo/notify", R"({"title":"  ","body":"Backup done"})");
  EXPECT_EQ(quiet.body, logged);
  EXPECT_TRUE(Notified().empty());
  Json entry = FileJson("quarlo_notifications.json")[0];
  EXPECT_EQ(entry["title"], "Quarlo Pod: Podcasts & Audio");
  EXPECT_EQ(entry["kind"], "info");

  SuiteReply forced = Call(
      "POST", "/api/quarlo/notify",
      R"({"title":"-Hi O'Brien","body":"It's \"done\" & $HOME","force":true,"kind":"restore"})");
  // force overrides the switch, and kind is stored as given.
  EXPECT_EQ(forced.body, shown);
  ASSERT_EQ(Notified().size(), 1u);
  // The tool gets the title and body as separate arguments after "--". A title that starts with a
  // dash is therefore not read as an option, and quotes, & and $HOME arrive unchanged.
  EXPECT_EQ(Notified()[0],
            (std::vector<std::string>{"--app-name", "Quarlo Pod: Podcasts & Audio", "--",
                                      "-Hi O'Brien", "It's \"done\" & $HOME"}));
  EXPECT_EQ(FileJson("quarlo_notifications.json")[0]["kind"], "restore");

  // Switched on (the default), a failing tool only logs.
  fs::remove(DataFile("quarlo_integrations.json"));
  EnvOverride failing("QUARLO_NOTIFY_EXIT", "1");
  // Without the integrations file the switch counts as on, yet the nonzero exit from the tool
  // still yields the logged-only reply. An empty request gets a default body.
  EXPECT_EQ(Call("POST", "/api/quarlo/notify", "{}").body, logged);
  EXPECT_EQ(FileJson("quarlo_notifications.json")[0]["body"],
            "Desktop & mobile notification channel active.");
  EXPECT_EQ(FileJson("quarlo_notifications.json").size(), 3u);
}

TEST_F(SuiteNotifyTest, WithoutANotificationToolEntriesAreOnlyLogged) {
  auto path = PathWithNotifier(false);
  // NotifyOs returns false when no tool is found but still writes the entry to the alert log.
  EXPECT_FALSE(Manager().NotifyOs("Backup", "done", true, "backup"));
  EXPECT_EQ(FileJson("quarlo_notifications.json").size(), 1u);
  // An empty body is neither logged nor shown.
  EXPECT_FALSE(Manager().NotifyOs("Backup", "   ", true, "backup"));
  EXPECT_EQ(FileJson("quarlo_notifications.json").size(), 1u);
}

class SuiteBusinessTest : public SuiteTest {};

// GET gives an empty profile before any save. On POST, strings are trimmed and non-strings such as
// 12345 or null are stored as "". A later POST that names only taxPin keeps businessName, so saves
// merge into the stored profile.
TEST_F(SuiteBusinessTest, ProfileStoresTrimmedTextsAndKeepsUnnamedMembers) {
  EXPECT_EQ(CallJson("GET", "/api/quarlo/business-profile"),
            Json::parse(R"({"ok":true,"profile":{}})"));
  Json first = CallJson("POST", "/api/quarlo/business-profile",
                        R"({"businessName":"  Duka Bora ","taxPin":12345,"logo":null})");
  EXPECT_EQ(first["message"], "Business details & Tax PIN saved.");
  EXPECT_EQ(first["profile"], Json::parse(R"({"businessName":"Duka Bora","taxPin":"","logo":""})"));
  CallJson("POST", "/api/quarlo/business-profile", R"({"taxPin":"P051234567X"})");
  EXPECT_EQ(CallJson("GET", "/api/quarlo/business-profile")["profile"],
            Json::parse(R"({"businessName":"Duka Bora","taxPin":"P051234567X","logo":""})"));
}

TEST_F(SuiteBusinessTest, CustomerSavesReplaceTheSamePersonAndMoveToTheFront) {
  // An empty name is refused with status 422 before anything is stored.
  Json reply = CallJson("POST", "/api/quarlo/customers", R"({"name":"","phone":"1"})", 422);
  EXPECT_EQ(reply, Json::parse(R"({"ok":false,"error":"Enter customer name."})"));

  Json first = CallJson(
      "POST", "/api/quarlo/customers",
      R"({"name":" Wanjiru ","phone":"0712","kraPin":" a012b ","nfcTag":"ab:cd","notes":" vip "})");
  EXPECT_EQ(first["message"], "Customer saved for instant recall!");
  Json customer = first["customer"];
  // The id is CUST- followed by 17 digits. kraPin and nfcTag are trimmed and upper-cased, and the
  // saved record always carries all nine keys in this order.
  EXPECT_TRUE(std::regex_match(std::string(customer["id"]), std::regex(R"(CUST-\d{17})")));
  EXPECT_EQ(customer["name"], "Wanjiru");
  EXPECT_EQ(customer["kraPin"], "A012B");
  EXPECT_EQ(customer["nfcTag"], "AB:CD");
  EXPECT_EQ(customer["notes"], "vip");
  std::vector<std::string> keys;
  for (auto it = customer.begin(); it != customer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "phone", "email", "kraPin", "address",
                                            "nfcTag", "notes", "updatedAt"}));

  CallJson("POST", "/api/quarlo/customers", R"({"id":"C-2","name":"Otieno","phone":"0722"})");
  // The same person again without an id (name in another case, same phone).
  Json again = CallJson("POST", "/api/quarlo/customers",
                        R"({"name":"WANJIRU","phone":"0712","email":"w@x"})");
  ASSERT_EQ(again["customers"].size(), 2u);
  EXPECT_EQ(again["customers"][0]["email"], "w@x");
  EXPECT_EQ(again["customers"][1]["id"], "C-2");
  // Same name with another phone is another customer.
  EXPECT_EQ(
      CallJson("POST", "/api/quarlo/customers", R"({"name":"Otieno","phone":"0799"})")["customers"]
          .size(),
      3u);
  // Saving by id moves that customer to the front with the new data.
  Json moved = CallJson("POST", "/api/quarlo/customers",
                        R"({"id":"C-2","name":"Otieno O.","phone":"0722"})");
  ASSERT_EQ(moved["customers"].size(), 3u);
  EXPECT_EQ(moved["customers"][0]["id"], "C-2");
  EXPECT_EQ(moved["customers"][0]["name"], "Otieno O.");
  EXPECT_EQ(FileJson("quarlo_customers.json"), moved["customers"]);
}

// Saves in quick succession (an import, fast clicks) all keep their customer, even
// when new ids would fall in the same millisecond.
TEST_F(SuiteBusinessTest, CustomersSavedInOneBurstAreAllKept) {
  // Thirty saves with distinct names and phones arrive back to back. All must survive with
  // distinct ids.
  for (int i = 0; i < 30; ++i) {
    CallJson("POST", "/api/quarlo/customers",
             R"({"name":"Customer )" + std::to_string(i) + R"(","phone":"07)" + std::to_string(i) + "\"}");
  }
  Json customers = FileJson("quarlo_customers.json");
  ASSERT_EQ(customers.size(), 30u);
  std::set<std::string> ids;
  for (const Json& customer : customers) ids.insert(customer["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 30u);
}

// The stored list mixes a number, a record without id and one with an empty id. Reading it drops
// the number, so even an unmatched delete returns 4.
TEST_F(SuiteBusinessTest, CustomerDeletesByQueryOrBodyAndDropsNonObjects) {
  WriteText(
      DataFile("quarlo_customers.json"),
      R"([{"id":"A","name":"a"},7,{"name":"no id"},{"id":"","name":"empty id"},{"id":"B","name":"b"}])");
  Json unmatched = CallJson("DELETE", "/api/quarlo/customers?id=ZZZ");
  EXPECT_EQ(unmatched["customers"].size(), 4u);  // only the number is gone
  Json byQuery = CallJson("DELETE", "/api/quarlo/customers?id=A");
  EXPECT_EQ(byQuery["customers"].size(), 3u);
  Json byBody = CallJson("POST", "/api/quarlo/customers", R"({"action":"DELETE","id":"B"})");
  EXPECT_EQ(byBody["customers"].size(), 2u);
  // A DELETE without id removes both records whose id is missing or empty, so both evidently count
  // as an empty id and match the empty request.
  Json withoutId = CallJson("DELETE", "/api/quarlo/customers");
  EXPECT_EQ(withoutId["customers"], Json::array());
  EXPECT_EQ(CallJson("GET", "/api/quarlo/customers")["customers"], Json::array());
}

}  // namespace
}  // namespace quarlo::testing
