// Staff access: roles, users and PINs in "quarlo_rbac.json", sessions in memory, the
// audit log and sign-in with its lockouts (rbac_lockout.cpp); the access gate is in
// rbac_gate.cpp. Every request operation holds the suite lock from loading the
// configuration to the end of its work; the session table and the lockouts live under
// it too.
#include <algorithm>
#include <mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/rbac_internal.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using rbac::kLockedReply;
using suite::BoolMember;
using suite::IntMember;
using suite::Member;

// The staff access file lives under DataDir and is always read and written whole, through
// LoadJsonFile and the atomic, owner-only SaveJsonFile.
constexpr std::string_view kRbacFileName = "quarlo_rbac.json";
// Fixed for good: stored PIN hashes depend on it.
constexpr std::string_view kPinHashLabel = "QUARLO_PIN_|";
// AppendAudit puts each new line first and trims from the end, so the log keeps the 100 most
// recent lines.
constexpr std::size_t kMaxAuditEntries = 100;
constexpr std::string_view kTimePattern = "yyyy-mm-dd hh:nn:ss";
// IssueSessionToken enforces this per user. A 51st sign-in by the same user drops that user's
// oldest session and leaves other users' sessions alone.
constexpr std::size_t kMaxSessionsPerUser = 50;
// An entry the interface adds to the audit log is cut to this many bytes.
constexpr std::size_t kMaxAuditEventBytes = 200;

// Serves both as the event text and as the prefix AppendAuditOnce matches. Repeated failures by
// one actor therefore collapse into a single line that carries a count.
constexpr std::string_view kFailedPinEvent = "Failed PIN sign-in attempt blocked";
// Logged under the actor "System" by RbacSave when no user manager's PIN matches the admin PIN. It
// collapses the same way as failed sign-ins.
constexpr std::string_view kFailedAdminPinEvent = "Failed Admin PIN attempt to change staff access";

// The order matters. Actions pairs its eight booleans with these names by position, so adding a
// flag means adding a parameter in the same place.
constexpr const char* kPermissionFlags[] = {
    "canCreate", "canEdit",           "canDelete",         "canExport",
    "canPrint",  "canViewFinancials", "canManageSettings", "canManageUsers"};


// Builds one object holding all eight flags. For example, the cashier call (true, false, false,
// false, true, false, false, false) yields only canCreate and canPrint as true.
Json Actions(bool create, bool edit, bool remove, bool exportData, bool print, bool financials,
             bool settings, bool users) {
  const bool values[] = {create, edit, remove, exportData, print, financials, settings, users};
  Json actions = Json::object();
  for (std::size_t i = 0; i < std::size(kPermissionFlags); ++i) {
    actions[kPermissionFlags[i]] = values[i];
  }
  return actions;
}

// Every built-in role is stamped isSystem true. The views, tabs and actions are moved in, so
// callers pass freshly built values.
Json Role(const char* id, const char* name, const char* description, bool fullAccess, Json views,
          Json tabs, Json actions) {
  Json role = Json::object();
  role["id"] = id;
  role["name"] = name;
  role["description"] = description;
  role["isSystem"] = true;
  role["fullAccess"] = fullAccess;
  role["allowedViews"] = std::move(views);
  role["allowedSuiteTabs"] = std::move(tabs);
  role["actions"] = std::move(actions);
  return role;
}

// Ids and usernames compare ignoring ASCII case, so "Admin" and "admin" name the same user or
// role.
bool SameIdText(const Json& object, std::string_view member, std::string_view key) {
  return LowerAscii(JsonStr(object, member)) == LowerAscii(key);
}

// Matches either the id or the username, and the first match in array order wins. An empty key
// never matches, and entries that are not objects are skipped.
const Json* FindUser(const Json& config, std::string_view key) {
  if (key.empty()) return nullptr;
  const Json* users = Member(config, "users");
  if (users == nullptr || !users->is_array()) return nullptr;
  for (const Json& user : *users) {
    if (!user.is_object()) continue;
    if (SameIdText(user, "id", key) || SameIdText(user, "username", key)) return &user;
  }
  return nullptr;
}

