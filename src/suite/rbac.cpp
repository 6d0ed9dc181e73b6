// Staff access: roles, users and PINs in "quarlo_rbac.json", sessions in memory, the
// audit log, sign-in lockouts and the access gate in front of every API path. Every
// request operation holds the suite lock from loading the configuration to the end of
// its work; the session table and the lockouts live under it too. The gate reads the
// file without it (files are replaced whole) and takes it only to look up a session.
#include <algorithm>
#include <mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using suite::BoolMember;
using suite::IntMember;
using suite::Member;

constexpr std::string_view kRbacFileName = "quarlo_rbac.json";
// Fixed for good: stored PIN hashes depend on it.
constexpr std::string_view kPinHashLabel = "QUARLO_PIN_|";
constexpr std::size_t kMaxAuditEntries = 100;
constexpr std::string_view kTimePattern = "yyyy-mm-dd hh:nn:ss";
constexpr std::size_t kMaxSessionsPerUser = 50;

// Sign-in lockouts: five failures within the window lock the user or the address.
constexpr std::size_t kFailuresBeforeLock = 5;
constexpr std::uint64_t kFailureWindowMs = 15 * 60 * 1000;
constexpr std::uint64_t kUserLockMs = 5 * 60 * 1000;
constexpr std::uint64_t kAddressLockMs = 15 * 60 * 1000;

constexpr std::string_view kLockedReply =
    R"({"ok":false,"error":"Too many failed attempts. Try again in a few minutes."})";
constexpr std::string_view kSignInRequiredReply =
    R"({"ok":false,"rbacRequired":true,"error":"Please sign in with your staff account to perform this action."})";
constexpr std::string_view kRestrictedReply =
    R"({"ok":false,"rbacDenied":true,"error":"This action is restricted by your administrator."})";
constexpr std::string_view kExportDeniedReply =
    R"({"ok":false,"rbacDenied":true,"error":"Your account does not have permission to export or download data."})";
constexpr std::string_view kReadOnlyReply =
    R"({"ok":false,"rbacDenied":true,"error":"Your account has read-only access and cannot create or modify records."})";

constexpr const char* kPermissionFlags[] = {
    "canCreate", "canEdit",           "canDelete",         "canExport",
    "canPrint",  "canViewFinancials", "canManageSettings", "canManageUsers"};

// Paths the gate never looks at.
constexpr std::string_view kGateExempt[] = {"/api/state",
                                            "/api/quarlo/info",
                                            "/api/quarlo/sync/ping",
                                            "/api/quarlo/error-report",
                                            "/api/quarlo/rbac/config",
                                            "/api/quarlo/rbac/login",
                                            "/api/quarlo/rbac/logout",
                                            "/api/quarlo/rbac/save",
                                            "/api/quarlo/rbac/audit"};

// Writes that only read or probe, open to every signed-in user.
constexpr std::string_view kOpenWriteMarks[] = {"-view",
                                                "preview",
                                                "status",
                                                "scan",
                                                "check-update",
                                                "verify",
                                                "/api/quarlo/open-url",
                                                "/api/quarlo/notify"};

constexpr std::string_view kSettingsPaths[] = {"/api/settings",
                                               "/api/preset",
                                               "/api/quarlo/integrations",
                                               "/api/quarlo/backup/config",
                                               "/api/quarlo/backup/restore",
                                               "/api/quarlo/backup/run-now"};

constexpr std::string_view kExportPaths[] = {"/api/quarlo/backup/download", "/api/export-reports",
                                             "/api/quarlo/sync/export"};

