// The suite router: shell assets, the route table's refusals and the access it names,
// the body rule, the information reply, the update stubs, the guard for unexpected
// failures and the suite's query reader.
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "suite/rbac_internal.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// Every refused route under the suite's prefix answers with this body, status 404 and a JSON
// content type.
const char* kNotAvailable = R"({"ok":false,"error":"Requested action is not available."})";

class SuiteRouterTest : public SuiteTest {};

// Without ui/app-icon.png, the icon is an SVG built into the code and the favicon is an empty 404.
// Once the file exists, both paths serve its bytes unchanged.
TEST_F(SuiteRouterTest, IconFallsBackToTheBuiltInPictureAndFaviconToNotFound) {
  SuiteReply icon = Call("GET", "/app-icon.png");
  EXPECT_TRUE(icon.handled);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.contentType, "image/svg+xml");
  EXPECT_NE(icon.body.find(R"(viewBox="0 0 64 64")"), std::string::npos);
  EXPECT_NE(icon.body.find(R"(fill="#047857")"), std::string::npos);
  EXPECT_NE(icon.body.find(">Q</text>"), std::string::npos);

  SuiteReply favicon = Call("GET", "/favicon.ico");
  EXPECT_TRUE(favicon.handled);
  EXPECT_EQ(favicon.status, 404);
  EXPECT_EQ(favicon.contentType, "text/plain");
  EXPECT_EQ(favicon.body, "");

  // The explicit length keeps the embedded zero bytes, which the constructor taking a C string
  // alone would cut off at the first zero.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\r\n", 12);
  WriteText(appDir_ / "ui" / "app-icon.png", png);
  for (const char* path : {"/app-icon.png", "/favicon.ico"}) {
    SuiteReply reply = Call("GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.contentType, "image/png");
    EXPECT_EQ(reply.body, png);
  }
  // Only GET, written exactly so, is an asset request.
  EXPECT_FALSE(Call("get", "/app-icon.png").handled);
  EXPECT_FALSE(Call("POST", "/app-icon.png").handled);
}

// A file is looked up first in the app's ui folder, then in the shared common folder. When neither
// exists the reply is still 200, with a comment naming the file. Served text has every line ending
// made CRLF and ends with CRLF. For example, "a{}\rb{}\n\nc{}" becomes
// "a{}\r\nb{}\r\n\r\nc{}\r\n", and an existing "\r\n" stays as it is.
TEST_F(SuiteRouterTest, ScriptAndStyleComeFromUiThenTheSharedFolderAsCrlfLines) {
  SuiteReply missing = Call("GET", "/quarlo-shell.js");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.contentType, "application/javascript; charset=utf-8");
  EXPECT_EQ(missing.body, "/* quarlo-shell not found */");
  EXPECT_EQ(Call("GET", "/quarlo-mobile-first.css").body,
            "/* quarlo-mobile-first.css not found */");

  WriteText(root_ / "common" / "quarlo-shell.js", "import a from './a.js';\nexport default a;");
  EXPECT_EQ(Call("GET", "/quarlo-shell.js").body,
            "import a from './a.js';\r\nexport default a;\r\n");

  WriteText(appDir_ / "ui" / "quarlo-shell.js", "own();\r\n");
  WriteText(appDir_ / "ui" / "quarlo-mobile-first.css", "a{}\rb{}\n\nc{}");
  EXPECT_EQ(Call("GET", "/quarlo-shell.js").body, "own();\r\n");
  SuiteReply css = Call("GET", "/quarlo-mobile-first.css");
  EXPECT_EQ(css.contentType, "text/css; charset=utf-8");
  EXPECT_EQ(css.body, "a{}\r\nb{}\r\n\r\nc{}\r\n");
}

// Method and path are matched exactly and case-sensitively. A lowercase method, a path in another
// case, or a known path with a method it does not take all get the refusal.
TEST_F(SuiteRouterTest, UnknownRoutesAndWrongMethodsAnswerNotAvailable) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"get", "/api/quarlo/info"},
      {"POST", "/api/quarlo/info"},
      {"GET", "/api/quarlo/no-such-thing"},
      {"GET", "/api/quarlo/Info"},
      {"GET", "/api/quarlo/sms/send"},
      {"GET", "/api/quarlo/backup/run-now"},
      {"DELETE", "/api/quarlo/business-profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    SuiteReply reply = Call(c.method, c.path);
    EXPECT_TRUE(reply.handled);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, kNotAvailable);
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
  }
  // Outside the suite's prefix nothing is claimed while the gate lets it pass.
  EXPECT_FALSE(Call("GET", "/api/state").handled);
  EXPECT_FALSE(Call("POST", "/api/media/scan-folder").handled);
  EXPECT_FALSE(Call("GET", "/index.html").handled);
}

