// The backup scheduler thread: a backup check every period and the suite's sync round
// on every third check, until the manager that owns it asks it to stop. `lock_`
// guards only the stop request.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quarlo {

class TQuarloManager;

class TQuarloBackupSchedulerThread {
 public:
  // Starts running at once; `checkMs` is the time between two checks.
  TQuarloBackupSchedulerThread(TQuarloManager& manager, int checkMs);
  // Asks the thread to stop and waits for it; a wait between checks ends at once.
  ~TQuarloBackupSchedulerThread();
  TQuarloBackupSchedulerThread(const TQuarloBackupSchedulerThread&) = delete;
  TQuarloBackupSchedulerThread& operator=(const TQuarloBackupSchedulerThread&) = delete;

 private:
  void Execute();

  TQuarloManager& manager_;
  const int checkMs_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quarlo
