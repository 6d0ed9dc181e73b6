// IdleMemoryRelease: one thread that waits for a large request, then for a quiet
// moment after the last one, then gives free memory back (see idle_memory.h).
#include "api/idle_memory.h"

#include "platform/platform.h"

namespace quarlo {

IdleMemoryRelease::IdleMemoryRelease(std::chrono::milliseconds quiet)
    : quiet_(quiet), thread_([this] { Run(); }) {}

IdleMemoryRelease::~IdleMemoryRelease() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleMemoryRelease::NoteLargeRequest() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
    last_ = std::chrono::steady_clock::now();
  }
  wake_.notify_all();
}

void IdleMemoryRelease::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    // Until a whole quiet moment has passed since the last large request.
    while (!stopping_ && std::chrono::steady_clock::now() < last_ + quiet_) {
      wake_.wait_until(lock, last_ + quiet_);
    }
    if (stopping_) return;
    pending_ = false;
    lock.unlock();
    platform::ReturnFreeMemory();
    lock.lock();
  }
}

}  // namespace quarlo
