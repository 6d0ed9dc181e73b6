// One player at a time across the devices that share this engine. The device that
// plays announces itself and its live state every few seconds; every other device
// learns of it through a long poll and sends it commands (pause, seek, skip, ...),
// which the player collects through the same poll. A player that falls silent for
// kSilenceMs (a closed tab, a phone asleep) stops being the player. Devices are known
// by the id their interface generates and keeps (the device's, with one for each of
// its tabs), never by address; every route runs after the pairing check. Nothing is stored: the registry lives as long as the
// engine. mutex_ guards every field.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "http/http.h"

namespace quarlo {

class TPlayerPresence {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds, steady

  static constexpr std::int64_t kSilenceMs = 8000;
  // Commands kept for the player; older ones fall off (the player has long acted on them).
  static constexpr std::size_t kMaxCommands = 32;
  // The player's live state as written (item, position, speed, ...).
  static constexpr std::size_t kMaxStateBytes = 16 * 1024;
  static constexpr int kMaxWaiting = 64;
  static constexpr std::chrono::milliseconds kWaitLimit{20000};

  explicit TPlayerPresence(Clock clock = {});

  // `claim`: the device starts playback and becomes the player. Otherwise the state is
  // taken only from the current player. True when the device is the player afterwards;
  // `version` is then the version this announce made, else the current one; `current`
  // the device that plays afterwards ("" for none).
  bool Announce(const std::string& device, const std::string& name, bool claim, Json state,
                std::uint64_t* version = nullptr, std::string* current = nullptr);
  // The device stops being the player (its page closes); false when it was not.
  bool Release(const std::string& device);
  // Queues a command for the current player; nullopt when no device plays.
  std::optional<std::uint64_t> Command(const std::string& from, Json command);
  // {"version":V,"player":{"device","name","state","age"}|null,"commands":[...],
  // "commandSeq":N,"now":ms since 1970 by this machine's clock}: the commands for
  // `device` numbered above `commandsAfter`, when it is the player.
  Json Snapshot(const std::string& device, std::uint64_t commandsAfter);
  // Waits until the version moves past `since`, the deadline, `gone` says the asker
  // left, or Stop. False when too many wait already (the caller answers at once).
  bool Wait(std::uint64_t since, std::chrono::steady_clock::time_point deadline,
            const std::function<bool()>& gone);
  void Stop();

 private:
  struct Player {
    std::string device;
    std::string name;
    Json state;
    std::int64_t heardAt = 0;
  };
  struct Queued {
    std::uint64_t seq = 0;
    std::string target;
    Json command;
  };

  std::int64_t Now() const;
  // Drops a player that fell silent; true when it did (the version moved).
  bool DropSilentLocked();
  void BumpLocked();

  Clock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Player> player_;
  std::deque<Queued> commands_;
  std::uint64_t commandSeq_ = 0;
  std::uint64_t version_;
  int waiting_ = 0;
  bool stopping_ = false;
};

// The routes under "/api/player": GET "/api/player" (the long poll), POST
// "/api/player/announce", "/api/player/release" and "/api/player/command". False when
// the path is not one of them.
bool HandlePlayerApi(TPlayerPresence& presence, const std::string& method,
                     const HttpRequest& request, HttpResponse& response);

}  // namespace quarlo
