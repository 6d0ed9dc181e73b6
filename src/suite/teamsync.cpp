// Team sync: the ping that identifies this engine to devices on the LAN, the export of
// the whole app state, the import that replays recorded actions, and the cloud sync
// that pushes the state to the vendor's relay and replays what mobile devices queued
// there. The state is never touched directly: it is read with GET /api/state and
// changed by replaying ordinary requests against this engine's own port, so every
// action passes the same gate and handlers as the interface's own request. The suite
// lock guards only the integrations record; no lock is held while replaying or while
// the relay is asked.
#include <mutex>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

constexpr std::string_view kSyncPathPrefix = "/api/quarlo/sync/";
constexpr std::size_t kMinSyncCredentialChars = 4;
constexpr std::string_view kCredentialsMissingReply =
    R"({"ok":false,"error":"Enter your Team Sync Code and Team Sync Password (at least 4 characters each) first."})";
constexpr std::string_view kStateUnreadableReply =
    R"({"ok":false,"error":"Could not read local application state for cloud sync."})";
constexpr std::string_view kRelayUnreachableReply =
    R"({"ok":false,"error":"Could not connect to Quarlo Cloud Sync. Please check your internet connection."})";
constexpr std::string_view kRelayUnusableReply =
    R"({"ok":false,"error":"Could not complete Cloud Sync right now. Please try again."})";

// A path a replayed action may take: under "/api/", never a sync route. curl folds
// dot segments before it sends ("/api/../api/quarlo/sync/import" would arrive as a
// sync route), and blanks or control characters make no request target, so such
// paths are not replayed either.
bool Replayable(std::string_view path) {
  if (!StartsWith(path, "/api/") || StartsWith(path, kSyncPathPrefix)) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127 || c == '\\') return false;
  }
  std::string_view target = path.substr(0, path.find_first_of("?#"));
  for (const std::string& segment : Split(target, '/')) {
    if (segment == "." || segment == "..") return false;
  }
  return true;
}

// A method is one word of letters; anything else could rewrite the request line.
bool PlainMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The app state document from this engine's own API; nothing when the request failed
// or did not answer with a state.
std::optional<std::string> FetchLocalState(TQuarloManager& manager) {
  HttpCallResult state =
      manager.HttpCall("GET", "http://127.0.0.1:" + std::to_string(manager.Port()) + "/api/state",
                       "", "", "application/json");
  if (!state.ok || state.status < 200 || state.status > 299 || state.body.empty()) {
    return std::nullopt;
  }
  return state.body;
}

// Adds the current state as "state", unless it could not be read as JSON.
void AddLocalState(TQuarloManager& manager, Json& document) {
  Json state;
  if (std::optional<std::string> text = FetchLocalState(manager); text && ParseJson(*text, state)) {
    document["state"] = std::move(state);
  }
}

}  // namespace

int TQuarloManager::ReplayActions(const Json& actions) {
  if (!actions.is_array()) return 0;
  const std::string base = "http://127.0.0.1:" + std::to_string(Port());
  int applied = 0;
  for (const Json& action : actions) {
    if (Stopping()) break;
    if (!action.is_object()) continue;
    const std::string path = JsonTrimmedStr(action, "path");
    if (!Replayable(path)) continue;
    std::string method = UpperAscii(JsonTrimmedStr(action, "method"));
    if (method.empty()) method = "POST";
    if (!PlainMethod(method)) continue;
    std::string body = "{}";
    if (const Json* given = suite::Member(action, "body")) {
      if (given->is_object()) {
        body = DumpJson(*given);
      } else if (given->is_string()) {
        body = given->get<std::string>();
      }
    }
    // No staff token is added: a write passes the gate only with one of its own.
    if (HttpCall(method, base + path, body, "application/json", "application/json").ok) {
      ++applied;
    }
  }
  return applied;
}

void TQuarloManager::SyncPing(const SuiteCall&, SuiteReply& reply) {
  Json ping = Json::object();
  ping["ok"] = true;
  ping["appSlug"] = appSlug_;
  ping["appName"] = appName_;
  ping["version"] = kSuiteVersion;
  ping["machineId"] = machineId_;
  ping["port"] = Port();
  ping["lanPhoneURL"] = "http://" + lanAddress_ + ":" + std::to_string(Port()) + "/";
  reply.body = DumpJson(ping);
}

