// Internal to staff access (rbac.cpp, rbac_gate.cpp, rbac_lockout.cpp) and the suite
// router: the permission every suite route needs, the fixed refusals, and the record of
// failed PIN checks. Everything here is used under the suite lock unless it says not.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo::rbac {

inline constexpr std::string_view kLockedReply =
    R"({"ok":false,"error":"Too many failed attempts. Try again in a few minutes."})";
inline constexpr std::string_view kSignInRequiredReply =
    R"({"ok":false,"rbacRequired":true,"error":"Please sign in with your staff account to perform this action."})";
inline constexpr std::string_view kRestrictedReply =
    R"({"ok":false,"rbacDenied":true,"error":"This action is restricted by your administrator."})";
inline constexpr std::string_view kExportDeniedReply =
    R"({"ok":false,"rbacDenied":true,"error":"Your account does not have permission to export or download data."})";
inline constexpr std::string_view kReadOnlyReply =
    R"({"ok":false,"rbacDenied":true,"error":"Your account has read-only access and cannot create or modify records."})";

// What a request needs from the caller while staff access is on.
enum class Access {
  kOpen,          // nothing: the operation decides who may ask (sign-in, the info reply)
  kAnyone,        // a read open to everyone, signed in or not
  kSignedIn,      // any signed-in user: personal and business data, probes
  kCreateOrEdit,  // canCreate or canEdit
  kDelete,        // canDelete
  kExport,        // canExport or canManageSettings
  kSettings,      // canManageSettings
};

struct RouteAccess {
  const char* method;
  const char* path;
  Access access;
};

// The access a suite route ("/api/quarlo/...") needs, by exact method and path; a route
// the table does not name needs settings rights. Defined beside the route table.
Access SuiteRouteAccess(std::string_view method, std::string_view path);
// Every row of the route table, in order.
std::vector<RouteAccess> SuiteRouteAccessTable();

// The PC's own window: a request from this machine's loopback address.
bool IsPcAddress(std::string_view address);

// A line for the audit log. Lines with the same actor whose events begin with `same`
// are one entry: a repeat replaces the earlier line and counts it.
struct AuditLine {
  std::string actor;
  std::string event;
  std::string same;
};

// Failed PIN checks (sign-in and the admin PIN of a save) and the locks they set.
// Every check counts against the users it was tried on, against the address it came
// from and, for other devices, against one budget they all share. Checks from the PC's
// own window and from other devices are counted apart, so guessing on the network
// never locks the PC out. Guarded by the suite lock.
class PinGuard {
 public:
  static constexpr std::size_t kFailuresBeforeLock = 5;
  static constexpr std::uint64_t kFailureWindowMs = 15 * 60 * 1000;
  static constexpr std::uint64_t kUserLockMs = 5 * 60 * 1000;
  static constexpr std::uint64_t kAddressLockMs = 15 * 60 * 1000;
  // Failures from all other devices together before every one of them waits.
  static constexpr std::size_t kNetworkBudget = 20;
  static constexpr std::uint64_t kNetworkLockMs = 15 * 60 * 1000;

  struct TriedUser {
    std::string id;
    std::string name;  // the audit actor
  };

  // True while no PIN check from this address may run: the address is locked, or it
  // is another device and the devices' shared budget is spent.
  bool AddressLocked(std::string_view address, std::uint64_t now) const;
  // True while this user's PIN may not be checked from this address.
  bool UserLocked(std::string_view userId, std::string_view address, std::uint64_t now) const;
  // Counts one failed check from `address`, tried against `users`; the audit lines of
  // the locks it set (none: nothing was locked by this failure).
  std::vector<AuditLine> CountFailure(const std::vector<TriedUser>& users, std::string_view address,
                                      std::uint64_t now);
  // The right PIN: the user's failures on that side are forgotten.
  void Succeeded(std::string_view userId, std::string_view address);

 private:
  struct Record {
    std::vector<std::uint64_t> failures;  // times of recent failures
    std::uint64_t lockedUntil = 0;
  };
  using Records = std::map<std::string, Record>;

  static std::string UserKey(std::string_view userId, std::string_view address);
  static bool IsLocked(const Records& records, const std::string& key, std::uint64_t now);
  // Adds a failure; true when it has just set a lock.
  static bool Count(Records& records, const std::string& key, std::size_t limit,
                    std::uint64_t lockMs, std::uint64_t now);

  Records users_;      // "<lower-case id>|pc" or "<lower-case id>|net"
  Records addresses_;  // by address
  Records network_;    // one record for every other device together
};

}  // namespace quarlo::rbac