const Json* FindRole(const Json& config, std::string_view id) {
  const Json* roles = Member(config, "roles");
  if (roles == nullptr || !roles->is_array()) return nullptr;
  for (const Json& role : *roles) {
    if (role.is_object() && SameIdText(role, "id", id)) return &role;
  }
  return nullptr;
}

// A user with no "active" member counts as active. Only an explicit false suspends the user.
bool IsActive(const Json& user) { return BoolMember(user, "active", true); }

// A user as the interface sees it: no PIN material, only whether a PIN is set.
Json PublicUser(const Json& user) {
  // Both the stored hash and any plain "pin" member are removed. hasPin is derived from the stored
  // hash alone.
  Json copy = user;
  copy.erase("pinHash");
  copy.erase("pin");
  copy["hasPin"] = !JsonTrimmedStr(user, "pinHash").empty();
  return copy;
}

// A missing or non-array member becomes an empty array, so replies always carry an array.
Json ArrayCopy(const Json& config, std::string_view name) {
  const Json* value = Member(config, name);
  return value != nullptr && value->is_array() ? *value : Json::array();
}

// Lets the void request handlers end with a single `return Reply(...)`.
void Reply(SuiteReply& reply, int status, std::string_view body) {
  reply.status = status;
  reply.body.assign(body);
}

// Adds a line that repeats rather than accumulates (failed PINs, locks): an earlier
// line of the same actor and kind leaves the log, and the new one counts both.
void AppendAuditOnce(Json& config, const rbac::AuditLine& line) {
  // Blank actors become "System" here, as in AppendAudit, so the match compares what will actually
  // be stored.
  std::string actor = Trim(line.actor);
  if (actor.empty()) actor = "System";
  // The count is accumulated from the one earlier line removed. For example, an old line with
  // count 3 gives 1 + 3 = 4, and an old line without a count adds 1.
  std::int64_t count = 1;
  if (auto log = config.find("auditLog"); log != config.end() && log->is_array()) {
    for (std::size_t i = 0; i < log->size(); ++i) {
      const Json& entry = (*log)[i];
      if (entry.is_object() && JsonStr(entry, "actor") == actor &&
          StartsWith(JsonStr(entry, "event"), line.same)) {
        count += std::max<std::int64_t>(1, IntMember(entry, "count", 1));
        log->erase(i);
        break;
      }
    }
  }
  // AppendAudit inserts at index 0, which is why the combined count is written to the first entry
  // right after.
  TQuarloManager::AppendAudit(config, actor, line.event);
  if (count > 1) config["auditLog"][0]["count"] = count;
}

// Lines are applied in order, and each one collapses separately against the log as it stands at
// that point.
void AppendAuditLines(Json& config, const std::vector<rbac::AuditLine>& lines) {
  for (const rbac::AuditLine& line : lines) AppendAuditOnce(config, line);
}

// At most `limit` bytes of UTF-8 text, never ending inside a character.
std::string CutUtf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace

