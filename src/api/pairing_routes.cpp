// "/api/pairing/…": a device pairs with the code the PC shows; the PC makes codes,
// lists, renames and removes paired devices and sets the open-network setting. Only
// pairing itself is open to other devices; the rest answers the PC alone. The device
// store guards its own state.
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/devices.h"
#include "common/json.h"
#include "common/text.h"
#include "http/http.h"
#include "suite/suite.h"

namespace quarlo {
namespace {

// Ten years: the key is the device's until the PC removes it.
constexpr const char* kDeviceCookieAttributes = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=315360000";

void SendDocument(const Json& document, int status, HttpResponse& response) {
  SendJson(DumpJson(document), status, response);
}

// Replies 200 with the open-network flag and, for each paired device, its id, name, browser,
// pairedAt and lastSeen; the device key is not among the fields, so the PC's list never hands out
// cookies.
void SendDeviceList(TPairedDevices& devices, HttpResponse& response) {
  Json list = Json::array();
  for (const PairedDevice& device : devices.Devices()) {
    list.push_back({{"id", device.id},
                    {"name", device.name},
                    {"browser", device.browser},
                    {"pairedAt", device.pairedAt},
                    {"lastSeen", device.lastSeen}});
  }
  SendDocument({{"ok", true}, {"openNetwork", devices.OpenNetwork()}, {"devices", std::move(list)}},
               200, response);
}

// Turns a failed outcome into the message shown on the device. kNoCode and any outcome not listed
// fall to the default text, so kPaired and kNotSaved must be handled before calling it, as Pair
// does.
const char* PairFailure(PairOutcome outcome) {
  switch (outcome) {
    case PairOutcome::kWrongCode:
      return "That code is not right. Check the code shown on the PC and try again.";
    case PairOutcome::kExpired:
      return "That code has expired. On the PC, open Settings, Connect a phone, and make a new "
             "code.";
    case PairOutcome::kTooManyTries:
      return "Too many wrong codes were tried. On the PC, open Settings, Connect a phone, and "
             "make a new code.";
    case PairOutcome::kNoCode:
    default:
      return "There is no pairing code to use. On the PC, open Settings and choose Connect a "
             "phone to show one.";
  }
}

// A body that does not parse, or whose trimmed code is empty, is refused with 400 before the
// device store is asked. The code is passed trimmed, the name as sent, and the User-Agent is
// passed along with them.
void Pair(TPairedDevices& devices, const HttpRequest& request, HttpResponse& response) {
  Json body;
  if (!ParseBodyObject(request.body, body) || JsonTrimmedStr(body, "code").empty()) {
    SendJsonError("Enter the code shown on the PC.", 400, response);
    return;
  }
  PairResult result =
      devices.Pair(JsonTrimmedStr(body, "code"), JsonStr(body, "name"), request.Header("User-Agent"));
  // A failed save is answered 500, as the PC's own failure. A wrong, expired, overused or missing
  // code is answered 403, as the device's failure.
  if (result.outcome == PairOutcome::kNotSaved) {
    SendJsonError("The PC could not save this device. Try again.", 500, response);
    return;
  }
  if (result.outcome != PairOutcome::kPaired) {
    SendJsonError(PairFailure(result.outcome), 403, response);
    return;
  }
  SendDocument({{"ok", true}, {"device", {{"id", result.id}, {"name", result.name}}}}, 200, response);
  // The new key goes back only in an HttpOnly, SameSite=Strict cookie that lasts ten years. Later
  // requests show that cookie to AdmitDevice, which looks it up among the known keys.
  response.SetHeader("Set-Cookie", "quarlo_device=" + result.key + kDeviceCookieAttributes);
}

}  // namespace

// Returns false for paths outside the prefix and for method and action pairs it does not know, so
// the request falls through to the later routers and finally to 404. Once a known route matches,
// it always answers and returns true.
bool TPodcastApiThread::HandlePairingApi(const std::string& method, const HttpRequest& request,
                                         HttpResponse& response) {
  constexpr std::string_view kPrefix = "/api/pairing/";
  if (!StartsWith(request.path, kPrefix)) return false;
  const std::string action = request.path.substr(kPrefix.size());
  TPairedDevices& devices = *devices_;

  // Pairing is the one route here that an unpaired device may call, so it runs before the
  // FromThisPc check.
  if (action == "pair") {
    if (method != "POST") return false;
    Pair(devices, request, response);
    return true;
  }
  const bool read = method == "GET" && action == "devices";
  const bool write = method == "POST" && (action == "code" || action == "rename" ||
                                          action == "remove" || action == "open-network");
  if (!read && !write) return false;
  // Management needs the caller to be the PC itself, meaning loopback and not admitted as remote;
  // a paired phone gets 403.
  if (!FromThisPc(request)) {
    SendJsonError("Only the PC running Quarlo Pod can manage paired devices.", 403, response);
    return true;
  }
  if (read) {
    SendDeviceList(devices, response);
    return true;
  }
  if (action == "code") {
    PairingCode code = devices.NewCode();
    std::string address = manager_ ? manager_->LanAddress() : std::string("127.0.0.1");
    std::string url =
        "http://" + address + ":" + std::to_string(Port()) + "/?pair=" + code.code;
    SendDocument({{"ok", true}, {"code", code.code}, {"expiresAt", code.expiresAt}, {"url", url}},
                 200, response);
    return true;
  }

  // Every remaining action needs a JSON object body; a body that does not parse is answered 400.
  Json body;
  if (!ParseBodyObject(request.body, body)) {
    SendJsonError("Could not read that request.", 400, response);
    return true;
  }
  if (action == "open-network") {
    auto enabled = body.find("enabled");
    // Only a JSON boolean is accepted, so a string "true" or the number 1 is refused with 400.
    if (enabled == body.end() || !enabled->is_boolean()) {
      SendJsonError("Could not read that request.", 400, response);
      return true;
    }
    if (!devices.SetOpenNetwork(enabled->get<bool>())) {
      SendJsonError("Could not save that setting right now.", 500, response);
      return true;
    }
    SendDeviceList(devices, response);
    return true;
  }
  // The id is looked up in the current list first, so an id that is not there gets 404 before any
  // change is tried.
  const std::string id = JsonTrimmedStr(body, "id");
  bool known = false;
  for (const PairedDevice& device : devices.Devices()) known = known || device.id == id;
  if (!known) {
    SendJsonError("That device is not paired any more.", 404, response);
    return true;
  }
  if (action == "rename") {
    // A name that CleanDeviceName reduces to nothing is refused with 400, yet Rename still
    // receives the name as sent.
    if (CleanDeviceName(JsonStr(body, "name")).empty()) {
      SendJsonError("Give the device a name.", 400, response);
      return true;
    }
    if (!devices.Rename(id, JsonStr(body, "name"))) {
      SendJsonError("Could not rename that device right now.", 500, response);
      return true;
    }
  } else if (!devices.Remove(id)) {
    // The device is out already; only the file could not be written.
    SendJsonError("The device was removed, but the PC could not save the change.", 500,
                  response);
    return true;
  }
  // A successful rename or remove answers with the fresh device list, just as open-network does.
  SendDeviceList(devices, response);
  return true;
}

}  // namespace quarlo
