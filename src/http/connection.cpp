// One connection, served on its thread's own I/O context: requests read with a head
// deadline and a body pace, checked before their body is read, handed to the
// handler, answered (file bodies streamed), and the connection kept for the next
// request (pipelined ones too) until a reply closes it or the idle limit passes.
// Shared::mutex guards the connection's phase, which shutdown reads to cut it.
#include <exception>

#include "http/reply.h"
#include "http/server_parts.h"
#include "platform/platform.h"

namespace quarlo::http_internal {
namespace {

constexpr auto kWriteIdleTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::milliseconds(500);
constexpr std::size_t kDrainLimit = 1 << 20;
// File bodies go out in pieces of up to this size (a player's usual range in one
// read and one write), through one buffer a connection keeps for all its replies.
// Such buffers take at most kFileBuffersBudget over every connection; past it a
// connection makes do with kSmallFileChunk, so a crowd of downloads cannot take the
// machine's memory.
constexpr std::size_t kFileChunk = 512 * 1024;
constexpr std::size_t kSmallFileChunk = 64 * 1024;
constexpr std::size_t kFileBuffersBudget = 64 * 1024 * 1024;
constexpr std::string_view kBodiesBusy =
    "Quarlo Pod is receiving other large requests right now. Try again in a moment.";

class Connection {
 public:
  Connection(Shared& shared, LiveConnection& live, asio::io_context& context, tcp::socket socket)
      : shared_(shared), live_(live), context_(context), stream_(std::move(socket)) {}
  ~Connection() {
    ReleaseBody();
    shared_.fileBufferBytes -= countedChunk_;
  }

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
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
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
    // Requests pipelined behind this one are left unanswered; reading them off lets
    // the reply arrive instead of a reset.
    Finish(buffer_.size() > 0);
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
    ErrorCode ec =
        RunOp([&](auto handler) { asio::async_write(stream_, buffers, std::move(handler)); });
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

  // Sizes the file buffer for a body of `remaining` bytes; the size to read at once.
  std::size_t FileChunk(std::uint64_t remaining) {
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk));
    if (chunk_.size() >= wanted) return wanted;
    std::size_t more = wanted - countedChunk_;
    if (wanted > kSmallFileChunk &&
        shared_.fileBufferBytes.fetch_add(more) + more > kFileBuffersBudget) {
      shared_.fileBufferBytes -= more;
      wanted = std::max(chunk_.size(), std::min(wanted, kSmallFileChunk));
    } else if (wanted > kSmallFileChunk) {
      countedChunk_ = wanted;
    }
    chunk_.resize(wanted);
    return wanted;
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
      std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response.body)};
      return sent(Write(buffers));
    }
    platform::ReadOnlyFile& file = *response.bodyFile;
    std::uint64_t remaining = file.Size();
    std::string head = ReplyHead(response, remaining, persistence);
    if (headOnly || remaining == 0) return sent(Write(asio::buffer(head)));
    std::size_t wanted = FileChunk(remaining);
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
      bool ok =
          first ? Write(std::array<asio::const_buffer, 2>{asio::buffer(head), data}) : Write(data);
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
      ErrorCode ec = RunOp(
          [&](auto handler) { stream_.async_read_some(asio::buffer(sink), std::move(handler)); });
      if (ec) break;
      drained += lastBytes_;
    }
  }

  Shared& shared_;
  LiveConnection& live_;
  asio::io_context& context_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::vector<char> chunk_;       // file bodies pass through it
  std::size_t countedChunk_ = 0;  // of it, counted against kFileBuffersBudget
  std::size_t lastBytes_ = 0;     // bytes moved by the last operation
  std::size_t heldBody_ = 0;      // of the total held at once, this request's body
  bool broken_ = false;
  bool dirty_ = false;
};

}  // namespace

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

}  // namespace quarlo::http_internal
