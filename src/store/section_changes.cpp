// Per-item changes to sections. The value of a section being changed is kept in
// memory (a LiveSection). A small section is written whole on every change; a large
// one (a progress map of years) would cost megabytes per change, so each change is
// appended to app_section_changes instead and the whole value is written back
// ("folded") only after many changes, at closing, and when the store opens with
// changes left by an engine that ended without closing. Each change row names the
// SHA-256 of the section text it applies to, so rows that a restore left beside other
// text are recognised and dropped. Callers hold the API lock; a kept value is changed
// and rendered only under its own render lock (see LiveSection in store_parts.h), so
// readers of the state may render it beside the writer.
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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

void TPodcastDB::LiveSection::Settle(std::uint64_t upTo) {
  std::vector<QueuedChange> changes;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    while (!queued.empty() && queued.front().revision <= upTo) {
      changes.push_back(std::move(queued.front()));
      queued.pop_front();
    }
  }
  if (changes.empty()) return;
  text.reset();
  try {
    for (const QueuedChange& change : changes) {
      for (const Op& op : change.ops) value.Apply(op);
    }
  } catch (...) {
    broken = true;  // out of memory half way: the writer reads it again from the table
    throw;
  }
  appliedRev = changes.back().revision;
}

const std::shared_ptr<const std::string>& TPodcastDB::LiveSection::Text(std::uint64_t upTo) {
  if (broken) throw std::runtime_error("The section's kept value is incomplete.");
  Settle(upTo);
  if (!text) text = std::make_shared<const std::string>(value.Text());
  return text;
}

void TPodcastDB::DropLive(const std::string& name) { live_->byName.erase(name); }

std::shared_ptr<const std::string> TPodcastDB::LiveText(const std::string& name) {
  auto found = live_->byName.find(name);
  if (found == live_->byName.end()) return nullptr;
  if (found->second->IsBroken()) {
    // Read again from the table, which holds every committed change.
    Unpublish();
    DropLive(name);
    LiveSection* live = LoadLive(name, nullptr);
    return live != nullptr ? LiveText(*live) : nullptr;
  }
  return LiveText(*found->second);
}

std::shared_ptr<const std::string> TPodcastDB::LiveText(LiveSection& live) {
  std::lock_guard<std::mutex> lock(live.mutex);
  return live.Text();
}

// The section's value as stored, with the change log for its text applied. A value
// that does not read cannot be changed item by item: `refusal` says so.
TPodcastDB::LiveSection* TPodcastDB::LoadLive(const std::string& name, std::string* refusal) {
  auto found = live_->byName.find(name);
  if (found != live_->byName.end() && !found->second->IsBroken()) return found->second.get();
  if (found != live_->byName.end()) {
    Unpublish();  // readers hold it: they build from the table until it is published again
    live_->byName.erase(found);
  }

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
  auto live = std::make_shared<LiveSection>(std::move(*value));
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
  // A null value takes either kind: it is known from the first change.
  bool takesObject = !live->value.CheckKind(section_ops::Kind::kObject);
  bool takesList = !live->value.CheckKind(section_ops::Kind::kList);
  if (takesObject != takesList) {
    live->kind = takesObject ? section_ops::Kind::kObject : section_ops::Kind::kList;
  }
  LiveSection* kept = live.get();
  live_->byName[name] = std::move(live);
  ForgetRendering(name);  // rendered from the value kept here from now on
  return kept;
}

