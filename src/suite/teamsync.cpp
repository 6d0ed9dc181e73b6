// Team sync: the ping that identifies this engine to devices on the LAN, the export of
// the whole app state, the import that replays recorded actions, and the cloud sync
// that pushes the state to the vendor's relay and replays what mobile devices queued
// there. The state is never touched directly: it is read with GET /api/state and
// changed by replaying ordinary requests through this engine's own request handler,
// in this process, so every action passes the same gate and handlers as the
// interface's own request, as the party it is done for: an imported action as the
// device that sent it (its address, its identity headers, its connection), a relay's
// action as a remote party the engine admitted, never as this PC's own window. The
// suite lock guards only the integrations record; no lock is held while replaying or
// while the relay is asked.
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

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

// Identity headers an imported action carries over from the device that sent it.
constexpr std::string_view kIdentityHeaders[] = {"Cookie", "Authorization"};
// The address a relay's actions are made from: not an IP, so never this machine's own.
constexpr std::string_view kRelayAddress = "relay";

// A path a replayed action may take: under "/api/", never a sync route. Dot segments
// ("/api/../api/quarlo/sync/import" names a sync route to any client that folds them),
// blanks, control characters and backslashes make no request target a device could
// send, so such paths are not replayed either.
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

// A method is one word of letters.
bool PlainMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The text counts characters, not bytes: "Café" and "ñandú" are 4 and 5 long.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Who a request is made for: the device's address, admission, identity headers and
// connection, without anything of its own request.
HttpRequest OnBehalfOf(const HttpRequest& caller) {
  HttpRequest who;
  who.remoteAddress = caller.remoteAddress;
  who.admittedRemote = caller.admittedRemote;
  who.clientGone = caller.clientGone;
  for (std::string_view name : kIdentityHeaders) {
    for (const auto& [key, value] : caller.headers) {
      if (LowerAscii(key) == LowerAscii(name)) who.headers.emplace_back(key, value);
    }
  }
  return who;
}

// The relay's actions and the state pushed to it are done for a remote party that the
// engine admitted itself, with no device key of its own.
HttpRequest RelayCaller() {
  HttpRequest relay;
  relay.remoteAddress = std::string(kRelayAddress);
  relay.admittedRemote = true;
  return relay;
}

using ApiDispatch = std::function<void(const HttpRequest&, HttpResponse&)>;

// One request through this engine's own handler, as `caller`; nothing when there is no
// handler to run it or the caller's client has gone.
std::optional<HttpResponse> Dispatch(const ApiDispatch& dispatch, const HttpRequest& caller,
                                     const std::string& method, std::string_view target,
                                     std::string body) {
  if (!dispatch || caller.ClientGone()) return std::nullopt;
  HttpRequest request = OnBehalfOf(caller);
  request.method = method;
  target = target.substr(0, target.find('#'));
  std::size_t mark = target.find('?');
  request.path.assign(target.substr(0, mark));
  if (mark != std::string_view::npos) request.query.assign(target.substr(mark + 1));
  request.body = std::move(body);
  if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  HttpResponse response;
  dispatch(request, response);
  return response;
}

// The app state document from this engine's own API, read as `caller`; nothing when
// the request failed or did not answer with a state.
std::optional<std::string> FetchLocalState(const ApiDispatch& dispatch, const HttpRequest& caller) {
  std::optional<HttpResponse> state = Dispatch(dispatch, caller, "GET", "/api/state", "");
  if (!state || state->status < 200 || state->status > 299 || state->bodyFile ||
      state->body.empty()) {
    return std::nullopt;
  }
  return std::move(state->body);
}

// Adds the current state as "state", unless it could not be read as JSON.
void AddLocalState(const ApiDispatch& dispatch, const HttpRequest& caller, Json& document) {
  Json state;
  if (std::optional<std::string> text = FetchLocalState(dispatch, caller);
      text && ParseJson(*text, state)) {
    document["state"] = std::move(state);
  }
}

}  // namespace

int TQuarloManager::ReplayActions(const Json& actions, const HttpRequest& caller) {
  if (!actions.is_array()) return 0;
  int applied = 0;
  for (const Json& action : actions) {
    if (Stopping() || caller.ClientGone()) break;
    if (!action.is_object()) continue;
    const std::string path = JsonTrimmedStr(action, "path");
    if (!Replayable(path)) continue;
    std::string method = UpperAscii(JsonTrimmedStr(action, "method"));
    if (method.empty()) method = "POST";
    if (!PlainMethod(method)) continue;
    // A GET goes without a body, as it does from a device.
    std::string body;
    if (method != "GET") {
      body = "{}";
      if (const Json* given = suite::Member(action, "body")) {
        if (given->is_object()) {
          body = DumpJson(*given);
        } else if (given->is_string()) {
          body = given->get<std::string>();
        }
      }
    }
    // A staff token comes only with the action itself: the gate sees what it sent.
    if (Dispatch(apiDispatch_, caller, method, path, std::move(body))) ++applied;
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

void TQuarloManager::ExportSyncState(const SuiteCall& call, SuiteReply& reply) {
  Json document = Json::object();
  document["ok"] = true;
  document["appSlug"] = appSlug_;
  document["appName"] = appName_;
  document["version"] = kSuiteVersion;
  document["machineId"] = machineId_;
  document["exportedAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");
  AddLocalState(apiDispatch_, call.request, document);
  reply.body = DumpJson(document);
}

void TQuarloManager::ImportSyncActions(const SuiteCall& call, SuiteReply& reply) {
  int applied = 0;
  if (const Json* actions = suite::Member(call.body, "actions")) {
    applied = ReplayActions(*actions, call.request);
  }
  Json result = Json::object();
  result["ok"] = true;
  result["appliedCount"] = applied;
  AddLocalState(apiDispatch_, call.request, result);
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
  if (CharacterCount(roomCode) < kMinSyncCredentialChars ||
      CharacterCount(password) < kMinSyncCredentialChars) {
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
  // The state pushed to the relay is read, and its queued actions are replayed, for
  // the relay; not for whoever started this sync, who may leave without losing the
  // actions the first push has already taken off the relay's queue.
  const HttpRequest relay = RelayCaller();
  const std::string pushUrl = VendorBaseUrl() + "/api/suite/" + appSlug_ + "/cloud-sync/push";

  std::optional<std::string> state = FetchLocalState(apiDispatch_, relay);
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
    applied = ReplayActions(*queued, relay);
  }
  if (applied > 0) {
    // The relay gets the merged state; if this push fails the next sync sends it.
    if (std::optional<std::string> merged = FetchLocalState(apiDispatch_, relay)) {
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
