// The HTTP/1.1 server over Boost.Beast: an accept loop on the calling thread, each
// accepted connection served on a thread of its own (threads are reused once idle),
// one request per connection, every reply closes the
// connection. Each connection thread runs its own small I/O context, so reads and
// writes carry deadlines (a silent client is dropped) without any shared event loop.
// Shared::mutex guards the live-connection set, the counters shutdown waits on and
// the queue that hands accepted connections to connection threads.
#include "http/server.h"

#include <utility>  // before Asio, whose coroutine header needs std::exchange
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/reply.h"
#include "platform/platform.h"

namespace quarlo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

constexpr auto kWriteIdleTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::milliseconds(500);
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::size_t kFileChunk = 128 * 1024;
constexpr auto kShutdownWait = std::chrono::seconds(5);
constexpr auto kShutdownGrace = std::chrono::seconds(1);

#if defined(FIOCLEX)
// Marks a socket close-on-exec, so programs the engine starts never inherit it.
struct CloseOnExecCommand {
  int name() const { return FIOCLEX; }
  void* data() { return nullptr; }
};
#endif

template <class Socket>
void KeepFromChildren(Socket& socket) {
#if defined(FIOCLEX)
  CloseOnExecCommand command;
  ErrorCode ignored;
  socket.io_control(command, ignored);
#endif
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Header texts never carry line breaks into the reply head.
void AppendHeaderText(std::string& head, std::string_view text) {
  for (char c : text) {
    if (c != '\r' && c != '\n') head += c;
  }
}

// Fields the server writes itself.
bool IsServerField(std::string_view name) {
  return SameText(name, "Connection") || SameText(name, "Content-Length") ||
         SameText(name, "Transfer-Encoding") || SameText(name, "X-Content-Type-Options") ||
         SameText(name, "X-Frame-Options");
}

std::string ReplyHead(const HttpResponse& response, std::uint64_t contentLength) {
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
  head +=
      "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n\r\n";
  return head;
}

// One live connection as shutdown sees it (guarded by Shared::mutex).
struct LiveConnection {
  asio::io_context* context = nullptr;
  bool reading = true;  // still waiting for its request: nothing is lost by cutting it
  bool cut = false;     // shutdown stopped it; it must not start another operation
};

// What every connection thread shares with the server; it outlives the server when a
// connection thread is still busy after the shutdown wait.
struct Shared {
  HttpServer::Handler handler;
  HttpServerLimits limits;
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;  // connections accepted and not yet finished
  std::set<LiveConnection*> live;

  // Connection threads are kept for a while after their connection ends and take the
  // next one, so a busy engine does not create and tear down a thread per request.
  // A connection never waits for another: with no idle thread, a new one starts.
  // An accepted socket still on the acceptor's context; the connection thread moves
  // it onto its own context.
  struct Job {
    tcp::socket socket;
  };
  std::deque<Job> jobs;
  std::condition_variable work;
  int idleThreads = 0;
  int threads = 0;
  bool quitting = false;

  // Caller holds mutex.
  void Cut(bool readingOnly) {
    for (LiveConnection* connection : live) {
      if (readingOnly && !connection->reading) continue;
      connection->cut = true;
      connection->context->stop();
    }
  }
};

class Connection {
 public:
  Connection(Shared& shared, LiveConnection& live, asio::io_context& context,
             tcp::socket socket)
      : shared_(shared), live_(live), context_(context), stream_(std::move(socket)) {}

  void Run() {
    ErrorCode ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    KeepFromChildren(stream_.socket());

    http::request_parser<http::string_body> parser;
    const HttpServerLimits& limits = shared_.limits;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));

    stream_.expires_after(std::chrono::milliseconds(limits.headTimeoutMs));
    ErrorCode ec = RunOp([&](auto handler) {
      http::async_read_header(stream_, buffer_, parser, std::move(handler));
    });
    if (ec) return FailRequest(ec);

    auto contentLength = parser.content_length();
    if (contentLength && *contentLength > limits.maxBodyBytes) {
      return SendError(413, "Request body is too large.");
    }
    if (!parser.is_done()) {
      beast::string_view expect = parser.get()[http::field::expect];
      if (SameText(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!Write(asio::buffer(kContinue))) return;
      }
      while (!parser.is_done()) {
        // The body may take long in total, but never stalls longer than the head may.
        stream_.expires_after(std::chrono::milliseconds(limits.headTimeoutMs));
        ec = RunOp([&](auto handler) {
          http::async_read_some(stream_, buffer_, parser, std::move(handler));
        });
        if (ec) return FailRequest(ec);
      }
    }

    HttpRequest request = ToRequest(parser.release());
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      live_.reading = false;
    }
    HttpResponse response;
    try {
      shared_.handler(request, response);
    } catch (const std::exception& error) {
      response = HttpResponse();
      SendJsonError(error.what(), 500, response);
    } catch (...) {
      response = HttpResponse();
      SendJsonError("Internal error", 500, response);
    }
    SendResponse(response, SameText(request.method, "HEAD"));
    Finish(false);
  }

 private:
  // Runs one asynchronous operation to its end on this connection's context.
  template <class Initiate>
  ErrorCode RunOp(Initiate&& initiate) {
    if (broken_) return asio::error::operation_aborted;
    ErrorCode result;
    bool done = false;
    context_.restart();
    {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      if (live_.cut) {
        broken_ = true;
        return asio::error::operation_aborted;
      }
    }
    initiate([&](ErrorCode ec, std::size_t) {
      result = ec;
      done = true;
    });
    context_.run();
    if (!done) {
      // Stopped from outside: the pending operation must never complete later.
      broken_ = true;
      return asio::error::operation_aborted;
    }
    return result;
  }

  template <class Buffers>
  bool Write(const Buffers& buffers) {
    stream_.expires_after(kWriteIdleTimeout);
    ErrorCode ec = RunOp([&](auto handler) {
      asio::async_write(stream_, buffers, std::move(handler));
    });
    if (ec) broken_ = true;
    return !ec;
  }

  // Parser errors get a reply; a client that went away or stayed silent gets none.
  void FailRequest(const ErrorCode& ec) {
    if (ec == http::error::header_limit) return SendError(431, "Request header is too large.");
    if (ec == http::error::body_limit) return SendError(413, "Request body is too large.");
    if (ec.category() == ErrorCode(http::error::header_limit).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return SendError(400, "Bad request.");
    }
    Finish(false);
  }

  void SendError(int status, std::string_view message) {
    HttpResponse response;
    SendJsonError(message, status, response);
    SendResponse(response, false);
    // The client may still be sending what was refused; reading a little of it lets
    // the reply arrive instead of a reset.
    Finish(true);
  }

  HttpRequest ToRequest(http::request<http::string_body> message) {
    HttpRequest request;
    beast::string_view method = message.method_string();
    request.method.assign(method.data(), method.size());
    beast::string_view target = message.target();
    std::size_t mark = target.find('?');
    beast::string_view path = target.substr(0, mark);
    if (path != "/") request.path.assign(path.data(), path.size());
    if (mark != beast::string_view::npos) {
      beast::string_view query = target.substr(mark + 1);
      request.query.assign(query.data(), query.size());
    }
    request.headers.reserve(16);
    for (const auto& field : message) {
      beast::string_view name = field.name_string();
      beast::string_view value = field.value();
      request.headers.emplace_back(std::string(name.data(), name.size()),
                                   std::string(value.data(), value.size()));
    }
    request.body = std::move(message.body());
    ErrorCode ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) request.remoteAddress = peer.address().to_string();
    // The socket outlives the handler call, so the probe never sees a closed handle.
    auto handle = static_cast<std::intptr_t>(stream_.socket().native_handle());
    request.clientGone = [handle] { return platform::SocketPeerClosed(handle); };
    return request;
  }

  // The head and the body go out in one write; a file body follows in chunks.
  void SendResponse(const HttpResponse& response, bool headOnly) {
    if (!response.bodyFile) {
      std::string head = ReplyHead(response, response.body.size());
      if (headOnly || response.body.empty()) {
        Write(asio::buffer(head));
      } else {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(response.body)};
        Write(buffers);
      }
      return;
    }
    platform::ReadOnlyFile& file = *response.bodyFile;
    std::uint64_t remaining = file.Size();
    std::string head = ReplyHead(response, remaining);
    if (headOnly || remaining == 0) {
      Write(asio::buffer(head));
      return;
    }
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk)));
    bool first = true;
    while (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size()));
      std::int64_t got = file.Read(chunk.data(), want);
      // A file that shrank or failed mid-way cannot meet its length: cut the connection.
      if (got <= 0) {
        broken_ = true;
        return;
      }
      remaining -= static_cast<std::uint64_t>(got);
      asio::const_buffer data(chunk.data(), static_cast<std::size_t>(got));
      bool ok = first ? Write(std::array<asio::const_buffer, 2>{asio::buffer(head), data})
                      : Write(data);
      if (!ok) return;
      first = false;
    }
  }

  void Finish(bool drain) {
    ErrorCode ignored;
    if (broken_) return;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain) return;
    stream_.expires_after(kDrainTimeout);
    std::size_t drained = 0;
    std::vector<char> sink(16 * 1024);
    while (drained < kDrainLimit) {
      std::size_t got = 0;
      ErrorCode ec = RunOp([&](auto handler) {
        stream_.async_read_some(asio::buffer(sink), [&, handler = std::move(handler)](
                                                        ErrorCode readEc, std::size_t n) mutable {
          got = n;
          handler(readEc, n);
        });
      });
      if (ec) break;
      drained += got;
    }
  }

  Shared& shared_;
  LiveConnection& live_;
  asio::io_context& context_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool broken_ = false;
};