TEST_F(SuiteRouterTest, BodiesThatAreNotObjectsReachOperationsAsEmptyObjects) {
  // Arrays, strings, blanks, broken JSON and numbers all reach the operation as an empty object.
  // The operation itself then answers with its missing-fields message and status 200.
  for (const char* body : {"[1,2]", "\"text\"", "  ", "{broken", "42"}) {
    SCOPED_TRACE(body);
    SuiteReply reply = Call("POST", "/api/quarlo/support-ticket", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"ok":false,"error":"Please enter your name and describe how we can help."})");
  }
}

// 200000 nested brackets count as too deep, so the body reads as empty. The stored five roles and
// the missing smsProvider stay unchanged. Depth counting skips brackets inside strings, escaped
// quotes included, so 1000 of them in a value are stored as written.
TEST_F(SuiteRouterTest, DeeplyNestedBodiesAreRefusedBeforeTheyCanBeWrittenOut) {
  const int depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  Json saved = CallJson("POST", "/api/quarlo/rbac/save", R"({"roles":)" + deep + "}");
  EXPECT_EQ(saved["roles"].size(), 5u);  // the body read as empty: the roles stay
  SuiteReply integrations =
      Call("POST", "/api/quarlo/integrations", R"({"smsProviderConfig":{"a":)" + deep + "}}");
  EXPECT_EQ(integrations.status, 200);
  EXPECT_EQ(FileJson("quarlo_integrations.json")["smsProvider"], nullptr);
  // Brackets inside strings do not count, and ordinary forms pass.
  Json text = CallJson("POST", "/api/quarlo/business-profile",
                       DumpJson(Json{{"note", std::string(1000, '[') + "\\\"{"}}));
  EXPECT_EQ(text["profile"]["note"], std::string(1000, '[') + "\\\"{");
}

// servedPort supplies the port in lanPhoneURL. A tickets file holding an object rather than an
// array is reported as an empty list, while the stored SMS log and business file pass through. The
// reply keys keep a fixed order.
TEST_F(SuiteRouterTest, InfoRightAfterStartUp) {
  options_.servedPort = [] { return std::uint16_t{19031}; };
  WriteText(DataFile("quarlo_tickets.json"), R"({"not":"an array"})");
  WriteText(DataFile("quarlo_sms_log.json"),
            R"([{"channel":"MSpace Bulk SMS v2","recipients":2}])");
  WriteText(DataFile("quarlo_business.json"), R"({"name":"Duka"})");
  Json info = CallJson("GET", "/api/quarlo/info");
  EXPECT_TRUE(info["ok"].get<bool>());
  EXPECT_EQ(info["appSlug"], "quarlo-podcasts");
  EXPECT_EQ(info["appName"], "Quarlo Pod: Podcasts & Audio");
  EXPECT_EQ(info["version"], "1.2.0");
  EXPECT_EQ(info["platform"], "linux64");
  EXPECT_EQ(info["machineId"], Manager().MachineId());
  EXPECT_EQ(info["lanPhoneURL"], "http://" + Manager().LanAddress() + ":19031/");
  EXPECT_EQ(info["productPageURL"], "http://127.0.0.1:9/vendor/apps/quarlo-podcasts");
  EXPECT_EQ(info["about"]["company"], "Quarlo Code Solutions");
  EXPECT_EQ(info["update"], Json::parse(R"({"status":"up_to_date","currentVersion":"1.2.0",
            "latestVersion":"1.2.0","releaseNotes":"","readyToRestart":false})"));
  EXPECT_EQ(info["integrations"]["paystackCurrency"], "KES");
  EXPECT_EQ(info["businessProfile"], Json::parse(R"({"name":"Duka"})"));
  EXPECT_EQ(info["notifications"], Json::array());
  EXPECT_EQ(info["hardware"], Json::parse(R"({"printers":[],"modems":[]})"));
  EXPECT_EQ(info["smsLogs"][0]["recipients"], 2);
  EXPECT_EQ(info["tickets"], Json::array());
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "appSlug", "appName", "version", "platform",
                                            "machineId", "lanPhoneURL", "productPageURL", "about",
                                            "update", "integrations", "businessProfile",
                                            "notifications", "hardware", "smsLogs", "tickets"}));
}

