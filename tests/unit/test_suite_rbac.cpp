// Staff access: the default configuration, sign-in and its lockouts, saves and their
// rules, the audit log, and the access gate's rule table.
#include <regex>
#include <set>

#include "common/text.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

// Refusal bodies the tests compare as exact text, so their key order and wording are part of what
// is checked.
const char* kLocked =
    R"({"ok":false,"error":"Too many failed attempts. Try again in a few minutes."})";
// Sent with 401 when staff access is on and the request has no valid session.
const char* kSignInRequired =
    R"({"ok":false,"rbacRequired":true,"error":"Please sign in with your staff account to perform this action."})";
// Sent with 403 when a signed-in user's role lacks the right the route needs.
const char* kRestricted =
    R"({"ok":false,"rbacDenied":true,"error":"This action is restricted by your administrator."})";
// Sent with 403 for an export or download by a role without the export right.
const char* kExportDenied =
    R"({"ok":false,"rbacDenied":true,"error":"Your account does not have permission to export or download data."})";
// Sent with 403 for a write by the roles the gate table treats as read-only, the viewer and the
// accountant.
const char* kReadOnly =
    R"({"ok":false,"rbacDenied":true,"error":"Your account has read-only access and cannot create or modify records."})";

// Builds long bodies that push the body token reader through large inputs.
std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A user in the shape the save route takes; an empty pin leaves the pin key out, which makes a
// user without a PIN.
Json User(const std::string& id, const std::string& role, const std::string& pin) {
  Json user = {
      {"id", id}, {"name", id + " name"}, {"username", id}, {"roleId", role}, {"active", true}};
  if (!pin.empty()) user["pin"] = pin;
  return user;
}

class SuiteRbacTest : public SuiteTest {
 protected:
  // Staff access on, with one user per built-in role (PIN = "1" + index digits).
  void EnableStaffAccess() {
    // No token or admin PIN is needed because staff access is still off, and the administrator's
    // PIN meets the rule that turning access on needs one.
    Json users = Json::array({User("usr-admin", "admin", "2468"), User("cash", "cashier", "1111"),
                              User("view", "viewer", "2222"), User("boss", "manager", "3333"),
                              User("books", "accountant", "4444")});
    Json body = {{"enabled", true}, {"users", users}};
    Json reply = CallJson("POST", "/api/quarlo/rbac/save", DumpJson(body));
    ASSERT_TRUE(reply["enabled"].get<bool>()) << reply;
  }

  std::string SignIn(const std::string& user, const std::string& pin,
                     const std::string& from = "127.0.0.1") {
    SuiteReply reply = Call("POST", "/api/quarlo/rbac/login",
                            DumpJson(Json{{"userId", user}, {"pin", pin}}), from);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Expects 200 and returns the session token, for use as _qrl_tok in a query or as token in a
    // save.
    return JsonStr(ParsedJson(reply.body), "token");
  }

  // The gate's verdict: 0 when the request goes on, else the refusal's status.
  int Gate(const std::string& method, const std::string& target, const std::string& body,
           std::string* refusalBody = nullptr) {
    SuiteReply refusal;
    // Judges the request at the gate alone, without running any route; the refusal's status counts
    // only when the gate says no.
    bool allowed = Manager().RbacGate(Request(method, target, body), refusal);
    if (refusalBody) *refusalBody = refusal.body;
    return allowed ? 0 : refusal.status;
  }

  // Reads the log from the staff file rather than through a route, so it sees what was stored
  // whatever a caller may see; the newest entry comes first.
  Json Audit() { return FileJson("quarlo_rbac.json")["auditLog"]; }

  // Searches the whole log because lock lines and failure lines may land in either order, so the
  // newest line cannot be relied on.
  bool Logged(const std::string& actor, const std::string& event) {
    for (const Json& entry : Audit()) {
      if (entry["actor"] == actor && entry["event"] == event) return true;
    }
    return false;
  }
};

