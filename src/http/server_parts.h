// The parts of the HTTP server its files share: the state every connection thread
// shares with the server (`Shared`, its mutex guarding the live-connection set, the
// connection counts, the queue of accepted connections and the bodies held), the
// body pace, and the helpers that write reply heads and refuse connections.
// Included only by src/http/ files: it pulls in Asio and Beast.
#pragma once

#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/server.h"

namespace quarlo::http_internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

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

bool SameText(std::string_view a, std::string_view b);

// How the reply ends its connection: closes it, or keeps it open for `idleSeconds`.
struct Persistence {
  bool keepAlive = false;
  int idleSeconds = 0;
};

std::string ReplyHead(const HttpResponse& response, std::uint64_t contentLength,
                      Persistence persistence = {});

// This machine's own address: the engine's window and local browsers connect from it.
bool IsThisMachine(const asio::ip::address& address);
// The whole reply to a connection refused for want of room; built once, up front, so
// refusing never allocates.
const std::string& BusyReply();
// Answers 503 without waiting for anything and closes: whatever the client already
// sent is read first, so the reply is not lost to a reset.
void Refuse(tcp::socket& socket);

// The most connections that fit in the descriptor limit with room to spare.
std::size_t ConnectionCapFor(std::uint64_t descriptors);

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
    const Sample& first =
        samples_.front().total + minBytes_ > total_ ? samples_.front() : samples_[1];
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
  bool quitting = false;          // the server is going away: nothing new is read
  bool cutWrites = false;         // and replies still being written are cut too
  std::size_t heldBodyBytes = 0;  // request bodies in memory now, over every connection
  // File buffers of connections beyond the small size, over every connection (read
  // and changed without the mutex).
  std::atomic<std::size_t> fileBufferBytes{0};

  // Counts `more` body bytes against the total; false, counting nothing, past it.
  bool HoldBody(std::size_t more);
  void DropBody(std::size_t bytes);
  // Counts a new connection in, or says there is no room for it. Caller holds mutex.
  bool Admit(const std::string& address, bool local);
  void Release(const std::string& address, bool local);  // caller holds mutex
  // Stops every connection in that phase. Caller holds mutex.
  void Cut(Phase phase);
};

// Serves one connection on this thread's context; false when the context must be
// replaced (an operation of it may still be pending). Never throws.
bool ServeConnection(Shared& shared, asio::io_context& context, tcp::socket socket);
// A connection thread: serves queued connections one after another, ends when it has
// been idle for a while or the server goes away.
void ConnectionThread(std::shared_ptr<Shared> shared);

}  // namespace quarlo::http_internal
