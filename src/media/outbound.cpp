// Judging outbound targets: taking an address apart as the download tool does, and
// classifying the IP addresses a host resolves to. Stateless.
#include "media/outbound.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace quarlo {

namespace {

using platform::IpAddress;

// The IPv4 address an IPv6 one stands for: the IPv4-mapped ::ffff:a.b.c.d and the old
// IPv4-compatible ::a.b.c.d forms (which makes :: and ::1 read as 0.0.0.0 and
// 0.0.0.1, both "this host"). Anything else is returned as it is.
IpAddress Unmapped(const IpAddress& address) {
  if (!address.v6) return address;
  const auto& b = address.bytes;
  bool zeroPrefix = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  bool mapped = zeroPrefix && b[10] == 0xFF && b[11] == 0xFF;
  bool compatible = zeroPrefix && b[10] == 0 && b[11] == 0;
  if (!mapped && !compatible) return address;
  IpAddress v4;
  // The last four bytes hold the IPv4 address.
  std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
  return v4;
}

// Loopback and "this host" (0.0.0.0/8, which connects to the local machine).
bool IsLoopback(const IpAddress& address) {
  IpAddress a = Unmapped(address);
  if (!a.v6) return a.bytes[0] == 127 || a.bytes[0] == 0;
  return false;  // ::1 and :: were unmapped above
}

bool IsLinkLocal(const IpAddress& address) {
  IpAddress a = Unmapped(address);
  if (!a.v6) return a.bytes[0] == 169 && a.bytes[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 through febf match and fec0 does
  // not.
  return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;  // fe80::/10
}

bool SameAddress(const IpAddress& left, const IpAddress& right) {
  IpAddress a = Unmapped(left);
  IpAddress b = Unmapped(right);
  if (a.v6 != b.v6) return false;
  std::size_t length = a.v6 ? 16 : 4;
  return std::equal(a.bytes.begin(), a.bytes.begin() + length, b.bytes.begin());
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::optional<std::uint16_t> ParsePort(std::string_view text, std::uint16_t fallback) {
  // Empty text means the address names no port, so the scheme's default is used.
  if (text.empty()) return fallback;
  // More than five digits cannot be a port, and the limit also keeps the sum below overflow.
  if (text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Port 0 and values such as 65536 or 99999 are refused.
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

bool IsLoopbackCaller(std::string_view remoteAddress) {
  return remoteAddress == "127.0.0.1" || remoteAddress == "::1" ||
         remoteAddress == "::ffff:127.0.0.1";
}

std::optional<FetchTarget> ParseFetchTarget(std::string_view url) {
  for (char c : url) {
    // Any byte at or below space, or DEL, rejects the whole address, even when it sits in the path
    // or query.
    if (static_cast<unsigned char>(c) <= 32 || c == 0x7F) return std::nullopt;
  }
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  std::string scheme = LowerAscii(url.substr(0, schemeEnd));
  std::uint16_t defaultPort;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return std::nullopt;
  }

  std::string_view rest = url.substr(schemeEnd + 3);
  // The authority ends at the first '/', '?' or '#'; when there is none, it runs to the end.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;
  std::size_t at = authority.find('@');
  // User information before a single '@' is dropped, so the host is read after it; a second '@'
  // would make the host ambiguous.
  if (at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    authority.remove_prefix(at + 1);
  }

  FetchTarget target;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Only a bracketed literal that parses as IPv6 is accepted, and anything after ']' must be ':'
    // and a port.
    std::string literal(authority.substr(1, close - 1));
    std::optional<IpAddress> parsed = platform::ParseIpAddress(literal);
    if (!parsed || !parsed->v6) return std::nullopt;
    target.host = LowerAscii(literal);
    target.ipv6Literal = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return std::nullopt;
    target.host = LowerAscii(host);
  }
  std::optional<std::uint16_t> port = ParsePort(portText, defaultPort);
  if (!port) return std::nullopt;
  target.port = *port;
  return target;
}

bool AddressAllowed(const IpAddress& address, std::uint16_t port, const OutboundPolicy& policy,
                    const std::vector<IpAddress>& own) {
  // A caller from the network may not reach loopback or link-local targets; a loopback caller may.
  if (!policy.callerOnLoopback && (IsLoopback(address) || IsLinkLocal(address))) return false;
  // Once the engine's port is known, no loopback address and none of this machine's own addresses
  // may be reached on it, even by a loopback caller.
  if (policy.enginePort != 0 && port == policy.enginePort) {
    if (IsLoopback(address)) return false;
    for (const IpAddress& mine : own) {
      if (SameAddress(address, mine)) return false;
    }
  }
  return true;
}

}  // namespace quarlo
