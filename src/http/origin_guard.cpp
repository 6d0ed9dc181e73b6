// Cross-site protection. A browser page from another origin must not drive the engine:
// its requests carry a foreign Origin (or a "Sec-Fetch-Site" other than "same-origin"
// or "none"), and a DNS rebinding page reaches us under its own host name. Both are
// refused here, before any route runs, as is a request with two Host fields. Direct
// clients (curl, the interface itself, phones that load the interface by the PC's LAN
// address) send their own Host and a matching Origin.
#include "http/origin_guard.h"

#include <algorithm>

#include "http/reply.h"
#include "common/text.h"

namespace quarlo {
namespace {

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIpv4Literal(std::string_view name) {
  std::vector<std::string> parts = Split(name, '.');
  if (parts.size() != 4) return false;
  for (const std::string& part : parts) {
    if (!IsDigits(part) || part.size() > 3 || std::stoi(part) > 255) return false;
  }
  return true;
}

// The inside of "[...]": hex digits and colons, with an optional dotted IPv4 tail.
bool IsIpv6Literal(std::string_view name) {
  if (name.find(':') == std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == ':' || c == '.';
  });
}

struct HostParts {
  std::string name;
  std::string port;  // "" when the Host names none
  bool bracketed = false;
};

bool SplitHost(std::string_view host, HostParts& out) {
  if (host.empty()) return false;
  std::string_view rest;
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    out.name.assign(host.substr(1, close - 1));
    out.bracketed = true;
    rest = host.substr(close + 1);
  } else {
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos)
      return false;  // an IPv6 literal must be bracketed
    out.name.assign(host.substr(0, colon));
    if (colon != std::string_view::npos) rest = host.substr(colon);
  }
  if (rest.empty()) return !out.name.empty();
  if (rest.front() != ':' || !IsDigits(rest.substr(1))) return false;
  out.port.assign(rest.substr(1));
  return !out.name.empty();
}

bool IsOwnHost(std::string_view host, std::uint16_t servedPort, std::string_view hostName) {
  HostParts parts;
  if (!SplitHost(host, parts)) return false;
  // A Host without a port means the default port, which this engine does not serve
  // unless it was given port 80.
  std::uint64_t port = 80;
  if (!parts.port.empty()) {
    if (parts.port.size() > 5) return false;
    port = std::stoul(parts.port);
  }
  if (port != servedPort) return false;
  if (parts.bracketed) return IsIpv6Literal(parts.name);
  if (IsIpv4Literal(parts.name)) return true;
  std::string name = LowerAscii(parts.name);
  if (name == "localhost") return true;
  std::string own = LowerAscii(hostName);
  return !own.empty() && (name == own || name == own + ".local");
}

std::size_t CountHeaders(const HttpRequest& request, std::string_view name) {
  std::string wanted = LowerAscii(name);
  return static_cast<std::size_t>(
      std::count_if(request.headers.begin(), request.headers.end(),
                    [&](const auto& field) { return LowerAscii(field.first) == wanted; }));
}

}  // namespace

OriginVerdict CheckOrigin(const HttpRequest& request, std::uint16_t servedPort,
                          std::string_view hostName) {
  // Browsers always send Host, so a request without one comes from a direct client
  // (an HTTP/1.0 tool) and cannot be a rebinding page; an empty Host is refused.
  // Two Host fields leave the name ambiguous: a proxy or cache may act on the other.
  std::size_t hosts = CountHeaders(request, "Host");
  if (hosts > 1) return OriginVerdict::kUnknownHost;
  bool hasHost = hosts == 1;
  std::string host = request.Header("Host");
  if (hasHost && !IsOwnHost(host, servedPort, hostName)) return OriginVerdict::kUnknownHost;

  if (request.HasHeader("Origin")) {
    if (!hasHost) return OriginVerdict::kCrossSite;
    if (LowerAscii(request.Header("Origin")) != "http://" + LowerAscii(host))
      return OriginVerdict::kCrossSite;
  }
  // Browsers say where a request without an Origin came from. "same-site" is a page on
  // another port or a sibling name of the same host, which is another origin: only the
  // engine's own pages ("same-origin") and the user's own navigation ("none") may pass.
  if (request.HasHeader("Sec-Fetch-Site")) {
    std::string site = LowerAscii(Trim(request.Header("Sec-Fetch-Site")));
    if (site != "same-origin" && site != "none") return OriginVerdict::kCrossSite;
  }
  return OriginVerdict::kAllowed;
}

bool RefuseForeignRequest(const HttpRequest& request, std::uint16_t servedPort,
                          std::string_view hostName, HttpResponse& response) {
  switch (CheckOrigin(request, servedPort, hostName)) {
    case OriginVerdict::kAllowed:
      return false;
    case OriginVerdict::kUnknownHost:
      SendJsonError("Unknown host name.", 403, response);
      return true;
    case OriginVerdict::kCrossSite:
      SendJsonError("Cross-site requests are not allowed.", 403, response);
      return true;
  }
  return false;
}

}  // namespace quarlo
