// Connection threads: each takes accepted connections from the shared queue one
// after another on an I/O context it keeps, and ends once idle for a while or when
// the server goes away. Shared::mutex guards the queue and the thread counts.
#include <thread>

#include "http/server_parts.h"
#include "platform/platform.h"

namespace quarlo::http_internal {
namespace {

// A burst of clients leaves its threads waiting this long for more before they end;
// the last one to end gives the memory the burst used back to the system.
constexpr auto kThreadIdleLife = std::chrono::seconds(10);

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

}  // namespace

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
    bool woken = shared->work.wait_for(lock, kThreadIdleLife,
                                       [&] { return !shared->jobs.empty() || shared->quitting; });
    --shared->idleThreads;
    if (!woken) break;
  }
  --shared->threads;
  bool last = shared->threads == 0 && !shared->quitting;
  lock.unlock();
  shared->idle.notify_all();
  if (last) platform::ReturnFreeMemory();
}

}  // namespace quarlo::http_internal
