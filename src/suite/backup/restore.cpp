// Restore: a backup file opened with its password, its archive and every packed file
// checked, then the files put back into DataDir while the app keeps running. JSON
// files are replaced whole; a database is refilled table by table in one transaction
// over a connection of its own while the store keeps its connection open.
//
// All or nothing: every check runs before anything is written, database copies
// included (SQLite reads them in memory), and an entry whose name holds a control
// character refuses the whole backup. The new files are then prepared beside their
// targets (database copies in UpdatesDir, JSON files and the undo snapshot of each
// database staged in DataDir) and a journal naming them is written; from that moment
// the restore is committed, and a crash is finished at the next start
// (RecoverBackupWork). A table copy that fails before the files are swapped undoes the
// commit, so the data, the previous undo snapshot included, is either all old or all
// restored.
//
// Locks: one restore at a time (the activity's restore lock, taken first). The suite
// lock is held while the journal is written or removed and while staged files replace
// their targets, so no suite file write interleaves with the swap; it is not held
// during the table copy, which only touches the database.
#include <sqlite3.h>

#include <mutex>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/backup/backup.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace backup {
namespace {

constexpr int kRestoreBusyMs = 5000;
constexpr std::size_t kSqliteHeaderBytes = 15;
constexpr std::size_t kSmallestDatabase = 100;
// The file format's write and read version bytes: 1 for a rollback journal, 2 for WAL.
constexpr std::size_t kWriteVersionOffset = 18;
constexpr std::size_t kReadVersionOffset = 19;
constexpr std::string_view kCopyIncomplete = "Backup copy appears incomplete.";
constexpr std::string_view kCopyUnreadable = "Backup copy could not be opened.";

// Runs a statement that returns one text; "" when it fails or returns nothing.
std::string QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  std::string text;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (value != nullptr) text = value;
  }
  sqlite3_finalize(statement);
  return text;
}

std::string QuoteIdentifier(std::string_view name) {
  return "\"" + ReplaceAll(std::string(name), "\"", "\"\"") + "\"";
}

}  // namespace

bool CheckSqliteCopy(std::string& bytes, std::string& error) {
  error.clear();
  if (bytes.size() < kSmallestDatabase) {
    error = kCopyIncomplete;
    return false;
  }
  if (std::string_view(bytes).substr(0, kSqliteHeaderBytes) != "SQLite format 3") {
    error = kCopyUnreadable;
    return false;
  }
  if (bytes[kWriteVersionOffset] == 2 && bytes[kReadVersionOffset] == 2) {
    bytes[kWriteVersionOffset] = 1;
    bytes[kReadVersionOffset] = 1;
  }
  // Read in place from the caller's bytes: nothing is copied and nothing is written.
  sqlite3* copy = nullptr;
  bool whole =
      sqlite3_open(":memory:", &copy) == SQLITE_OK &&
      sqlite3_deserialize(copy, "main", reinterpret_cast<unsigned char*>(bytes.data()),
                          static_cast<sqlite3_int64>(bytes.size()),
                          static_cast<sqlite3_int64>(bytes.size()),
                          SQLITE_DESERIALIZE_READONLY) == SQLITE_OK &&
      QueryText(copy, "PRAGMA quick_check;") == "ok";
  sqlite3_close_v2(copy);
  if (!whole) error = kCopyUnreadable;
  return whole;
}