void TQuarloManager::ExportSyncState(const SuiteCall&, SuiteReply& reply) {
  Json document = Json::object();
  document["ok"] = true;
  document["appSlug"] = appSlug_;
  document["appName"] = appName_;
  document["version"] = kSuiteVersion;
  document["machineId"] = machineId_;
  document["exportedAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");
  AddLocalState(*this, document);
  reply.body = DumpJson(document);
}

void TQuarloManager::ImportSyncActions(const SuiteCall& call, SuiteReply& reply) {
  int applied = 0;
  if (const Json* actions = suite::Member(call.body, "actions")) applied = ReplayActions(*actions);
  Json result = Json::object();
  result["ok"] = true;
  result["appliedCount"] = applied;
  AddLocalState(*this, result);
  reply.body = DumpJson(result);
}

void TQuarloManager::CloudSyncRequest(const SuiteCall& call, SuiteReply& reply) {
  SuiteReply result =
      CloudSyncNow(JsonStr(call.body, "syncRoomCode"), JsonStr(call.body, "syncPasskey"));
  reply.status = result.status;
  reply.body = std::move(result.body);
}

SuiteReply TQuarloManager::CloudSyncNow(const std::string& code, const std::string& passkey) {
  SuiteReply reply;
  std::string roomCode;
  std::string password;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json record = LoadIntegrations();
    roomCode = UpperAscii(Trim(code.empty() ? JsonStr(record, "syncRoomCode") : code));
    password = Trim(passkey.empty() ? JsonStr(record, "syncPasskey") : passkey);
  }
  if (roomCode.size() < kMinSyncCredentialChars || password.size() < kMinSyncCredentialChars) {
    reply.status = 422;
    reply.body = kCredentialsMissingReply;
    return reply;
  }

  auto pushDocument = [&](const std::string& stateText, bool consumeQueue) {
    Json push = Json::object();
    push["room_code"] = roomCode;
    push["passkey"] = password;
    push["machine_id"] = machineId_;
    push["consume_queue"] = consumeQueue;
    Json state;
    push["state"] = ParseJson(stateText, state) ? std::move(state) : Json(stateText);
    return DumpJson(push);
  };
  const std::string pushUrl = VendorBaseUrl() + "/api/suite/" + appSlug_ + "/cloud-sync/push";

  std::optional<std::string> state = FetchLocalState(*this);
  if (!state) {
    reply.status = 500;
    reply.body = kStateUnreadableReply;
    return reply;
  }
  HttpCallResult pushed =
      HttpCall("POST", pushUrl, pushDocument(*state, true), "application/json", "application/json");
  if (!pushed.ok) {
    reply.status = 502;
    reply.body = kRelayUnreachableReply;
    return reply;
  }
  Json answer;
  if (!ParseJson(pushed.body, answer) || !answer.is_object()) {
    reply.status = 502;
    reply.body = kRelayUnusableReply;
    return reply;
  }
  if (!suite::IsTrue(answer, "ok")) {
    reply.status = pushed.status >= 400 && pushed.status <= 599 ? pushed.status : 422;
    reply.body = DumpJson(answer);
    return reply;
  }

  int applied = 0;
  const Json* queued = suite::Member(answer, "queued_actions");
  if (queued != nullptr && queued->is_array() && !queued->empty()) {
    applied = ReplayActions(*queued);
  }
  if (applied > 0) {
    // The relay gets the merged state; if this push fails the next sync sends it.
    if (std::optional<std::string> merged = FetchLocalState(*this)) {
      HttpCall("POST", pushUrl, pushDocument(*merged, false), "application/json",
               "application/json");
    }
  }

  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json record = LoadIntegrations();
    record["syncRoomCode"] = roomCode;
    if (!passkey.empty()) record["syncPasskey"] = password;
    record["lastCloudSyncAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");
    SaveIntegrations(record);
  }
  Json done = Json::object();
  done["ok"] = true;
  done["roomCode"] = roomCode;
  done["appliedMobileActions"] = applied;
  done["syncedAt"] = FormatNow("hh:nn:ss");
  done["message"] =
      "Cloud Sync completed (" + std::to_string(applied) + " mobile action(s) merged).";
  reply.body = DumpJson(done);
  return reply;
}

}  // namespace quarlo
