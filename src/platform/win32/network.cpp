// The socket library, the TCP connect probe (a non-blocking connect with a time
// limit, closed at once) and the check whether a connection's peer has gone away.
// <winsock2.h> comes before <windows.h>, whose old socket declarations it replaces.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace win32 {
namespace {

// Started before main (the engine's first step) and stopped after it returns.
struct SocketLibrary {
  SocketLibrary() {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketLibrary() {
    if (started) ::WSACleanup();
  }
  bool started = false;
};

}  // namespace

bool EnsureWinsock() {
  static SocketLibrary library;
  return library.started;
}

namespace {
// Starts it during static initialisation, so it runs before any thread exists.
[[maybe_unused]] const bool g_socketsStarted = EnsureWinsock();
}  // namespace

}  // namespace win32

namespace {

bool ProbeAddress(const ADDRINFOW& address, std::uint64_t deadline) {
  SOCKET fd = ::WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr, 0,
                           WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  ::ioctlsocket(fd, FIONBIO, &nonBlocking);
  bool accepted = ::connect(fd, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0;
  if (!accepted && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    std::uint64_t now = TickMs();
    std::uint64_t left = now >= deadline ? 0 : deadline - now;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(fd, &writable);
    FD_SET(fd, &failed);
    timeval wait;
    wait.tv_sec = static_cast<long>(left / 1000);
    wait.tv_usec = static_cast<long>((left % 1000) * 1000);
    // A refused connect shows in the failure set; an accepted one in the writable set.
    if (::select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(fd, &writable)) {
      int error = 0;
      int length = sizeof(error);
      accepted =
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
          error == 0;
    }
  }
  ::closesocket(fd);
  return accepted;
}

}  // namespace

bool TcpConnectProbe(const std::string& host, std::uint16_t port, int timeoutMs) {
  if (!win32::EnsureWinsock()) return false;
  ADDRINFOW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  std::wstring service = std::to_wstring(port);
  if (::GetAddrInfoW(win32::Widen(host).c_str(), service.c_str(), &hints, &found) != 0) {
    return false;
  }
  std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(timeoutMs > 0 ? timeoutMs : 0);
  bool accepted = false;
  for (ADDRINFOW* item = found; item != nullptr && !accepted; item = item->ai_next) {
    accepted = ProbeAddress(*item, deadline);
  }
  ::FreeAddrInfoW(found);
  return accepted;
}

bool SocketPeerClosed(std::intptr_t nativeSocket) {
  SOCKET fd = static_cast<SOCKET>(nativeSocket);
  if (fd == INVALID_SOCKET) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval now = {0, 0};
  if (::select(0, &readable, nullptr, nullptr, &now) <= 0) return false;
  // Readable: either data the client sent after its request, or its end or reset.
  char byte;
  int got = ::recv(fd, &byte, 1, MSG_PEEK);
  if (got == 0) return true;
  if (got > 0) return false;
  int error = ::WSAGetLastError();
  return error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSAEINPROGRESS;
}

}  // namespace quarlo::platform
