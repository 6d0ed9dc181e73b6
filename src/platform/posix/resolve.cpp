// Name resolution (getaddrinfo) and this machine's interface addresses (getifaddrs),
// both returned as plain address values so the rules that judge them stay portable.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/platform.h"
#include "platform/socket_address.h"

namespace quarlo::platform {

// IPv4 is tried first, then IPv6. The text is rebuilt by inet_ntop in canonical form, so "0:0::1"
// comes back as "::1", and v6 stays false for IPv4.
std::optional<IpAddress> ParseIpAddress(const std::string& text) {
  IpAddress out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    char canonical[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, out.bytes.data(), canonical, sizeof canonical);
    out.text = canonical;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    char canonical[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, out.bytes.data(), canonical, sizeof canonical);
    out.v6 = true;
    out.text = canonical;
    return out;
  }
  return std::nullopt;
}

std::vector<IpAddress> ResolveHost(const std::string& host) {
  std::vector<IpAddress> found;
  // An empty host is not looked up at all and yields an empty list.
  if (host.empty()) return found;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo gives each address once per socket type; limiting it to
  // stream keeps one entry per address.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  // On failure no list was allocated, so returning here needs no freeaddrinfo.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (struct addrinfo* item = list; item != nullptr; item = item->ai_next) {
    // Entries are converted while the list is still allocated, because ai_addr points into memory
    // that freeaddrinfo releases.
    if (std::optional<IpAddress> address = FromSockaddr(item->ai_addr)) {
      AddOnce(found, std::move(*address));
    }
  }
  ::freeaddrinfo(list);
  return found;
}

std::vector<IpAddress> InterfaceAddresses() {
  std::vector<IpAddress> found;
  struct ifaddrs* list = nullptr;
  // A failed getifaddrs gives an empty list, the same as a machine with no addresses.
  if (::getifaddrs(&list) != 0) return found;
  for (struct ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    // Each entry's ifa_addr is converted before freeifaddrs releases the list it points into.
    if (std::optional<IpAddress> address = FromSockaddr(item->ifa_addr)) {
      AddOnce(found, std::move(*address));
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace quarlo::platform
