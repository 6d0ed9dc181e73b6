// The HTTP/1.1 server over Boost.Beast: an accept loop on the calling thread, each
// accepted connection served on a thread of its own (threads are reused once idle).
// Connections persist: an HTTP/1.1 client that does not ask for close (or an HTTP/1.0
// one that asks for keep-alive) sends its next request on the same connection, also
// pipelined, and a connection with no new request within the idle limit is closed.
// The connection keeps its thread while it waits: the caps are set by descriptors,
// not threads, and the idle limit is far shorter than the head deadline a silent new
// connection may already hold. Each connection thread runs its own small I/O
// context, so reads and writes carry deadlines (a silent client is dropped) without
// any shared event loop.
//
// Against hostile clients: open connections are capped in total (sized from the
// descriptor limit) and per client address, with a share kept for this machine's own
// window; the request head has one deadline and the body a minimum pace; running out
// of descriptors or threads refuses a connection (503) and never ends the process.
//
// Shared::mutex guards the live-connection set, the connection counts (shutdown waits
// on them) and the queue that hands accepted connections to connection threads.
// HttpServer::Impl::mutex guards the stop request and the serving state.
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
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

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
// File bodies go out in pieces of this size, through one buffer a connection keeps
// for all its replies.
constexpr std::size_t kFileChunk = 256 * 1024;
constexpr std::string_view kBodiesBusy =
    "Quarlo Pod is receiving other large requests right now. Try again in a moment.";
// At shutdown, replies still being written get this long before they are cut.
constexpr auto kShutdownWriteGrace = std::chrono::seconds(2);
constexpr auto kThreadExitWait = std::chrono::seconds(1);
constexpr auto kThreadIdleLife = std::chrono::seconds(30);
// Accepting pauses this long when descriptors, threads or memory run short.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// What one connection may hold open: its socket, its thread's I/O context (an event
// queue, a wake-up descriptor and a timer descriptor) and what a handler opens while
// it runs (the file it serves, the pipes of a child program, a download's file).
constexpr std::uint64_t kDescriptorsPerConnection = 7;
// Kept for everything else (the store, the listening socket, recordings, children):
// this many plus an eighth of the limit.
constexpr std::uint64_t kDescriptorsKept = 64;
constexpr std::size_t kConnectionCeiling = 4096;

// The most connections that fit in the descriptor limit with room to spare.
std::size_t ConnectionCapFor(std::uint64_t descriptors) {
  if (descriptors == 0) descriptors = 1024;  // unknown: the common default
  std::uint64_t kept = kDescriptorsKept + descriptors / 8;
  if (descriptors <= kept + kDescriptorsPerConnection) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      (descriptors - kept) / kDescriptorsPerConnection, kConnectionCeiling));
}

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
  return SameText(name, "Connection") || SameText(name, "Keep-Alive") ||
         SameText(name, "Content-Length") ||
         SameText(name, "Transfer-Encoding") || SameText(name, "X-Content-Type-Options") ||
         SameText(name, "X-Frame-Options");
}

// How the reply ends its connection: closes it, or keeps it open for `idleSeconds`.
struct Persistence {
  bool keepAlive = false;
  int idleSeconds = 0;
};

std::string ReplyHead(const HttpResponse& response, std::uint64_t contentLength,
                      Persistence persistence = {}) {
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

// This machine's own address: the engine's window and local browsers connect from it.
bool IsThisMachine(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4() == asio::ip::address_v4::loopback();
  asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, v6) == asio::ip::address_v4::loopback();
}

// The whole reply to a connection refused for want of room; built once, up front, so
// refusing never allocates.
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