template <std::size_t N>
bool OneOf(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// Equal texts in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

Json Actions(bool create, bool edit, bool remove, bool exportData, bool print, bool financials,
             bool settings, bool users) {
  const bool values[] = {create, edit, remove, exportData, print, financials, settings, users};
  Json actions = Json::object();
  for (std::size_t i = 0; i < std::size(kPermissionFlags); ++i) {
    actions[kPermissionFlags[i]] = values[i];
  }
  return actions;
}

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

bool SameIdText(const Json& object, std::string_view member, std::string_view key) {
  return LowerAscii(JsonStr(object, member)) == LowerAscii(key);
}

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

bool IsActive(const Json& user) { return BoolMember(user, "active", true); }

// A user as the interface sees it: no PIN material, only whether a PIN is set.
Json PublicUser(const Json& user) {
  Json copy = user;
  copy.erase("pinHash");
  copy.erase("pin");
  copy["hasPin"] = !JsonTrimmedStr(user, "pinHash").empty();
  return copy;
}

Json ArrayCopy(const Json& config, std::string_view name) {
  const Json* value = Member(config, name);
  return value != nullptr && value->is_array() ? *value : Json::array();
}

void Reply(SuiteReply& reply, int status, std::string_view body) {
  reply.status = status;
  reply.body.assign(body);
}

}  // namespace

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
  roles.push_back(Role("viewer", "Read-Only Viewer",
                       "Inspect assigned screens only. All create, edit, delete, refund & "
                       "settings actions are blocked.",
                       false, Json::array({"0"}), Json::array(),
                       Actions(false, false, false, false, true, false, false, false)));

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

  Json config = Json::object();
  config["enabled"] = false;
  config["requireLoginOnStart"] = false;
  config["autoLockMinutes"] = 0;
  config["roles"] = std::move(roles);
  config["users"] = Json::array({std::move(admin)});
  config["auditLog"] = Json::array();
  return config;
}

Json TQuarloManager::LoadRbacConfig() {
  Json config;
  if (LoadJsonFile(DataFile(kRbacFileName), JsonKind::kObject, config)) return config;
  return DefaultRbacConfig();
}

bool TQuarloManager::SaveRbacConfig(const Json& config) {
  return SaveJsonFile(DataFile(kRbacFileName), config);
}

std::string TQuarloManager::PinHash(std::string_view userId, std::string_view pin) const {
  std::string trimmedPin = Trim(pin);
  if (trimmedPin.empty()) return "";
  return Sha256Hex(std::string(kPinHashLabel) + appSlug_ + "|" + Trim(userId) + "|" + trimmedPin);
}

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

std::string TQuarloManager::IssueSessionToken(const Json& user) {
  std::string userId = JsonStr(user, "id");
  std::string token = "QRLSESS-" + UpperAscii(HexEncode(RandomBytes(12)));
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  sessions_[token] = userId;
  sessionOrder_.push_back(token);
  // One user holds a bounded number of sessions; the oldest goes first.
  std::size_t held = 0;
  for (const std::string& existing : sessionOrder_) held += sessions_[existing] == userId;
  for (auto it = sessionOrder_.begin(); held > kMaxSessionsPerUser && it != sessionOrder_.end();) {
    if (sessions_[*it] == userId) {
      sessions_.erase(*it);
      it = sessionOrder_.erase(it);
      --held;
    } else {
      ++it;
    }
  }
  return token;
}

const Json* TQuarloManager::UserFromToken(const Json& config, std::string_view token) {
  std::string key = UpperAscii(Trim(token));
  if (key.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  auto session = sessions_.find(key);
  if (session == sessions_.end()) return nullptr;
  const Json* user = FindUser(config, session->second);
  return user != nullptr && IsActive(*user) ? user : nullptr;
}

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
  const Json* current = UserFromToken(config, trimmedToken);
  if (current == nullptr && !enabled) current = FindUser(config, "usr-admin");
  out["currentUser"] = current != nullptr ? PublicUser(*current) : Json(nullptr);
  out["auditLog"] = ArrayCopy(config, "auditLog");
  if (!trimmedToken.empty()) out["token"] = trimmedToken;
  return DumpJson(out);
}

bool TQuarloManager::SignInLocked(const std::string& userKey, const std::string& address) const {
  std::uint64_t now = NowMs();
  auto locked = [now](const std::map<std::string, FailureRecord>& records, const std::string& key) {
    auto found = records.find(key);
    return found != records.end() && found->second.lockedUntil > now;
  };
  return (!userKey.empty() && locked(userFailures_, userKey)) ||
         (!address.empty() && locked(addressFailures_, address));
}

