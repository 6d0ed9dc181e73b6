// Socket addresses as address values, the same for both platform halves: only where
// the structures are declared differs.
#include "platform/socket_address.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>

namespace quarlo::platform {

// Turns system socket addresses into IpAddress values and keeps resolver lists free of repeats.
// FromSockaddr copies the raw 4 or 16 address bytes and the inet_ntop text, giving nullopt for a
// null pointer, any family but IPv4 or IPv6, or failed formatting. AddOnce matches on family flag
// and bytes only, never the text.
std::optional<IpAddress> FromSockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress out;
  // Sized for the longest IPv6 text, so either family fits.
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.bytes.data(), &v4->sin_addr, 4);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::nullopt;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  out.text = text;
  return out;
}

// Each call scans the whole list, so adding n addresses takes about n²/2 comparisons.
void AddOnce(std::vector<IpAddress>& list, IpAddress address) {
  bool seen = std::any_of(list.begin(), list.end(), [&](const IpAddress& known) {
    return known.v6 == address.v6 && known.bytes == address.bytes;
  });
  if (!seen) list.push_back(std::move(address));
}

}  // namespace quarlo::platform