// After the head, the body must bring at least `minBytes` in every sliding window of
// `window`. Samples are kept in slices of a sixteenth of the window, so a body that
// arrives a byte at a time costs no more than a body that arrives in bursts.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  BodyPace(std::chrono::milliseconds window, std::size_t minBytes, Clock::time_point start)
      : window_(window), slice_(window / 16), minBytes_(minBytes) {
    samples_.push_back({start, 0});
  }

  void Add(std::size_t bytes, Clock::time_point now) {
    total_ += bytes;
    if (samples_.size() > 1 && now - samples_.back().at < slice_) {
      samples_.back().total = total_;
    } else {
      samples_.push_back({now, total_});
    }
    // Samples before the first one that still lies within minBytes of the total
    // can never decide a deadline again.
    while (samples_.size() > 1 && samples_[1].total + minBytes_ <= total_) samples_.pop_front();
  }

  // With no more bytes, the window that ends here would hold fewer than minBytes.
  Clock::time_point Deadline() const {
    if (minBytes_ == 0) return Clock::time_point::max();
    const Sample& first = samples_.front().total + minBytes_ > total_ ? samples_.front()
                                                                       : samples_[1];
    return first.at + window_;
  }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t total;  // body bytes received by then
  };
  std::chrono::milliseconds window_;
  Clock::duration slice_;
  std::uint64_t minBytes_;
  std::uint64_t total_ = 0;
  std::deque<Sample> samples_;
};

// What a connection is doing, as shutdown sees it.
enum class Phase {
  kReading,   // waiting for its request (or draining after a refusal): cut at once
  kHandling,  // inside the handler: never cut, shutdown waits for it
  kWriting,   // sending the reply: cut after a short grace
};

// One live connection (guarded by Shared::mutex).
struct LiveConnection {
  asio::io_context* context = nullptr;
  Phase phase = Phase::kReading;
  // Shutdown stopped it; it must not start another operation. Set under the mutex,
  // read without it before each operation: shutdown sets it before it stops the
  // context, and the context's own lock orders that before the next restart.
  std::atomic<bool> cut{false};
};

// What every connection thread shares with the server; connection threads keep it
// alive until they end.
struct Shared {
  HttpServer::Handler handler;
  HttpServer::HeadCheck headCheck;
  HttpServerLimits limits;
  std::size_t connectionCap = 1;
  std::mutex mutex;
  std::condition_variable idle;  // a connection or a thread ended

  // Every accepted connection counts from its accept until its socket is closed.
  std::size_t active = 0;
  std::size_t activeLocal = 0;  // of them, from this machine's own address
  std::unordered_map<std::string, std::size_t> perAddress;  // the others, by address
  std::set<LiveConnection*> live;

  // Connection threads are kept for a while after their connection ends and take the
  // next one, so a busy engine does not create and tear down a thread per request.
  // A connection never waits for another: with no idle thread, a new one starts.
  // An accepted socket still on the acceptor's context; the connection thread moves
  // it onto its own context. Windows ties a socket to the completion port of the
  // context it was accepted into for good, so there each socket comes with a context
  // of its own (`ownContext`) and is served on it.
  struct Job {
    std::shared_ptr<asio::io_context> ownContext;
    tcp::socket socket;
    std::string address;
    bool local = false;
  };
  std::deque<Job> jobs;
  std::condition_variable work;
  std::size_t idleThreads = 0;
  std::size_t threads = 0;
  bool quitting = false;   // the server is going away: nothing new is read
  bool cutWrites = false;  // and replies still being written are cut too
  std::size_t heldBodyBytes = 0;  // request bodies in memory now, over every connection

  // Counts `more` body bytes against the total; false, counting nothing, past it.
  bool HoldBody(std::size_t more) {
    std::lock_guard<std::mutex> lock(mutex);
    if (more > limits.maxHeldBodyBytes - std::min(heldBodyBytes, limits.maxHeldBodyBytes)) {
      return false;
    }
    heldBodyBytes += more;
    return true;
  }
  void DropBody(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    heldBodyBytes -= std::min(bytes, heldBodyBytes);
  }

