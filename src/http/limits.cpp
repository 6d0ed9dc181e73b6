// The server's limits at work: the connection cap sized from the descriptor limit,
// the per-address and loopback shares of it, the budget for request bodies held at
// once, and cutting connections at shutdown. Shared::mutex guards all of it.
#include "http/server_parts.h"

namespace quarlo::http_internal {
namespace {

// What one connection may hold open: its socket, its thread's I/O context (an event
// queue, a wake-up descriptor and a timer descriptor) and what a handler opens while
// it runs (the file it serves, the pipes of a child program, a download's file).
constexpr std::uint64_t kDescriptorsPerConnection = 7;
// Kept for everything else (the store, the listening socket, recordings, children):
// this many plus an eighth of the limit.
constexpr std::uint64_t kDescriptorsKept = 64;
constexpr std::size_t kConnectionCeiling = 4096;

}  // namespace

std::size_t ConnectionCapFor(std::uint64_t descriptors) {
  if (descriptors == 0) descriptors = 1024;  // unknown: the common default
  std::uint64_t kept = kDescriptorsKept + descriptors / 8;
  if (descriptors <= kept + kDescriptorsPerConnection) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      (descriptors - kept) / kDescriptorsPerConnection, kConnectionCeiling));
}

bool Shared::HoldBody(std::size_t more) {
  std::lock_guard<std::mutex> lock(mutex);
  if (more > limits.maxHeldBodyBytes - std::min(heldBodyBytes, limits.maxHeldBodyBytes)) {
    return false;
  }
  heldBodyBytes += more;
  return true;
}

void Shared::DropBody(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  heldBodyBytes -= std::min(bytes, heldBodyBytes);
}

bool Shared::Admit(const std::string& address, bool local) {
  if (quitting || active >= connectionCap) return false;
  if (local) {
    ++activeLocal;
  } else {
    std::size_t reserve = std::min(limits.loopbackReserve, connectionCap / 2);
    if (active - activeLocal >= connectionCap - reserve) return false;
    std::size_t& count = perAddress[address];
    if (count >= limits.maxConnectionsPerAddress) {
      if (count == 0) perAddress.erase(address);
      return false;
    }
    ++count;
  }
  ++active;
  return true;
}

void Shared::Release(const std::string& address, bool local) {
  --active;
  if (local) {
    --activeLocal;
    return;
  }
  auto found = perAddress.find(address);
  if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
}

void Shared::Cut(Phase phase) {
  for (LiveConnection* connection : live) {
    if (connection->phase != phase) continue;
    connection->cut = true;
    connection->context->stop();
  }
}

}  // namespace quarlo::http_internal