// The built-in configuration: staff access off, and one admin user with no PIN. createdAt is
// stamped at each call, so two calls differ.
Json TQuarloManager::DefaultRbacConfig() {
  Json all = Json::array({"*"});
  Json roles = Json::array();
  roles.push_back(Role("admin", "Owner / Administrator",
                       "Full unrestricted access to every screen, financial report, user "
                       "management, backups & settings.",
                       true, all, all, Actions(true, true, true, true, true, true, true, true)));
  roles.push_back(Role(
      "manager", "Branch / Shift Manager",
      "Operational oversight, daily reports, stock & staff workflows; cannot "
      "delete backups or manage admin accounts.",
      false, all, Json::array({"customers", "hardware", "backups", "updates", "support", "about"}),
      Actions(true, true, false, true, true, true, false, false)));
  roles.push_back(Role("cashier", "Cashier / Front Desk",
                       "Counter operations, sales, collections, check-ins & receipts. Hides "
                       "financial reports, payouts & settings.",
                       false, Json::array({"__preset_frontdesk__"}),
                       Json::array({"customers", "hardware"}),
                       Actions(true, false, false, false, true, false, false, false)));
  roles.push_back(Role("accountant", "Accountant / Auditor",
                       "Financial oversight, reconciliation, reports & exports. Cannot alter "
                       "system settings or delete records.",
                       false, Json::array({"__preset_finance__"}),
                       Json::array({"customers", "backups", "about"}),
                       Actions(false, false, false, true, true, true, false, false)));
  // Read-only in practice: of the eight actions, only canPrint is true.
  roles.push_back(Role("viewer", "Read-Only Viewer",
                       "Inspect assigned screens only. All create, edit, delete, refund & "
                       "settings actions are blocked.",
                       false, Json::array({"0"}), Json::array(),
                       Actions(false, false, false, false, true, false, false, false)));

  // "usr-admin" is the id that PublicRbacConfig and RbacSave fall back to. Its empty pinHash lets
  // RbacLogin accept any PIN for it until one is set.
  Json admin = Json::object();
  admin["id"] = "usr-admin";
  admin["name"] = "Admin / Owner";
  admin["username"] = "admin";
  admin["roleId"] = "admin";
  admin["pinHash"] = "";
  admin["active"] = true;
  admin["useCustomPermissions"] = false;
  admin["allowedViews"] = all;
  admin["allowedSuiteTabs"] = all;
  admin["actions"] = Actions(true, true, true, true, true, true, true, true);
  admin["createdAt"] = FormatNow(kTimePattern);

  // With enabled false, RbacSave needs no authorisation and PublicRbacConfig reports usr-admin as
  // the current user.
  Json config = Json::object();
  config["enabled"] = false;
  config["requireLoginOnStart"] = false;
  config["autoLockMinutes"] = 0;
  config["roles"] = std::move(roles);
  config["users"] = Json::array({std::move(admin)});
  config["auditLog"] = Json::array();
  return config;
}

// A missing, unreadable, unparsable or non-object file yields the defaults, or an empty object
// when builtInWhenMissing is false. The fallback is not written back.
Json TQuarloManager::LoadRbacConfig(bool builtInWhenMissing) {
  Json config;
  if (LoadJsonFile(DataFile(kRbacFileName), JsonKind::kObject, config)) return config;
  return builtInWhenMissing ? DefaultRbacConfig() : Json::object();
}

bool TQuarloManager::SaveRbacConfig(const Json& config) {
  return SaveJsonFile(DataFile(kRbacFileName), config);
}

// The hash input is the label, the app slug, the trimmed user id and the trimmed PIN. The same PIN
// therefore hashes differently per user and per app, and " 1234 " equals "1234". A blank PIN
// yields "", which the rest of the file treats as no PIN.
std::string TQuarloManager::PinHash(std::string_view userId, std::string_view pin) const {
  std::string trimmedPin = Trim(pin);
  if (trimmedPin.empty()) return "";
  return Sha256Hex(std::string(kPinHashLabel) + appSlug_ + "|" + Trim(userId) + "|" + trimmedPin);
}

// Checks run in this order: a null or inactive user is refused; a fullAccess role, or a roleId of
// "admin" in any case (even with no such role), grants everything; custom actions apply only when
// useCustomPermissions is set and actions is an object; otherwise the role's actions decide. A
// flag missing from the deciding object is false.
bool TQuarloManager::HasPermission(const Json& config, const Json* user, std::string_view flag) {
  if (user == nullptr || !IsActive(*user)) return false;
  std::string roleId = JsonStr(*user, "roleId");
  const Json* role = FindRole(config, roleId);
  if (role != nullptr && BoolMember(*role, "fullAccess", false)) return true;
  if (LowerAscii(roleId) == "admin") return true;
  const Json* custom = Member(*user, "actions");
  if (BoolMember(*user, "useCustomPermissions", false) && custom != nullptr &&
      custom->is_object()) {
    return BoolMember(*custom, flag, false);
  }
  const Json* actions = role != nullptr ? Member(*role, "actions") : nullptr;
  return actions != nullptr && actions->is_object() && BoolMember(*actions, flag, false);
}