  // Counts a new connection in, or says there is no room for it. Caller holds mutex.
  bool Admit(const std::string& address, bool local) {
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

  // Caller holds mutex.
  void Release(const std::string& address, bool local) {
    --active;
    if (local) {
      --activeLocal;
      return;
    }
    auto found = perAddress.find(address);
    if (found != perAddress.end() && --found->second == 0) perAddress.erase(found);
  }

  // Caller holds mutex.
  void Cut(Phase phase) {
    for (LiveConnection* connection : live) {
      if (connection->phase != phase) continue;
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
  ~Connection() { ReleaseBody(); }

  // False when the I/O context may still hold an operation of this connection (it
  // was stopped from outside, or an operation threw): the context must be replaced.
  bool Clean() const { return !dirty_; }

  // Serves requests one after another until a reply closes the connection, the
  // client stops sending, or the idle limit passes between two requests.
  void Run() {
    ErrorCode ignored;
    stream_.socket().set_option(tcp::no_delay(true), ignored);
    KeepFromChildren(stream_.socket());
    // One deadline for the whole head, however it is split into reads: the first
    // request's counts from the accept, a later one's from its first byte.
    const auto headTimeout = std::chrono::milliseconds(shared_.limits.headTimeoutMs);
    stream_.expires_after(headTimeout);
    while (ServeRequest()) {
      if (!AwaitNextRequest()) return Finish(false);
      stream_.expires_after(headTimeout);
    }
  }

 private:
  // Reads one request, answers it; true when the connection stays open for the next.
  bool ServeRequest() {
    ReleaseBody();
    http::request_parser<http::string_body> parser;
    const HttpServerLimits& limits = shared_.limits;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));

    ErrorCode ec = RunOp([&](auto handler) {
      http::async_read_header(stream_, buffer_, parser, std::move(handler));
    });
    if (ec) return FailRequest(ec);
    // HTTP/1.1 unless the client asked for close; HTTP/1.0 only when it asked to keep.
    const bool clientKeeps = parser.get().keep_alive();

    std::size_t bodyLimit = limits.maxBodyBytes;
    if (shared_.headCheck) {
      HttpRequest head = HeadOf(parser.get());
      HttpResponse refusal;
      if (!shared_.headCheck(head, refusal, bodyLimit)) {
        // A body left unread would be taken for the next request: only a refused
        // request without one leaves the connection open.
        bool keep = clientKeeps && parser.is_done() && !refusal.closeConnection;
        if (SendResponse(refusal, SameText(head.method, "HEAD"), keep)) return true;
        Finish(!keep);
        return false;
      }
      bodyLimit = std::min(bodyLimit, limits.maxBodyBytes);
      parser.body_limit(static_cast<std::uint64_t>(bodyLimit));
    }
    auto contentLength = parser.content_length();
    if (contentLength && *contentLength > bodyLimit) {
      return SendError(413, "Request body is too large.");
    }
    // A body of known length is counted whole before it is read; one sent in chunks
    // as it grows.
    if (contentLength && !HoldBodyUpTo(static_cast<std::size_t>(*contentLength))) {
      return SendError(503, kBodiesBusy);
    }
    if (!parser.is_done()) {
      beast::string_view expect = parser.get()[http::field::expect];
      if (SameText(std::string_view(expect.data(), expect.size()), "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!Write(asio::buffer(kContinue))) return false;
      }
      BodyPace pace(std::chrono::milliseconds(limits.bodyWindowMs), limits.bodyMinBytes,
                    BodyPace::Clock::now());
      while (!parser.is_done()) {
        stream_.expires_at(pace.Deadline());
        ec = RunOp([&](auto handler) {
          http::async_read_some(stream_, buffer_, parser, std::move(handler));
        });
        if (ec) return FailRequest(ec);
        pace.Add(lastBytes_, BodyPace::Clock::now());
        if (!HoldBodyUpTo(parser.get().body().size())) return SendError(503, kBodiesBusy);
      }
    }

    HttpResponse response;
    bool headOnly = false;
    {
      HttpRequest request = ToRequest(parser.release());
      headOnly = SameText(request.method, "HEAD");
      if (!Enter(Phase::kHandling)) return false;  // shutdown came first: no handler runs
      try {
        shared_.handler(request, response);
      } catch (...) {
        // What went wrong inside stays in the engine: the reply says only that it did.
        response = HttpResponse();
        SendJsonError("Something went wrong in Quarlo Pod. Please try again.", 500, response);
      }
    }
    ReleaseBody();  // the request and its body are gone
    if (SendResponse(response, headOnly, clientKeeps && !response.closeConnection)) return true;
    Finish(false);
    return false;
  }

  // Waits for the first byte of the next request, up to the idle limit; false when
  // the client closed, stayed silent or the server is going away. Bytes of a
  // pipelined request may be here already.
  bool AwaitNextRequest() {
    if (!Enter(Phase::kReading)) return false;
    if (buffer_.size() > 0) return true;
    stream_.expires_after(std::chrono::milliseconds(shared_.limits.idleTimeoutMs));
    constexpr std::size_t kFirstRead = 4096;
    ErrorCode ec = RunOp([&](auto handler) {
      stream_.async_read_some(buffer_.prepare(kFirstRead), std::move(handler));
    });
    if (ec) return false;
    buffer_.commit(lastBytes_);
    return true;
  }
  // Moves this connection to another phase; false when shutdown has cut it.
  // `quitting` (when given) learns whether the server is going away.
  bool Enter(Phase phase, bool* quitting = nullptr) {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    live_.phase = phase;
    if ((phase == Phase::kReading && shared_.quitting) ||
        (phase == Phase::kWriting && shared_.cutWrites)) {
      live_.cut = true;
    }
    if (quitting) *quitting = shared_.quitting;
    return !live_.cut;
  }

  // Runs one asynchronous operation to its end on this connection's context.
  template <class Initiate>
  ErrorCode RunOp(Initiate&& initiate) {
    if (broken_) return asio::error::operation_aborted;
    ErrorCode result;
    bool done = false;
    context_.restart();
    if (live_.cut) {
      broken_ = true;
      return asio::error::operation_aborted;
    }
    initiate([&](ErrorCode ec, std::size_t bytes) {
      result = ec;
      lastBytes_ = bytes;
      done = true;
    });
    try {
      context_.run();
    } catch (...) {
      broken_ = true;
      dirty_ = true;
      throw;
    }
    if (!done) {
      // Stopped from outside: the pending operation must never complete later.
      broken_ = true;
      dirty_ = true;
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

  // Parser errors get a reply; a client that went away, stayed silent or sent too
  // slowly gets none. Either way the connection ends (false).
  bool FailRequest(const ErrorCode& ec) {
    if (ec == http::error::header_limit) return SendError(431, "Request header is too large.");
    if (ec == http::error::body_limit) return SendError(413, "Request body is too large.");
    if (ec.category() == ErrorCode(http::error::header_limit).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return SendError(400, "Bad request.");
    }
    Finish(false);
    return false;
  }

  // A refusal that ends the connection (false): what is left of the request is not
  // read as the next one.
  bool SendError(int status, std::string_view message) {
    HttpResponse response;
    SendJsonError(message, status, response);
    SendResponse(response, false, false);
    // The client may still be sending what was refused; reading a little of it lets
    // the reply arrive instead of a reset.
    Finish(true);
    return false;
  }

  void ReleaseBody() {
    if (heldBody_ == 0) return;
    shared_.DropBody(heldBody_);
    heldBody_ = 0;
  }

  // Counts this request's body against the total held at once, up to `bytes`.
  bool HoldBodyUpTo(std::size_t bytes) {
    if (bytes <= heldBody_) return true;
    if (!shared_.HoldBody(bytes - heldBody_)) return false;
    heldBody_ = bytes;
    return true;
  }

  // The request as far as its head tells: everything but the body.
  HttpRequest HeadOf(const http::request<http::string_body>& message) {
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
    ErrorCode ec;
    tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) request.remoteAddress = peer.address().to_string();
    return request;
  }

  HttpRequest ToRequest(http::request<http::string_body> message) {
    HttpRequest request = HeadOf(message);
    request.body = std::move(message.body());
    // The socket outlives the handler call, so the probe never sees a closed handle.
    auto handle = static_cast<std::intptr_t>(stream_.socket().native_handle());
    request.clientGone = [handle] { return platform::SocketPeerClosed(handle); };
    return request;
  }

  // The head and the body go out in one write; a file body follows in chunks. True
  // when the whole reply went out and said the connection stays open (`keepAlive`,
  // unless the server is going away).
  bool SendResponse(const HttpResponse& response, bool headOnly, bool keepAlive) {
    bool quitting = false;
    if (!Enter(Phase::kWriting, &quitting)) return false;
    Persistence persistence;
    persistence.keepAlive = keepAlive && !quitting;
    persistence.idleSeconds = std::max(1, shared_.limits.idleTimeoutMs / 1000);
    auto sent = [&](bool ok) { return ok && persistence.keepAlive && !broken_; };
    if (!response.bodyFile) {
      std::string head = ReplyHead(response, response.body.size(), persistence);
      if (headOnly || response.body.empty()) return sent(Write(asio::buffer(head)));
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                asio::buffer(response.body)};
      return sent(Write(buffers));
    }
    platform::ReadOnlyFile& file = *response.bodyFile;
    std::uint64_t remaining = file.Size();
    std::string head = ReplyHead(response, remaining, persistence);
    if (headOnly || remaining == 0) return sent(Write(asio::buffer(head)));
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk));
    if (chunk_.size() < wanted) chunk_.resize(wanted);
    std::vector<char>& chunk = chunk_;
    bool first = true;
    while (remaining > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, wanted));
      std::int64_t got = file.Read(chunk.data(), want);
      // A file that shrank or failed mid-way cannot meet its length: cut the connection.
      if (got <= 0) {
        broken_ = true;
        return false;
      }
      remaining -= static_cast<std::uint64_t>(got);
      asio::const_buffer data(chunk.data(), static_cast<std::size_t>(got));
      bool ok = first ? Write(std::array<asio::const_buffer, 2>{asio::buffer(head), data})
                      : Write(data);
      if (!ok) return false;
      first = false;
    }
    return sent(true);
  }

  void Finish(bool drain) {
    ErrorCode ignored;
    if (broken_) return;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!drain || !Enter(Phase::kReading)) return;
    stream_.expires_after(kDrainTimeout);
    std::size_t drained = 0;
    std::vector<char> sink(16 * 1024);
    while (drained < kDrainLimit) {
      ErrorCode ec = RunOp([&](auto handler) {
        stream_.async_read_some(asio::buffer(sink), std::move(handler));
      });
      if (ec) break;
      drained += lastBytes_;
    }
  }

  Shared& shared_;
  LiveConnection& live_;
  asio::io_context& context_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::vector<char> chunk_;  // file bodies pass through it
  std::size_t lastBytes_ = 0;  // bytes moved by the last operation
  std::size_t heldBody_ = 0;   // of the total held at once, this request's body
  bool broken_ = false;
  bool dirty_ = false;
};

