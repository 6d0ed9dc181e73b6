// The HTTP/1.1 server over Boost.Beast: an accept loop on the calling thread, each
// accepted connection served on a thread of its own (threads are reused once idle;
// connection_threads.cpp), one request after another (connection.cpp).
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
// of descriptors or threads refuses a connection (503) and never ends the process
// (limits.cpp).
//
// Shared::mutex guards the live-connection set, the connection counts (shutdown waits
// on them) and the queue that hands accepted connections to connection threads.
// HttpServer::Impl::mutex guards the stop request and the serving state.
#include "http/server.h"

#include <stdexcept>
#include <thread>

#include "http/server_parts.h"
#include "platform/platform.h"

namespace quarlo {
namespace {

using namespace http_internal;

// At shutdown, replies still being written get this long before they are cut.
constexpr auto kShutdownWriteGrace = std::chrono::seconds(2);
constexpr auto kThreadExitWait = std::chrono::seconds(1);
// Accepting pauses this long when descriptors, threads or memory run short.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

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
  shared.connectionCap = limits.maxConnections != 0 ? limits.maxConnections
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