// Without a staff file the config route answers from the defaults and leaves the file unwritten.
TEST_F(SuiteRbacTest, WithoutAFileTheDefaultsShowAndNothingIsWritten) {
  Json config = CallJson("GET", "/api/quarlo/rbac/config");
  EXPECT_FALSE(config["enabled"].get<bool>());
  ASSERT_EQ(config["roles"].size(), 5u);
  std::vector<std::string> ids;
  for (const Json& role : config["roles"]) ids.push_back(role["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"admin", "manager", "cashier", "accountant", "viewer"}));
  // Index 2 is the cashier in the fixed role order: it may create and print, but not edit, delete,
  // export, see financials or manage settings or users.
  EXPECT_EQ(config["roles"][2]["actions"],
            Json::parse(R"({"canCreate":true,"canEdit":false,"canDelete":false,"canExport":false,
              "canPrint":true,"canViewFinancials":false,"canManageSettings":false,"canManageUsers":false})"));
  ASSERT_EQ(config["users"].size(), 1u);
  EXPECT_EQ(config["users"][0]["id"], "usr-admin");
  // The default administrator has no PIN, and the config leaves out its pinHash key.
  EXPECT_FALSE(config["users"][0]["hasPin"].get<bool>());
  EXPECT_FALSE(config["users"][0].contains("pinHash"));
  // With access off the reply names the default administrator as the current user without any
  // sign-in, and carries no token.
  EXPECT_EQ(config["currentUser"]["id"], "usr-admin");
  EXPECT_EQ(config["auditLog"], Json::array());
  EXPECT_FALSE(config.contains("token"));
  EXPECT_FALSE(std::filesystem::exists(DataFile("quarlo_rbac.json")));
}

TEST_F(SuiteRbacTest, SignInFindsUsersByNameInAnyCaseAndIssuesRandomTokens) {
  // The username is matched without regard to case; with access off a user without a PIN signs in
  // with no PIN at all.
  Json first = CallJson("POST", "/api/quarlo/rbac/login", R"({"username":"ADMIN"})");
  std::string token = first["token"];
  // The second sign-in of the same user gets a different token, so a token does not follow from
  // the user alone.
  EXPECT_TRUE(std::regex_match(token, std::regex("QRLSESS-[0-9A-F]{24}"))) << token;
  EXPECT_EQ(first["user"]["id"], "usr-admin");
  EXPECT_EQ(first["config"]["token"], token);
  EXPECT_EQ(first["config"]["currentUser"]["id"], "usr-admin");
  // The sign-in is logged under the user's display name, here the default "Admin / Owner".
  EXPECT_EQ(Audit()[0]["event"], "Signed in (admin)");
  EXPECT_EQ(Audit()[0]["actor"], "Admin / Owner");

  std::string second =
      CallJson("POST", "/api/quarlo/rbac/login", R"({"userId":"usr-admin"})")["token"];
  EXPECT_NE(second, token);
  // Tokens are looked up without regard to case.
  Json config = CallJson("GET", "/api/quarlo/rbac/config?token=" + LowerAscii(second));
  // The config echoes the token as it was sent, in lower case.
  EXPECT_EQ(config["token"], LowerAscii(second));
}

TEST_F(SuiteRbacTest, SignInRefusals) {
  EnableStaffAccess();
  Json users = FileJson("quarlo_rbac.json")["users"];
  // users[1] is cash, in the order EnableStaffAccess saves them; with access on, suspending it
  // needs the administrator's token.
  users[1]["active"] = false;
  std::string admin = SignIn("usr-admin", "2468");
  CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"token", admin}, {"users", users}}));

  struct Case {
    const char* body;
    int status;
    const char* reply;
  } cases[] = {
      {R"({"userId":"nobody","pin":"1"})", 404,
       R"({"ok":false,"error":"User account not found."})"},
      {R"({"userId":"cash","pin":"1111"})", 403,
       R"({"ok":false,"error":"This staff account is currently suspended. Contact your administrator."})"},
      {R"({"userId":"view","pin":"9999"})", 401,
       R"({"ok":false,"error":"Incorrect PIN. Please try again."})"},
      {R"({"userId":"view"})", 401, R"({"ok":false,"error":"Incorrect PIN. Please try again."})"},
      {"[1,2]", 404, R"({"ok":false,"error":"User account not found."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each from its own address, so the address lockout stays out of the way.
    SuiteReply reply =
        Call("POST", "/api/quarlo/rbac/login", c.body, std::string("10.0.0.") + c.body);
    // A suspended account is refused even with its right PIN, a missing PIN counts as a wrong one,
    // and a body that is not an object finds no user.
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // The final case, a non-object body, adds no line after view's failure, so the newest entry
  // still names view.
  EXPECT_EQ(Audit()[0]["event"], "Failed PIN sign-in attempt blocked");
  EXPECT_EQ(Audit()[0]["actor"], "view name");
}

// A user's fifth wrong PIN, counted across devices, locks that user's sign-in from other devices
// for five minutes.
TEST_F(SuiteRbacTest, FiveWrongPinsLockTheUserForFiveMinutes) {
  EnableStaffAccess();
  auto attempt = [&](const char* pin, const char* from) {
    return Call("POST", "/api/quarlo/rbac/login", DumpJson(Json{{"userId", "view"}, {"pin", pin}}),
                from);
  };
  // Four misses from four addresses, so only the user's own count reaches five.
  for (const char* from : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    EXPECT_EQ(attempt("0000", from).status, 401);
  }
  // The fifth miss itself is answered 429, not 401.
  SuiteReply fifth = attempt("0000", "10.0.0.5");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, kLocked);
  EXPECT_EQ(Audit()[0]["event"],
            "Sign-in on other devices locked for 5 minutes after 5 failed PIN attempts");
  // Even the right PIN waits on every other device; another user is not affected, and
  // neither is the PC's own window, which counts its own failures.
  EXPECT_EQ(attempt("2222", "10.0.0.6").status, 429);
  // cash signs in from the same address, so this lock falls on the user, not on the address.
  EXPECT_FALSE(SignIn("cash", "1111", "10.0.0.6").empty());
  EXPECT_FALSE(SignIn("view", "2222").empty());
  // The PC's count starts empty: four local misses get 401 and the fifth locks the local window
  // too, logged with its own message.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("0000", "127.0.0.1").status, 401);
  EXPECT_EQ(attempt("0000", "127.0.0.1").status, 429);
  EXPECT_TRUE(Logged("view name", "Sign-in locked for 5 minutes after 5 failed PIN attempts"));

  // nowMs_ is the fixture's clock; one millisecond past five minutes ends the lock.
  nowMs_ += 5 * 60 * 1000 + 1;
  EXPECT_EQ(attempt("2222", "10.0.0.6").status, 200);
}

