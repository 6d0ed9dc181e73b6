// The periodic sync round: unsent support tickets, the cloud team sync when it is
// switched on, then the update check. Only one round runs at a time (`syncBusy_`,
// under the suite lock); a round that finds another running does nothing. The lock
// is held only to flip the flag and to read the integrations record.
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {

void TQuarloManager::SyncRound() {
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    if (syncBusy_) return;
    syncBusy_ = true;
  }
  struct ClearBusy {
    TQuarloManager& manager;
    ~ClearBusy() {
      std::lock_guard<std::recursive_mutex> hold(manager.suiteLock_);
      manager.syncBusy_ = false;
    }
  } clearBusy{*this};

  SyncPendingTickets();
  if (Stopping()) return;

  bool cloudSync = false;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json record = LoadIntegrations();
    cloudSync = suite::IsTrue(record, "cloudSyncEnabled");
  }
  // The sync itself refuses stored credentials that are too short before it sends
  // anything, by the same count of characters as a sync started by hand.
  if (cloudSync) CloudSyncNow("", "");
  if (Stopping()) return;

  CheckForUpdate();
}

}  // namespace quarlo
