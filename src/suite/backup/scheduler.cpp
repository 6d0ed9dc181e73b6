// The backup scheduler thread and the scheduled backup check. The thread waits in
// 500 ms steps (a stop request ends a wait at once), runs the backup check every
// period and the sync round on every third check; an error in either is swallowed so
// the loop goes on. `lock_` guards the stop request; the check reads and moves the
// due time under the suite lock and runs the backup without it.
#include "suite/backup/scheduler.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "common/json.h"
#include "common/timefmt.h"
#include "suite/backup/backup.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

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

// Due when automatic backups are on, a password is set and the due time has come (or
// none is set). The next due time is stored before the run starts, so a run that takes
// longer than a check period is not started twice.
void TQuarloManager::ScheduledBackupTick() {
  const std::int64_t now = UnixSeconds();
  bool due = false;
  {
    std::lock_guard<std::recursive_mutex> hold(SuiteLock());
    Json config = LoadBackupConfig();
    if (suite::BoolMember(config, "enabled", false) &&
        backup::CharCount(JsonTrimmedStr(config, "passphrase")) >= 4) {
      std::int64_t next = suite::IntMember(config, "nextBackupEpoch", 0);
      if (next < 1 || next <= now) {
        config["nextBackupEpoch"] =
            now + backup::IntervalSeconds(JsonStr(config, "interval", "daily"));
        SaveBackupConfig(config);
        due = true;
      }
    }
  }
  if (!due) return;
  BackupRunInput input;
  input.scheduled = true;
  RunBackup(input);
}

}  // namespace quarlo