// Five failures from one address, whatever the users, lock that address for fifteen minutes.
TEST_F(SuiteRbacTest, FiveFailuresFromOneAddressLockThatAddressForFifteenMinutes) {
  EnableStaffAccess();
  const std::string from = "192.168.1.50";
  auto attempt = [&](const std::string& user, const std::string& pin) {
    return Call("POST", "/api/quarlo/rbac/login", DumpJson(Json{{"userId", user}, {"pin", pin}}),
                from);
  };
  // An unknown user counts as a failure, so the fifth attempt, books, is the one answered 429.
  EXPECT_EQ(attempt("ghost", "1").status, 404);
  EXPECT_EQ(attempt("view", "1").status, 401);
  EXPECT_EQ(attempt("cash", "1").status, 401);
  EXPECT_EQ(attempt("boss", "1").status, 401);
  EXPECT_EQ(attempt("books", "1").status, 429);
  EXPECT_EQ(Audit()[0]["event"],
            "Sign-ins from 192.168.1.50 locked for 15 minutes after 5 failed attempts");
  // The right PIN from that address waits; the same user elsewhere signs in.
  EXPECT_EQ(attempt("view", "2222").status, 429);
  EXPECT_FALSE(SignIn("view", "2222", "192.168.1.51").empty());
  // Guessing the admin PIN through a save counts the same way.
  SuiteReply save = Call("POST", "/api/quarlo/rbac/save", R"({"adminPin":"2468"})", from);
  // The admin PIN sent here is the right one, and the save is still refused from the locked
  // address.
  EXPECT_EQ(save.status, 429);

  // Fifteen minutes and one millisecond lift the address lock.
  nowMs_ += 15 * 60 * 1000 + 1;
  EXPECT_EQ(attempt("view", "2222").status, 200);
}

// A save must leave an active administrator, and turning staff access on needs a PIN on the
// administrator.
TEST_F(SuiteRbacTest, SaveKeepsAnActiveAdministratorAndNeedsAPinToTurnOn) {
  const char* noAdmin =
      R"({"ok":false,"error":"At least one active Owner / Administrator account must remain enabled."})";
  const char* noPin =
      R"({"ok":false,"error":"Set a 4-8 digit PIN on your Owner / Administrator account before turning on Staff Access."})";
  struct Case {
    std::string body;
    const char* reply;
  } cases[] = {
      {DumpJson(Json{{"enabled", true}}), noPin},
      {DumpJson(Json{{"enabled", true}, {"users", {User("usr-admin", "admin", "")}}}), noPin},
      {DumpJson(Json{{"users", {Json{{"id", "a"}, {"roleId", "admin"}, {"active", false}}}}}),
       noAdmin},
      {DumpJson(Json{{"enabled", false}, {"users", {User("m", "manager", "1234")}}}), noAdmin},
      {DumpJson(Json{{"enabled", true}, {"users", Json::array()}}), noAdmin},
  };
  // The first case sends no users, so the default administrator without a PIN is judged; an
  // inactive administrator, a manager alone or an empty list fail the administrator rule, even
  // when access stays off or is being turned on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SuiteReply reply = Call("POST", "/api/quarlo/rbac/save", c.body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, c.reply);
    // A refused save writes nothing, so the file still does not exist after each case.
    EXPECT_FALSE(std::filesystem::exists(DataFile("quarlo_rbac.json")));
  }

  // The same save with a PIN on the administrator succeeds and signs the caller in.
  Json reply = CallJson(
      "POST", "/api/quarlo/rbac/save",
      DumpJson(Json{{"enabled", true}, {"users", {User("usr-admin", "admin", " 2468 ")}}}));
  EXPECT_TRUE(reply["enabled"].get<bool>());
  // Turning access on signs the caller in, so the reply carries a fresh token and the current
  // user.
  EXPECT_TRUE(std::regex_match(std::string(reply["token"]), std::regex("QRLSESS-[0-9A-F]{24}")));
  EXPECT_EQ(reply["currentUser"]["id"], "usr-admin");
  EXPECT_TRUE(reply["users"][0]["hasPin"].get<bool>());
  // The file holds neither the PIN digits nor a pin key.
  std::string file = ReadText(DataFile("quarlo_rbac.json"));
  EXPECT_EQ(file.find("2468"), std::string::npos);
  EXPECT_EQ(file.find("\"pin\""), std::string::npos);
  // The hash takes the user id as well as the PIN, and the sent " 2468 " was trimmed before
  // hashing.
  EXPECT_EQ(FileJson("quarlo_rbac.json")["users"][0]["pinHash"],
            Manager().PinHash("usr-admin", "2468"));
  EXPECT_EQ(Audit()[0]["event"], "Updated staff users, roles & screen permissions");
}