// Serves one connection on this thread's context; false when the context must be
// replaced (see Connection::Clean). Never throws.
bool ServeConnection(Shared& shared, asio::io_context& context, tcp::socket socket) {
  LiveConnection live;
  live.context = &context;
  bool clean = true;
  try {
    {
      std::lock_guard<std::mutex> lock(shared.mutex);
      shared.live.insert(&live);
      if (shared.quitting) live.cut = true;
    }
    Connection connection(shared, live, context, std::move(socket));
    try {
      connection.Run();
    } catch (...) {
      // Out of memory or descriptors half-way: the connection is dropped.
    }
    clean = connection.Clean();
  } catch (...) {
    clean = false;
  }
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.live.erase(&live);
  return clean;
}

// Moves an accepted socket from the acceptor's context onto this thread's and serves
// it; false when the context must be replaced. Never throws.
bool ServeJob(Shared& shared, asio::io_context& context, tcp::socket& accepted) {
  ErrorCode ec;
  tcp::endpoint local = accepted.local_endpoint(ec);
  if (ec) return true;
  std::optional<tcp::socket> socket;
  try {
    socket.emplace(context);
  } catch (...) {
    Refuse(accepted);
    return false;
  }
  auto handle = accepted.release(ec);
  if (ec) return true;
  socket->assign(local.protocol(), handle, ec);
  if (ec) {
    ErrorCode ignored;
    asio::detail::socket_ops::state_type state = 0;
    asio::detail::socket_ops::close(handle, state, true, ignored);
    return true;
  }
  return ServeConnection(shared, context, std::move(*socket));
}

