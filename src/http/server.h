// A small HTTP/1.1 server: an accept loop, one thread per connection, one request
// per connection (every reply closes it). Boost.Beast stays inside server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/types.h"

namespace quarlo {

struct HttpServerLimits {
  std::size_t maxHeaderBytes = 64 * 1024;          // beyond: 431
  std::size_t maxBodyBytes = 256ull * 1024 * 1024;  // beyond: 413
  int headTimeoutMs = 30000;  // a client that sends no complete head in time is dropped
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  HttpServer(Handler handler, HttpServerLimits limits = {});
  ~HttpServer();  // stops the accept loop and waits for connections still being served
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