// Once access is on, a save needs the token of a user allowed to manage users, or the
// administrator's PIN.
TEST_F(SuiteRbacTest, OnceOnOnlyUserManagersOrTheAdminPinMaySave) {
  EnableStaffAccess();
  const char* denied =
      R"({"ok":false,"rbacDenied":true,"error":"Administrator permission or Admin PIN is required to update users and roles."})";
  std::string cashier = SignIn("cash", "1111");
  // None of these authorise: no credentials, a cashier's token, the cashier's own PIN given as the
  // admin PIN, and a token that was never issued.
  for (std::string body :
       {std::string("{}"), DumpJson(Json{{"token", cashier}}),
        std::string(R"({"adminPin":"1111"})"), std::string(R"({"token":"QRLSESS-FAKE"})")}) {
    SCOPED_TRACE(body);
    // Sent from an address of their own, so these failures stay off the default address's count.
    SuiteReply reply = Call("POST", "/api/quarlo/rbac/save", body, "10.9.9.9");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, denied);
  }
  // The admin PIN authorises; users sent back as the interface shows them keep their PINs.
  Json shown = CallJson("GET", "/api/quarlo/rbac/config");
  // Users come back as the config shows them, with hasPin but no PIN, and the save keeps the
  // stored hashes; auditNote becomes the logged event.
  Json body = {{"adminPin", "2468"}, {"users", shown["users"]}, {"auditNote", "Renamed shifts"}};
  Json saved = CallJson("POST", "/api/quarlo/rbac/save", DumpJson(body));
  EXPECT_EQ(Audit()[0]["event"], "Renamed shifts");
  // With the admin PIN, the line is logged under the administrator's name.
  EXPECT_EQ(Audit()[0]["actor"], "usr-admin name");
  for (const Json& user : saved["users"]) EXPECT_TRUE(user["hasPin"].get<bool>()) << user;
  // boss's PIN survives the round trip.
  EXPECT_FALSE(SignIn("boss", "3333").empty());
  // A token of a user manager authorises too.
  std::string admin = SignIn("usr-admin", "2468");
  CallJson("POST", "/api/quarlo/rbac/save",
           DumpJson(Json{{"token", admin}, {"autoLockMinutes", 5}}));
  // A save that sends only autoLockMinutes keeps the other settings, enabled included.
  EXPECT_EQ(FileJson("quarlo_rbac.json")["autoLockMinutes"], 5);
  EXPECT_TRUE(FileJson("quarlo_rbac.json")["enabled"].get<bool>());
}

