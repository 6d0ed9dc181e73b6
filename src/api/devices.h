// The devices paired with this engine, the one pairing code the PC shows at a time and
// the open-network setting, kept in "quarlo_devices.json" in the data folder. A
// device's key leaves the engine once, in the pairing reply; the file holds only its
// SHA-256. mutex_ guards every field; the file is written under it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarlo {

struct PairedDevice {
  std::string id;
  std::string name;
  std::string browser;     // short, from the User-Agent at pairing ("Chrome on Android")
  std::int64_t pairedAt = 0;  // milliseconds since 1970 (UTC)
  std::int64_t lastSeen = 0;
  std::string keyHash;     // SHA-256 of the key, lowercase hex
};

struct PairingCode {
  std::string code;
  std::int64_t expiresAt = 0;  // milliseconds since 1970 (UTC)
};

enum class PairOutcome { kPaired, kWrongCode, kNoCode, kExpired, kTooManyTries, kNotSaved };

struct PairResult {
  PairOutcome outcome = PairOutcome::kNoCode;
  std::string id;    // the new device, when paired
  std::string name;
  std::string key;   // the device's key, handed out once
};

class TPairedDevices {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970 (UTC)

  static constexpr std::int64_t kCodeLifetimeMs = 10 * 60 * 1000;
  // Wrong codes tried against one code (from any address) before it is void.
  static constexpr int kWrongTriesAllowed = 5;
  static constexpr std::size_t kCodeDigits = 6;
  static constexpr std::size_t kKeyBytes = 32;
  // lastSeen is written to the file at most this often; it is kept in memory between.
  static constexpr std::int64_t kLastSeenSaveMs = 5 * 60 * 1000;
  static constexpr std::size_t kMaxNameBytes = 60;

  // Reads the file; a missing or unreadable one means no devices, open network off.
  explicit TPairedDevices(std::string filePath, Clock clock = {});
  ~TPairedDevices();  // writes a lastSeen not yet saved
  TPairedDevices(const TPairedDevices&) = delete;
  TPairedDevices& operator=(const TPairedDevices&) = delete;

  // A fresh code, replacing the one before (whose tries and time end with it).
  PairingCode NewCode();
  // Uses the current code: on success the code is spent and the device is saved.
  PairResult Pair(std::string_view code, std::string_view name, std::string_view userAgent);
  // True when the key belongs to a paired device; notes that it was seen.
  bool KnownKey(std::string_view key);

  std::vector<PairedDevice> Devices() const;
  bool Rename(std::string_view id, std::string_view name);  // false: no such device or not saved
  bool Remove(std::string_view id);                         // the key stops working at once
  bool OpenNetwork() const;
  bool SetOpenNetwork(bool enabled);  // false when the file could not be written

  const std::string& FilePath() const { return filePath_; }

 private:
  std::int64_t Now() const;
  bool SaveLocked();

  std::string filePath_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<PairedDevice> devices_;
  bool openNetwork_ = false;
  std::optional<PairingCode> code_;
  int wrongTries_ = 0;
  bool lastSeenDirty_ = false;
  std::int64_t lastSavedAt_ = 0;
};

// "Chrome on Android", "Safari on iPhone", … from a User-Agent; "Browser" when unknown.
std::string BrowserLabel(std::string_view userAgent);
// A device name as stored: trimmed, control characters dropped, at most
// kMaxNameBytes bytes without cutting a character.
std::string CleanDeviceName(std::string_view name);

}  // namespace quarlo