TEST_F(SuiteRouterTest, CheckUpdateAnswersAtOnceAndRestartEndsTheProcess) {
  // The check replies at once, before any check has finished.
  Json check = CallJson("POST", "/api/quarlo/check-update", "");
  EXPECT_EQ(
      check,
      Json::parse(
          R"({"ok":true,"message":"Checking quarlocode.com for latest updates in background..."})"));

  // The counter is shared and captured by value so the callback can still store into it if it runs
  // late. It is atomic because this thread polls it.
  auto exitCode = std::make_shared<std::atomic<int>>(-1);
  options_.exitProcess = [exitCode](int code) { exitCode->store(code); };
  // The earlier call built a manager with the old options. Dropping it lets the next call build
  // one that uses this exitProcess.
  manager_.reset();
  EXPECT_EQ(CallJson("POST", "/api/quarlo/restart-update", ""),
            Json::parse(R"({"ok":true,"restarting":true})"));
  // The exit comes after the reply. Polling waits up to 500 × 10 ms, about 5 s.
  for (int i = 0; i < 500 && exitCode->load() < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(exitCode->load(), 0);
}

// Values come back raw, without percent or plus decoding. The name matches in any case, the first
// match wins and the value runs from the first '='. A name without '=' gives "", and a longer name
// such as ids does not match id.
TEST(SuiteQueryParamTest, RawValuesByNameInAnyCase) {
  struct Case {
    const char* query;
    const char* name;
    const char* value;
  } cases[] = {
      {"reference=a%20b+c&x=1", "reference", "a%20b+c"},
      {"Token=first&token=second", "TOKEN", "first"},
      {"a=1=2", "a", "1=2"},
      {"flag&id=7", "flag", ""},
      {"id=", "id", ""},
      {"", "id", ""},
      {"ids=1", "id", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(SuiteQueryParam(c.query, c.name), c.value);
  }
}

TEST_F(SuiteRouterTest, EveryRouteNamesWhatTheGateAsksAndOthersNeedSettingsRights) {
  using rbac::Access;
  Json users = Json::array(
      {Json{{"id", "usr-admin"}, {"roleId", "admin"}, {"active", true}, {"pin", "2468"}},
       Json{{"id", "view"}, {"roleId", "viewer"}, {"active", true}, {"pin", "2222"}}});
  // Turning access control on with an admin and a viewer lets the viewer's token show which routes
  // signed-in rights reach.
  CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"enabled", true}, {"users", users}}));
  const std::string viewer =
      CallJson("POST", "/api/quarlo/rbac/login", R"({"userId":"view","pin":"2222"})")["token"];
  // The gate's verdict: 0 when the request goes on, else the refusal's status.
  auto gate = [&](const char* method, const std::string& path, const std::string& token) {
    SuiteReply refusal;
    // The token travels in the _qrl_tok query parameter. Without one the request goes to the gate
    // anonymously.
    std::string target = path + (token.empty() ? "" : "?_qrl_tok=" + token);
    return Manager().RbacGate(Request(method, target), refusal) ? 0 : refusal.status;
  };

  std::set<std::string> open;
  // Each row's verdict is checked twice. Without a token it is 0 for kOpen or kAnyone, else 401.
  // With the viewer's token it is 0 for those or kSignedIn, else 403, so kSettings routes refuse
  // the viewer. Every POST under /api/quarlo/backup/ must need kSettings.
  for (const rbac::RouteAccess& row : rbac::SuiteRouteAccessTable()) {
    const std::string route = std::string(row.method) + " " + row.path;
    SCOPED_TRACE(route);
    if (row.access == Access::kOpen) open.insert(route);
    if (std::string(row.method) == "POST" && StartsWith(row.path, "/api/quarlo/backup/")) {
      EXPECT_EQ(row.access, Access::kSettings);
    }
    // The gate asks what the row says: of no one, of anyone signed in, or of a viewer's
    // rights, which hold none of the others.
    const bool anyone = row.access == Access::kOpen || row.access == Access::kAnyone;
    const bool signedIn = anyone || row.access == Access::kSignedIn;
    EXPECT_EQ(gate(row.method, row.path, ""), anyone ? 0 : 401);
    EXPECT_EQ(gate(row.method, row.path, viewer), signedIn ? 0 : 403);
  }
  // Open are only sign-in and the replies that leave out personal data themselves.
  EXPECT_EQ(open,
            (std::set<std::string>{"GET /api/quarlo/rbac/config", "GET /api/quarlo/info",
                                   "GET /api/quarlo/sync/ping", "POST /api/quarlo/error-report",
                                   "POST /api/quarlo/rbac/login", "POST /api/quarlo/rbac/logout",
                                   "POST /api/quarlo/rbac/save", "POST /api/quarlo/rbac/audit"}));

  // Pairs absent from the table, including a lowercase method or a method the path lacks, default
  // to kSettings. They are refused with 401 without a token and 403 for the viewer.
  for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "/api/quarlo/nothing"},
           {"get", "/api/quarlo/info"},
           {"GET", "/api/quarlo/backup/run-now"},
           {"POST", "/api/quarlo/customer-paystack/verify"},
           {"PUT", "/api/quarlo/customers"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(rbac::SuiteRouteAccess(method, path), Access::kSettings);
    EXPECT_EQ(gate(method, path, ""), 401);
    EXPECT_EQ(gate(method, path, viewer), 403);
  }
}

// A throw from inside an operation is caught and answered with status 500 and a fixed message. The
// exception's own text, here a file path, never reaches the reply.
TEST_F(SuiteRouterTest, AnUnexpectedFailureAnswers500WithoutItsOwnText) {
  options_.serialPortNames = []() -> std::vector<std::string> {
    throw std::runtime_error("cannot open /home/owner/.private/ttyS0");
  };
  SuiteReply reply = Call("POST", "/api/quarlo/hardware/scan");
  EXPECT_TRUE(reply.handled);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"ok":false,"error":"Something went wrong. Please try again."})");
}

}  // namespace
}  // namespace quarlo::testing