bool RestoreSqliteFile(const std::string& dbPath, const std::string& copyPath,
                       std::string& error) {
  error.clear();
  if (!platform::FileExists(dbPath)) {
    // No live database: the copy simply takes its place.
    std::optional<std::string> bytes = ReadFileBytes(copyPath);
    if (!bytes) {
      error = kCopyUnreadable;
      return false;
    }
    return WriteBackupFile(dbPath, *bytes, error);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "The database could not be opened.";
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, kRestoreBusyMs);
  const std::string attach =
      "ATTACH DATABASE '" + ReplaceAll(copyPath, "'", "''") + "' AS bkp_src;";
  if (sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return false;
  }
  std::vector<std::string> tables;
  bool hasSequence = false;
  sqlite3_stmt* list = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM bkp_src.sqlite_master WHERE type='table';", -1,
                         &list, nullptr) == SQLITE_OK) {
    while (sqlite3_step(list) == SQLITE_ROW) {
      const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(list, 0));
      if (value == nullptr) continue;
      std::string lower = LowerAscii(value);
      if (lower == "sqlite_sequence") {
        hasSequence = true;
      } else if (!StartsWith(lower, "sqlite_")) {
        tables.emplace_back(value);
      }
    }
  }
  sqlite3_finalize(list);
  std::string script = "PRAGMA foreign_keys=OFF; BEGIN IMMEDIATE;";
  for (const std::string& table : tables) {
    const std::string q = QuoteIdentifier(table);
    script += " DELETE FROM main." + q + ";";
    script += " INSERT INTO main." + q + " SELECT * FROM bkp_src." + q + ";";
  }
  if (hasSequence) {
    script += " DELETE FROM main.sqlite_sequence;";
    script += " INSERT INTO main.sqlite_sequence SELECT * FROM bkp_src.sqlite_sequence;";
  }
  script += " COMMIT; PRAGMA foreign_keys=ON;";
  bool ok = sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_exec(db, "DETACH DATABASE bkp_src;", nullptr, nullptr, nullptr);
  } else {
    error = sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK; PRAGMA foreign_keys=ON; DETACH DATABASE bkp_src;", nullptr,
                 nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  return ok;
}

}  // namespace backup

namespace {

constexpr std::string_view kJournalFileName = "quarlo_restore_pending.journal";
constexpr std::string_view kStagedSuffix = ".staged";
constexpr std::string_view kUndoSuffix = ".pre_restore.bak";
constexpr std::string_view kUnreadableSourceReply =
    R"({"ok":false,"error":"Selected backup archive file could not be read from folder."})";

// One file of a committed restore: a database refilled from a copy in UpdatesDir, or a
// file in DataDir replaced by one staged beside it (a JSON file, or the undo snapshot
// of a database, which takes its place only once the restore has succeeded). Names
// only, never paths.
enum class StepKind { kDatabase, kJson, kUndo };

struct RestoreStep {
  StepKind kind = StepKind::kJson;
  std::string target;  // file name in DataDir
  std::string source;  // the copy's name in UpdatesDir, or the staged file's in DataDir
  std::string label;   // the name the archive gave it, for messages
};

constexpr std::string_view KindName(StepKind kind) {
  return kind == StepKind::kDatabase ? "sqlite" : kind == StepKind::kUndo ? "undo" : "json";
}

bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Json JournalOf(const std::vector<RestoreStep>& steps) {
  Json list = Json::array();
  for (const RestoreStep& step : steps) {
    Json item = Json::object();
    item["kind"] = KindName(step.kind);
    item["target"] = step.target;
    item["source"] = step.source;
    list.push_back(std::move(item));
  }
  Json journal = Json::object();
  journal["steps"] = std::move(list);
  return journal;
}

// The steps of a journal; false when it is not one this code wrote.
bool StepsOf(const Json& journal, std::vector<RestoreStep>& steps) {
  const Json* list = suite::Member(journal, "steps");
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& item : *list) {
    RestoreStep step;
    const std::string kind = JsonStr(item, "kind");
    step.kind = kind == "sqlite" ? StepKind::kDatabase
                : kind == "undo" ? StepKind::kUndo
                                 : StepKind::kJson;
    step.target = JsonStr(item, "target");
    step.source = JsonStr(item, "source");
    step.label = step.target;
    if (!PlainFileName(step.target) || !PlainFileName(step.source)) return false;
    steps.push_back(std::move(step));
  }
  return true;
}

