// TPairedDevices: the paired devices, the current pairing code and the open-network
// setting. Keys and codes come from the operating system's random source; a presented
// key is hashed and compared with every stored hash in constant time.
#include "api/devices.h"

#include <chrono>
#include <utility>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"

namespace quarlo {
namespace {

// Eight random bytes, which HexEncode turns into a 16-character id.
constexpr std::size_t kDeviceIdBytes = 8;

// Used by Now() only when no test clock was passed to the constructor.
std::int64_t SystemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Uniform decimal digits: bytes of 250 and above are dropped so no digit is likelier.
std::string RandomDigits(std::size_t count) {
  // 250 is 25 × 10, so bytes 0–249 cover each digit exactly 25 times; for example, byte 137 gives
  // '7'. Each round draws twice as many bytes as needed, and the outer loop draws again if too
  // many bytes were rejected.
  std::string digits;
  while (digits.size() < count) {
    for (unsigned char byte : RandomBytes(count * 2)) {
      if (byte >= 250) continue;
      digits += static_cast<char>('0' + byte % 10);
      if (digits.size() == count) break;
    }
  }
  return digits;
}

// What a person may type around the digits: blanks and dashes.
std::string CodeDigits(std::string_view typed) {
  // Only spaces, dashes and tabs are removed, so "123-456" becomes "123456". Any other character
  // is kept and makes the comparison fail.
  std::string digits;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    digits += c;
  }
  return digits;
}

// A missing member, or one that is not an integer, reads as 0.
std::int64_t JsonInt(const Json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Entries without an id, or whose hash is not 64 hex characters, are skipped without error. Hashes
// are lowercased so they compare equal to Sha256Hex output.
TPairedDevices::TPairedDevices(std::string filePath, Clock clock)
    : filePath_(std::move(filePath)), clock_(std::move(clock)) {
  std::optional<std::string> bytes = ReadFileBytes(filePath_);
  Json root;
  // A missing file, unreadable JSON or a root that is not an object leaves no devices and open
  // network off.
  if (!bytes || !ParseJson(*bytes, root) || !root.is_object()) return;
  auto open = root.find("openNetwork");
  openNetwork_ = open != root.end() && open->is_boolean() && open->get<bool>();
  auto list = root.find("devices");
  if (list == root.end() || !list->is_array()) return;
  for (const Json& entry : *list) {
    if (!entry.is_object()) continue;
    PairedDevice device;
    device.id = JsonStr(entry, "id");
    device.name = JsonStr(entry, "name");
    device.browser = JsonStr(entry, "browser");
    device.pairedAt = JsonInt(entry, "pairedAt");
    device.lastSeen = JsonInt(entry, "lastSeen");
    device.keyHash = LowerAscii(JsonStr(entry, "keyHash"));
    if (device.id.empty() || device.keyHash.size() != 64) continue;
    devices_.push_back(std::move(device));
  }
}

// Saves only when a lastSeen change is still unwritten.
TPairedDevices::~TPairedDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lastSeenDirty_) SaveLocked();
}

std::int64_t TPairedDevices::Now() const { return clock_ ? clock_() : SystemNowMs(); }

// The caller must hold mutex_. The whole file is rewritten each time. On failure, lastSavedAt_
// stays unchanged and the dirty flag stays set, so KnownKey tries again on its next call.
bool TPairedDevices::SaveLocked() {
  Json list = Json::array();
  for (const PairedDevice& device : devices_) {
    list.push_back({{"id", device.id},
                    {"name", device.name},
                    {"browser", device.browser},
                    {"pairedAt", device.pairedAt},
                    {"lastSeen", device.lastSeen},
                    {"keyHash", device.keyHash}});
  }
  Json root = {{"openNetwork", openNetwork_}, {"devices", std::move(list)}};
  if (!WriteFileAtomic(filePath_, DumpJsonIndented(root, 2), /*ownerOnly=*/true)) return false;
  lastSeenDirty_ = false;
  lastSavedAt_ = Now();
  return true;
}

PairingCode TPairedDevices::NewCode() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing the code also resets the wrong-try count.
  code_ = PairingCode{RandomDigits(kCodeDigits), Now() + kCodeLifetimeMs};
  wrongTries_ = 0;
  return *code_;
}

PairResult TPairedDevices::Pair(std::string_view code, std::string_view name,
                                std::string_view userAgent) {
  std::lock_guard<std::mutex> lock(mutex_);
  PairResult result;
  if (!code_) {
    result.outcome = PairOutcome::kNoCode;
    return result;
  }
  // An expired code is discarded, so later attempts get kNoCode until NewCode is called.
  if (Now() >= code_->expiresAt) {
    code_.reset();
    result.outcome = PairOutcome::kExpired;
    return result;
  }
  if (!ConstantTimeEquals(CodeDigits(code), code_->code)) {
    // Every wrong code counts, whichever address sent it: the code is void after a
    // few, so guessing one of a million is hopeless.
    if (++wrongTries_ >= kWrongTriesAllowed) {
      code_.reset();
      result.outcome = PairOutcome::kTooManyTries;
    } else {
      result.outcome = PairOutcome::kWrongCode;
    }
    return result;
  }
  // The code is spent before the save, so a failed save still uses it up.
  code_.reset();

  PairedDevice device;
  device.id = HexEncode(RandomBytes(kDeviceIdBytes));
  device.browser = BrowserLabel(userAgent);
  device.name = CleanDeviceName(name);
  if (device.name.empty()) device.name = device.browser;
  device.pairedAt = device.lastSeen = Now();
  // 32 random bytes give a 64-character hex key, the length KnownKey requires. Only its hash is
  // kept.
  std::string key = HexEncode(RandomBytes(kKeyBytes));
  device.keyHash = Sha256Hex(key);
  devices_.push_back(device);
  // Undoing the push keeps memory matching the file, and the key is never handed out.
  if (!SaveLocked()) {
    devices_.pop_back();
    result.outcome = PairOutcome::kNotSaved;
    return result;
  }
  result.outcome = PairOutcome::kPaired;
  result.id = device.id;
  result.name = device.name;
  result.key = std::move(key);
  return result;
}