bool TQuarloManager::CountSignInFailure(const std::string& userKey, const std::string& address,
                                        std::string* lockEvent) {
  std::uint64_t now = NowMs();
  bool lockedNow = false;
  auto count = [&](std::map<std::string, FailureRecord>& records, const std::string& key,
                   std::uint64_t lockMs, const std::string& event) {
    if (key.empty()) return;
    // Forget what is over, so the tables stay as small as the recent failures.
    for (auto it = records.begin(); it != records.end();) {
      auto& times = it->second.failures;
      times.erase(std::remove_if(times.begin(), times.end(),
                                 [now](std::uint64_t at) { return now - at > kFailureWindowMs; }),
                  times.end());
      if (times.empty() && it->second.lockedUntil <= now && it->first != key) {
        it = records.erase(it);
      } else {
        ++it;
      }
    }
    FailureRecord& record = records[key];
    record.failures.push_back(now);
    if (record.failures.size() >= kFailuresBeforeLock) {
      record.failures.clear();
      record.lockedUntil = now + lockMs;
      lockedNow = true;
      if (lockEvent != nullptr) *lockEvent = event;
    }
  };
  count(userFailures_, userKey, kUserLockMs,
        "Sign-in locked for 5 minutes after 5 failed PIN attempts");
  count(addressFailures_, address, kAddressLockMs,
        "Sign-ins from " + address + " locked for 15 minutes after 5 failed attempts");
  return lockedNow;
}

void TQuarloManager::RbacConfigRequest(const SuiteCall& call, SuiteReply& reply) {
  std::string token = Trim(SuiteQueryParam(call.request.query, "_qrl_tok"));
  if (token.empty()) token = Trim(SuiteQueryParam(call.request.query, "token"));
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  reply.body = PublicRbacConfig(LoadRbacConfig(), token);
}

void TQuarloManager::RbacLogin(const SuiteCall& call, SuiteReply& reply) {
  std::string key = JsonTrimmedStr(call.body, "userId");
  if (key.empty()) key = JsonTrimmedStr(call.body, "username");
  const std::string pin = JsonTrimmedStr(call.body, "pin");
  const std::string& address = call.request.remoteAddress;

  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  if (SignInLocked("", address)) return Reply(reply, 429, kLockedReply);
  Json config = LoadRbacConfig();
  const Json* user = FindUser(config, key);
  std::string lockEvent;
  if (user == nullptr) {
    if (CountSignInFailure("", address, &lockEvent)) {
      AppendAudit(config, "System", lockEvent);
      SaveRbacConfig(config);
      return Reply(reply, 429, kLockedReply);
    }
    return Reply(reply, 404, R"({"ok":false,"error":"User account not found."})");
  }
  const std::string userId = JsonStr(*user, "id");
  const std::string userKey = "id:" + LowerAscii(userId);
  const std::string actor = JsonStr(*user, "name", key);
  if (SignInLocked(userKey, address)) return Reply(reply, 429, kLockedReply);
  if (!IsActive(*user)) {
    if (CountSignInFailure("", address, &lockEvent)) {
      AppendAudit(config, "System", lockEvent);
      SaveRbacConfig(config);
      return Reply(reply, 429, kLockedReply);
    }
    return Reply(
        reply, 403,
        R"({"ok":false,"error":"This staff account is currently suspended. Contact your administrator."})");
  }
  std::string stored = JsonTrimmedStr(*user, "pinHash");
  if (!stored.empty() && !SameSecret(PinHash(userId, pin), stored)) {
    AppendAudit(config, actor, "Failed PIN sign-in attempt blocked");
    bool locked = CountSignInFailure(userKey, address, &lockEvent);
    if (locked) AppendAudit(config, actor, lockEvent);
    SaveRbacConfig(config);
    if (locked) return Reply(reply, 429, kLockedReply);
    return Reply(reply, 401, R"({"ok":false,"error":"Incorrect PIN. Please try again."})");
  }
  userFailures_.erase(userKey);
  std::string token = IssueSessionToken(*user);
  Json publicUser = PublicUser(*user);
  AppendAudit(config, actor, "Signed in (" + JsonStr(*user, "roleId", "staff") + ")");
  SaveRbacConfig(config);

  Json out = Json::object();
  out["ok"] = true;
  out["token"] = token;
  out["user"] = std::move(publicUser);
  Json nested;
  ParseJson(PublicRbacConfig(config, token), nested);
  out["config"] = std::move(nested);
  reply.body = DumpJson(out);
}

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