void ServeConnection(Shared& shared, asio::io_context& context, tcp::socket socket) {
  LiveConnection live;
  live.context = &context;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.live.insert(&live);
  }
  {
    Connection connection(shared, live, context, std::move(socket));
    connection.Run();
  }
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.live.erase(&live);
    --shared.active;
  }
  shared.idle.notify_all();
}

constexpr auto kThreadIdleLife = std::chrono::seconds(30);

// A connection thread: serves connections one after another, ends when it has been
// idle for a while or the server goes away.
// Each thread keeps one I/O context for all the connections it serves, so a
// connection costs no new event queue, wake-up descriptor or timer descriptor.
void ConnectionThread(std::shared_ptr<Shared> shared) {
  asio::io_context context(1);
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (true) {
    if (!shared->jobs.empty()) {
      {
        Shared::Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        ErrorCode ec;
        tcp::endpoint local = job.socket.local_endpoint(ec);
        tcp::socket socket(context);
        if (!ec) {
          auto handle = job.socket.release(ec);
          if (!ec) socket.assign(local.protocol(), handle, ec);
          if (ec) {
            ErrorCode ignored;
            asio::detail::socket_ops::state_type state = 0;
            asio::detail::socket_ops::close(handle, state, true, ignored);
          }
        }
        if (!ec) {
          ServeConnection(*shared, context, std::move(socket));
        } else {
          std::lock_guard<std::mutex> guard(shared->mutex);
          --shared->active;
        }
      }
      lock.lock();
      continue;
    }
    if (shared->quitting) break;
    ++shared->idleThreads;
    bool woken = shared->work.wait_for(lock, kThreadIdleLife, [&] {
      return !shared->jobs.empty() || shared->quitting;
    });
    --shared->idleThreads;
    if (!woken) break;
  }
  --shared->threads;
  lock.unlock();
  shared->idle.notify_all();
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::io_context context{1};
  std::mutex mutex;  // guards stopped
  bool stopped = false;
  std::atomic<bool> active{false};

  void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](ErrorCode ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or similar: pause briefly instead of spinning.
        auto timer = std::make_shared<asio::steady_timer>(context, std::chrono::milliseconds(50));
        timer->async_wait([this, &acceptor, timer](ErrorCode) { Accept(acceptor); });
        return;
      }
      Launch(std::move(socket));
      Accept(acceptor);
    });
  }

  void Launch(tcp::socket socket) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    ++shared->active;
    shared->jobs.push_back(Shared::Job{std::move(socket)});
    if (shared->idleThreads >= static_cast<int>(shared->jobs.size())) {
      shared->work.notify_one();
      return;
    }
    ++shared->threads;
    try {
      std::thread(ConnectionThread, shared).detach();
    } catch (const std::exception&) {
      // No thread to serve it: drop the connection rather than let it wait.
      --shared->threads;
      --shared->active;
      shared->jobs.pop_back();
    }
  }
};