// A blank event logs nothing, and the file is not created.
TEST_F(SuiteRbacTest, AuditLogKeepsTheHundredNewestNewestFirst) {
  EXPECT_EQ(CallJson("POST", "/api/quarlo/rbac/audit", R"({"event":"   "})"),
            Json::parse(R"({"ok":true})"));
  EXPECT_FALSE(std::filesystem::exists(DataFile("quarlo_rbac.json")));
  // With access off, the default administrator signs in with an empty PIN.
  std::string token = SignIn("usr-admin", "");
  // 101 events overflow the 100-entry cap by one, so event 1 is dropped and event 2 becomes the
  // oldest kept.
  for (int i = 1; i <= 101; ++i) {
    CallJson("POST", "/api/quarlo/rbac/audit",
             DumpJson(Json{{"token", token}, {"event", "event " + std::to_string(i)}}));
  }
  Json log = Audit();
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log[0]["event"], "event 101");
  EXPECT_EQ(log[0]["actor"], "Admin / Owner");
  EXPECT_EQ(log[99]["event"], "event 2");
  // Each entry's ts has the form YYYY-MM-DD HH:MM:SS.
  EXPECT_TRUE(
      std::regex_match(std::string(log[0]["ts"]), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// With staff access on, the audit route needs a session and ignores any actor given in the body.
TEST_F(SuiteRbacTest, TheInterfaceAddsToTheAuditLogOnlyAsASignedInUserWithAShortLine) {
  EnableStaffAccess();
  const std::size_t before = Audit().size();
  // A body with only an actor, and a well-formed token that was never issued, both get 401 and add
  // nothing.
  for (std::string body :
       {std::string(R"({"event":"Admin turned staff access off","actor":"Admin"})"),
        std::string(R"({"event":"x","token":"QRLSESS-000000000000000000000000"})")}) {
    SuiteReply reply = Call("POST", "/api/quarlo/rbac/audit", body, "10.0.0.9");
    EXPECT_EQ(reply.status, 401) << body;
    EXPECT_EQ(reply.body, kSignInRequired);
  }
  EXPECT_EQ(Audit().size(), before);

  // A signed-in user's line carries that user's name, whatever the body claims, and
  // is cut (at a whole character) to a bounded length.
  std::string cashier = SignIn("cash", "1111");
  // 14 + 185 bytes, then a two-byte character across the 200-byte limit.
  std::string longEvent =
      "Drawer count: " + std::string(185, 'x') + "\u00e9" + std::string(50, 'y');
  std::string sent = DumpJson(Json{{"token", cashier}, {"actor", "System"}, {"event", longEvent}});
  EXPECT_EQ(Call("POST", "/api/quarlo/rbac/audit", sent).status, 200);
  // The actor comes from the session, though the body says System.
  EXPECT_EQ(Audit()[0]["actor"], "cash name");
  std::string event = Audit()[0]["event"];
  // The 199-byte prefix keeps "Drawer count: " and the 185 x's; adding the two-byte character
  // would make 201 bytes, past the 200-byte limit, so the cut drops it whole rather than splitting
  // it.
  EXPECT_EQ(event, longEvent.substr(0, 199));
}

TEST_F(SuiteRbacTest, SignOutEndsTheSession) {
  EnableStaffAccess();
  std::string token = SignIn("cash", "1111");
  // A cashier may write state, so the gate passes before sign-out, and the 401 afterwards shows
  // the session is gone.
  EXPECT_EQ(Gate("POST", "/api/state/put?_qrl_tok=" + token, "{}"), 0);
  CallJson("POST", "/api/quarlo/rbac/logout", DumpJson(Json{{"token", token}}));
  EXPECT_EQ(Audit()[0]["event"], "Signed out / locked workstation");
  EXPECT_EQ(Gate("POST", "/api/state/put?_qrl_tok=" + token, "{}"), 401);
}

// HasPermission decides from the user record and the config's roles alone.
TEST_F(SuiteRbacTest, PermissionsFollowTheRoleTheAdminIdAndCustomFlags) {
  Json config = TQuarloManager::DefaultRbacConfig();
  // With every role deleted, only the administrator role id and custom flags can grant anything.
  config["roles"] = Json::array();  // every role deleted
  Json admin = {{"roleId", "ADMIN"}};
  Json ghost = {
      {"roleId", "ghost"}, {"useCustomPermissions", true}, {"actions", {{"canPrint", true}}}};
  Json plain = {{"roleId", "ghost"}, {"actions", {{"canPrint", true}}}};
  Json suspended = {{"roleId", "admin"}, {"active", false}};
  // roleId "ADMIN" matches admin in any case and grants every right, even with no roles defined.
  EXPECT_TRUE(TQuarloManager::HasPermission(config, &admin, "canManageUsers"));
  // Custom actions count only when useCustomPermissions is set; plain has the same actions without
  // it and gets nothing.
  EXPECT_TRUE(TQuarloManager::HasPermission(config, &ghost, "canPrint"));
  EXPECT_FALSE(TQuarloManager::HasPermission(config, &ghost, "canCreate"));
  EXPECT_FALSE(TQuarloManager::HasPermission(config, &plain, "canPrint"));
  // An inactive user gets nothing, even as administrator, and a null user gets nothing.
  EXPECT_FALSE(TQuarloManager::HasPermission(config, &suspended, "canPrint"));
  EXPECT_FALSE(TQuarloManager::HasPermission(config, nullptr, "canPrint"));
}

TEST_F(SuiteRbacTest, GateRuleTable) {
  EnableStaffAccess();
  // One session for each built-in role, and "none" for no token at all.
  std::map<std::string, std::string> tokens = {
      {"none", ""},
      {"cashier", SignIn("cash", "1111")},
      {"viewer", SignIn("view", "2222")},
      {"manager", SignIn("boss", "3333")},
      {"accountant", SignIn("books", "4444")},
      {"admin", SignIn("usr-admin", "2468")},
  };
  struct Case {
    const char* who;
    const char* method;
    const char* path;
    int status;
    const char* reply;
  } cases[] = {
      // No session: reads pass, writes and backup or export reads need a sign-in.
      {"none", "GET", "/api/state", 0, ""},
      {"none", "GET", "/api/settings", 0, ""},
      {"none", "GET", "/api/media/files", 0, ""},
      // Personal and business data, and any suite route the table does not name.
      {"none", "GET", "/api/quarlo/customers", 401, kSignInRequired},
      {"none", "GET", "/api/quarlo/business-profile", 401, kSignInRequired},
      {"none", "GET", "/api/quarlo/nothing", 401, kSignInRequired},
      {"none", "GET", "/api/quarlo/customer-paystack/verify", 0, ""},
      {"none", "GET", "/api/quarlo/info", 0, ""},
      {"none", "POST", "/api/state/put", 401, kSignInRequired},
      {"none", "GET", "/api/quarlo/backup/status", 401, kSignInRequired},
      {"none", "GET", "/api/quarlo/sync/export", 401, kSignInRequired},
      {"none", "POST", "/api/media/scan-folder", 401, kSignInRequired},
      {"none", "POST", "/api/media/pick-folder", 401, kSignInRequired},
      {"none", "POST", "/api/media/download", 401, kSignInRequired},
      {"none", "POST", "/api/media/upload", 401, kSignInRequired},
      {"none", "POST", "/api/media/delete", 401, kSignInRequired},
      {"none", "DELETE", "/api/media/file/a.mp3", 401, kSignInRequired},
      {"none", "POST", "/api/quarlo/check-update", 401, kSignInRequired},
      {"none", "options", "/api/state/put", 0, ""},
      {"none", "POST", "/api/quarlo/rbac/login", 0, ""},
      {"none", "POST", "/api/quarlo/error-report", 0, ""},
      {"none", "POST", "/index.html", 0, ""},
      // Cashier: creates, never deletes, exports or changes settings.
      {"cashier", "POST", "/api/quarlo/hardware/scan", 0, ""},
      {"cashier", "POST", "/api/quarlo/customers", 0, ""},
      {"cashier", "POST", "/api/state/put", 0, ""},
      {"cashier", "DELETE", "/api/quarlo/customers", 403, kRestricted},
      {"cashier", " delete ", "/api/quarlo/customers", 403, kRestricted},
      {"cashier", "GET", "/api/settings", 403, kRestricted},
      {"cashier", "GET", "/api/quarlo/sync/export", 403, kExportDenied},
      {"cashier", "GET", "/api/quarlo/backup/status", 0, ""},
      {"cashier", "GET", "/api/quarlo/customers", 0, ""},
      // Every write under backup/ needs settings rights: vault copies hold the staff file.
      {"cashier", "POST", "/api/quarlo/backup/cloud/restore", 403, kRestricted},
      {"cashier", "POST", "/api/quarlo/backup/cloud/delete", 403, kRestricted},
      {"cashier", "POST", "/api/quarlo/backup/pick-folder", 403, kRestricted},
      // Viewer: reads and probes only.
      {"viewer", "GET", "/api/state", 0, ""},
      {"viewer", "POST", "/api/state/put", 403, kReadOnly},
      {"viewer", "PUT", "/api/anything", 403, kReadOnly},
      {"viewer", "POST", "/api/media/upload", 403, kReadOnly},
      {"viewer", "POST", "/api/quarlo/backup/cloud/status", 403, kRestricted},
      {"viewer", "GET", "/api/quarlo/business-profile", 0, ""},
      {"viewer", "GET", "/api/quarlo/nothing", 403, kRestricted},
      {"viewer", "POST", "/api/quarlo/open-url", 0, ""},
      {"viewer", "POST", "/api/quarlo/notify", 0, ""},
      {"viewer", "POST", "/api/quarlo/hardware/scan", 0, ""},
      {"viewer", "POST", "/api/quarlo/customer-paystack/verify", 403, kRestricted},
      // Playing (and being another device's remote) and checking feeds change no records.
      {"viewer", "POST", "/api/player/announce", 0, ""},
      {"viewer", "POST", "/api/player/command", 0, ""},
      {"viewer", "POST", "/api/media/feeds/check", 0, ""},
      {"none", "POST", "/api/player/announce", 401, kSignInRequired},
      // The directory's key is a credential of this PC.
      {"cashier", "POST", "/api/media/directory/key", 403, kRestricted},
      // Manager: exports, but neither deletes nor changes settings.
      {"manager", "DELETE", "/api/media/file/a.mp3", 403, kRestricted},
      {"manager", "POST", "/api/quarlo/backup/run-now", 403, kRestricted},
      {"manager", "POST", "/api/quarlo/business-profile", 403, kRestricted},
      {"manager", "GET", "/api/quarlo/business-profile", 0, ""},
      {"manager", "GET", "/api/quarlo/backup/download", 0, ""},
      {"manager", "POST", "/api/preset", 403, kRestricted},
      {"manager", "POST", "/api/quarlo/backup/cloud/status", 403, kRestricted},
      // Accountant exports; admin does everything.
      {"accountant", "GET", "/api/export-reports", 0, ""},
      {"accountant", "POST", "/api/quarlo/customers", 403, kReadOnly},
      {"admin", "DELETE", "/api/quarlo/customers", 0, ""},
      {"admin", "POST", "/api/settings", 0, ""},
      {"admin", "POST", "/api/quarlo/integrations", 0, ""},
      {"admin", "GET", "/api/quarlo/sync/export", 0, ""},
      {"admin", "POST", "/api/quarlo/backup/cloud/restore", 0, ""},
      {"admin", "GET", "/api/quarlo/nothing", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.path);
    std::string token = tokens[c.who];
    // The token goes in the _qrl_tok query parameter; without one the request is anonymous.
    std::string target = std::string(c.path) + (token.empty() ? "" : "?_qrl_tok=" + token);
    std::string body;
    // Every body here is empty, so only the method, path and query token decide; the " delete "
    // and "options" rows show the method is trimmed and compared without case.
    EXPECT_EQ(Gate(c.method, target, "", &body), c.status);
    // The refusal body is compared only for refusals.
    if (c.status != 0) {
      EXPECT_EQ(body, c.reply);
    }
  }

  // The token may come in the body; one in the query wins over it.
  std::string admin = tokens["admin"];
  std::string viewer = tokens["viewer"];
  // _qrlToken in a JSON body serves when the query has no token.
  std::string inBody = DumpJson(Json{{"_qrlToken", admin}, {"section", "queue"}});
  EXPECT_EQ(Gate("POST", "/api/state/put", inBody), 0);
  // A viewer token in the query wins over the admin token in the body, and the query name _QRL_TOK
  // matches in any case.
  EXPECT_EQ(Gate("POST", "/api/state/put?_QRL_TOK=" + viewer, inBody), 403);
  // An unparsable body yields no token, so the write is refused as anonymous.
  EXPECT_EQ(Gate("POST", "/api/state/put", "not json {"), 401);

  // With staff access off every request passes.
  CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"token", admin}, {"enabled", false}}));
  // The save with the admin's token turned access off, so even an anonymous delete now passes.
  EXPECT_EQ(Gate("DELETE", "/api/media/file/a.mp3", ""), 0);
}

