// Failed PIN checks and the locks they set (see PinGuard). Guarded by the suite lock.
#include <algorithm>

#include "common/text.h"
#include "suite/rbac_internal.h"

namespace quarlo::rbac {

// The PC's own window is only these three loopback spellings (IPv4, IPv6 and IPv4-mapped IPv6);
// any other address, the empty one included, counts as another device.
bool IsPcAddress(std::string_view address) {
  return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

std::string PinGuard::UserKey(std::string_view userId, std::string_view address) {
  return LowerAscii(Trim(userId)) + (IsPcAddress(address) ? "|pc" : "|net");
}

// A lock holds while lockedUntil is strictly later than now; a key with no record, or a
// lockedUntil of 0, is unlocked.
bool PinGuard::IsLocked(const Records& records, const std::string& key, std::uint64_t now) {
  auto found = records.find(key);
  return found != records.end() && found->second.lockedUntil > now;
}

// Each call prunes every record in the table, not only `key`, so failures older than
// kFailureWindowMs drop out before the new one is counted.
bool PinGuard::Count(Records& records, const std::string& key, std::size_t limit,
                     std::uint64_t lockMs, std::uint64_t now) {
  // Forget what is over, so the table stays as small as the recent failures.
  for (auto it = records.begin(); it != records.end();) {
    auto& times = it->second.failures;
    times.erase(std::remove_if(times.begin(), times.end(),
                               [now](std::uint64_t at) { return now - at > kFailureWindowMs; }),
                times.end());
    // A record survives while it has recent failures or a running lock (failures are cleared when
    // a lock is set, so lockedUntil alone keeps it); the counted key is kept so the lookup below
    // finds it.
    if (times.empty() && it->second.lockedUntil <= now && it->first != key) {
      it = records.erase(it);
    } else {
      ++it;
    }
  }
  Record& record = records[key];
  record.failures.push_back(now);
  // With a limit of 5, the fifth failure within the window sets the lock. Clearing the failures
  // means five new failures are needed after the lock ends before the next one.
  if (record.failures.size() < limit) return false;
  record.failures.clear();
  record.lockedUntil = now + lockMs;
  return true;
}

bool PinGuard::AddressLocked(std::string_view address, std::uint64_t now) const {
  if (IsLocked(addresses_, std::string(address), now)) return true;
  // The network record has the key "", so the PC's own window is never held back by the shared
  // budget.
  return !IsPcAddress(address) && IsLocked(network_, "", now);
}

bool PinGuard::UserLocked(std::string_view userId, std::string_view address,
                          std::uint64_t now) const {
  return IsLocked(users_, UserKey(userId, address), now);
}

std::vector<AuditLine> PinGuard::CountFailure(const std::vector<TriedUser>& users,
                                              std::string_view address, std::uint64_t now) {
  std::vector<AuditLine> locks;
  const bool onNetwork = !IsPcAddress(address);
  for (const TriedUser& user : users) {
    // Each user the check was tried against counts its own failure, on the side the address
    // belongs to.
    if (Count(users_, UserKey(user.id, address), kFailuresBeforeLock, kUserLockMs, now)) {
      locks.push_back({user.name,
                       onNetwork ? "Sign-in on other devices locked for 5 minutes after 5 failed "
                                   "PIN attempts"
                                 : "Sign-in locked for 5 minutes after 5 failed PIN attempts",
                       "Sign-in "});
    }
  }
  const std::string from(address);
  // An empty address is never counted or locked by address, though it still counts against the
  // network budget.
  if (!from.empty() && Count(addresses_, from, kFailuresBeforeLock, kAddressLockMs, now)) {
    locks.push_back({"System",
                     "Sign-ins from " + from + " locked for 15 minutes after 5 failed attempts",
                     "Sign-ins from "});
  }
  // All other devices share one record, so 20 failures spread over many addresses still pause them
  // all.
  if (onNetwork && Count(network_, "", kNetworkBudget, kNetworkLockMs, now)) {
    locks.push_back({"System",
                     "PIN checks from other devices paused for 15 minutes after " +
                         std::to_string(kNetworkBudget) + " failed attempts",
                     "PIN checks from other devices"});
  }
  return locks;
}

// Only the user's record on that side is erased; the address and network counts are left as they
// are.
void PinGuard::Succeeded(std::string_view userId, std::string_view address) {
  users_.erase(UserKey(userId, address));
}

}  // namespace quarlo::rbac
