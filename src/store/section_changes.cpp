// Per-item changes to sections. The value of a section being changed is kept in
// memory (a LiveSection). A small section is written whole on every change; a large
// one (a progress map of years) would cost megabytes per change, so each change is
// appended to app_section_changes instead and the whole value is written back
// ("folded") only after many changes, at closing, and when the store opens with
// changes left by an engine that ended without closing. Each change row names the
// SHA-256 of the section text it applies to, so rows that a restore left beside other
// text are recognised and dropped. No lock here: callers hold the API lock.
#include <sqlite3.h>

#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "store/statement.h"
#include "store/store.h"
#include "store/store_parts.h"

namespace quarlo {
namespace {

// Sections whose text is at least this long keep a change log.
constexpr std::size_t kLogFrom = 64 * 1024;
// A change log is folded into its section after this many changes or bytes.
constexpr std::size_t kFoldAfterChanges = 4096;
constexpr std::size_t kFoldAfterBytes = 4 * 1024 * 1024;

using section_ops::Op;


bool AppendChange(sqlite3* db, const std::string& name, const std::string& base,
                  std::uint64_t revision, const std::string& opsText) {
  Statement insert(db, "INSERT INTO app_section_changes (k, base, rev, ops) VALUES (?, ?, ?, ?);");
  return insert.BindText(1, name) && insert.BindText(2, base) &&
         insert.BindInt64(3, static_cast<std::int64_t>(revision)) &&
         insert.BindText(4, opsText) && insert.Run();
}

}  // namespace

const std::string& TPodcastDB::LiveSection::Text() {
  if (!textCurrent) {
    text = value.Text();
    textCurrent = true;
  }
  return text;
}

void TPodcastDB::DropLive(const std::string& name) { live_->byName.erase(name); }

const std::string* TPodcastDB::LiveText(const std::string& name) {
  auto found = live_->byName.find(name);
  if (found == live_->byName.end()) return nullptr;
  return &found->second->Text();
}

// The section's value as stored, with the change log for its text applied. A value
// that does not read cannot be changed item by item: `refusal` says so.
TPodcastDB::LiveSection* TPodcastDB::LoadLive(const std::string& name, std::string* refusal) {
  auto found = live_->byName.find(name);
  if (found != live_->byName.end()) return found->second.get();

  Statement row(db_, "SELECT v FROM app_sections WHERE k = ?;");
  if (!row.BindText(1, name)) return nullptr;
  int step = row.Step();
  if (step != SQLITE_ROW && step != SQLITE_DONE) return nullptr;
  std::string_view stored;
  if (step == SQLITE_ROW) {
    if (auto text = row.Column(0)) stored = *text;
  }
  std::optional<section_ops::SectionValue> value = section_ops::SectionValue::Read(name, stored);
  if (!value) {
    if (refusal != nullptr) {
      *refusal = "Section " + DumpJson(Json(name)) +
                 " holds a value that could not be read, so it cannot be changed item by item.";
    }
    return nullptr;
  }
  auto live = std::make_unique<LiveSection>(std::move(*value));
  live->baseHash = Sha256Hex(stored);
  live->baseSize = stored.size();

  Statement log(db_, "SELECT base, ops FROM app_section_changes WHERE k = ? ORDER BY seq;");
  bool stale = false;
  if (log.BindText(1, name)) {
    std::vector<Op> ops;
    while (log.Step() == SQLITE_ROW) {
      auto base = log.Column(0);
      auto text = log.Column(1);
      Json list;
      if (!base || !text || *base != live->baseHash || !ParseJson(*text, list) ||
          section_ops::ReadOps(list, ops) || ops.empty() ||
          live->value.CheckKind(section_ops::KindOf(ops))) {
        stale = true;
        continue;
      }
      for (const Op& op : ops) live->value.Apply(op);
      live->pendingCount += 1;
      live->pendingBytes += text->size();
    }
  }
  if (stale) {
    Statement drop(db_, "DELETE FROM app_section_changes WHERE k = ? AND base <> ?;");
    if (drop.BindText(1, name) && drop.BindText(2, live->baseHash)) drop.Run();
  }
  LiveSection* kept = live.get();
  live_->byName[name] = std::move(live);
  ForgetRendering(name);  // rendered from the value kept here from now on
  return kept;
}

// Writes the whole value to the section's row and clears its change log. The value
// does not change, so neither does the revision.
bool TPodcastDB::Fold(const std::string& name, LiveSection& live) {
  const std::string& text = live.Text();
  bool own = sqlite3_get_autocommit(db_) != 0;
  if (own && !ExecSql("BEGIN IMMEDIATE;")) return false;
  bool ok = WriteRow(name, text);
  if (own) ok = ok && ExecSql("COMMIT;");
  if (!ok) {
    if (own && sqlite3_get_autocommit(db_) == 0) ExecSql("ROLLBACK;");
    return false;
  }
  live.baseHash.clear();  // taken from the text when the next change needs it
  live.baseSize = text.size();
  live.pendingCount = 0;
  live.pendingBytes = 0;
  return true;
}

void TPodcastDB::FoldPendingChanges() {
  if (db_ == nullptr) return;
  for (auto& [name, live] : live_->byName) {
    if (live->pendingCount > 0) Fold(name, *live);
  }
}

void TPodcastDB::RecoverPendingChanges() {
  std::vector<std::string> names;
  Statement query(db_, "SELECT DISTINCT k FROM app_section_changes;");
  while (query.Step() == SQLITE_ROW) {
    if (auto name = query.Column(0)) names.emplace_back(*name);
  }
  for (const std::string& name : names) {
    LiveSection* live = LoadLive(name, nullptr);
    if (live != nullptr && live->pendingCount > 0) Fold(name, *live);
  }
}

TPodcastDB::ChangeResult TPodcastDB::ChangeSection(const std::string& name, const Json& opsJson,
                                                    bool wantValue) {
  ChangeResult result;
  auto refuse = [&result](std::string message) {
    result.outcome = ChangeResult::Outcome::kRefused;
    result.message = std::move(message);
    return result;
  };
  std::string key = Trim(name);
  if (key.empty()) return refuse("The change names no section.");
  if (IsReservedSectionName(key)) return refuse("No section can be named \"ok\".");
  std::vector<Op> ops;
  if (auto error = section_ops::ReadOps(opsJson, ops)) return refuse(*error);
  if (db_ == nullptr) return result;

  FollowOtherConnections();
  bool own = false;
  bool committed = false;
  try {
    std::string refusal;
    LiveSection* live = LoadLive(key, &refusal);
    if (live == nullptr) return refusal.empty() ? result : refuse(refusal);
    if (!ops.empty()) {
      if (auto error = live->value.CheckKind(section_ops::KindOf(ops))) return refuse(*error);
      // The text the row holds now (the value has no changes beyond it yet).
      if (live->baseHash.empty()) live->baseHash = Sha256Hex(live->Text());
      own = sqlite3_get_autocommit(db_) != 0;
      if (own && !ExecSql("BEGIN IMMEDIATE;")) return result;
      std::uint64_t revision = revision_ + 1;
      for (const Op& op : ops) {
        if (!live->value.Apply(op)) result.ignored.push_back(op.key);
      }
      live->Changed();
      std::string opsText = DumpJson(section_ops::OpsToJson(ops));
      bool logged = live->baseSize + live->pendingBytes >= kLogFrom;
      bool ok = logged ? AppendChange(db_, key, live->baseHash, revision, opsText)
                       : WriteRow(key, live->Text());
      ok = ok && WriteRevision(key, revision);
      if (own) ok = ok && ExecSql("COMMIT;");
      if (!ok) {
        if (own && sqlite3_get_autocommit(db_) == 0) ExecSql("ROLLBACK;");
        DropLive(key);  // its value holds the changes that were not stored
        return result;
      }
      own = false;
      committed = true;
      revision_ = revision;
      if (logged) {
        live->pendingCount += 1;
        live->pendingBytes += opsText.size();
      } else {
        live->baseHash.clear();
        live->baseSize = live->Text().size();
        live->pendingCount = 0;
        live->pendingBytes = 0;
      }
      NoteChange(key, revision, std::move(opsText));
      if (live->pendingCount >= kFoldAfterChanges || live->pendingBytes >= kFoldAfterBytes) {
        Fold(key, *live);  // on failure the log keeps growing and the next change retries
      }
    }
    result.outcome = ChangeResult::Outcome::kChanged;
    result.revision = revision_;
    if (wantValue) result.valueText = live->Text();
  } catch (...) {
    // Out of memory: the value kept in memory may be half changed, so it goes.
    if (own && sqlite3_get_autocommit(db_) == 0) ExecSql("ROLLBACK;");
    DropLive(key);
    if (!committed) return ChangeResult();
    result.outcome = ChangeResult::Outcome::kChanged;  // stored, only the reply is short
    result.revision = revision_;
    result.valueText.clear();
  }
  return result;
}

}  // namespace quarlo