// What the verification pass makes of an archive entry's name field.
struct EntryName {
  std::string name;      // the file-name part; "" for an entry that is ignored
  bool refused = false;  // the name holds a control character: the backup is refused
};

EntryName ArchiveEntryName(const Json& element) {
  EntryName entry;
  std::string field = JsonTrimmedStr(element, "name");
  // A control character has no place in a file name, and a NUL would cut the name
  // short on its way to the system, so that "victim.json\0.json" names victim.json.
  for (char c : field) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      entry.name = field;
      entry.refused = true;
      return entry;
    }
  }
  if (field.find("..") != std::string::npos) return entry;
  std::size_t cut = field.find_last_of("/\\");
  std::string name = cut == std::string::npos ? field : field.substr(cut + 1);
  // A database's companion files belong to the live connection and are never replaced.
  std::string lower = LowerAscii(name);
  if (EndsWith(lower, "-wal") || EndsWith(lower, "-shm") || EndsWith(lower, "-journal")) {
    return entry;
  }
  entry.name = name;
  return entry;
}

std::string DamagedReply(std::string_view name) {
  return "{\"ok\":false,\"error\":\"This backup file appears damaged (" + JsonEscape(name) +
         ").\"}";
}

std::string DatabaseFailure(std::string_view name, std::string_view error) {
  return "{\"ok\":false,\"error\":\"Could not restore your records (" + JsonEscape(name) +
         "): " + JsonEscape(error) + "\"}";
}

// The backup file at a path the caller named; nullopt unless it is a regular file this
// engine can read and no larger than any backup. Every refusal is the same to the
// caller, so the reply never tells which files exist on this PC.
std::optional<std::string> ReadBackupSource(const std::string& path) {
  return ReadFileBytes(path, backup::kMaxBackupFileBytes);
}

}  // namespace

