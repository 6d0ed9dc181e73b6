// Reply helpers (JSON replies, file replies) and request readers (body object, query
// parameters, URL decoding) shared by the podcast API and the media router.
#include "http/reply.h"

#include <stdexcept>

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"

namespace quarlo {

// Clears any file body, so the JSON text is what goes out.
void SendJson(std::string_view text, int status, HttpResponse& response) {
  response.status = status;
  response.contentType = "application/json; charset=utf-8";
  response.SetHeader("Connection", "close");
  response.SetHeader("Cache-Control", "no-cache");
  response.bodyFile.reset();
  response.body.assign(text);
}

// The message passes through JsonEscape before it is placed between the quotes of the error field.
void SendJsonError(std::string_view message, int status, HttpResponse& response) {
  SendJson("{\"ok\":false,\"error\":\"" + JsonEscape(message) + "\"}", status, response);
}

void ServeFile(const std::string& path, const std::string& contentType, HttpResponse& response) {
  // A missing file gets a plain 404 with a text body, and the content type is left as it was.
  if (!platform::FileExists(path)) {
    response.status = 404;
    response.body = "Not found";
    response.bodyFile.reset();
    return;
  }
  std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  // A file that exists but cannot be read is a local failure, answered by the route
  // guard; the reply never names where the file lives.
  if (!file) throw std::runtime_error("Could not read the requested file.");
  response.status = 200;
  response.contentType = contentType;
  response.SetHeader("Connection", "close");
  // Fonts and images may be cached for a day (86400 seconds). Every other type must be checked
  // again.
  bool cacheable = StartsWith(contentType, "font/") || StartsWith(contentType, "image/");
  response.SetHeader("Cache-Control", cacheable ? "public, max-age=86400" : "no-cache");
  response.body.clear();
  response.bodyFile = std::move(file);
}

// A blank body, invalid JSON or a non-object value (an array or a number) gives false and leaves
// `out` untouched.
bool ParseBodyObject(std::string_view body, nlohmann::ordered_json& out) {
  if (Trim(body).empty()) return false;
  Json parsed;
  if (!ParseJson(body, parsed) || !parsed.is_object()) return false;
  out = std::move(parsed);
  return true;
}

// Keys are decoded, trimmed and compared case-insensitively, and the first match wins. For
// example, "A=1&a=2" with name "a" gives "1". Items without '=' are skipped. A missing name gives
// "", the same as an empty value.
std::string QueryParam(std::string_view query, std::string_view name) {
  if (Trim(query).empty()) return "";
  std::string wanted = LowerAscii(name);
  for (const std::string& item : Split(query, '&')) {
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = LowerAscii(Trim(UrlDecode(std::string_view(item).substr(0, eq))));
    if (key == wanted) return UrlDecode(std::string_view(item).substr(eq + 1));
  }
  return "";
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quarlo
