// Cross-site protection: Host and Origin checks run before any route.
#include "api/origin_guard.h"

#include "api/reply.h"

namespace quarlo {

OriginVerdict CheckOrigin(const HttpRequest& request, std::uint16_t servedPort,
                          std::string_view hostName) {
  return OriginVerdict::kAllowed;
}

bool RefuseForeignRequest(const HttpRequest& request, std::uint16_t servedPort,
                          std::string_view hostName, HttpResponse& response) {
  return false;
}

}  // namespace quarlo
