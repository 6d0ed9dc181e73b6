// The periodic sync round and the pending update launch. Only one round runs at a
// time (`syncBusy_`, under the suite lock); a round that finds another running does
// nothing. Team sync and the update check join the round when those services exist.
#include <exception>
#include <mutex>

#include "suite/suite.h"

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
}

// Takes the pending script so it is launched at most once; with no update service
// yet, nothing is ever pending.
void TQuarloManager::LaunchPendingUpdate() {
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  pendingUpdateScript_.clear();
}

}  // namespace quarlo