// A cashier may write state, but not the settings section, and the gate looks inside the body to
// tell which section is meant.
TEST_F(SuiteRbacTest, StateWritesOfTheSettingsSectionNeedSettingsRights) {
  EnableStaffAccess();
  const std::string cashier = SignIn("cash", "1111");
  const std::string admin = SignIn("usr-admin", "2468");
  struct Case {
    const char* path;
    const char* body;
    int cashierStatus;
  } cases[] = {
      {"/api/state/put", R"({"section":"settings","data":{"theme":"x"}})", 403},
      {"/api/state/put", R"({"section":" settings\n","data":{}})", 403},
      {"/api/state/put", R"({"section":"\u0073ettings","data":{}})", 403},
      {"/api/state/put", R"({"section":"queue","data":[],"section":"settings"})", 403},
      {"/api/state/put", R"({"patch":{"queue":[],"settings":{}}})", 403},
      {"/api/state/put", R"({"settings":{"theme":"x"}})", 403},
      {"/api/state/put", "{not json", 403},
      {"/api/state/change", R"({"section":"settings","ops":[]})", 403},
      {"/api/state/put", R"({"section":"queue","data":["a"]})", 0},
      {"/api/state/put", R"({"patch":{"queue":[],"settingsBackup":{}},"data":"settings"})", 0},
      {"/api/state/change", R"({"section":"queue","ops":[]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    std::string refusal;
    EXPECT_EQ(Gate("POST", std::string(c.path) + "?_qrl_tok=" + cashier, c.body, &refusal),
              c.cashierStatus);
    if (c.cashierStatus != 0) EXPECT_EQ(refusal, kRestricted);
    // The administrator passes every case.
    EXPECT_EQ(Gate("POST", std::string(c.path) + "?_qrl_tok=" + admin, c.body), 0);
  }
}

TEST_F(SuiteRbacTest, TheTokenIsReadFromTheBodyAsTheJsonReaderWouldRead) {
  EnableStaffAccess();
  const std::string admin = SignIn("usr-admin", "2468");
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"_qrl\u0054oken":")" + admin + R"("})", 0},
      {R"({"_qrlToken":"nothing","_qrlToken":" )" + admin + R"( "})", 0},
      {R"({"_qrlToken":")" + admin + R"(","_qrlToken":7})", 401},
      {R"({"_qrlToken":")" + admin + R"("} trailing)", 401},
      {R"({"_qrlToken":")" + admin + std::string(100000, 'A') + R"("})", 401},
      {R"({"big":[)" + Repeat("1,", 200000) + R"(1],"_qrlToken":")" + admin + R"("})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    // /api/media/upload needs a session, so 0 means the admin token was read and 401 means no
    // token was.
    EXPECT_EQ(Gate("POST", "/api/media/upload", c.body), c.status);
  }
}

