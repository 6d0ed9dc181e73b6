// After large requests (a state document or a whole progress map is megabytes), the
// memory the allocator kept from them goes back to the system once requests have
// stopped for a moment, so an engine that served a burst does not keep its peak for
// good. Giving it back while requests still come would make each of them pay for
// fresh pages again. mutex_ guards the fields below it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarlo {

class IdleMemoryRelease {
 public:
  explicit IdleMemoryRelease(std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));
  ~IdleMemoryRelease();  // ends its thread
  IdleMemoryRelease(const IdleMemoryRelease&) = delete;
  IdleMemoryRelease& operator=(const IdleMemoryRelease&) = delete;

  // A request moved at least this many bytes in or out.
  static constexpr std::size_t kLargeRequestBytes = 1024 * 1024;
  void NoteLargeRequest();

 private:
  void Run();

  const std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_;
  std::thread thread_;
};

}  // namespace quarlo