HttpServer::HttpServer(Handler handler, HttpServerLimits limits) : impl_(new Impl) {
  impl_->shared->handler = std::move(handler);
  impl_->shared->limits = limits;
}

HttpServer::~HttpServer() {
  Stop();
  // Connections still waiting for their request are cut at once; requests being
  // answered get a while to finish. After that the rest are cut too, and a handler
  // still running keeps the shared state alive by itself and ends on its own.
  Shared& shared = *impl_->shared;
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.Cut(true);
  if (!shared.idle.wait_for(lock, kShutdownWait, [&] { return shared.active == 0; })) {
    shared.Cut(false);
    shared.idle.wait_for(lock, kShutdownGrace, [&] { return shared.active == 0; });
  }
  shared.quitting = true;
  shared.work.notify_all();
  shared.idle.wait_for(lock, kShutdownGrace, [&] { return shared.threads == 0; });
}

void HttpServer::Serve(std::uint16_t port, const std::function<void()>& onListening) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopped) return;
  }
  tcp::acceptor acceptor(impl_->context);
  ErrorCode ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) throw std::runtime_error("Could not open a listening socket: " + ec.message());
  KeepFromChildren(acceptor);
#if !defined(_WIN32)
  // Lets a restarted engine bind its port again while old connections linger in
  // TIME_WAIT; on Windows this option would allow port sharing, so it stays off.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("Could not listen on port " + std::to_string(port) + ": " +
                             ec.message());
  }
  impl_->active = true;
  if (onListening) onListening();
  impl_->Accept(acceptor);
  impl_->context.run();
  impl_->active = false;
  acceptor.close(ec);
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stopped = true;
  impl_->context.stop();
}

bool HttpServer::Active() const { return impl_->active; }

}  // namespace quarlo
