// The section store: the one SQLite connection, section reads and writes, the patch
// transaction and whole writes with a base revision. Every write of whole sections
// goes through WriteSections, which gives it its revision and publishes its texts for
// readers of the state document (state_document.cpp). No lock here but the snapshot
// lock around publishing: callers hold the API lock, so the connection is never used
// by two threads at once.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "store/normalised_json.h"
#include "store/statement.h"
#include "store/store.h"
#include "store/store_parts.h"

namespace quarlo {
namespace {

constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
    "PRAGMA cache_size=-8000; PRAGMA mmap_size=33554432; PRAGMA busy_timeout=5000; "
    "PRAGMA foreign_keys=ON;";
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS app_sections (  k TEXT PRIMARY KEY,  v TEXT NOT NULL);";
// Beside the sections: the revision of each section's last write, and per-item changes
// not yet folded into their section's row (see section_changes.cpp).
constexpr const char* kSyncSchema =
    "CREATE TABLE IF NOT EXISTS app_section_revs (  k TEXT PRIMARY KEY,  rev INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS app_section_changes (  seq INTEGER PRIMARY KEY,"
    "  k TEXT NOT NULL,  base TEXT NOT NULL,  rev INTEGER NOT NULL,  ops TEXT NOT NULL);";

}  // namespace

TPodcastDB::TPodcastDB(const std::string& dbPath, const std::string& seedPath)
    : renderCache_(std::make_unique<RenderCache>()),
      feed_(std::make_unique<ChangeFeed>()),
      live_(std::make_unique<LiveSections>()),
      published_(std::make_unique<Published>()),
      dbPath_(dbPath),
      seedPath_(seedPath) {
  platform::CreateFolders(platform::ParentFolder(platform::AbsolutePath(dbPath_)));
  Connect();
  // A damaged file would otherwise give an empty app whose every save fails: it is
  // kept aside under a new name and the app starts afresh.
  if (IsDamaged()) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    std::string keptAs = SetDamagedFileAside();
    Connect();
    recoveryNotice_ = "The saved app data in " + dbPath_ +
                      " was damaged and could not be read. It was kept as " + keptAs +
                      " and the app started afresh with its default settings.";
  }
  try {
    RunSql(kPragmas);
    EnsureSchema();
    LoadRevisions();
    RecoverPendingChanges();
    EnsureDefaults();
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

void TPodcastDB::Connect() {
  int rc = sqlite3_open_v2(dbPath_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error("Could not open the database " + dbPath_ + ": " + message);
  }
}

// Only a file SQLite itself calls damaged counts: a database another program holds
// locked, or one that cannot be read for other reasons, is not set aside.
bool TPodcastDB::IsDamaged() {
  sqlite3_stmt* check = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check;", -1, &check, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
      const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      damaged = first == nullptr || std::string_view(first) != "ok";
    }
  }
  sqlite3_finalize(check);
  int primary = rc & 0xFF;
  return damaged || primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Renames the database and its companions to "<name>.damaged-<time>[-wal|-shm]"; the
// kept name of the database itself is returned. Nothing is ever deleted.
std::string TPodcastDB::SetDamagedFileAside() {
  std::string kept = dbPath_ + ".damaged-" + FormatNow("yyyymmdd_hhnnss");
  for (int n = 2; platform::FileExists(kept); ++n) {
    kept = dbPath_ + ".damaged-" + FormatNow("yyyymmdd_hhnnss") + "-" + std::to_string(n);
  }
  for (const char* companion : {"-wal", "-shm"}) {
    if (platform::FileExists(dbPath_ + companion)) {
      platform::RenameFile(dbPath_ + companion, kept + companion);
    }
  }
  if (!platform::RenameFile(dbPath_, kept)) {
    throw std::runtime_error("The database " + dbPath_ +
                             " is damaged and could not be set aside.");
  }
  return kept;
}

TPodcastDB::~TPodcastDB() {
  if (db_ == nullptr) return;
  // A transaction someone left open is kept, not thrown away.
  if (sqlite3_get_autocommit(db_) == 0) RunSql("COMMIT;");
  try {
    FoldPendingChanges();  // so the sections table alone is complete again
  } catch (...) {
    // Out of memory: the change log still holds the changes; the next start folds them.
  }
  RunSql("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA optimize;");
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void TPodcastDB::EnsureSchema() {
  RunSql(kSchema);
  RunSql(kSyncSchema);
}

bool TPodcastDB::ExecSql(const std::string& sql) {
  Unpublish();
  return RunSql(sql);
}

bool TPodcastDB::RunSql(const std::string& sql) {
  if (db_ == nullptr) return false;
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

std::string TPodcastDB::QuoteSql(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::string TPodcastDB::GetSection(const std::string& name) {
  if (db_ == nullptr) return "";
  FollowOtherConnections();
  if (auto live = LiveText(name)) return *live;
  return StoredText(name);
}

std::string TPodcastDB::StoredText(const std::string& name) {
  Statement query(db_, "SELECT v FROM app_sections WHERE k = ?;");
  if (!query.Ok() || !query.BindText(1, name) || query.Step() != SQLITE_ROW) return "";
  auto value = query.Column(0);
  return value ? std::string(*value) : std::string();
}

const std::string* TPodcastDB::RenderStored(const std::string& name, std::string_view stored) {
  const auto& entry = renderCache_->Lookup(name, stored);
  return entry.parses ? &entry.Text() : nullptr;
}

void TPodcastDB::ForgetRendering(const std::string& name) { renderCache_->Forget(name); }

bool TPodcastDB::IsReservedSectionName(std::string_view trimmedName) {
  return trimmedName == "ok";
}

bool TPodcastDB::PutSection(const std::string& name, const std::string& jsonText) {
  std::string key = Trim(name);
  // "ok" leads the state document; a section of that name would take its place.
  if (key.empty() || IsReservedSectionName(key) || db_ == nullptr) return false;
  std::string text = Trim(jsonText);
  if (text.empty()) text = "null";
  std::vector<SectionText> sections;
  if (normalised_json::IsNormalised(text)) {
    sections.push_back({std::move(key), std::move(text)});
    return WriteSections(std::move(sections));
  }
  // Invalid UTF-8 is a syntax error to the parser, so such a value is refused here.
  Json parsed;
  if (!ParseJson(text, parsed)) return false;
  sections.push_back({std::move(key), DumpJson(parsed)});
  return WriteSections(std::move(sections));
}

bool TPodcastDB::PutSectionValue(const std::string& name, const Json& value,
                                 std::optional<std::uint64_t> baseRev,
                                 std::vector<Conflict>* conflicts) {
  std::string key = Trim(name);
  if (key.empty() || IsReservedSectionName(key) || db_ == nullptr) return false;
  std::vector<SectionText> sections;
  sections.push_back({std::move(key), DumpJson(value), baseRev});
  return WriteSections(std::move(sections), conflicts);
}

void TPodcastDB::GiveBases(std::vector<SectionText>& sections, const BaseRevisions* bases) {
  if (bases == nullptr) return;
  for (SectionText& section : sections) {
    auto base = bases->find(section.name);
    if (base != bases->end()) section.baseRev = base->second;
  }
}

bool TPodcastDB::NormalisedMembers(std::string_view text,
                                   std::vector<NormalisedMember>& members) {
  members.clear();
  std::vector<normalised_json::Member> found;
  if (text.empty() || text.front() != '{' || !normalised_json::IsNormalised(text, &found)) {
    return false;
  }
  members.reserve(found.size());
  for (const auto& member : found) {
    members.push_back({normalised_json::Unescape(member.key), member.value});
  }
  return true;
}

bool TPodcastDB::WithoutBlanks(std::string_view text, std::string& out) {
  return normalised_json::RemoveBlanks(text, out);
}

bool TPodcastDB::PutNormalisedSections(std::vector<std::pair<std::string, std::string>> texts,
                                       const BaseRevisions* bases,
                                       std::vector<Conflict>* conflicts) {
  std::vector<SectionText> sections;
  sections.reserve(texts.size());
  for (auto& [name, text] : texts) {
    if (name.empty() || IsReservedSectionName(name)) return false;
    sections.push_back({std::move(name), std::move(text)});
  }
  GiveBases(sections, bases);
  return WriteSections(std::move(sections), conflicts);
}

bool TPodcastDB::ApplyPatch(const Json* patch, const BaseRevisions* bases,
                            std::vector<Conflict>* conflicts) {
  if (patch == nullptr || !patch->is_object()) return false;
  if (patch->empty()) return true;
  try {
    // A later member with the same trimmed name overwrites an earlier one.
    std::vector<SectionText> sections;
    sections.reserve(patch->size());
    for (const auto& [memberName, value] : patch->items()) {
      std::string key = Trim(memberName);
      if (key.empty() || IsReservedSectionName(key)) continue;
      sections.push_back({std::move(key), DumpJson(value)});
    }
    GiveBases(sections, bases);
    return WriteSections(std::move(sections), conflicts);
  } catch (...) {
    return false;
  }
}

// One transaction, so a failing section leaves the earlier ones unwritten (when the
// caller has a transaction open, the sections join it and it decides). The sections
// share one new revision.
bool TPodcastDB::WriteSections(std::vector<SectionText>&& sections,
                               std::vector<Conflict>* conflicts) {
  if (db_ == nullptr) return false;
  if (sections.empty()) return true;
  FollowOtherConnections();
  bool own = sqlite3_get_autocommit(db_) != 0;
  if (own && !RunSql("BEGIN IMMEDIATE;")) return false;
  std::uint64_t revision = revision_ + 1;
  bool ok = true;
  try {
    // Checked inside the transaction, so no write can come between check and write.
    std::vector<Conflict> moved;
    for (const SectionText& section : sections) {
      if (!section.baseRev) continue;
      std::uint64_t current = SectionRevision(section.name);
      if (current > *section.baseRev) moved.push_back({section.name, current, ""});
    }
    if (!moved.empty()) {
      if (own && sqlite3_get_autocommit(db_) == 0) RunSql("ROLLBACK;");
      for (Conflict& conflict : moved) conflict.valueText = CurrentText(conflict.section);
      if (conflicts != nullptr) *conflicts = std::move(moved);
      return false;
    }
    for (const SectionText& section : sections) {
      if (!WriteRow(section.name, section.text) || !WriteRevision(section.name, revision)) {
        ok = false;
        break;
      }
    }
  } catch (...) {
    ok = false;
  }
  if (own) ok = ok && RunSql("COMMIT;");
  // A failed COMMIT leaves the transaction open; end it so later writes autocommit.
  if (!ok) {
    if (own && sqlite3_get_autocommit(db_) == 0) RunSql("ROLLBACK;");
    for (const SectionText& section : sections) DropLive(section.name);
    return false;
  }
  revision_ = revision;
  std::vector<std::shared_ptr<const std::string>> texts;
  texts.reserve(sections.size());
  for (SectionText& section : sections) {
    NoteWholeWrite(section.name, revision);
    DropLive(section.name);
    texts.push_back(std::make_shared<const std::string>(std::move(section.text)));
    renderCache_->RememberNormalised(section.name, texts.back());
  }
  {
    std::lock_guard<std::mutex> lock(published_->mutex);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      published_->sections[sections[i].name] = Published::Entry{texts[i], nullptr};
    }
    published_->revision = revision;
  }
  return true;
}

std::uint64_t TPodcastDB::SectionRevision(const std::string& name) {
  Statement query(db_, "SELECT rev FROM app_section_revs WHERE k = ?;");
  if (!query.BindText(1, name) || query.Step() != SQLITE_ROW) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, query.ColumnInt64(0)));
}

std::string TPodcastDB::CurrentText(const std::string& name) {
  if (auto live = LiveText(name)) return *live;
  std::string stored = StoredText(name);
  if (stored.empty()) return "null";
  const std::string* rendered = RenderStored(name, stored);
  return rendered != nullptr ? *rendered : "null";
}

// The row and nothing else of the section: per-item changes kept for its older text
// go with it.
bool TPodcastDB::WriteRow(const std::string& name, const std::string& text) {
  Statement insert(db_, "INSERT OR REPLACE INTO app_sections (k, v) VALUES (?, ?);");
  if (!insert.Ok() || !insert.BindText(1, name) || !insert.BindLargeText(2, text) ||
      !insert.Run()) {
    return false;
  }
  Statement drop(db_, "DELETE FROM app_section_changes WHERE k = ?;");
  return drop.Ok() && drop.BindText(1, name) && drop.Run();
}

std::string TPodcastDB::ReadTextFile(const std::string& path) {
  if (!platform::FileExists(path)) return "";
  auto file = platform::ReadOnlyFile::Open(path);
  if (!file) return "";
  std::uint64_t size = file->Size();
  if (size == 0) return "";
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::int64_t got = file->Read(bytes.data() + done, bytes.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace quarlo