// The loop checks every device without stopping early, so the time taken does not show which entry
// matched. The length check runs before hashing or taking the lock.
bool TPairedDevices::KnownKey(std::string_view key) {
  if (key.size() != kKeyBytes * 2) return false;
  const std::string hash = Sha256Hex(key);
  std::lock_guard<std::mutex> lock(mutex_);
  PairedDevice* match = nullptr;
  for (PairedDevice& device : devices_) {
    if (ConstantTimeEquals(device.keyHash, hash)) match = &device;
  }
  if (match == nullptr) return false;
  std::int64_t now = Now();
  match->lastSeen = now;
  lastSeenDirty_ = true;
  // Because lastSavedAt_ starts at 0, the first recognised key after startup triggers a save.
  // After that, saves happen at most once every five minutes.
  if (now - lastSavedAt_ >= kLastSeenSaveMs) SaveLocked();
  return true;
}

std::vector<PairedDevice> TPairedDevices::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

// The name is cleaned before taking the lock. An empty result is refused, and a failed save puts
// the old name back.
bool TPairedDevices::Rename(std::string_view id, std::string_view name) {
  std::string clean = CleanDeviceName(name);
  if (clean.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (PairedDevice& device : devices_) {
    if (device.id != id) continue;
    std::string before = std::exchange(device.name, clean);
    if (SaveLocked()) return true;
    device.name = std::move(before);
    return false;
  }
  return false;
}

bool TPairedDevices::Remove(std::string_view id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->id != id) continue;
    // Out of memory first: the key stops working now even if the file cannot be written.
    devices_.erase(it);
    // The erase is kept even when this returns false.
    return SaveLocked();
  }
  return false;
}

bool TPairedDevices::OpenNetwork() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openNetwork_;
}

// A failed save restores the previous setting.
bool TPairedDevices::SetOpenNetwork(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool before = std::exchange(openNetwork_, enabled);
  if (SaveLocked()) return true;
  openNetwork_ = before;
  return false;
}

// The order of checks matters. Edge and Opera User-Agents also contain "Chrome/" and "Safari/",
// and Chrome's contains "Safari/". Likewise, Android User-Agents contain "Linux" and iPhone ones
// contain "Mac OS X", so the more specific systems are tested first.
std::string BrowserLabel(std::string_view ua) {
  const char* browser = nullptr;
  if (Contains(ua, "Edg/") || Contains(ua, "EdgA/") || Contains(ua, "EdgiOS/")) browser = "Edge";
  else if (Contains(ua, "OPR/")) browser = "Opera";
  else if (Contains(ua, "SamsungBrowser/")) browser = "Samsung Internet";
  else if (Contains(ua, "Firefox/") || Contains(ua, "FxiOS/")) browser = "Firefox";
  else if (Contains(ua, "Chrome/") || Contains(ua, "CriOS/") || Contains(ua, "Chromium/")) browser = "Chrome";
  else if (Contains(ua, "Safari/")) browser = "Safari";
  const char* system = nullptr;
  if (Contains(ua, "Android")) system = "Android";
  else if (Contains(ua, "iPhone")) system = "iPhone";
  else if (Contains(ua, "iPad")) system = "iPad";
  else if (Contains(ua, "Windows")) system = "Windows";
  else if (Contains(ua, "Mac OS X") || Contains(ua, "Macintosh")) system = "Mac";
  else if (Contains(ua, "CrOS")) system = "ChromeOS";
  else if (Contains(ua, "Linux")) system = "Linux";
  // For example, a Firefox User-Agent from Windows gives "Firefox on Windows"; with no matches at
  // all, the label is just "Browser".
  std::string label = browser ? browser : "Browser";
  if (system) label += std::string(" on ") + system;
  return label;
}

// Bytes below 0x20 and DEL are dropped. A name longer than 60 bytes is cut at byte 60 and then
// moved back while kept[end] is a UTF-8 continuation byte (10xxxxxx). For example, if a two-byte
// character starts at byte 59, end becomes 59 and that character is left out whole.
std::string CleanDeviceName(std::string_view name) {
  std::string kept;
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    kept += c;
  }
  kept = Trim(kept);
  if (kept.size() <= TPairedDevices::kMaxNameBytes) return kept;
  std::size_t end = TPairedDevices::kMaxNameBytes;
  // Step back over continuation bytes so the cut falls between characters.
  while (end > 0 && (static_cast<unsigned char>(kept[end]) & 0xC0) == 0x80) --end;
  return Trim(std::string_view(kept).substr(0, end));
}


}  // namespace quarlo
