// The TCP connect probe (a non-blocking connect with a time limit, closed at once)
// and the check whether a connection's peer has gone away.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

bool ProbeAddress(const struct addrinfo& address, std::uint64_t deadline) {
  int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
  if (fd < 0) return false;
  bool accepted = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!accepted && errno == EINPROGRESS) {
    struct pollfd watch = {fd, POLLOUT, 0};
    for (;;) {
      std::uint64_t now = TickMs();
      int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
      int ready = ::poll(&watch, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  ::close(fd);
  return accepted;
}

}  // namespace

bool TcpConnectProbe(const std::string& host, std::uint16_t port, int timeoutMs) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
  bool accepted = false;
  for (struct addrinfo* item = found; item != nullptr && !accepted; item = item->ai_next) {
    accepted = ProbeAddress(*item, deadline);
  }
  ::freeaddrinfo(found);
  return accepted;
}

bool SocketPeerClosed(std::intptr_t nativeSocket) {
  if (nativeSocket < 0) return false;
  struct pollfd watch = {static_cast<int>(nativeSocket), POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&watch, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable without a hang-up mark: data the client sent after its request, or
  // the end of the stream on systems without POLLRDHUP.
  char byte;
  ssize_t got = ::recv(static_cast<int>(nativeSocket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace quarlo::platform
