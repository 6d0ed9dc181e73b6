// Inside the platform layer only: the address values both halves' resolvers return,
// read from the system's socket address structures.
#pragma once

#include <optional>
#include <vector>

#include "platform/platform.h"

struct sockaddr;

namespace quarlo::platform {

// An IPv4 or IPv6 socket address as an address value; nullopt for other families.
std::optional<IpAddress> FromSockaddr(const sockaddr* address);
// Appends the address unless the list already holds it.
void AddOnce(std::vector<IpAddress>& list, IpAddress address);

}  // namespace quarlo::platform
