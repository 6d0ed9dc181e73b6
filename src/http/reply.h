// Reply and request helpers shared by the podcast API and the media router.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "http/types.h"

namespace quarlo {

// JSON reply: status, "application/json; charset=utf-8", "Connection: close",
// "Cache-Control: no-cache", body sent as given.
void SendJson(std::string_view text, int status, HttpResponse& response);
// {"ok":false,"error":"<message>"} with the message escaped as a JSON string.
void SendJsonError(std::string_view message, int status, HttpResponse& response);
// Streams a file from disk; 404 "Not found" when it does not exist.
void ServeFile(const std::string& path, const std::string& contentType, HttpResponse& response);

// The request body as a JSON object; false when blank, not JSON or not an object.
bool ParseBodyObject(std::string_view body, nlohmann::ordered_json& out);
// The first parameter of that name (names compared lower-cased, trimmed, decoded);
// "" when absent.
std::string QueryParam(std::string_view query, std::string_view name);
// "+" is a space, "%XX" a byte; a "%" without two hex digits stays literal.
std::string UrlDecode(std::string_view text);

}  // namespace quarlo