TEST_F(SuiteRbacTest, SessionsFromTheOpenPeriodOrAnOldPinDoNotHold) {
  // While staff access is off, anyone may sign in as a user without a PIN.
  const std::string open = SignIn("usr-admin", "", "10.0.0.7");
  EnableStaffAccess();
  // A session from the open period is refused once access is on.
  EXPECT_EQ(Gate("POST", "/api/state/put?_qrl_tok=" + open, "{}"), 401);
  Json takeover = {{"token", open}, {"users", {User("usr-admin", "admin", "0000")}}};
  // Even a save carrying that token is refused, so an open-period session cannot set the
  // administrator's PIN.
  EXPECT_EQ(Call("POST", "/api/quarlo/rbac/save", DumpJson(takeover), "10.0.0.7").status, 403);

  // A session won while it was off stays worthless when a file turns it on by itself
  // (a restored copy does).
  std::string admin = SignIn("usr-admin", "2468");
  // Turning access off again and signing cash in makes another open-period session.
  CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"token", admin}, {"enabled", false}}));
  const std::string whileOff = SignIn("cash", "1111", "10.0.0.7");
  Json file = FileJson("quarlo_rbac.json");
  file["enabled"] = true;
  // Written straight to the file, not through the route, so access turns on without any save.
  ASSERT_TRUE(TQuarloManager::SaveJsonFile(DataFile("quarlo_rbac.json").string(), file));
  EXPECT_EQ(Gate("POST", "/api/state/put?_qrl_tok=" + whileOff, "{}"), 401);

  // A new PIN or a suspension ends that user's sessions, for good; others keep theirs.
  admin = SignIn("usr-admin", "2468");
  const std::string cashier = SignIn("cash", "1111");
  const std::string viewer = SignIn("view", "2222");
  const std::string manager = SignIn("boss", "3333");
  Json users = FileJson("quarlo_rbac.json")["users"];
  // users[1] is cash and users[2] is view.
  users[1]["pin"] = "5555";
  users[2]["active"] = false;
  Json saved =
      CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"token", admin}, {"users", users}}));
  // The caller's own token survives a save that changes other users.
  EXPECT_EQ(saved["token"], admin);
  EXPECT_EQ(Gate("POST", "/api/state/put?_qrl_tok=" + cashier, "{}"), 401);
  EXPECT_EQ(Gate("GET", "/api/quarlo/customers?_qrl_tok=" + viewer, ""), 401);
  // manager, untouched by the save, keeps its session.
  EXPECT_EQ(Gate("POST", "/api/state/put?_qrl_tok=" + manager, "{}"), 0);
  users[1]["pin"] = "1111";
  users[2]["active"] = true;
  CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"token", admin}, {"users", users}}));
  // Restoring the old PIN and the active flag does not bring back the ended sessions.
  EXPECT_EQ(Gate("POST", "/api/state/put?_qrl_tok=" + cashier, "{}"), 401);
  EXPECT_EQ(Gate("GET", "/api/quarlo/customers?_qrl_tok=" + viewer, ""), 401);

  // Changing one's own PIN ends one's own session; the save signs the caller in anew.
  users[0]["pin"] = "1357";
  saved =
      CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"token", admin}, {"users", users}}));
  // A save that changes the caller's own PIN returns a new token, and the old one stops working.
  const std::string renewed = saved["token"];
  EXPECT_NE(renewed, admin);
  EXPECT_EQ(saved["currentUser"]["id"], "usr-admin");
  EXPECT_EQ(Gate("POST", "/api/settings?_qrl_tok=" + admin, "{}"), 401);
  EXPECT_EQ(Gate("POST", "/api/settings?_qrl_tok=" + renewed, "{}"), 0);
}

