// The plain request and response values the HTTP server hands to the routers, so
// routes and handlers are tested without sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlo {

namespace platform {
class ReadOnlyFile;
}

struct HttpRequest {
  std::string method;  // as received
  std::string path;    // target up to "?", not decoded; the root target "/" arrives as ""
  std::string query;   // raw text after "?", not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;  // peer IP
  // Set only in-process, for work the engine does on behalf of a party it already
  // admitted without a device key of its own (a team-sync relay's queued action):
  // the pairing check lets it pass, and every other rule treats the request by its
  // remoteAddress (which is then not an IP, so never this machine's own).
  bool admittedRemote = false;
  // True once the client has closed its end of the connection, so it can never read
  // the reply: long work (an outbound fetch, a download) polls it and stops early.
  // Unset when the request did not come from a socket (tests, replays).
  std::function<bool()> clientGone;

  bool ClientGone() const { return clientGone && clientGone(); }

  // First header of that name (case-insensitive); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file, streamed from disk after the headers (the
  // response owns it and closes it after sending); `body` is then ignored.
  std::shared_ptr<platform::ReadOnlyFile> bodyFile;
  // The server closes the connection after this reply even when the client would
  // keep it (a reply after which the process ends, say). Whether a connection stays
  // open is the server's decision: a "Connection" header set here is not sent.
  bool closeConnection = false;

  // Replaces a header of that name (case-insensitive) or adds it.
  void SetHeader(std::string_view name, std::string_view value);
  std::string Header(std::string_view name) const;  // "" when absent
};

}  // namespace quarlo