// Builds a connection thread's I/O context with everything a connection needs from
// it (Asio makes its event queue, wake-up and timer descriptors on first use); left
// empty when descriptors or memory ran out.
void MakeContext(std::optional<asio::io_context>& context) {
  context.reset();
  try {
    context.emplace(1);
    tcp::socket socket(*context);
    asio::steady_timer timer(*context);
  } catch (...) {
    context.reset();
  }
}

// A connection thread: serves connections one after another, ends when it has been
// idle for a while or the server goes away.
// Each thread keeps one I/O context for all the connections it serves, so a
// connection costs no new event queue, wake-up descriptor or timer descriptor.
void ConnectionThread(std::shared_ptr<Shared> shared) {
  std::optional<asio::io_context> context;
  MakeContext(context);
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (true) {
    if (!shared->jobs.empty()) {
      std::string address;
      bool local = false;
      bool clean = true;
      {
        Shared::Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        bool refuse = !context || shared->quitting;
        lock.unlock();
        address = std::move(job.address);
        local = job.local;
        if (refuse) {
          // No context to serve it on (descriptors ran out): answer 503 at once.
          Refuse(job.socket);
        } else if (job.ownContext) {
          ServeConnection(*shared, *job.ownContext, std::move(job.socket));
        } else {
          clean = ServeJob(*shared, *context, job.socket);
        }
      }  // the accepted socket is gone before the connection stops counting
      if (!clean) MakeContext(context);
      lock.lock();
      shared->Release(address, local);
      shared->idle.notify_all();
      // Without a context this thread refused the job it was started for; it ends
      // rather than refuse the next one too.
      if (!context) break;
      continue;
    }
    if (shared->quitting || !context) break;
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
  std::mutex mutex;  // guards stopped, serving and the making of context
  std::condition_variable servingEnded;
  bool stopped = false;
  bool serving = false;
  std::optional<asio::io_context> context;  // the accept loop's, made by Serve
  std::atomic<bool> active{false};

  void Accept(tcp::acceptor& acceptor, asio::steady_timer& pause) {
    std::shared_ptr<asio::io_context> ownContext = ConnectionContext();
    auto accepted = [this, &acceptor, &pause, ownContext](ErrorCode ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      bool resume = true;
      if (ec) {
        // Out of descriptors or similar: the connection waits in the backlog.
        resume = ec == asio::error::connection_aborted;
      } else {
        resume = Launch(std::move(socket), ownContext);
      }
      if (resume) return Accept(acceptor, pause);
      pause.expires_after(kAcceptPause);
      pause.async_wait([this, &acceptor, &pause](ErrorCode waitEc) {
        if (!waitEc) Accept(acceptor, pause);
      });
    };
    if (ownContext) {
      acceptor.async_accept(*ownContext, std::move(accepted));
    } else {
      acceptor.async_accept(std::move(accepted));
    }
  }

  // The context the next connection is accepted into: one of its own on Windows
  // (see Shared::Job), none elsewhere (it moves onto its thread's context).
  static std::shared_ptr<asio::io_context> ConnectionContext() {
#if defined(_WIN32)
    try {
      return std::make_shared<asio::io_context>(1);
    } catch (...) {
      return nullptr;  // out of memory: this connection will be refused
    }
#else
    return nullptr;
#endif
  }

  // Hands the connection to a thread, or refuses it with 503 when there is no room.
  // False when threads or memory ran short, so accepting pauses briefly.
  bool Launch(tcp::socket socket, std::shared_ptr<asio::io_context> ownContext) {
    ErrorCode ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return true;  // already gone
    Shared& state = *shared;
    std::string address;
    try {
      address = peer.address().to_string();
    } catch (...) {
      Refuse(socket);
      return false;
    }
    bool local = IsThisMachine(peer.address());
    std::unique_lock<std::mutex> lock(state.mutex);
    bool admitted = false;
    bool shortOfMemory = false;
    try {
      admitted = state.Admit(address, local);
    } catch (...) {
      shortOfMemory = true;
    }
    if (!admitted) {
      lock.unlock();
      Refuse(socket);
      return !shortOfMemory;
    }
    try {
      state.jobs.push_back(Shared::Job{std::move(ownContext), std::move(socket), address, local});
    } catch (...) {
      state.Release(address, local);
      lock.unlock();
      state.idle.notify_all();
      Refuse(socket);  // still here unless the failed job took it and closed it
      return false;
    }
    if (state.idleThreads >= state.jobs.size()) {
      state.work.notify_one();
      return true;
    }
    ++state.threads;
    try {
      std::thread(ConnectionThread, shared).detach();
      return true;
    } catch (...) {
      // No thread to serve it: refuse it rather than let it wait.
      --state.threads;
      Shared::Job job = std::move(state.jobs.back());
      state.jobs.pop_back();
      state.Release(job.address, job.local);
      lock.unlock();
      state.idle.notify_all();
      Refuse(job.socket);
      return false;
    }
  }
};

HttpServer::HttpServer(Handler handler, HttpServerLimits limits, HeadCheck headCheck)
    : impl_(new Impl) {
  BusyReply();  // built now, so refusing a connection later never allocates
  Shared& shared = *impl_->shared;
  shared.handler = std::move(handler);
  shared.headCheck = std::move(headCheck);
  shared.limits = limits;
  shared.connectionCap = limits.maxConnections != 0
                             ? limits.maxConnections
                             : ConnectionCapFor(platform::DescriptorLimit());
}

HttpServer::~HttpServer() {
  Stop();
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    impl_->servingEnded.wait(lock, [&] { return !impl_->serving; });
  }
  // Connections still waiting for their request are cut at once and queued ones are
  // closed; handlers run to their end, however long; replies still being written get
  // a grace, then they are cut too.
  Shared& shared = *impl_->shared;
  std::deque<Shared::Job> queued;
  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.quitting = true;
  queued.swap(shared.jobs);
  for (const Shared::Job& job : queued) shared.Release(job.address, job.local);
  shared.Cut(Phase::kReading);
  shared.work.notify_all();
  lock.unlock();
  queued.clear();  // the sockets belong to the accept loop's context, still alive
  lock.lock();
  if (!shared.idle.wait_for(lock, kShutdownWriteGrace, [&] { return shared.active == 0; })) {
    shared.cutWrites = true;
    shared.Cut(Phase::kWriting);
    shared.idle.wait(lock, [&] { return shared.active == 0; });
  }
  // Every handler has returned; idle threads end on their own and hold the shared
  // state alive until they do.
  shared.idle.wait_for(lock, kThreadExitWait, [&] { return shared.threads == 0; });
}

void HttpServer::Serve(std::uint16_t port, const std::function<void()>& onListening) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopped || impl_->serving) return;
    if (!impl_->context) {
      try {
        impl_->context.emplace(1);
      } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Could not start serving: ") + error.what());
      }
    }
    impl_->serving = true;
  }
  struct ServingScope {
    Impl& impl;
    ~ServingScope() {
      {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.serving = false;
      }
      impl.servingEnded.notify_all();
    }
  } servingScope{*impl_};
  asio::io_context& context = *impl_->context;

  tcp::acceptor acceptor(context);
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
  asio::steady_timer pause(context);
  impl_->active = true;
  if (onListening) onListening();
  impl_->Accept(acceptor, pause);
  context.run();
  impl_->active = false;
  acceptor.close(ec);
  pause.cancel();
  // Handlers of the closed acceptor and the timer must not outlive them.
  context.restart();
  context.poll();
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stopped = true;
  if (impl_->context) impl_->context->stop();
}

bool HttpServer::Active() const { return impl_->active; }

}  // namespace quarlo