void TQuarloManager::RbacAudit(const SuiteCall& call, SuiteReply& reply) {
  std::string event = JsonTrimmedStr(call.body, "event");
  if (event.empty()) return Reply(reply, 200, R"({"ok":true})");
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json config = LoadRbacConfig();
  std::string actor = JsonTrimmedStr(call.body, "actor");
  if (actor.empty()) {
    if (const Json* user = UserFromToken(config, JsonTrimmedStr(call.body, "token"))) {
      actor = JsonStr(*user, "name", "Staff");
    }
  }
  AppendAudit(config, actor, event);
  if (!SaveRbacConfig(config)) return Reply(reply, 500, kSaveFailedReply);
  reply.body = R"({"ok":true})";
}

void TQuarloManager::RbacSave(const SuiteCall& call, SuiteReply& reply) {
  const Json& body = call.body;
  std::string token = JsonTrimmedStr(body, "token");
  const std::string adminPin = JsonTrimmedStr(body, "adminPin");
  const std::string& address = call.request.remoteAddress;

  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json current = LoadRbacConfig();
  const bool wasEnabled = BoolMember(current, "enabled", false);

  const Json* actor = UserFromToken(current, token);
  bool authorised =
      !wasEnabled || (actor != nullptr && HasPermission(current, actor, "canManageUsers"));
  if (!authorised && !adminPin.empty()) {
    if (SignInLocked("", address)) return Reply(reply, 429, kLockedReply);
    if (const Json* users = Member(current, "users"); users != nullptr && users->is_array()) {
      for (const Json& user : *users) {
        if (!user.is_object() || !IsActive(user) ||
            !HasPermission(current, &user, "canManageUsers")) {
          continue;
        }
        std::string stored = JsonTrimmedStr(user, "pinHash");
        if (!stored.empty() && SameSecret(PinHash(JsonStr(user, "id"), adminPin), stored)) {
          actor = &user;
          authorised = true;
          break;
        }
      }
    }
    std::string lockEvent;
    if (!authorised && CountSignInFailure("", address, &lockEvent)) {
      AppendAudit(current, "System", lockEvent);
      SaveRbacConfig(current);
      return Reply(reply, 429, kLockedReply);
    }
  }
  if (!authorised) {
    return Reply(
        reply, 403,
        R"({"ok":false,"rbacDenied":true,"error":"Administrator permission or Admin PIN is required to update users and roles."})");
  }

  Json next = Json::object();
  next["enabled"] = BoolMember(body, "enabled", wasEnabled);
  next["requireLoginOnStart"] =
      BoolMember(body, "requireLoginOnStart", BoolMember(current, "requireLoginOnStart", false));
  next["autoLockMinutes"] =
      IntMember(body, "autoLockMinutes", IntMember(current, "autoLockMinutes", 0));
  const Json* bodyRoles = Member(body, "roles");
  next["roles"] =
      bodyRoles != nullptr && bodyRoles->is_array() ? *bodyRoles : ArrayCopy(current, "roles");

  const Json* bodyUsers = Member(body, "users");
  const Json source =
      bodyUsers != nullptr && bodyUsers->is_array() ? *bodyUsers : ArrayCopy(current, "users");
  Json users = Json::array();
  bool activeAdmin = false;
  bool adminWithPin = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (!source[i].is_object()) continue;
    Json copy = source[i];
    std::string id = JsonTrimmedStr(copy, "id");
    if (id.empty()) {
      id = "usr-" + std::to_string(platform::TickMs()) + "-" + std::to_string(i);
      copy["id"] = id;
    }
    std::string pin = JsonTrimmedStr(copy, "pin");
    copy.erase("pin");
    copy.erase("hasPin");
    if (!pin.empty()) {
      copy["pinHash"] = PinHash(id, pin);
    } else if (JsonTrimmedStr(copy, "pinHash").empty()) {
      const Json* before = FindUser(current, id);
      copy["pinHash"] = before != nullptr ? JsonTrimmedStr(*before, "pinHash") : std::string();
    }
    if (IsActive(copy) && LowerAscii(JsonStr(copy, "roleId")) == "admin") {
      activeAdmin = true;
      if (!JsonTrimmedStr(copy, "pinHash").empty()) adminWithPin = true;
    }
    users.push_back(std::move(copy));
  }
  if (!activeAdmin) {
    return Reply(
        reply, 422,
        R"({"ok":false,"error":"At least one active Owner / Administrator account must remain enabled."})");
  }
  if (next["enabled"].get<bool>() && !adminWithPin) {
    return Reply(
        reply, 422,
        R"({"ok":false,"error":"Set a 4-8 digit PIN on your Owner / Administrator account before turning on Staff Access."})");
  }
  next["users"] = std::move(users);
  next["auditLog"] = ArrayCopy(current, "auditLog");
  std::string note = JsonTrimmedStr(body, "auditNote");
  if (note.empty()) note = "Updated staff users, roles & screen permissions";
  AppendAudit(next, actor != nullptr ? JsonStr(*actor, "name", "Admin") : "Admin", note);
  if (!SaveRbacConfig(next)) return Reply(reply, 500, kSaveFailedReply);

  if (token.empty()) {
    const Json* sessionUser = actor != nullptr ? FindUser(next, JsonStr(*actor, "id")) : nullptr;
    if (sessionUser == nullptr) sessionUser = FindUser(next, "usr-admin");
    if (sessionUser != nullptr) token = IssueSessionToken(*sessionUser);
  }
  reply.body = PublicRbacConfig(next, token);
}