// Repairs a missing or non-array log before inserting. The newest line goes first, and the oldest
// lines are cut past the limit.
void TQuarloManager::AppendAudit(Json& config, std::string_view actor, std::string_view event) {
  if (!config.is_object()) return;
  auto log = config.find("auditLog");
  if (log == config.end() || !log->is_array()) {
    config["auditLog"] = Json::array();
    log = config.find("auditLog");
  }
  std::string who = Trim(actor);
  Json entry = Json::object();
  entry["ts"] = FormatNow(kTimePattern);
  entry["actor"] = who.empty() ? "System" : who;
  entry["event"] = std::string(event);
  log->insert(log->begin(), std::move(entry));
  while (log->size() > kMaxAuditEntries) log->erase(log->size() - 1);
}

// The token is "QRLSESS-" followed by 24 upper-case hex digits from 12 random bytes. The session
// records the PIN hash and the staff-access state at issue time, both of which UserFromToken
// checks later. The recursive lock lets callers that already hold suiteLock_ call in.
std::string TQuarloManager::IssueSessionToken(const Json& user, bool staffAccessOn) {
  std::string userId = JsonStr(user, "id");
  std::string token = "QRLSESS-" + UpperAscii(HexEncode(RandomBytes(12)));
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  sessions_[token] = Session{userId, JsonTrimmedStr(user, "pinHash"), staffAccessOn};
  sessionOrder_.push_back(token);
  // One user holds a bounded number of sessions; the oldest goes first.
  std::size_t held = 0;
  // Counts this user's live sessions across the issue order.
  for (const std::string& existing : sessionOrder_) held += sessions_[existing].userId == userId;
  // Walks from the oldest session and removes only this user's until the count is back at the
  // limit. For example, 51 held gives one removal.
  for (auto it = sessionOrder_.begin(); held > kMaxSessionsPerUser && it != sessionOrder_.end();) {
    if (sessions_[*it].userId == userId) {
      sessions_.erase(*it);
      it = sessionOrder_.erase(it);
      --held;
    } else {
      ++it;
    }
  }
  return token;
}

// An empty id ends every session. Otherwise ids compare ignoring case. Order entries whose session
// is already gone are dropped as well.
void TQuarloManager::EndSessions(std::string_view userId) {
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  const std::string id = LowerAscii(userId);
  for (auto it = sessionOrder_.begin(); it != sessionOrder_.end();) {
    auto session = sessions_.find(*it);
    if (session == sessions_.end() || id.empty() || LowerAscii(session->second.userId) == id) {
      if (session != sessions_.end()) sessions_.erase(session);
      it = sessionOrder_.erase(it);
    } else {
      ++it;
    }
  }
}

