// Raw-socket clients for the HTTP server tests and a server on a free port: one
// exchange per connection (Talk), or a connection kept for several requests
// (KeptClient), each read with a deadline so no test hangs on the server.
#pragma once

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "http/server.h"

namespace quarlo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A client socket connected to the server from `from`: every 127.x address is this
// machine, and 127.0.0.2, 127.0.0.3… stand in for other devices on the network.
inline tcp::socket Connect(asio::io_context& context, std::uint16_t port,
                           const char* from = "127.0.0.1") {
  tcp::socket socket(context);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// What the server sends on a connection within `wait`; "" when it sends nothing.
inline std::string ReadWithin(tcp::socket& socket, std::chrono::milliseconds wait) {
  auto& context = static_cast<asio::io_context&>(socket.get_executor().context());
  std::array<char, 4096> buffer;
  std::string got;
  bool done = false;
  socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code, std::size_t n) {
    got.assign(buffer.data(), n);
    done = true;
  });
  context.restart();
  context.run_for(wait);
  if (!done) {
    socket.cancel();
    context.restart();
    context.run();
  }
  return got;
}

inline int StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}
inline std::string BodyAfterHead(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The length of the first whole reply at the start of `bytes` (head and a body of
// its Content-Length), or nullopt while it is incomplete.
inline std::optional<std::size_t> WholeReplyLength(const std::string& bytes) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::size_t length = 0;
  std::size_t field = bytes.find("\r\nContent-Length: ");
  if (field != std::string::npos && field < end) length = std::stoul(bytes.substr(field + 18));
  if (bytes.size() < end + 4 + length) return std::nullopt;
  return end + 4 + length;
}
inline bool KeepsAlive(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  std::size_t field = reply.find("\r\nConnection: keep-alive\r\n");
  return field != std::string::npos && field < end;
}

// Sends the bytes, then reads until the server closes, or until a whole reply that
// keeps the connection open has arrived (or the deadline passes).
struct Exchange {
  std::string reply;
  bool closed = false;  // the server ended the connection before the deadline
};

inline Exchange Talk(std::uint16_t port, const std::string& bytes, bool closeAfterSend = false,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10),
                     const char* from = "127.0.0.1") {
  asio::io_context context;
  tcp::socket socket = Connect(context, port, from);
  if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
  if (closeAfterSend) return {};
  Exchange result;
  std::array<char, 65536> buffer;
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      result.reply.append(buffer.data(), n);
      if (ec) {
        result.closed = true;
        return;
      }
      if (KeepsAlive(result.reply) && WholeReplyLength(result.reply)) return;
      readMore();
    });
  };
  readMore();
  context.run_for(deadline);
  return result;
}

// One connection kept for several requests: replies are read one at a time.
class KeptClient {
 public:
  explicit KeptClient(std::uint16_t port, const char* from = "127.0.0.1")
      : socket_(Connect(context_, port, from)) {}

  bool Send(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // The next whole reply; "" when the connection closed or `wait` passed first.
  std::string NextReply(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!WholeReplyLength(pending_)) {
      if (closed_ || !ReadSome(deadline)) return "";
    }
    std::size_t length = *WholeReplyLength(pending_);
    std::string reply = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }
  // True when the server ends the connection within `wait` with nothing more sent.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!closed_ && pending_.empty() && ReadSome(deadline)) {
    }
    return closed_ && pending_.empty();
  }
  tcp::socket& Socket() { return socket_; }

 private:
  // Reads what arrives before the deadline; false when nothing did.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    std::array<char, 65536> buffer;
    bool done = false;
    socket_.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      pending_.append(buffer.data(), n);
      if (ec) closed_ = true;
      done = true;
    });
    context_.restart();
    context_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      context_.restart();
      context_.run();
      return false;
    }
    return true;
  }

  asio::io_context context_;
  tcp::socket socket_;
  std::string pending_;
  bool closed_ = false;
};

// A server on a free 19xxx port, serving on its own thread.
class RunningServer {
 public:
  RunningServer(HttpServer::Handler handler, HttpServerLimits limits = {},
                HttpServer::HeadCheck headCheck = {})
      : server_(std::make_unique<HttpServer>(std::move(handler), limits, std::move(headCheck))) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      std::uint16_t port = static_cast<std::uint16_t>(19100 + random() % 800);
      std::promise<bool> listening;
      auto ready = listening.get_future();
      thread_ = std::thread([&, port] {
        try {
          server_->Serve(port, [&] { listening.set_value(true); });
        } catch (const std::exception&) {
          listening.set_value(false);
        }
      });
      if (ready.get()) {
        port_ = port;
      } else {
        thread_.join();
      }
    }
  }
  ~RunningServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  HttpServer& Server() { return *server_; }
  void Release() {
    server_->Stop();
    thread_.join();
    server_.reset();
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace quarlo::testing
