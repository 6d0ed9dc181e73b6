// The HTTP/1.1 server over Boost.Beast.
#include "api/http_server.h"

namespace quarlo {

struct HttpServer::Impl {};

HttpServer::HttpServer(Handler handler, HttpServerLimits limits) : impl_(new Impl) {}
HttpServer::~HttpServer() = default;
void HttpServer::Serve(std::uint16_t port, const std::function<void()>& onListening) {}
void HttpServer::Stop() {}
bool HttpServer::Active() const { return false; }

}  // namespace quarlo