// Writes the whole value to the section's row and clears its change log. The value
// does not change, so neither does the revision.
bool TPodcastDB::Fold(const std::string& name, LiveSection& live) {
  std::shared_ptr<const std::string> shared = LiveText(live);
  const std::string& text = *shared;
  bool own = sqlite3_get_autocommit(db_) != 0;
  if (own && !RunSql("BEGIN IMMEDIATE;")) return false;
  bool ok = WriteRow(name, text);
  if (own) ok = ok && RunSql("COMMIT;");
  if (!ok) {
    if (own && sqlite3_get_autocommit(db_) == 0) RunSql("ROLLBACK;");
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
    LiveSection* found = LoadLive(key, &refusal);
    if (found == nullptr) return refusal.empty() ? result : refuse(refusal);
    std::shared_ptr<LiveSection> live = live_->byName[key];
    if (!ops.empty()) {
      section_ops::Kind kind = section_ops::KindOf(ops);
      if (live->kind != kind) {
        std::lock_guard<std::mutex> lock(live->mutex);
        live->Settle();
        if (auto error = live->value.CheckKind(kind)) return refuse(*error);
      }
      // The text the row holds now (the value has no changes beyond it yet).
      if (live->baseHash.empty()) live->baseHash = Sha256Hex(*LiveText(*live));
      std::string opsText = DumpJson(section_ops::OpsToJson(ops));
      bool logged = live->baseSize + live->pendingBytes >= kLogFrom;
      // A small section is written whole: its next value is made aside, so that the
      // kept value (which readers render) only ever holds what is committed.
      std::optional<section_ops::SectionValue> next;
      std::shared_ptr<const std::string> nextText;
      if (!logged) {
        {
          std::lock_guard<std::mutex> lock(live->mutex);
          live->Settle();
          next = live->value;
        }
        for (const Op& op : ops) {
          if (!next->Apply(op)) result.ignored.push_back(op.key);
        }
        nextText = std::make_shared<const std::string>(next->Text());
      } else {
        // A logged change is applied to the kept value later; which of its sets an older
        // position makes void is told now, from the value as committed so far.
        std::lock_guard<std::mutex> lock(live->mutex);
        live->Settle();
        for (const Op& op : ops) {
          if (!live->value.WouldApply(op)) result.ignored.push_back(op.key);
        }
      }
      own = sqlite3_get_autocommit(db_) != 0;
      if (own && !RunSql("BEGIN IMMEDIATE;")) return result;
      std::uint64_t revision = revision_ + 1;
      bool ok = logged ? AppendChange(db_, key, live->baseHash, revision, opsText)
                       : WriteRow(key, *nextText);
      ok = ok && WriteRevision(key, revision);
      if (own) ok = ok && RunSql("COMMIT;");
      if (!ok) {
        if (own && sqlite3_get_autocommit(db_) == 0) RunSql("ROLLBACK;");
        return result;
      }
      own = false;
      committed = true;
      revision_ = revision;
      live->kind = kind;
      if (logged) {
        live->Queue(revision, std::move(ops));
        live->pendingCount += 1;
        live->pendingBytes += opsText.size();
      } else {
        live->baseHash.clear();
        live->baseSize = nextText->size();
        live->pendingCount = 0;
        live->pendingBytes = 0;
        std::lock_guard<std::mutex> lock(live->mutex);
        live->value = std::move(*next);
        live->text = std::move(nextText);
        live->appliedRev = revision;
      }
      PublishLive(key, live, revision);
      NoteChange(key, revision, std::move(opsText));
      if (live->pendingCount >= kFoldAfterChanges || live->pendingBytes >= kFoldAfterBytes) {
        Fold(key, *live);  // on failure the log keeps growing and the next change retries
      }
    }
    result.outcome = ChangeResult::Outcome::kChanged;
    result.revision = revision_;
    if (wantValue) result.valueText = *LiveText(*live);
  } catch (...) {
    // Out of memory: the value kept in memory may be half changed, so it goes, and
    // readers build the document from the table again.
    if (own && sqlite3_get_autocommit(db_) == 0) RunSql("ROLLBACK;");
    DropLive(key);
    Unpublish();
    if (!committed) return ChangeResult();
    result.outcome = ChangeResult::Outcome::kChanged;  // stored, only the reply is short
    result.revision = revision_;
    result.valueText.clear();
  }
  return result;
}

}  // namespace quarlo
