// Where backups go and come from: the saved backups of a folder, the synced drives and
// removable media found on this PC, the native folder chooser and the download of a
// saved backup file. Listing and probing run under the caller's suite lock (the status
// reply); the chooser runs without any lock, since it waits for the user.
#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/backup/backup.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

// Finds backup files in a folder, suggests synced-drive and removable-media folders as targets,
// runs the platform folder chooser as a child process and returns a saved backup as Base64 inside
// JSON. ListBackupFiles and DetectCloudDrives read only the file system and appSlug_; BackupStatus
// calls them under its suite lock. BackupDownload holds the suite lock only while it reads the
// folders from the config and reads the file after releasing it.
constexpr std::string_view kPickerTitle =
    "Choose Backup Folder (Google Drive, OneDrive, Dropbox, USB or PC Folder)";
// Two minutes; a chooser still open after that is answered as cancelled.
constexpr int kPickerTimeLimitMs = 120000;

// A lone "/" is kept rather than emptied.
std::string WithoutTrailingSeparator(std::string folder) {
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

}  // namespace

void TQuarloManager::ListBackupFiles(const std::string& folder, std::string_view location,
                                     Json& target) {
  const std::string trimmed = Trim(folder);
  // A blank or missing folder adds nothing and is not an error.
  if (trimmed.empty() || !platform::FolderExists(trimmed)) return;
  std::vector<platform::FolderEntry> found;
  for (platform::FolderEntry& entry : platform::ListFolder(trimmed)) {
    // The extension is matched case-insensitively; subfolders are skipped.
    if (!entry.isFolder && EndsWith(LowerAscii(entry.name), backup::kBackupExtension)) {
      found.push_back(std::move(entry));
    }
  }
  // Sorted ascending by lower-cased name and walked backwards below, so the reply is in descending
  // name order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return LowerAscii(a.name) < LowerAscii(b.name);
  });
  const std::string appPrefix = appSlug_ + "_";
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    const std::string fullPath = platform::JoinPath(trimmed, it->name);
    std::optional<std::int64_t> modified = platform::FileModifiedTime(fullPath);
    std::optional<std::uint64_t> size = platform::FileSize(fullPath);
    Json item = Json::object();
    item["fileName"] = it->name;
    item["fullPath"] = fullPath;
    item["location"] = location;
    // Files of other apps in a shared folder stay listed, marked false here.
    item["matchesApp"] = StartsWith(LowerAscii(it->name), appPrefix);
    item["modifiedAt"] =
        modified ? FormatDateTime("yyyy-mm-dd hh:nn:ss", platform::ToLocal(*modified)) : "";
    // A size that cannot be read shows as 0.
    item["sizeBytes"] = size ? *size : 0;
    target.push_back(std::move(item));
  }
}

Json TQuarloManager::DetectCloudDrives() {
  Json drives = Json::array();
  std::set<std::string> kept;
  const std::string sep(1, platform::PathSeparator());
  for (const platform::DriveCandidate& candidate : platform::CloudDriveCandidates()) {
    std::string root = WithoutTrailingSeparator(Trim(candidate.folder));
    if (root.empty() || !platform::FolderExists(root)) continue;
    // Case-insensitive, so one root offered by two candidates is listed once.
    if (!kept.insert(LowerAscii(root)).second) continue;
    Json drive = Json::object();
    drive["name"] = candidate.label;
    // A suggested target under the root; nothing is created here.
    drive["path"] = root + sep + "Quarlo Backups" + sep + appSlug_;
    drive["root"] = root;
    drives.push_back(std::move(drive));
  }
  return drives;
}

void TQuarloManager::BackupPickFolder(const SuiteCall& call, SuiteReply& reply) try {
  std::string initial = JsonTrimmedStr(call.body, "initialPath");
  // A start folder that does not exist is dropped and the chooser opens at its own default.
  if (!initial.empty() && !platform::FolderExists(initial)) initial.clear();
  if (!initial.empty()) initial = platform::AbsolutePath(initial);
  std::string chosen;
  std::vector<std::string> argv =
      platform::FolderPickerCommand(std::string(kPickerTitle), initial);
  if (!argv.empty()) {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.joinStderr = false;  // toolkit warnings must not pass for a folder
    platform::ProcessResult run = platform::RunProcess(options, kPickerTimeLimitMs);
    // Failing to start, a timeout or any non-zero exit all count as a cancel.
    if (run.started && !run.timedOut && run.exitCode == 0) chosen = Trim(run.output);
  }
  if (chosen.empty()) {
    reply.body = R"({"ok":false,"cancelled":true})";
    return;
  }
  reply.body = "{\"ok\":true,\"path\":\"" + JsonEscape(chosen) + "\"}";
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

void TQuarloManager::BackupDownload(const SuiteCall& call, SuiteReply& reply) try {
  const std::string file = Trim(SuiteQueryParam(call.request.query, "file"));
  const std::string source = LowerAscii(SuiteQueryParam(call.request.query, "source"));
  std::size_t cut = file.find_last_of("/\\");
  // Only the last path component is kept, so a client cannot point at another folder; ".."
  // anywhere is refused, even in "a..b.qrlbkp".
  const std::string name = cut == std::string::npos ? file : file.substr(cut + 1);
  if (name.empty() || file.find("..") != std::string::npos ||
      !EndsWith(LowerAscii(name), backup::kBackupExtension)) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Invalid backup filename."})";
    return;
  }
  std::string local, network;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    const Json config = LoadBackupConfig();
    local = JsonTrimmedStr(config, "localFolder");
    if (local.empty()) local = BackupDir();
    network = JsonTrimmedStr(config, "networkFolder");
  }
  std::string path;
  // A source naming "network" reads only the network folder; otherwise the local folder is tried
  // first and the network folder after.
  if (source.find("network") != std::string::npos && !network.empty()) {
    path = platform::JoinPath(network, name);
  } else {
    path = platform::JoinPath(local, name);
    if (!platform::FileExists(path) && !network.empty()) path = platform::JoinPath(network, name);
  }
  // The whole file is read into memory, and the Base64 text adds about a third.
  std::optional<std::string> bytes =
      platform::FileExists(path) ? ReadFileBytes(path) : std::nullopt;
  if (!bytes) {
    reply.status = 404;
    reply.body = R"({"ok":false,"error":"Backup archive file not found on disk."})";
    return;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["fileName"] = name;
  out["sizeBytes"] = bytes->size();
  out["dataBase64"] = backup::Base64Encode(*bytes);
  reply.body = DumpJson(out);
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

}  // namespace quarlo