// Guesses find no PIN by spreading across devices or by alternating between sign-in and a save's
// admin PIN, and the PC itself can still sign in afterwards.
TEST_F(SuiteRbacTest, AThousandGuessesFromTwoHundredDevicesFindNoPinAndLeaveThePcIn) {
  Json users = Json::array({User("usr-admin", "admin", "1500"), User("view", "viewer", "2222")});
  CallJson("POST", "/api/quarlo/rbac/save", DumpJson(Json{{"enabled", true}, {"users", users}}));
  // Guesses 1000..1999, five from each address, by turns through the admin PIN of a
  // save and through sign-in; "1500" is tried as an admin PIN from a fresh address.
  for (int k = 0; k < 1000; ++k) {
    const std::string from = "127.0.0." + std::to_string(2 + k / 5);
    const std::string pin = std::to_string(1000 + k);
    SuiteReply reply = k % 2 == 0
                           ? Call("POST", "/api/quarlo/rbac/save",
                                  DumpJson(Json{{"adminPin", pin}, {"enabled", false}}), from)
                           : Call("POST", "/api/quarlo/rbac/login",
                                  DumpJson(Json{{"userId", "usr-admin"}, {"pin", pin}}), from);
    // Not one guess succeeds, the right PIN included.
    ASSERT_NE(reply.status, 200) << pin << " from " << from << ": " << reply.body;
  }
  // None of the saves went through, so access is still on.
  EXPECT_TRUE(FileJson("quarlo_rbac.json")["enabled"].get<bool>());

  // The log keeps what came before: each kind of failure and lock is one line.
  Json log = Audit();
  // However many failures there are, the log gains only a few lines, and each actor and event pair
  // appears once.
  EXPECT_LE(log.size(), 8u) << log;
  // The first save ran with no session while access was off and is logged under Admin.
  EXPECT_TRUE(Logged("Admin", "Updated staff users, roles & screen permissions")) << log;
  std::set<std::string> lines;
  for (const Json& entry : log) {
    EXPECT_TRUE(lines.insert(DumpJson(entry["actor"]) + DumpJson(entry["event"])).second) << log;
  }

  // Once the user's lock is over, guesses spread over many names meet the budget all
  // other devices share: the right PIN from a new address waits, the PC does not.
  nowMs_ += 5 * 60 * 1000 + 1;
  auto login = [&](const std::string& user, const std::string& pin, const std::string& from) {
    return Call("POST", "/api/quarlo/rbac/login", DumpJson(Json{{"userId", user}, {"pin", pin}}),
                from);
  };
  for (int k = 0; k < 20; ++k) {
    login("nobody" + std::to_string(k), "1", "127.0.0." + std::to_string(210 + k / 5));
  }
  // Twenty failures from other devices pause every PIN check from them for fifteen minutes, logged
  // under System.
  EXPECT_TRUE(Logged("System",
                     "PIN checks from other devices paused for 15 minutes after 20 "
                     "failed attempts"));
  EXPECT_EQ(login("usr-admin", "1500", "127.0.0.250").status, 429);
  EXPECT_EQ(login("usr-admin", "1500", "127.0.0.1").status, 200);
  EXPECT_EQ(
      Call("POST", "/api/quarlo/rbac/save", R"({"adminPin":"1500","autoLockMinutes":3})").status,
      200);
  // Fifteen more minutes end the pause.
  nowMs_ += 15 * 60 * 1000;
  EXPECT_EQ(login("usr-admin", "1500", "127.0.0.250").status, 200);
}

// With access on, anonymous reads of the suite info and staff config come back without business,
// message, ticket or audit data.
TEST_F(SuiteRbacTest, WithStaffAccessOnPersonalDataNeedsASignedInUser) {
  EnableStaffAccess();
  WriteText(DataFile("quarlo_business.json"), R"({"businessName":"Duka La Mama"})");
  WriteText(DataFile("quarlo_sms_log.json"), R"([{"summary":"Hello 0712345678"}])");
  WriteText(DataFile("quarlo_tickets.json"), R"([{"name":"Wanjiru","phone":"0712345678"}])");
  const std::string viewer = SignIn("view", "2222");

  Json anonymous = CallJson("GET", "/api/quarlo/info");
  EXPECT_EQ(anonymous["businessProfile"], Json::object());
  EXPECT_EQ(anonymous["smsLogs"], Json::array());
  EXPECT_EQ(anonymous["tickets"], Json::array());
  EXPECT_EQ(CallJson("GET", "/api/quarlo/rbac/config")["auditLog"], Json::array());
  // The customers route refuses an anonymous read outright.
  EXPECT_EQ(Call("GET", "/api/quarlo/customers").status, 401);

  // A signed-in viewer gets the same data in full.
  Json signedIn = CallJson("GET", "/api/quarlo/info?_qrl_tok=" + viewer);
  EXPECT_EQ(signedIn["businessProfile"]["businessName"], "Duka La Mama");
  EXPECT_EQ(signedIn["smsLogs"].size(), 1u);
  EXPECT_EQ(signedIn["tickets"][0]["name"], "Wanjiru");
  EXPECT_FALSE(CallJson("GET", "/api/quarlo/rbac/config?_qrl_tok=" + viewer)["auditLog"].empty());
}

}  // namespace
}  // namespace quarlo::testing
