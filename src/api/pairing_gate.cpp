// The pairing check: the PC's own window is trusted as the PC; every other address is
// a device that must show a paired device's key (the "quarlo_device" cookie), unless
// the owner has let any device on the network in. An unpaired device reaches only the
// pairing page and what it needs; a page load gets that page, anything else 401.
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "api/devices.h"
#include "common/files.h"
#include "common/text.h"
#include "http/http.h"
#include "media/outbound.h"
#include "platform/platform.h"

namespace quarlo {
namespace {

constexpr std::string_view kDeviceCookie = "quarlo_device";
constexpr const char* kNotPaired =
    R"({"ok":false,"error":"This device is not paired with Quarlo Pod yet.","pair":true})";

// What the pairing page loads, open to every device.
struct OpenPath {
  const char* method;
  const char* path;
};
constexpr OpenPath kOpenToUnpaired[] = {
    {"GET", "/pairing.js"},   {"GET", "/pairing.css"},  {"GET", "/app-icon.png"},
    {"GET", "/favicon.ico"},  {"GET", "/app-icon.ico"}, {"POST", "/api/pairing/pair"},
};

// Shown when the interface folder has no pairing page of its own.
constexpr const char* kFallbackPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Quarlo Pod</title>"
    "<p>This device is not paired with Quarlo Pod yet. On the PC, open Settings and "
    "choose Connect a phone.</p>";

// The value of a cookie in any Cookie header; none when absent.
std::optional<std::string> CookieValue(const HttpRequest& request, std::string_view name) {
  for (const auto& [header, value] : request.headers) {
    if (LowerAscii(header) != "cookie") continue;
    for (const std::string& pair : Split(value, ';')) {
      std::size_t equals = pair.find('=');
      if (equals == std::string::npos) continue;
      if (Trim(std::string_view(pair).substr(0, equals)) != name) continue;
      std::string found = Trim(std::string_view(pair).substr(equals + 1));
      if (found.size() >= 2 && found.front() == '"' && found.back() == '"') {
        found = found.substr(1, found.size() - 2);
      }
      return found;
    }
  }
  return std::nullopt;
}

// A browser opening a page (not a script's fetch): the app's own page, or any GET
// whose Accept asks for HTML.
bool IsPageLoad(const std::string& method, const HttpRequest& request) {
  if (method != "GET") return false;
  if (request.path.empty() || request.path == "/" || request.path == "/index.html") return true;
  return LowerAscii(request.Header("Accept")).find("text/html") != std::string::npos;
}

bool OpenToUnpaired(const std::string& method, const std::string& path) {
  for (const OpenPath& open : kOpenToUnpaired) {
    if (method == open.method && path == open.path) return true;
  }
  return false;
}

}  // namespace

bool TPodcastApiThread::FromThisPc(const HttpRequest& request) {
  return !request.admittedRemote && IsLoopbackCaller(request.remoteAddress);
}

bool TPodcastApiThread::DeviceAdmitted(const HttpRequest& request) {
  if (IsLoopbackCaller(request.remoteAddress) || request.admittedRemote) return true;
  if (devices_->OpenNetwork()) return true;
  std::optional<std::string> key = CookieValue(request, kDeviceCookie);
  return key && devices_->KnownKey(*key);
}

bool TPodcastApiThread::AdmitDevice(const HttpRequest& request, HttpResponse& response) {
  if (DeviceAdmitted(request)) return true;
  const std::string method = UpperAscii(request.method);
  if (OpenToUnpaired(method, request.path)) return true;
  if (!IsPageLoad(method, request)) {
    SendJson(kNotPaired, 401, response);
    return false;
  }
  std::optional<std::string> page = ReadFileBytes(platform::JoinPath(uiDir_, "pairing.html"));
  response.status = 401;
  response.contentType = "text/html; charset=utf-8";
  response.SetHeader("Connection", "close");
  response.SetHeader("Cache-Control", "no-store");
  response.bodyFile.reset();
  response.body = page ? std::move(*page) : std::string(kFallbackPage);
  return false;
}

}  // namespace quarlo
