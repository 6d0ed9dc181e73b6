// TQuarloManager: identity (slug, name, machine id, LAN address), the suite folders,
// the JSON file reader and crash-safe writer, the vendor base address and the
// background worker. Fields fixed at construction are read without a lock; the
// worker list is guarded by `workersLock_`.
#include <chrono>
#include <exception>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/backup/scheduler.h"
#include "suite/rbac_internal.h"
#include "suite/suite.h"

namespace quarlo {
namespace {

constexpr std::string_view kMachineIdPrefix = "QRM-";
constexpr std::size_t kMachineIdDigits = 12;
constexpr std::string_view kLoopbackAddress = "127.0.0.1";

bool IsPrivateLanText(std::string_view text) {
  return StartsWith(text, "192.168.") || StartsWith(text, "10.") || StartsWith(text, "172.");
}

// The private address of this PC, or loopback when there is none.
std::string DetectLanAddress() {
  std::string found = Trim(platform::PrivateIpv4Address());
  return IsPrivateLanText(found) ? found : std::string(kLoopbackAddress);
}

std::string WithTrailingSeparator(std::string folder) {
  if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) {
    folder += platform::PathSeparator();
  }
  return folder;
}

}  // namespace

TQuarloManager::TQuarloManager(std::string_view slug, std::string_view name,
                               std::string_view appDir, std::uint16_t port, SuiteOptions options)
    : options_(std::move(options)),
      appSlug_(LowerAscii(Trim(slug))),
      appName_(Trim(name)),
      appDir_(WithTrailingSeparator(std::string(appDir))),
      port_(port),
      pinGuard_(std::make_unique<rbac::PinGuard>()) {
  machineId_ = ComputeMachineId(appDir_);
  lanAddress_ = DetectLanAddress();
  platform::CreateFolders(DataDir());
  platform::CreateFolders(UpdatesDir());
  platform::CreateFolders(BackupDir());
  RecoverBackupWork();
  SweepStaleTempFiles();
  scheduler_ = std::make_unique<TQuarloBackupSchedulerThread>(*this, options_.schedulerCheckMs);
}

TQuarloManager::~TQuarloManager() {
  {
    std::lock_guard<std::mutex> hold(workersLock_);
    stopping_ = true;
  }
  workersWake_.notify_all();
  scheduler_.reset();
  // A worker still inside a sync round sees Stopping() and ends after its current call.
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> hold(workersLock_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

std::string TQuarloManager::DataDir() const { return appDir_ + "data"; }
std::string TQuarloManager::UpdatesDir() const { return appDir_ + "updates"; }
std::string TQuarloManager::BackupDir() const { return appDir_ + "backups"; }
std::string TQuarloManager::UiDir() const { return appDir_ + "ui"; }

std::string TQuarloManager::DataFile(std::string_view name) const {
  return platform::JoinPath(DataDir(), name);
}

std::uint16_t TQuarloManager::Port() const {
  return options_.servedPort ? options_.servedPort() : port_;
}

std::uint64_t TQuarloManager::NowMs() const {
  return options_.clockMs ? options_.clockMs() : platform::TickMs();
}

std::string TQuarloManager::PlatformName() {
#ifdef _WIN32
  return "win64";
#else
  return "linux64";
#endif
}

std::string TQuarloManager::VendorBaseUrl() {
  std::string base = Trim(platform::GetEnv("QUARLO_API_BASE"));
  if (base.empty()) return std::string(kVendorServiceBase);
  if (base.back() == '/' || base.back() == '\\') base.pop_back();
  return base;
}

std::string TQuarloManager::ComputeMachineId(const std::string& appDir) {
  std::string identity = platform::GetEnv("COMPUTERNAME") + "|" + platform::GetEnv("HOSTNAME") +
                         "|" + platform::GetEnv("USER") + "|" + platform::GetEnv("USERNAME") + "|" +
                         appDir;
  std::string digest = Sha256Hex("QUARLO_HW|" + identity);
  return std::string(kMachineIdPrefix) + UpperAscii(digest.substr(0, kMachineIdDigits));
}

bool TQuarloManager::LoadJsonFile(const std::string& path, JsonKind kind, Json& out) {
  if (!platform::FileExists(path)) return false;
  std::optional<std::string> text = ReadFileBytes(path);
  Json parsed;
  if (!text || !ParseJson(*text, parsed)) return false;
  bool wanted = kind == JsonKind::kObject ? parsed.is_object() : parsed.is_array();
  if (!wanted) return false;
  out = std::move(parsed);
  return true;
}

bool TQuarloManager::SaveJsonFile(const std::string& path, const Json& value) {
  std::string folder = platform::ParentFolder(path);
  if (!folder.empty()) platform::CreateFolders(folder);
  // Serialised strings never hold a raw line break, so every "\n" ends a line.
  std::string text = ReplaceAll(DumpJsonIndented(value, 2), "\n", "\r\n") + "\r\n";
  return WriteFileAtomic(path, text, /*ownerOnly=*/true);
}

// A kill during a save leaves its temporary file behind, one during an outbound call
// its request files and one during a print its job file; none is ever read again.
void TQuarloManager::SweepStaleTempFiles() {
  for (const platform::FolderEntry& entry : platform::ListFolder(DataDir())) {
    if (!entry.isFolder && StartsWith(entry.name, "quarlo_") &&
        entry.name.find(".json.") != std::string::npos && EndsWith(entry.name, ".tmp")) {
      platform::RemoveFile(platform::JoinPath(DataDir(), entry.name));
    }
  }
  for (const platform::FolderEntry& entry : platform::ListFolder(UpdatesDir())) {
    bool callFile = (StartsWith(entry.name, "req_") || StartsWith(entry.name, "hdr_")) &&
                    EndsWith(entry.name, ".tmp");
    bool printJob = StartsWith(entry.name, "print_") && EndsWith(entry.name, ".txt");
    if (!entry.isFolder && (callFile || printJob)) {
      platform::RemoveFile(platform::JoinPath(UpdatesDir(), entry.name));
    }
  }
}

// At most one worker waits for its round at a time: a check asked for while one is
// waiting is served by that one, so a burst of requests cannot pile up threads.
void TQuarloManager::StartBackgroundCheck() {
  std::lock_guard<std::mutex> hold(workersLock_);
  if (stopping_) return;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (workerPending_) return;
  workerPending_ = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    workers_.push_back({std::thread([this, done] {
                          BackgroundWorker();
                          done->store(true);
                        }),
                        done});
  } catch (...) {
    workerPending_ = false;
    throw;
  }
}

void TQuarloManager::BackgroundWorker() {
  {
    std::unique_lock<std::mutex> hold(workersLock_);
    workersWake_.wait_for(hold, std::chrono::milliseconds(options_.backgroundDelayMs),
                          [this] { return stopping_.load(); });
    workerPending_ = false;
    if (stopping_) return;
  }
  try {
    SyncRound();
  } catch (const std::exception&) {
  }
}

}  // namespace quarlo
