// A small HTTP/1.1 server: an accept loop, one thread per connection, persistent
// connections (requests may be pipelined) with a short idle limit, and caps and
// deadlines against hostile clients. Boost.Beast stays inside src/http/*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/types.h"

namespace quarlo {

struct HttpServerLimits {
  std::size_t maxHeaderBytes = 64 * 1024;           // beyond: 431
  std::size_t maxBodyBytes = 256ull * 1024 * 1024;  // beyond: 413
  // The whole request head must arrive within this time (one deadline, not one per
  // read); a client that is silent or dribbles its head is dropped.
  int headTimeoutMs = 30000;
  // A kept-alive connection may wait this long for its next request to begin; then
  // it is closed. Once the next request's first byte is in, the head deadline holds.
  int idleTimeoutMs = 5000;
  // After the head the body must keep coming: at least bodyMinBytes in every
  // bodyWindowMs (a sliding window), so a body trickled a byte at a time cannot hold
  // a connection for ever. A phone on poor Wi-Fi sends far more than this.
  int bodyWindowMs = 15000;
  std::size_t bodyMinBytes = 16 * 1024;
  // Open connections at once, in total: 0 takes as many as the process's descriptor
  // limit allows (each connection's socket, its thread's event queue and what a
  // handler opens are counted). Beyond the cap the newest is answered 503 and closed.
  std::size_t maxConnections = 0;
  // Open connections from one client address (a browser opens about six, plus a
  // long poll per page). This machine's own address, 127.0.0.1, is exempt.
  std::size_t maxConnectionsPerAddress = 32;
  // Of the total, connections only 127.0.0.1 may take, so that a crowd of other
  // devices never locks the engine's own window out (at most half the total).
  std::size_t loopbackReserve = 16;
  // Request bodies held in memory at once, over every connection: a body that would
  // take the total past this is refused with 503 (the sender may try again), so a few
  // large or slow uploads cannot take the machine's memory between them.
  std::size_t maxHeldBodyBytes = 512ull * 1024 * 1024;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  // Sees each request's head before its body is read (the request has no body yet):
  // false refuses it with `refusal`, and its body is never read; otherwise it may
  // lower `bodyLimit` to what the route takes.
  using HeadCheck =
      std::function<bool(const HttpRequest& head, HttpResponse& refusal, std::size_t& bodyLimit)>;

  HttpServer(Handler handler, HttpServerLimits limits = {}, HeadCheck headCheck = {});
  // Stops the accept loop and returns only once every handler call has returned:
  // connections still waiting for their request are cut at once, replies still being
  // written get a short grace. Waits for a Serve still running on another thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 0.0.0.0:port and serves until Stop; throws std::runtime_error when the
  // port cannot be bound. `onListening` runs once the socket listens.
  void Serve(std::uint16_t port, const std::function<void()>& onListening = {});
  void Stop();
  bool Active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarlo
