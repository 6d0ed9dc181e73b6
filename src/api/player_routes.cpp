// The routes of the one-player registry (TPlayerPresence): reading and checking what a
// device sends, then one call into the registry. They run after the pairing check,
// like every route; the registry takes its own lock.
#include <chrono>
#include <string_view>

#include "api/devices.h"
#include "api/player_presence.h"
#include "common/json.h"
#include "common/text.h"

namespace quarlo {
namespace {

// Bounds on a device id. An empty or missing id fails the size check in ValidDeviceId before any
// character is examined.
constexpr std::size_t kMinIdChars = 8;
constexpr std::size_t kMaxIdChars = 64;

// What the interface generates: letters, digits, "-" and "_".
bool ValidDeviceId(std::string_view id) {
  if (id.size() < kMinIdChars || id.size() > kMaxIdChars) return false;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

void BadDevice(HttpResponse& response) {
  SendJson(R"({"ok":false,"error":"This device did not say which device it is. Reload the page."})",
           400, response);
}

// The body and its device id; false when a reply was sent.
bool ReadBody(const HttpRequest& request, HttpResponse& response, Json& body, std::string& device) {
  if (!ParseBodyObject(request.body, body)) {
    SendJson(R"({"ok":false,"error":"Could not read what the player sent."})", 400, response);
    return false;
  }
  // The id is taken from the body untrimmed, while Poll trims the one it reads from the query, so
  // a padded id is refused here but accepted there.
  device = JsonStr(body, "device");
  if (!ValidDeviceId(device)) {
    BadDevice(response);
    return false;
  }
  return true;
}

// The exact, case-sensitive names Command accepts, so "Play" or "stop" is answered with 400.
constexpr const char* kCommands[] = {"play", "pause", "toggle", "seek", "skip", "speed", "next"};

void Announce(TPlayerPresence& presence, const HttpRequest& request, HttpResponse& response) {
  Json body;
  std::string device;
  if (!ReadBody(request, response, body, device)) return;
  std::string name = CleanDeviceName(JsonStr(body, "name"));
  if (name.empty()) name = "Another device";
  auto state = body.find("state");
  // A missing or non-object "state" is kept as an empty object, so the size check and the registry
  // always receive an object.
  Json kept = state != body.end() && state->is_object() ? *state : Json::object();
  // The limit applies to the re-serialised state alone, not to the whole body, so a long name does
  // not count against it.
  if (DumpJson(kept).size() > TPlayerPresence::kMaxStateBytes) {
    SendJson(R"({"ok":false,"error":"What the player sent is too large."})", 413, response);
    return;
  }
  auto claim = body.find("claim");
  // Only a JSON true claims; the string "true" or the number 1 is treated as no claim.
  bool claiming = claim != body.end() && claim->is_boolean() && claim->get<bool>();
  // A device that is not the player learns whether another one plays ("by") or none does
  // (it was dropped after a silence, and may claim again when it still plays).
  std::uint64_t version = 0;
  std::string current;
  // The registry fills version and current through the pointers, and these are read only after the
  // call returns.
  bool isPlayer = presence.Announce(device, name, claiming, std::move(kept), &version, &current);
  Json reply = {{"ok", true}, {"player", isPlayer}, {"version", version}};
  // An empty current becomes null in "by".
  reply["by"] = current.empty() ? Json() : Json(current);
  SendJson(DumpJson(reply), 200, response);
}

void Release(TPlayerPresence& presence, const HttpRequest& request, HttpResponse& response) {
  Json body;
  std::string device;
  if (!ReadBody(request, response, body, device)) return;
  // Releasing a device that does not hold the player is not an error: it still answers 200, with
  // "released" false.
  bool was = presence.Release(device);
  SendJson(was ? R"({"ok":true,"released":true})" : R"({"ok":true,"released":false})", 200,
           response);
}

void Command(TPlayerPresence& presence, const HttpRequest& request, HttpResponse& response) {
  Json body;
  std::string device;
  if (!ReadBody(request, response, body, device)) return;
  std::string type = JsonStr(body, "type");
  bool known = false;
  // A linear scan over the seven names; known stays true once any one of them matches.
  for (const char* name : kCommands) known = known || type == name;
  if (!known) {
    SendJson(R"({"ok":false,"error":"The player does not know that command."})", 400, response);
    return;
  }
  Json command = {{"type", type}};
  auto value = body.find("value");
  // "value" is optional, but when present it must be a JSON number; integer or fractional, it is
  // passed on as a double.
  if (value != body.end()) {
    if (!value->is_number()) {
      SendJson(R"({"ok":false,"error":"The command needs a number."})", 400, response);
      return;
    }
    command["value"] = value->get<double>();
  }
  std::optional<std::uint64_t> seq = presence.Command(device, std::move(command));
  // An empty optional means no device is playing; otherwise the sequence number the registry
  // returned is sent back.
  if (!seq) {
    SendJson(R"({"ok":false,"error":"No device is playing right now."})", 409, response);
    return;
  }
  SendJson(R"({"ok":true,"seq":)" + std::to_string(*seq) + "}", 200, response);
}

// A blank or absent parameter gives 0 and leaves ok as it was; a negative or unreadable one clears
// ok. Since ok is only ever cleared, both calls share one flag, and "since=-3" alone is enough to
// answer 400.
std::uint64_t QueryNumber(const HttpRequest& request, const char* name, bool& ok) {
  std::string text = Trim(QueryParam(request.query, name));
  if (text.empty()) return 0;
  std::optional<std::int64_t> value = ParseInt64(text);
  if (!value || *value < 0) {
    ok = false;
    return 0;
  }
  return static_cast<std::uint64_t>(*value);
}

// GET /api/player?device=D&since=V&commands=S: at once when the version is not V,
// else when it moves or after the wait limit.
void Poll(TPlayerPresence& presence, const HttpRequest& request, HttpResponse& response) {
  std::string device = Trim(QueryParam(request.query, "device"));
  if (!ValidDeviceId(device)) return BadDevice(response);
  bool ok = true;
  std::uint64_t since = QueryNumber(request, "since", ok);
  std::uint64_t commandsAfter = QueryNumber(request, "commands", ok);
  if (!ok) {
    SendJson(R"({"ok":false,"error":"Could not read which player news to send."})", 400, response);
    return;
  }
  // A since of 0 (or none given) is answered at once with a snapshot, without waiting.
  if (since != 0) {
    auto deadline = std::chrono::steady_clock::now() + TPlayerPresence::kWaitLimit;
    // The lambda lets the wait stop early once the client has gone. The wait's outcome is not
    // checked: the snapshot below is sent however it ended.
    presence.Wait(since, deadline, [&request] { return request.ClientGone(); });
  }
  SendJson(DumpJson(presence.Snapshot(device, commandsAfter)), 200, response);
}

}  // namespace

bool HandlePlayerApi(TPlayerPresence& presence, const std::string& method,
                     const HttpRequest& request, HttpResponse& response) {
  const std::string& path = request.path;
  // rfind at position 0 is a prefix test. Paths outside /api/player return false so that other
  // handlers can try them.
  if (path.rfind("/api/player", 0) != 0) return false;
  if (method == "GET" && path == "/api/player") {
    Poll(presence, request, response);
  } else if (method == "POST" && path == "/api/player/announce") {
    Announce(presence, request, response);
  } else if (method == "POST" && path == "/api/player/release") {
    Release(presence, request, response);
  } else if (method == "POST" && path == "/api/player/command") {
    Command(presence, request, response);
  } else {
    // A path under the prefix with an unhandled method or path, such as GET /api/player/announce
    // or /api/playerx, also returns false and is not answered here.
    return false;
  }
  return true;
}

}  // namespace quarlo
