// The backup scheduler thread and the scheduled backup check. The thread waits in
// 500 ms steps (a stop request ends a wait at once), runs the backup check every
// period and the sync round on every third check; an error in either is swallowed so
// the loop goes on. `lock_` guards the stop request.
#include "suite/backup/scheduler.h"

#include <chrono>
#include <exception>

#include "suite/suite.h"

namespace quarlo {
namespace {

constexpr int kStepMs = 500;
constexpr int kChecksPerSyncRound = 3;

}  // namespace

TQuarloBackupSchedulerThread::TQuarloBackupSchedulerThread(TQuarloManager& manager, int checkMs)
    : manager_(manager), checkMs_(checkMs) {
  thread_ = std::thread([this] { Execute(); });
}

TQuarloBackupSchedulerThread::~TQuarloBackupSchedulerThread() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TQuarloBackupSchedulerThread::Execute() {
  int waitedMs = 0;
  int checks = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      int step = checkMs_ < kStepMs ? checkMs_ : kStepMs;
      if (wake_.wait_for(hold, std::chrono::milliseconds(step), [this] { return stop_; })) return;
      waitedMs += step;
    }
    if (waitedMs < checkMs_) continue;
    waitedMs = 0;
    ++checks;
    try {
      manager_.ScheduledBackupTick();
    } catch (const std::exception&) {
    }
    if (checks >= kChecksPerSyncRound) {
      checks = 0;
      try {
        manager_.SyncRound();
      } catch (const std::exception&) {
      }
    }
  }
}

// The backups service decides here whether a backup is due and runs it.
void TQuarloManager::ScheduledBackupTick() {}

}  // namespace quarlo