SuiteReply TQuarloManager::RestoreBackup(const Json& body) {
  SuiteReply reply;
  reply.handled = true;
  auto answer = [&reply](int status, std::string text) {
    reply.status = status;
    reply.body = std::move(text);
    return reply;
  };
  backup::Activity::Scope activity(*backupActivity_, "restore");
  std::lock_guard<std::mutex> oneAtATime(backupActivity_->RestoreLock());

  // ---- every check, before anything is written ----
  std::string passphrase = JsonTrimmedStr(body, "passphrase");
  if (backup::CharCount(passphrase) < 4) {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    passphrase = JsonTrimmedStr(LoadBackupConfig(), "passphrase");
  }
  if (backup::CharCount(passphrase) < 4) {
    return answer(422,
                  R"({"ok":false,"error":"Enter your backup password to unlock and restore this backup."})");
  }
  activity.Phase("reading");
  std::string fileBytes;
  const std::string dataBase64 = JsonTrimmedStr(body, "dataBase64");
  const std::string filePath = JsonTrimmedStr(body, "filePath");
  const bool fromPath = dataBase64.empty() && !filePath.empty();
  if (!dataBase64.empty()) {
    if (!backup::Base64Decode(dataBase64, fileBytes)) {
      return answer(422, R"({"ok":false,"error":"Uploaded backup file could not be decoded."})");
    }
  } else if (fromPath) {
    std::optional<std::string> read = ReadBackupSource(filePath);
    if (!read) return answer(404, std::string(kUnreadableSourceReply));
    fileBytes = std::move(*read);
  } else {
    return answer(
        422,
        R"({"ok":false,"error":"Select a saved backup from the list or choose a backup file to restore."})");
  }

  activity.Phase("unlocking", fileBytes.size());
  std::string plaintext;
  std::string envelopeError;
  if (!backup::OpenBackupEnvelope(fileBytes, passphrase, plaintext, envelopeError)) {
    // A file on this PC that is no backup at all answers like one that cannot be read:
    // otherwise the reply would tell which readable files exist.
    if (fromPath && envelopeError == backup::kNotABackupMessage) {
      return answer(404, std::string(kUnreadableSourceReply));
    }
    return answer(403, "{\"ok\":false,\"error\":\"" + JsonEscape(envelopeError) + "\"}");
  }
  fileBytes = std::string();
  Json archive;
  if (!ParseJson(plaintext, archive) || !archive.is_object()) {
    return answer(422, R"({"ok":false,"error":"This file is not a valid Quarlo backup copy."})");
  }
  plaintext = std::string();
  if (JsonStr(archive, "magic") != backup::kArchiveMagic) {
    return answer(422, R"({"ok":false,"error":"Unsupported backup archive version."})");
  }
  const std::string backupSlug = LowerAscii(JsonTrimmedStr(archive, "appSlug"));
  if (!backupSlug.empty() && backupSlug != appSlug_) {
    return answer(422, "{\"ok\":false,\"error\":\"This backup belongs to '" + JsonEscape(backupSlug) +
                           "' and cannot be restored into '" + JsonEscape(appSlug_) + "'.\"}");
  }
  const Json* files = suite::Member(archive, "files");
  if (files == nullptr || !files->is_array()) {
    return answer(422, R"({"ok":false,"error":"Backup archive contains no restorable files."})");
  }

  struct Packed {
    std::string name;
    std::string bytes;
    bool database = false;
  };
  std::vector<Packed> packed;
  std::uint64_t totalBytes = 0;
  for (const Json& element : *files) {
    if (element.is_object()) totalBytes += JsonStr(element, "dataBase64").size();
  }
  activity.Phase("verifying", totalBytes);
  std::uint64_t verifiedBytes = 0;
  for (const Json& element : *files) {
    if (!element.is_object()) continue;
    const EntryName entry = ArchiveEntryName(element);
    if (entry.refused) return answer(422, DamagedReply(entry.name));
    if (entry.name.empty()) continue;
    Packed item;
    item.name = entry.name;
    const std::string encoded = JsonStr(element, "dataBase64");
    if (!backup::Base64Decode(encoded, item.bytes)) return answer(422, DamagedReply(item.name));
    std::string expected = LowerAscii(JsonTrimmedStr(element, "sha256"));
    if (!expected.empty() && expected != Sha256Hex(item.bytes)) {
      return answer(422, "{\"ok\":false,\"error\":\"Backup file appears damaged or incomplete (" +
                             JsonEscape(item.name) + ").\"}");
    }
    verifiedBytes += encoded.size();
    activity.Progress(verifiedBytes);
    const std::string lower = LowerAscii(item.name);
    if (lower == "quarlo_backup_config.json") continue;  // this PC's backup settings stay
    item.database = LowerAscii(JsonTrimmedStr(element, "kind")) == "sqlite" ||
                    EndsWith(lower, ".sqlite3") || EndsWith(lower, ".db");
    if (!item.database && !EndsWith(lower, ".json")) continue;
    if (item.database) {
      std::string error;
      if (!backup::CheckSqliteCopy(item.bytes, error)) {
        return answer(500, DatabaseFailure(item.name, error));
      }
    }
    packed.push_back(std::move(item));
  }
  const std::string createdAt = JsonStr(archive, "createdAt");
  const std::string version = JsonStr(archive, "version");
  archive = Json();

  // ---- prepare the new files beside their targets ----
  platform::CreateFolders(DataDir());
  platform::CreateFolders(UpdatesDir());
  std::vector<RestoreStep> steps;
  auto discard = [this](const std::vector<RestoreStep>& prepared) {
    for (const RestoreStep& step : prepared) {
      if (step.kind == StepKind::kDatabase) {
        backup::RemoveDatabaseFiles(platform::JoinPath(UpdatesDir(), step.source));
      } else {
        platform::RemoveFile(DataFile(step.source));
      }
    }
  };
  auto stagedName = [](const std::string& target) {
    return target + "." + HexEncode(RandomBytes(6)) + std::string(kStagedSuffix);
  };
  activity.Phase("preparing", packed.size());
  for (Packed& item : packed) {
    RestoreStep step;
    step.kind = item.database ? StepKind::kDatabase : StepKind::kJson;
    step.target = item.name;
    step.label = item.name;
    if (item.database) {
      step.source = backup::ScratchName("restore_");
      std::string error;
      if (!backup::WriteBackupFile(platform::JoinPath(UpdatesDir(), step.source), item.bytes,
                                   error)) {
        discard(steps);
        return answer(500, DatabaseFailure(item.name, error));
      }
    } else {
      step.source = stagedName(item.name);
      // A JSON file that cannot be staged is left out, as one that cannot be written.
      if (!WriteFileAtomic(DataFile(step.source), item.bytes, /*ownerOnly=*/true)) continue;
    }
    item.bytes = std::string();
    steps.push_back(std::move(step));
    activity.Progress(steps.size());
  }
  packed.clear();
  // The only automatic undo: each live database as it was before the restore, staged
  // now and put in place of the previous undo only when this restore succeeds.
  std::vector<RestoreStep> undo;
  for (const RestoreStep& step : steps) {
    if (step.kind != StepKind::kDatabase || !platform::FileExists(DataFile(step.target))) continue;
    const std::string target = step.target + std::string(kUndoSuffix);
    bool taken = false;
    for (const RestoreStep& earlier : undo) taken = taken || earlier.target == target;
    std::string before;
    if (taken || !backup::SnapshotSqliteFile(DataFile(step.target), UpdatesDir(), before)) continue;
    RestoreStep snapshot;
    snapshot.kind = StepKind::kUndo;
    snapshot.target = target;
    snapshot.label = target;
    snapshot.source = stagedName(target);
    if (WriteFileAtomic(DataFile(snapshot.source), before, /*ownerOnly=*/true)) {
      undo.push_back(std::move(snapshot));
    }
  }
  steps.insert(steps.end(), undo.begin(), undo.end());

  // ---- commit, then swap ----
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    if (!steps.empty() &&
        !WriteFileAtomic(DataFile(kJournalFileName), DumpJson(JournalOf(steps)), true)) {
      discard(steps);
      return answer(500, std::string(kSaveFailedReply));
    }
  }
  int restored = 0;
  activity.Phase("restoring records");
  for (const RestoreStep& step : steps) {
    if (step.kind != StepKind::kDatabase) continue;
    std::string error;
    if (!backup::RestoreSqliteFile(DataFile(step.target),
                                   platform::JoinPath(UpdatesDir(), step.source), error)) {
      {
        std::lock_guard<std::recursive_mutex> hold(suiteLock_);
        platform::RemoveFile(DataFile(kJournalFileName));
      }
      discard(steps);
      return answer(500, DatabaseFailure(step.label, error));
    }
    ++restored;
  }
  activity.Phase("replacing files");
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    for (const RestoreStep& step : steps) {
      if (step.kind == StepKind::kDatabase) continue;
      if (platform::RenameFile(DataFile(step.source), DataFile(step.target)) &&
          step.kind == StepKind::kJson) {
        ++restored;
      }
    }
    platform::RemoveFile(DataFile(kJournalFileName));
  }
  discard(steps);

  NotifyOs(appName_ + " Backup Restored",
           "Restored " + std::to_string(restored) + " record file(s) from backup taken " +
               (createdAt.empty() ? std::string("earlier") : createdAt) + ".",
           false, "restore");
  Json out = Json::object();
  out["ok"] = true;
  out["restoredFiles"] = restored;
  out["backupCreatedAt"] = createdAt;
  out["backupVersion"] = version;
  out["message"] = "Backup (" + (createdAt.empty() ? std::string("saved") : createdAt) +
                   ") restored safely!";
  reply.body = DumpJson(out);
  return reply;
}

