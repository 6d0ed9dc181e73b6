// Cross-site protection for every request: a foreign Origin (or a browser fetch that
// is not "same-origin" or "none") and a Host name that is not this engine's (DNS
// rebinding, or two Host fields) are refused before any route runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/types.h"

namespace quarlo {

enum class OriginVerdict { kAllowed, kUnknownHost, kCrossSite };

// `servedPort` is the port this engine listens on; `hostName` is this machine's host
// name ("" when unknown).
OriginVerdict CheckOrigin(const HttpRequest& request, std::uint16_t servedPort,
                          std::string_view hostName);

// Fills the 403 reply and returns true when the request is refused.
bool RefuseForeignRequest(const HttpRequest& request, std::uint16_t servedPort,
                          std::string_view hostName, HttpResponse& response);

}  // namespace quarlo