// The token is trimmed and upper-cased to match the form IssueSessionToken stores. The returned
// pointer points into `config`, so it is only meaningful while that object lives.
const Json* TQuarloManager::UserFromToken(const Json& config, std::string_view token) {
  std::string key = UpperAscii(Trim(token));
  if (key.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return nullptr;
  const Session& session = found->second;
  // With staff access on, a session from the open period proves nothing.
  if (BoolMember(config, "enabled", false) && !session.staffAccessOn) return nullptr;
  const Json* user = FindUser(config, session.userId);
  if (user == nullptr || !IsActive(*user)) return nullptr;
  // A PIN changed in any way (a save, a restored file) ends the sessions won with the old one.
  if (!ConstantTimeEquals(JsonTrimmedStr(*user, "pinHash"), session.pinHash)) return nullptr;
  return user;
}

// Users are always stripped of PIN material. The audit log is given out while staff access is off,
// or to a valid session. A non-empty token is echoed back, so the interface keeps using it.
std::string TQuarloManager::PublicRbacConfig(const Json& config, std::string_view token) {
  std::string trimmedToken = Trim(token);
  bool enabled = BoolMember(config, "enabled", false);
  Json out = Json::object();
  out["ok"] = true;
  out["enabled"] = enabled;
  out["requireLoginOnStart"] = BoolMember(config, "requireLoginOnStart", false);
  out["autoLockMinutes"] = IntMember(config, "autoLockMinutes", 0);
  out["roles"] = ArrayCopy(config, "roles");
  Json users = Json::array();
  if (const Json* list = Member(config, "users"); list != nullptr && list->is_array()) {
    for (const Json& user : *list) {
      if (user.is_object()) users.push_back(PublicUser(user));
    }
  }
  out["users"] = std::move(users);
  const Json* signedIn = UserFromToken(config, trimmedToken);
  const Json* current = signedIn;
  if (current == nullptr && !enabled) current = FindUser(config, "usr-admin");
  out["currentUser"] = current != nullptr ? PublicUser(*current) : Json(nullptr);
  // With staff access on, only a signed-in user reads who did what.
  out["auditLog"] = signedIn != nullptr || !enabled ? ArrayCopy(config, "auditLog") : Json::array();
  if (!trimmedToken.empty()) out["token"] = trimmedToken;
  return DumpJson(out);
}

// The token is taken from the "_qrl_tok" query parameter first, then from "token".
void TQuarloManager::RbacConfigRequest(const SuiteCall& call, SuiteReply& reply) {
  std::string token = Trim(SuiteQueryParam(call.request.query, "_qrl_tok"));
  if (token.empty()) token = Trim(SuiteQueryParam(call.request.query, "token"));
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  reply.body = PublicRbacConfig(LoadRbacConfig(), token);
}

// The steps are: address lock, lookup, user lock, suspension, then PIN. Only the failures that go
// through `failed` count towards lockouts. A success clears the guard for that user and address,
// issues a session, logs and saves the sign-in, and replies with token, user and full public
// configuration.
void TQuarloManager::RbacLogin(const SuiteCall& call, SuiteReply& reply) {
  std::string key = JsonTrimmedStr(call.body, "userId");
  if (key.empty()) key = JsonTrimmedStr(call.body, "username");
  const std::string pin = JsonTrimmedStr(call.body, "pin");
  const std::string& address = call.request.remoteAddress;

  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  const std::uint64_t now = NowMs();
  // Checked before the file is even read, so a locked address gets the same 429 whatever key it
  // sends.
  if (pinGuard_->AddressLocked(address, now)) return Reply(reply, 429, kLockedReply);
  Json config = LoadRbacConfig();
  const Json* user = FindUser(config, key);
  // A refusal that counts as a failed attempt: answered 429 once it locks something.
  auto failed = [&](const std::vector<rbac::PinGuard::TriedUser>& tried, int status,
                    std::string_view body, std::string_view auditActor) {
    std::vector<rbac::AuditLine> locks = pinGuard_->CountFailure(tried, address, now);
    if (!auditActor.empty()) {
      AppendAuditOnce(config, {std::string(auditActor), std::string(kFailedPinEvent),
                               std::string(kFailedPinEvent)});
    }
    AppendAuditLines(config, locks);
    // The file is written only when a line was added.
    if (!auditActor.empty() || !locks.empty()) SaveRbacConfig(config);
    return Reply(reply, locks.empty() ? status : 429, locks.empty() ? body : kLockedReply);
  };
  // An unknown key counts against the address only (no tried users) and adds no audit line, since
  // there is no actor to name.
  if (user == nullptr) {
    return failed({}, 404, R"({"ok":false,"error":"User account not found."})", "");
  }
  const std::string userId = JsonStr(*user, "id");
  const std::string actor = JsonStr(*user, "name", key);
  if (pinGuard_->UserLocked(userId, address, now)) return Reply(reply, 429, kLockedReply);
  if (!IsActive(*user)) {
    return failed(
        {}, 403,
        R"({"ok":false,"error":"This staff account is currently suspended. Contact your administrator."})",
        "");
  }
  std::string stored = JsonTrimmedStr(*user, "pinHash");
  // A user with no stored hash is not asked for a PIN: any PIN, or none, passes.
  if (!stored.empty() && !ConstantTimeEquals(PinHash(userId, pin), stored)) {
    return failed({{userId, actor}}, 401,
                  R"({"ok":false,"error":"Incorrect PIN. Please try again."})", actor);
  }
  pinGuard_->Succeeded(userId, address);
  // Records whether staff access is on now. A session won while it is off is refused by
  // UserFromToken once it is turned on.
  std::string token = IssueSessionToken(*user, BoolMember(config, "enabled", false));
  Json publicUser = PublicUser(*user);
  AppendAudit(config, actor, "Signed in (" + JsonStr(*user, "roleId", "staff") + ")");
  SaveRbacConfig(config);

  Json out = Json::object();
  out["ok"] = true;
  out["token"] = token;
  out["user"] = std::move(publicUser);
  Json nested;
  // Built from the configuration just saved, so the nested audit log already shows this sign-in.
  ParseJson(PublicRbacConfig(config, token), nested);
  out["config"] = std::move(nested);
  reply.body = DumpJson(out);
}

// Only a valid session gets a sign-out line. The session entry is erased whether or not it is
// still valid, for example one refused after a PIN change.
void TQuarloManager::RbacLogout(const SuiteCall& call, SuiteReply& reply) {
  std::string token = JsonTrimmedStr(call.body, "token");
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json config = LoadRbacConfig();
  if (const Json* user = UserFromToken(config, token); user != nullptr) {
    AppendAudit(config, JsonStr(*user, "name", "Staff"), "Signed out / locked workstation");
    SaveRbacConfig(config);
  }
  std::string key = UpperAscii(token);
  if (sessions_.erase(key) > 0) {
    sessionOrder_.erase(std::remove(sessionOrder_.begin(), sessionOrder_.end(), key),
                        sessionOrder_.end());
  }
  reply.body = R"({"ok":true})";
}

// The log is the engine's record of who did what: the interface adds to it only as a
// signed-in user, under that user's own name, with a line of bounded length.
void TQuarloManager::RbacAudit(const SuiteCall& call, SuiteReply& reply) {
  std::string event = JsonTrimmedStr(call.body, "event");
  // A blank event is acknowledged with 200, and nothing is written.
  if (event.empty()) return Reply(reply, 200, R"({"ok":true})");
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json config = LoadRbacConfig();
  const Json* user = UserFromToken(config, JsonTrimmedStr(call.body, "token"));
  if (user == nullptr) return Reply(reply, 401, rbac::kSignInRequiredReply);
  // The event is cut to at most 200 bytes on a character boundary, then trimmed. It is stored
  // under the session user's name, never under a name taken from the body.
  AppendAudit(config, JsonStr(*user, "name", "Staff"), Trim(CutUtf8(event, kMaxAuditEventBytes)));
  if (!SaveRbacConfig(config)) return Reply(reply, 500, kSaveFailedReply);
  reply.body = R"({"ok":true})";
}

// Authorisation: anyone while staff access is off; while it is on, a session user with
// canManageUsers, or the admin PIN of any active user manager. The new file is then rebuilt from
// the body, falling back to current values, checked, saved, and followed by ending the affected
// sessions.
void TQuarloManager::RbacSave(const SuiteCall& call, SuiteReply& reply) {
  const Json& body = call.body;
  std::string token = JsonTrimmedStr(body, "token");
  const std::string adminPin = JsonTrimmedStr(body, "adminPin");
  const std::string& address = call.request.remoteAddress;

  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json current = LoadRbacConfig();
  const bool wasEnabled = BoolMember(current, "enabled", false);

  const Json* actor = UserFromToken(current, token);
  const bool hadSession = actor != nullptr;
  bool authorised =
      !wasEnabled || (actor != nullptr && HasPermission(current, actor, "canManageUsers"));
  if (!authorised && !adminPin.empty()) {
    // The admin PIN is a sign-in by another door: it is checked against every user
    // manager with a PIN, and each miss counts against all of them, as sign-in does.
    const std::uint64_t now = NowMs();
    if (pinGuard_->AddressLocked(address, now)) return Reply(reply, 429, kLockedReply);
    std::vector<rbac::PinGuard::TriedUser> tried;
    bool anyLocked = false;
    if (const Json* users = Member(current, "users"); users != nullptr && users->is_array()) {
      for (const Json& user : *users) {
        if (!user.is_object() || !IsActive(user) ||
            !HasPermission(current, &user, "canManageUsers")) {
          continue;
        }
        std::string stored = JsonTrimmedStr(user, "pinHash");
        if (stored.empty()) continue;
        const std::string id = JsonStr(user, "id");
        // Locked managers are skipped without being tried. If every candidate is locked, the reply
        // below is a 429 with nothing counted.
        if (pinGuard_->UserLocked(id, address, now)) {
          anyLocked = true;
          continue;
        }
        tried.push_back({id, JsonStr(user, "name", id)});
        // The first manager whose PIN matches becomes the actor, and the save is logged under that
        // manager's name.
        if (ConstantTimeEquals(PinHash(id, adminPin), stored)) {
          pinGuard_->Succeeded(id, address);
          actor = &user;
          authorised = true;
          break;
        }
      }
    }
    if (!authorised) {
      if (tried.empty() && anyLocked) return Reply(reply, 429, kLockedReply);
      // The miss counts against each manager tried and against the address. The failure line is
      // saved even though the update is refused, and without a new lock the reply falls through to
      // the 403 below.
      std::vector<rbac::AuditLine> locks = pinGuard_->CountFailure(tried, address, now);
      AppendAuditOnce(current, {"System", std::string(kFailedAdminPinEvent),
                                std::string(kFailedAdminPinEvent)});
      AppendAuditLines(current, locks);
      SaveRbacConfig(current);
      if (!locks.empty()) return Reply(reply, 429, kLockedReply);
    }
  }
  if (!authorised) {
    return Reply(
        reply, 403,
        R"({"ok":false,"rbacDenied":true,"error":"Administrator permission or Admin PIN is required to update users and roles."})");
  }

  // Only these members are carried over. Any other top-level member of the body or of the current
  // file is dropped.
  Json next = Json::object();
  next["enabled"] = BoolMember(body, "enabled", wasEnabled);
  next["requireLoginOnStart"] =
      BoolMember(body, "requireLoginOnStart", BoolMember(current, "requireLoginOnStart", false));
  next["autoLockMinutes"] =
      IntMember(body, "autoLockMinutes", IntMember(current, "autoLockMinutes", 0));
  const Json* bodyRoles = Member(body, "roles");
  // Roles arrive as sent when the body has an array. Otherwise the current roles are kept.
  next["roles"] =
      bodyRoles != nullptr && bodyRoles->is_array() ? *bodyRoles : ArrayCopy(current, "roles");

  const Json* bodyUsers = Member(body, "users");
  const Json source =
      bodyUsers != nullptr && bodyUsers->is_array() ? *bodyUsers : ArrayCopy(current, "users");
  Json users = Json::array();
  bool activeAdmin = false;
  bool adminWithPin = false;
  // Users without an id get a tick-based one plus their index, so two new users in one save stay
  // distinct, for example "usr-<tick>-0" and "usr-<tick>-1".
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (!source[i].is_object()) continue;
    Json copy = source[i];
    std::string id = JsonTrimmedStr(copy, "id");
    if (id.empty()) {
      id = "usr-" + std::to_string(platform::TickMs()) + "-" + std::to_string(i);
      copy["id"] = id;
    }
    // A plain PIN is hashed under the final id and never stored. If neither pin nor pinHash is
    // sent, the old hash is kept by id, so users returned as PublicUser shows them can be sent
    // back without losing PINs.
    std::string pin = JsonTrimmedStr(copy, "pin");
    copy.erase("pin");
    copy.erase("hasPin");
    if (!pin.empty()) {
      copy["pinHash"] = PinHash(id, pin);
    } else if (JsonTrimmedStr(copy, "pinHash").empty()) {
      const Json* before = FindUser(current, id);
      copy["pinHash"] = before != nullptr ? JsonTrimmedStr(*before, "pinHash") : std::string();
    }
    // As in HasPermission, a roleId of "admin" in any case counts. A fullAccess role under another
    // id does not satisfy this rule.
    if (IsActive(copy) && LowerAscii(JsonStr(copy, "roleId")) == "admin") {
      activeAdmin = true;
      if (!JsonTrimmedStr(copy, "pinHash").empty()) adminWithPin = true;
    }
    users.push_back(std::move(copy));
  }
  // Both checks reply 422 before anything is saved.
  if (!activeAdmin) {
    return Reply(
        reply, 422,
        R"({"ok":false,"error":"At least one active Owner / Administrator account must remain enabled."})");
  }
  // "enabled" was set from a boolean above, so reading it as bool holds.
  const bool enabled = next["enabled"].get<bool>();
  if (enabled && !adminWithPin) {
    return Reply(
        reply, 422,
        R"({"ok":false,"error":"Set a 4-8 digit PIN on your Owner / Administrator account before turning on Staff Access."})");
  }
  next["users"] = std::move(users);
  // The log is carried over from the file. A log sent in the body is ignored.
  next["auditLog"] = ArrayCopy(current, "auditLog");
  std::string note = JsonTrimmedStr(body, "auditNote");
  if (note.empty()) note = "Updated staff users, roles & screen permissions";
  // Kept as text because the actor points into `current`, while later lookups are made in `next`.
  const std::string actorId = actor != nullptr ? JsonStr(*actor, "id") : std::string();
  // A save made while staff access was off, with no session, is logged as "Admin".
  AppendAudit(next, actor != nullptr ? JsonStr(*actor, "name", "Admin") : "Admin", note);
  if (!SaveRbacConfig(next)) return Reply(reply, 500, kSaveFailedReply);

  // Sessions end with what they were won under: turning staff access on ends them
  // all; a changed PIN, a suspension or a removal ends that user's.
  if (enabled && !wasEnabled) {
    // Every earlier session carries staffAccessOn false, so all of them end at once.
    EndSessions("");
  } else if (const Json* before = Member(current, "users");
             before != nullptr && before->is_array()) {
    for (const Json& old : *before) {
      if (!old.is_object()) continue;
      const std::string id = JsonStr(old, "id");
      // Each old user is looked up by id in the new file. A removal, a suspension or any change to
      // the stored hash ends that user's sessions.
      const Json* now = FindUser(next, id);
      if (now == nullptr || !IsActive(*now) ||
          JsonTrimmedStr(*now, "pinHash") != JsonTrimmedStr(old, "pinHash")) {
        EndSessions(id);
      }
    }
  }
  // A caller whose own session this save ended is signed in again, as one who sent no
  // token is.
  if (hadSession && UserFromToken(next, token) == nullptr) token.clear();
  // The new token goes to the actor, or else to usr-admin, and records the new staff-access state.
  // If neither user exists, no token is issued and the reply has no currentUser from a session.
  if (token.empty()) {
    const Json* sessionUser = !actorId.empty() ? FindUser(next, actorId) : nullptr;
    if (sessionUser == nullptr) sessionUser = FindUser(next, "usr-admin");
    if (sessionUser != nullptr) token = IssueSessionToken(*sessionUser, enabled);
  }
  reply.body = PublicRbacConfig(next, token);
}

}  // namespace quarlo