void TQuarloManager::BackupRestoreRequest(const SuiteCall& call, SuiteReply& reply) try {
  SuiteReply result = RestoreBackup(call.body);
  reply.status = result.status;
  reply.body = std::move(result.body);
} catch (const std::exception&) {
  backup::AnswerUnexpectedFailure(reply);
}

void TQuarloManager::RecoverBackupWork() {
  std::lock_guard<std::mutex> oneAtATime(backupActivity_->RestoreLock());
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  const std::string journalPath = DataFile(kJournalFileName);
  std::vector<RestoreStep> pending;
  Json journal;
  if (LoadJsonFile(journalPath, JsonKind::kObject, journal)) {
    std::vector<RestoreStep> steps;
    bool finished = StepsOf(journal, steps);
    // A database whose copy is gone was refilled before the crash.
    for (const RestoreStep& step : steps) {
      const std::string copy = platform::JoinPath(UpdatesDir(), step.source);
      if (!finished || step.kind != StepKind::kDatabase || !platform::FileExists(copy)) continue;
      std::string error;
      finished = backup::RestoreSqliteFile(DataFile(step.target), copy, error);
    }
    if (finished) {
      for (const RestoreStep& step : steps) {
        if (step.kind != StepKind::kDatabase && platform::FileExists(DataFile(step.source))) {
          platform::RenameFile(DataFile(step.source), DataFile(step.target));
        }
      }
      for (const RestoreStep& step : steps) {
        if (step.kind == StepKind::kDatabase) {
          backup::RemoveDatabaseFiles(platform::JoinPath(UpdatesDir(), step.source));
        }
      }
      platform::RemoveFile(journalPath);
    } else if (!steps.empty()) {
      pending = std::move(steps);  // tried again at the next start; its files stay
    } else {
      platform::RemoveFile(journalPath);
    }
  } else {
    platform::RemoveFile(journalPath);
  }

  // Scratch files of runs a crash interrupted.
  auto referenced = [&pending](const std::string& name) {
    for (const RestoreStep& step : pending) {
      if (step.source == name || StartsWith(name, step.source + "-")) return true;
    }
    return false;
  };
  for (const platform::FolderEntry& entry : platform::ListFolder(UpdatesDir())) {
    if (entry.isFolder || referenced(entry.name)) continue;
    const std::string lower = LowerAscii(entry.name);
    if ((StartsWith(lower, "snap_") || StartsWith(lower, "restore_")) &&
        lower.find(".sqlite3") != std::string::npos) {
      platform::RemoveFile(platform::JoinPath(UpdatesDir(), entry.name));
    }
  }
  for (const platform::FolderEntry& entry : platform::ListFolder(DataDir())) {
    if (entry.isFolder || referenced(entry.name)) continue;
    const std::string lower = LowerAscii(entry.name);
    const bool staged = EndsWith(lower, kStagedSuffix);
    const bool halfWritten =
        EndsWith(lower, ".tmp") &&
        (lower.find(".staged.") != std::string::npos ||
         lower.find(".pre_restore.bak.") != std::string::npos ||
         lower.find(".journal.") != std::string::npos ||
         lower.find(".sqlite3.") != std::string::npos || lower.find(".db.") != std::string::npos);
    if (staged || halfWritten) platform::RemoveFile(DataFile(entry.name));
  }
  const Json config = LoadBackupConfig();
  std::vector<std::string> folders = {BackupDir()};
  std::string local = JsonTrimmedStr(config, "localFolder");
  if (!local.empty() && local != BackupDir()) folders.push_back(local);
  const std::string prefix = appSlug_ + "_";
  for (const std::string& folder : folders) {
    for (const platform::FolderEntry& entry : platform::ListFolder(folder)) {
      const std::string lower = LowerAscii(entry.name);
      if (!entry.isFolder && StartsWith(lower, prefix) &&
          lower.find(std::string(backup::kBackupExtension) + ".") != std::string::npos &&
          EndsWith(lower, ".tmp")) {
        platform::RemoveFile(platform::JoinPath(folder, entry.name));
      }
    }
  }
}

}  // namespace quarlo
