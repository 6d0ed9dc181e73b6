// Reply heads as the server writes them (the fields it owns, how the connection
// ends), the address check for this machine, and the ready-made 503 that refuses a
// connection without allocating.
#include <array>
#include <cctype>

#include "http/reply.h"
#include "http/server_parts.h"

namespace quarlo::http_internal {
namespace {

// Header texts never carry line breaks into the reply head.
void AppendHeaderText(std::string& head, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') head += c;
  }
}

// Fields the server writes itself.
bool IsServerField(std::string_view name) {
  return SameText(name, "Connection") || SameText(name, "Keep-Alive") ||
         SameText(name, "Content-Length") || SameText(name, "Transfer-Encoding") ||
         SameText(name, "X-Content-Type-Options") || SameText(name, "X-Frame-Options");
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ReplyHead(const HttpResponse& response, std::uint64_t contentLength,
                      Persistence persistence) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  beast::string_view reason = http::obsolete_reason(http::int_to_status(response.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  if (!response.contentType.empty()) {
    head += "Content-Type: ";
    AppendHeaderText(head, response.contentType);
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    if (IsServerField(name)) continue;
    AppendHeaderText(head, name);
    head += ": ";
    AppendHeaderText(head, value);
    head += "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(contentLength);
  if (persistence.keepAlive) {
    // The client learns the idle limit, so it stops reusing the connection in time.
    head += "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=";
    head += std::to_string(persistence.idleSeconds);
  } else {
    head += "\r\nConnection: close";
  }
  head +=
      "\r\nX-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n\r\n";
  return head;
}

bool IsThisMachine(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == asio::ip::address_v4::loopback();
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
}

const std::string& BusyReply() {
  static const std::string reply = [] {
    HttpResponse response;
    SendJsonError("Too many connections; try again shortly.", 503, response);
    response.SetHeader("Retry-After", "2");
    return ReplyHead(response, response.body.size()) + response.body;
  }();
  return reply;
}

// Answers 503 without waiting for anything and closes: whatever the client already
// sent is read first, so the reply is not lost to a reset.
void Refuse(tcp::socket& socket) {
  ErrorCode ignored;
  socket.non_blocking(true, ignored);
  std::array<char, 4096> sink;
  socket.read_some(asio::buffer(sink), ignored);
  socket.write_some(asio::buffer(BusyReply()), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace quarlo::http_internal
