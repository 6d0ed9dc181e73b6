// A backup run: the data files of DataDir packed into one JSON archive (databases
// through SQLite's online backup, so the store keeps working), sealed into an
// envelope under the backup password and written to this device, an optional second
// folder and the optional remote vault; then old files are pruned, the outcome goes
// into the backup config and a notification. A run sealed with a password of its own
// leaves out the files that hold this PC's secrets and keeps the owner's password.
// The suite lock is held only to read the config at the start and to record the
// outcome at the end; everything else runs without it, so two runs may overlap.
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/backup/backup.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace backup {
namespace {

// Busy timeout for the source connection: a snapshot waits up to this many milliseconds for
// another connection's lock instead of failing at once.
constexpr int kSnapshotBusyMs = 4000;
// Copies every page of `source` into `target` in one step; true when complete.
bool CopyPages(sqlite3* source, sqlite3* target) {
  sqlite3_backup* copy = sqlite3_backup_init(target, "main", source, "main");
  if (copy == nullptr) return false;
  // -1 copies all remaining pages in one step; any result but SQLITE_DONE, such as busy or locked,
  // counts as failure, and finish runs in every case to release the backup object.
  int step = sqlite3_backup_step(copy, -1);
  sqlite3_backup_finish(copy);
  return step == SQLITE_DONE;
}

// Copies the pages into a scratch file with a random name, reads the file back, then deletes it
// with its companions whether or not the copy worked.
bool SnapshotIntoFile(sqlite3* source, const std::string& scratchFolder, std::string& bytes) {
  // No usable scratch folder gives false, and SnapshotSqliteFile then tries the in-memory copy.
  if (scratchFolder.empty() || !platform::CreateFolders(scratchFolder)) return false;
  const std::string path = platform::JoinPath(scratchFolder, ScratchName("snap_"));
  sqlite3* target = nullptr;
  bool done = sqlite3_open_v2(path.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK &&
              CopyPages(source, target);
  // Closed before the read and also when the open failed, since sqlite3_open_v2 can hand back a
  // connection even on error.
  sqlite3_close_v2(target);
  std::optional<std::string> read = done ? ReadFileBytes(path) : std::nullopt;
  RemoveDatabaseFiles(path);
  if (!read) return false;
  bytes = std::move(*read);
  return true;
}

// Fallback: copies the pages into an in-memory database and serialises it, so the whole image is
// held in memory twice until the buffer is freed.
bool SnapshotIntoMemory(sqlite3* source, std::string& bytes) {
  sqlite3* target = nullptr;
  bool ok = false;
  if (sqlite3_open(":memory:", &target) == SQLITE_OK && CopyPages(source, target)) {
    sqlite3_int64 size = 0;
    // With flags 0 SQLite allocates a new buffer that the caller must release with sqlite3_free.
    unsigned char* image = sqlite3_serialize(target, "main", &size, 0);
    if (image != nullptr) {
      bytes.assign(reinterpret_cast<const char*>(image), static_cast<std::size_t>(size));
      sqlite3_free(image);
      ok = true;
    }
  }
  sqlite3_close_v2(target);
  return ok;
}

std::string JoinFile(const std::string& folder, const std::string& name) {
  return platform::JoinPath(folder, name);
}

}  // namespace

// The name is the prefix, 16 hex digits from 8 random bytes and ".sqlite3".
std::string ScratchName(std::string_view prefix) {
  // Random, not the thread and the moment: one restore prepares several copies within
  // the same millisecond on one thread.
  return std::string(prefix) + HexEncode(RandomBytes(8)) + ".sqlite3";
}

// Also removes the -wal, -shm and -journal files SQLite may have left beside the database.
void RemoveDatabaseFiles(const std::string& path) {
  platform::RemoveFile(path);
  for (const char* companion : {"-wal", "-shm", "-journal"}) platform::RemoveFile(path + companion);
}

// Names are trimmed and lowered first, so " Weekly " gives 604800; any other name, "daily" and
// blank included, gives 86400 seconds.
std::int64_t IntervalSeconds(std::string_view interval) {
  std::string name = LowerAscii(Trim(interval));
  if (name == "hourly") return 3600;
  if (name == "6hours") return 21600;
  if (name == "weekly") return 604800;
  return 86400;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "añb" is 4 bytes, but ñ's
// second byte 0xB1 masks to 0x80, so the count is 3; password minimums are thus in characters, not
// bytes.
std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Takes a consistent image of a database that others may be writing to: opened read-only, copied
// through a scratch file first, through memory only when that fails.
bool SnapshotSqliteFile(const std::string& dbPath, const std::string& scratchFolder,
                        std::string& bytes) {
  // Cleared first, so a false return never leaves earlier contents behind.
  bytes.clear();
  if (!platform::FileExists(dbPath)) return false;
  sqlite3* source = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(source);
    return false;
  }
  sqlite3_busy_timeout(source, kSnapshotBusyMs);
  bool ok = SnapshotIntoFile(source, scratchFolder, bytes) || SnapshotIntoMemory(source, bytes);
  sqlite3_close_v2(source);
  if (!ok) bytes.clear();
  return ok;
}

// Keeps the newest `keepCount` backups of this app in `folder`; names embed the time as
// yyyymmdd_hhnnss after the slug, so ascending name order is oldest first and the loop removes
// from the front.
void PruneBackups(const std::string& folder, std::string_view slug, std::int64_t keepCount) {
  // A keepCount below 2 (0 and negatives included) prunes nothing, so the file just written is
  // never the only one removed.
  if (keepCount < 2 || Trim(folder).empty() || !platform::FolderExists(folder)) return;
  const std::string prefix = LowerAscii(slug) + "_";
  std::vector<std::string> names;
  for (const platform::FolderEntry& entry : platform::ListFolder(folder)) {
    std::string lower = LowerAscii(entry.name);
    // Only plain files named "<slug>_…" with the backup extension, compared in lower case; other
    // files in the folder stay.
    if (!entry.isFolder && StartsWith(lower, prefix) && EndsWith(lower, kBackupExtension)) {
      names.push_back(entry.name);
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return LowerAscii(a) < LowerAscii(b);
  });
  const std::size_t keep = static_cast<std::size_t>(keepCount);
  // Written as i + keep < size so nothing underflows when there are fewer names than `keep`: with
  // 32 files and keep 30, i = 0 and 1 are removed; with 10 the loop never runs.
  for (std::size_t i = 0; i + keep < names.size(); ++i) {
    platform::RemoveFile(JoinFile(folder, names[i]));
  }
}

bool WriteBackupFile(const std::string& path, std::string_view bytes, std::string& error) {
  error.clear();
  // AbsolutePath first, so a bare file name still yields the folder to create.
  const std::string folder = platform::ParentFolder(platform::AbsolutePath(path));
  if (!folder.empty() && !platform::FolderExists(folder) && !platform::CreateFolders(folder)) {
    error = "Could not create directory: " + folder;
    return false;
  }
  // Written atomically and readable by the owner only; on failure `error` holds the system's text
  // or a generic one.
  if (WriteFileAtomic(path, bytes, /*ownerOnly=*/true)) return true;
  error = platform::LastSystemErrorText();
  if (error.empty()) error = "The file could not be written.";
  return false;
}

}  // namespace backup

namespace {

// Minimum backup password length, in characters as CharCount counts them.
constexpr std::size_t kShortestPassphrase = 4;
// The files that hold secrets of this PC: provider keys and tokens, the staff PIN
// hashes (short PINs, so a hash is as good as the PIN to whoever can try them all)
// and the paired devices.
constexpr std::string_view kSecretFiles[] = {"quarlo_integrations.json", "quarlo_rbac.json",
                                              "quarlo_devices.json"};
constexpr std::string_view kSecretsLeftOutNote =
    " Provider keys, staff PINs and paired devices are kept only in backups sealed with this "
    "PC's backup password.";

// Takes a lowered name and matches it exactly against kSecretFiles.
bool HoldsSecrets(std::string_view lowerName) {
  for (std::string_view name : kSecretFiles) {
    if (lowerName == name) return true;
  }
  return false;
}


}  // namespace

SuiteReply TQuarloManager::RunBackup(const BackupRunInput& input) {
  SuiteReply reply;
  reply.handled = true;
  // The scope lists this run in the status view until the function returns by any path, the
  // failure returns and exceptions included.
  backup::Activity::Scope activity(*backupActivity_, input.scheduled ? "scheduled backup" : "backup");

  std::string passphrase, local, network, email;
  bool cloudWanted = false;
  // A backup sealed with a password other than the owner's (the one configured) is
  // anyone's to open who chose it: it leaves this PC's secrets out, and its password
  // never replaces the owner's. Without a configured password the run's own becomes
  // the owner's.
  bool ownersPassword = true;
  std::int64_t keepCount = 30;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    const Json config = LoadBackupConfig();
    const std::string configured = JsonTrimmedStr(config, "passphrase");
    passphrase = Trim(input.passphrase);
    if (passphrase.empty()) passphrase = configured;
    // The run is the owner's when no configured password of at least 4 characters exists, or when
    // the given one equals the configured one; with a configured "abc" any password counts as the
    // owner's.
    ownersPassword = backup::CharCount(configured) < kShortestPassphrase ||
                     ConstantTimeEquals(passphrase, configured);
    local = Trim(input.localFolder);
    // Falls back from input to config to BackupDir; the second check catches a config holding a
    // blank folder.
    if (local.empty()) local = Trim(JsonStr(config, "localFolder", BackupDir()));
    if (local.empty()) local = BackupDir();
    network = Trim(input.networkFolder);
    if (network.empty()) network = JsonTrimmedStr(config, "networkFolder");
    email = LowerAscii(Trim(input.cloudEmail));
    if (email.empty()) email = LowerAscii(JsonTrimmedStr(config, "cloudEmail"));
    cloudWanted = input.uploadToCloud || suite::BoolMember(config, "remoteCloudEnabled", false);
    keepCount = suite::IntMember(config, "keepCount", 30);
  }
  // Checked after the lock is released; with neither an input nor a configured password the run
  // stops here with 422.
  if (backup::CharCount(passphrase) < kShortestPassphrase) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Enter a backup password of at least 4 characters."})";
    return reply;
  }

  // ---- pack the data files ----
  const LocalDateTime now = platform::LocalNow();
  const std::string createdAt = FormatDateTime("yyyy-mm-dd hh:nn:ss", now);
  Json archive = Json::object();
  archive["magic"] = backup::kArchiveMagic;
  archive["appSlug"] = appSlug_;
  archive["appName"] = appName_;
  archive["version"] = kSuiteVersion;
  archive["createdAt"] = createdAt;
  archive["machineId"] = machineId_;
  Json files = Json::array();
  std::vector<platform::FolderEntry> entries;
  std::uint64_t totalBytes = 0;
  // First pass chooses the files and sums their listed sizes, the total the packing phase reports
  // against.
  for (platform::FolderEntry& entry : platform::ListFolder(DataDir())) {
    if (entry.isFolder) continue;
    const std::string lname = LowerAscii(entry.name);
    // Skips SQLite companions, .bak files, the backup config, the notification log and, for a run
    // not under the owner's password, the files with this PC's secrets.
    if (EndsWith(lname, "-wal") || EndsWith(lname, "-shm") || EndsWith(lname, "-journal") ||
        EndsWith(lname, ".bak") || lname == "quarlo_backup_config.json" ||
        lname == "quarlo_notifications.json" || (!ownersPassword && HoldsSecrets(lname))) {
      continue;
    }
    if (!EndsWith(lname, ".sqlite3") && !EndsWith(lname, ".db") && !EndsWith(lname, ".json")) {
      continue;
    }
    totalBytes += entry.size;
    entries.push_back(std::move(entry));
  }
  activity.Phase("packing", totalBytes);
  std::uint64_t packedBytes = 0;
  int packedFiles = 0;
  for (const platform::FolderEntry& entry : entries) {
    const std::string lname = LowerAscii(entry.name);
    const std::string path = DataFile(entry.name);
    std::string bytes;
    std::string kind;
    if (EndsWith(lname, ".sqlite3") || EndsWith(lname, ".db")) {
      // A database that cannot be snapshotted, or a file that cannot be read, is skipped without
      // error; packedFiles counts only what was packed.
      if (!backup::SnapshotSqliteFile(path, UpdatesDir(), bytes)) continue;
      kind = "sqlite";
    } else {
      std::optional<std::string> read = ReadFileBytes(path);
      if (!read) continue;
      bytes = std::move(*read);
      kind = "json";
    }
    Json file = Json::object();
    file["name"] = entry.name;
    file["kind"] = kind;
    // Size and hash are of the packed bytes, which for a database snapshot can differ from the
    // listed size.
    file["size"] = bytes.size();
    file["sha256"] = Sha256Hex(bytes);
    file["dataBase64"] = backup::Base64Encode(bytes);
    files.push_back(std::move(file));
    ++packedFiles;
    // Progress adds listed sizes, not packed ones, so it stays on the same scale as totalBytes.
    packedBytes += entry.size;
    activity.Progress(std::min(packedBytes, totalBytes));
  }
  archive["files"] = std::move(files);
  std::string plaintext = DumpJson(archive);
  // Releases the archive, with its base64 copy of every file, before sealing, so it is not held
  // beside the dump and the sealed bytes.
  archive = Json();

  // ---- seal and write ----
  activity.Phase("sealing", plaintext.size());
  const std::string fileBytes = backup::SealBackupEnvelope(plaintext, passphrase);
  plaintext.clear();
  plaintext.shrink_to_fit();
  // "<slug>_yyyymmdd_hhnnss" plus the extension, the form whose name order PruneBackups takes as
  // time order.
  const std::string fileName = appSlug_ + "_" + FormatDateTime("yyyymmdd_hhnnss", now) +
                               std::string(backup::kBackupExtension);
  const std::string localPath = platform::JoinPath(local, fileName);
  activity.Phase("writing", fileBytes.size());
  std::string writeError;
  // A failed local write ends the run: no pruning, second folder or upload; the error goes into
  // the config and an error notification, and the reply is 500.
  if (!backup::WriteBackupFile(localPath, fileBytes, writeError)) {
    {
      std::lock_guard<std::recursive_mutex> hold(suiteLock_);
      Json config = LoadBackupConfig();
      config["lastBackupAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");
      config["lastBackupStatus"] = "error";
      config["lastBackupMessage"] = "Local folder write failed: " + writeError;
      SaveBackupConfig(config);
    }
    NotifyOs(appName_ + " Backup Failed", "Could not save backup to " + local + ": " + writeError,
             false, "error");
    reply.status = 500;
    reply.body = "{\"ok\":false,\"error\":\"Could not save backup to " + JsonEscape(local) + " (" +
                 JsonEscape(writeError) + ").\"}";
    return reply;
  }
  activity.Progress(fileBytes.size());
  // Pruned only after the write succeeded, so the new file is among those kept.
  backup::PruneBackups(local, appSlug_, keepCount);

  std::string networkPath;
  bool networkSaved = false;
  std::string networkError;
  if (!network.empty()) {
    activity.Phase("copying to the second folder", fileBytes.size());
    networkPath = platform::JoinPath(network, fileName);
    // A failed second-folder write does not stop the run; it only turns the status into a warning
    // below.
    networkSaved = backup::WriteBackupFile(networkPath, fileBytes, networkError);
    if (networkSaved) backup::PruneBackups(network, appSlug_, keepCount);
  }
  bool cloudSaved = false;
  std::string cloudError;
  if (cloudWanted) {
    activity.Phase("uploading", fileBytes.size());
    cloudSaved = UploadToRemoteCloud(fileName, email, passphrase, fileBytes, cloudError);
  }

  // ---- outcome ----
  std::string status = "ok";
  std::string message;
  if (network.empty() || networkSaved) {
    const char* prefix = networkSaved && cloudSaved ? "Backup saved safely to Device, Your Drive & Remote Cloud ("
                         : cloudSaved               ? "Backup saved safely to Device & Remote Cloud ("
                         : networkSaved             ? "Backup saved safely to Device & Your Drive folder ("
                                                    : "Backup saved safely on this device (";
    message = prefix + fileName + ").";
  } else {
    status = "warning";
    message = "Saved on this device (" + fileName +
              "), but your Drive / shared folder was unreachable: " + networkError;
  }
  // A cloud failure changes the status only when it came with an error text.
  if (cloudWanted && !cloudSaved && !cloudError.empty()) {
    status = "warning";
    message += " Remote Cloud note: " + cloudError;
  }
  if (!ownersPassword) message += kSecretsLeftOutNote;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json config = LoadBackupConfig();
    const std::string finishedAt = FormatNow("yyyy-mm-dd hh:nn:ss");
    // Only fills in a missing password: the owner's is changed in the backup settings.
    if (!Trim(input.passphrase).empty() &&
        backup::CharCount(JsonTrimmedStr(config, "passphrase")) < kShortestPassphrase) {
      config["passphrase"] = passphrase;
    }
    // Only values given to this run are remembered; ones taken from the config are not written
    // back.
    if (!Trim(input.localFolder).empty()) config["localFolder"] = local;
    if (!Trim(input.networkFolder).empty()) config["networkFolder"] = network;
    if (!Trim(input.cloudEmail).empty()) config["cloudEmail"] = email;
    if (cloudSaved) config["lastCloudBackupAt"] = finishedAt;
    config["lastBackupAt"] = finishedAt;
    config["lastBackupStatus"] = status;
    config["lastBackupMessage"] = message;
    config["lastBackupFile"] = localPath;
    // The next scheduled run is counted from the finish time, at the configured interval.
    if (suite::BoolMember(config, "enabled", false)) {
      config["nextBackupEpoch"] =
          UnixSeconds() + backup::IntervalSeconds(JsonStr(config, "interval", "daily"));
    }
    SaveBackupConfig(config);
  }
  // Not forced, so the desktop switch decides whether it is shown; it is logged either way.
  NotifyOs(appName_ + (input.scheduled ? " Scheduled Backup Saved" : " Backup Saved"), message,
           false, "backup");

  Json out = Json::object();
  out["ok"] = true;
  out["fileName"] = fileName;
  out["localPath"] = localPath;
  out["networkPath"] = networkSaved ? networkPath : std::string();
  out["networkSaved"] = networkSaved;
  out["cloudSaved"] = cloudSaved;
  out["cloudError"] = cloudError;
  out["packedFiles"] = packedFiles;
  out["sizeBytes"] = fileBytes.size();
  out["status"] = status;
  out["message"] = message;
  // On request the sealed file also comes back in the reply as base64.
  if (input.downloadBase64) out["dataBase64"] = backup::Base64Encode(fileBytes);
  reply.body = DumpJson(out);
  return reply;
}

// Any std::exception from reading the request or from RunBackup becomes the generic failure reply;
// the activity scope is destroyed during unwinding, so the run leaves the status list.
void TQuarloManager::BackupRunNow(const SuiteCall& call, SuiteReply& reply) try {
  const Json& body = call.body;
  BackupRunInput input;
  // Raw request strings; RunBackup trims them and applies the config fallbacks.
  input.passphrase = JsonStr(body, "passphrase");
  input.localFolder = JsonStr(body, "localFolder");
  input.networkFolder = JsonStr(body, "networkFolder");
  input.cloudEmail = JsonStr(body, "cloudEmail");
  input.uploadToCloud = suite::BoolMember(body, "uploadToCloud", false);
  input.downloadBase64 = suite::BoolMember(body, "downloadBase64", false);
  SuiteReply result = RunBackup(input);
  reply.status = result.status;
  reply.body = std::move(result.body);
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

}  // namespace quarlo
