// Name resolution (GetAddrInfoW) and this machine's interface addresses
// (GetAdaptersAddresses), both returned as plain address values so the rules that
// judge them stay portable.
#include <winsock2.h>

#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include "platform/platform.h"
#include "platform/socket_address.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {

// Parses IPv4 first, then IPv6, into the same bytes buffer, and sets text to inet_ntop's canonical
// form, so "0:0:0:0:0:0:0:1" is stored as "::1".
std::optional<IpAddress> ParseIpAddress(const std::string& text) {
  win32::EnsureWinsock();
  IpAddress out;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
    char canonical[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, out.bytes.data(), canonical, sizeof canonical);
    out.text = canonical;
    return out;
  }
  // Reached only when the IPv4 parse fails; v6 records which family the bytes hold.
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    char canonical[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, out.bytes.data(), canonical, sizeof canonical);
    out.v6 = true;
    out.text = canonical;
    return out;
  }
  // Neither family parses, as with a host name.
  return std::nullopt;
}

// An empty host, a failed Winsock start or any GetAddrInfoW error all yield an empty vector, so
// callers cannot tell an unknown host from a failed lookup.
std::vector<IpAddress> ResolveHost(const std::string& host) {
  std::vector<IpAddress> found;
  if (host.empty() || !win32::EnsureWinsock()) return found;
  ADDRINFOW hints = {};
  hints.ai_family = AF_UNSPEC;
  // The stream hint keeps the result from repeating each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  if (::GetAddrInfoW(win32::Widen(host).c_str(), nullptr, &hints, &list) != 0) return found;
  for (ADDRINFOW* item = list; item != nullptr; item = item->ai_next) {
    // Entries that FromSockaddr turns down are skipped.
    if (std::optional<IpAddress> address = FromSockaddr(item->ai_addr)) {
      AddOnce(found, std::move(*address));
    }
  }
  ::FreeAddrInfoW(list);
  return found;
}

// GetAdaptersAddresses writes the size it needs into size when the buffer is too small, so each
// retry uses that size.
std::vector<IpAddress> InterfaceAddresses() {
  std::vector<IpAddress> found;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::string buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // Retries happen only on ERROR_BUFFER_OVERFLOW and at most four times; if the fourth attempt
  // still overflows, the check below returns an empty list.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, '\0');
    result = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // On this or any other error the list is empty, and loopback is not added either.
  if (result != NO_ERROR) return found;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      if (std::optional<IpAddress> address = FromSockaddr(unicast->Address.lpSockaddr)) {
        AddOnce(found, std::move(*address));
      }
    }
  }
  // Loopback is always this machine's, even where no adapter lists it.
  if (auto loopback = ParseIpAddress("127.0.0.1")) AddOnce(found, std::move(*loopback));
  if (auto loopback = ParseIpAddress("::1")) AddOnce(found, std::move(*loopback));
  return found;
}

}  // namespace quarlo::platform
