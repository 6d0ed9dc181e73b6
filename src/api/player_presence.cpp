// The registry of the one player (see player_presence.h). mutex_ guards every field;
// a waiting poll holds it only inside the condition wait.
#include "api/player_presence.h"

#include <chrono>
#include <utility>

namespace quarlo {
namespace {

// A waiting poll looks this often whether the player fell silent or its asker left.
constexpr std::chrono::milliseconds kCheckEvery{1000};

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The version starts from the wall clock, so a device that followed an earlier run of
// the engine asks from a version this one never had and is answered at once.
TPlayerPresence::TPlayerPresence(Clock clock)
    : clock_(std::move(clock)), version_(static_cast<std::uint64_t>(WallMs())) {}

std::int64_t TPlayerPresence::Now() const { return clock_ ? clock_() : SteadyMs(); }

void TPlayerPresence::BumpLocked() {
  ++version_;
  changed_.notify_all();
}

bool TPlayerPresence::DropSilentLocked() {
  if (!player_ || Now() - player_->heardAt < kSilenceMs) return false;
  player_.reset();
  commands_.clear();
  BumpLocked();
  return true;
}

bool TPlayerPresence::Announce(const std::string& device, const std::string& name, bool claim,
                               Json state, std::uint64_t* version, std::string* current) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropSilentLocked();
  bool same = player_ && player_->device == device;
  if (version != nullptr) *version = version_;
  if (current != nullptr) *current = player_ ? player_->device : device;
  if (!claim && !same) {
    if (current != nullptr && !player_) current->clear();
    return false;
  }
  if (!same) commands_.clear();  // meant for the device that played before
  player_ = Player{device, name, std::move(state), Now()};
  BumpLocked();
  if (version != nullptr) *version = version_;
  return true;
}

bool TPlayerPresence::Release(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!player_ || player_->device != device) return false;
  player_.reset();
  commands_.clear();
  BumpLocked();
  return true;
}

std::optional<std::uint64_t> TPlayerPresence::Command(const std::string& from, Json command) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropSilentLocked();
  if (!player_) return std::nullopt;
  command["from"] = from;
  command["seq"] = ++commandSeq_;
  commands_.push_back({commandSeq_, player_->device, std::move(command)});
  while (commands_.size() > kMaxCommands) commands_.pop_front();
  BumpLocked();
  return commandSeq_;
}

Json TPlayerPresence::Snapshot(const std::string& device, std::uint64_t commandsAfter) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropSilentLocked();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["version"] = version_;
  Json commands = Json::array();
  if (player_) {
    reply["player"] = {{"device", player_->device},
                       {"name", player_->name},
                       {"state", player_->state},
                       {"age", Now() - player_->heardAt}};
    if (player_->device == device) {
      for (const Queued& queued : commands_) {
        if (queued.seq > commandsAfter && queued.target == device)
          commands.push_back(queued.command);
      }
    }
  } else {
    reply["player"] = nullptr;
  }
  reply["commands"] = std::move(commands);
  reply["commandSeq"] = commandSeq_;
  reply["now"] = WallMs();  // devices stamp what they save in this clock
  return reply;
}

bool TPlayerPresence::Wait(std::uint64_t since, std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& gone) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (since != version_ || stopping_) return true;
  if (waiting_ >= kMaxWaiting) return false;
  ++waiting_;
  while (version_ == since && !stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    changed_.wait_until(lock, std::min(deadline, now + kCheckEvery));
    if (version_ != since || stopping_) break;
    if (DropSilentLocked()) break;
    lock.unlock();
    bool left = gone && gone();
    lock.lock();
    if (left) break;
  }
  --waiting_;
  return true;
}

void TPlayerPresence::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

}  // namespace quarlo
