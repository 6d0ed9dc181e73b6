// The rules every outbound fetch of the media services obeys on every hop: only http
// and https; never the engine itself (any of this machine's addresses with the
// engine's port); and for a caller that is not on the loopback interface, no loopback
// or link-local target. Targets are judged by the addresses their names resolve to,
// so a name cannot smuggle a forbidden address past the rules. Pure functions, no
// state, no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quarlo {

// Who asks, and where the engine itself listens.
struct OutboundPolicy {
  bool callerOnLoopback = false;
  std::uint16_t enginePort = 0;  // 0 when unknown: only the address rules apply
};

// True only for a peer on this machine's own loopback address (127.0.0.1, ::1 or its
// IPv4-mapped form). Other 127.x addresses, and a request not from a socket, count as
// callers from the network.
bool IsLoopbackCaller(std::string_view remoteAddress);

// An http or https address taken apart the way the download tool reads it.
struct FetchTarget {
  std::string host;  // lower-case; an IPv6 literal without its brackets
  std::uint16_t port = 0;
  bool ipv6Literal = false;
};

// The target of an address; none when the scheme is not http or https, or when the
// address holds anything that could be read two ways (control characters, blanks,
// backslashes, several "@", a host outside letters, digits, ".", "-", "_").
std::optional<FetchTarget> ParseFetchTarget(std::string_view url);

// True when a connection to `address` on `port` is allowed under `policy`; `own` is
// this machine's interface addresses.
bool AddressAllowed(const platform::IpAddress& address, std::uint16_t port,
                    const OutboundPolicy& policy, const std::vector<platform::IpAddress>& own);

}  // namespace quarlo