bool TQuarloManager::RbacGate(const HttpRequest& request, SuiteReply& refusal) {
  const std::string method = UpperAscii(Trim(request.method));
  const std::string& path = request.path;
  if (!StartsWith(path, "/api/") || OneOf(path, kGateExempt) || method == "OPTIONS") return true;

  // Read without the suite lock: saves replace the file whole, so this sees the old or
  // the new configuration, and no request waits behind a long suite operation.
  Json config = LoadRbacConfig();
  if (!BoolMember(config, "enabled", false)) return true;

  std::string token = Trim(SuiteQueryParam(request.query, "_qrl_tok"));
  if (token.empty() && !Trim(request.body).empty()) {
    Json body;
    if (ParseJson(request.body, body) && body.is_object()) {
      token = JsonTrimmedStr(body, "_qrlToken");
    }
  }
  const Json* user = UserFromToken(config, token);
  auto refuse = [&refusal](int status, std::string_view body) {
    refusal.status = status;
    refusal.body.assign(body);
    return false;
  };
  if (user == nullptr) {
    if (method != "GET" || StartsWith(path, "/api/quarlo/backup/") ||
        path == "/api/quarlo/sync/export") {
      return refuse(401, kSignInRequiredReply);
    }
    return true;
  }
  if (method == "DELETE") {
    return HasPermission(config, user, "canDelete") || refuse(403, kRestrictedReply);
  }
  if (OneOf(path, kSettingsPaths) || (path == "/api/quarlo/business-profile" && method != "GET")) {
    return HasPermission(config, user, "canManageSettings") || refuse(403, kRestrictedReply);
  }
  if (OneOf(path, kExportPaths)) {
    return HasPermission(config, user, "canExport") ||
           HasPermission(config, user, "canManageSettings") || refuse(403, kExportDeniedReply);
  }
  if (method == "POST" || method == "PUT") {
    for (std::string_view mark : kOpenWriteMarks) {
      if (path.find(mark) != std::string::npos) return true;
    }
    return HasPermission(config, user, "canCreate") || HasPermission(config, user, "canEdit") ||
           refuse(403, kReadOnlyReply);
  }
  return true;
}

}  // namespace quarlo
