// Revisions: the counter every write raises (kept in app_section_revs as the revision
// of each section's last write, so it never goes back across restarts), the feed of
// recent per-item changes, following what other connections commit (a restore), and
// the changes reply devices poll for. No lock here: callers hold the API lock.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/json.h"
#include "store/statement.h"
#include "store/store.h"
#include "store/store_parts.h"

namespace quarlo {
namespace {

// Sections written by an engine that kept no revisions, or put back by a restore.
constexpr const char* kSectionsWithoutRevision =
    "FROM app_sections s WHERE NOT EXISTS (SELECT 1 FROM app_section_revs r WHERE r.k = s.k)";

std::int64_t DataVersion(sqlite3* db) {
  Statement query(db, "PRAGMA data_version;");
  if (query.Step() != SQLITE_ROW) return -1;
  return query.ColumnInt64(0);
}

}  // namespace

void TPodcastDB::ChangeFeed::Restart(std::uint64_t floor) {
  entries_.clear();
  bytes_ = 0;
  floor_ = floor;
  wholeWrites_.clear();
}

void TPodcastDB::ChangeFeed::Add(std::uint64_t revision, const std::string& section,
                                 std::string opsText) {
  bytes_ += section.size() + opsText.size();
  entries_.push_back({revision, section, std::move(opsText)});
  while (!entries_.empty() && (entries_.size() > kMaxEntries || bytes_ > kMaxBytes)) {
    const Entry& oldest = entries_.front();
    floor_ = std::max(floor_, oldest.revision);
    bytes_ -= oldest.section.size() + oldest.opsText.size();
    entries_.pop_front();
  }
}

void TPodcastDB::ChangeFeed::NoteWholeWrite(const std::string& section, std::uint64_t revision) {
  wholeWrites_[section] = revision;
}

bool TPodcastDB::ChangeFeed::Covers(const std::string& section, std::uint64_t since) const {
  if (since < floor_) return false;
  auto whole = wholeWrites_.find(section);
  return whole == wholeWrites_.end() || whole->second <= since;
}

void TPodcastDB::LoadRevisions() {
  Statement last(db_, "SELECT MAX(rev) FROM app_section_revs;");
  if (last.Step() == SQLITE_ROW) {
    revision_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, last.ColumnInt64(0)));
  }
  Statement missing(db_, (std::string("SELECT COUNT(*) ") + kSectionsWithoutRevision + ";").c_str());
  if (missing.Step() == SQLITE_ROW && missing.ColumnInt64(0) > 0) {
    Statement give(db_, (std::string("INSERT INTO app_section_revs (k, rev) SELECT k, ? ") +
                         kSectionsWithoutRevision + ";")
                            .c_str());
    if (give.BindInt64(1, static_cast<std::int64_t>(revision_ + 1)) && give.Run()) ++revision_;
  }
  dataVersion_ = DataVersion(db_);
  feed_->Restart(revision_);
}

bool TPodcastDB::WriteRevision(const std::string& name, std::uint64_t revision) {
  Statement write(db_, "INSERT OR REPLACE INTO app_section_revs (k, rev) VALUES (?, ?);");
  return write.BindText(1, name) && write.BindInt64(2, static_cast<std::int64_t>(revision)) &&
         write.Run();
}

void TPodcastDB::NoteWholeWrite(const std::string& name, std::uint64_t revision) {
  feed_->NoteWholeWrite(name, revision);
}

void TPodcastDB::NoteChange(const std::string& name, std::uint64_t revision,
                            std::string opsText) {
  feed_->Add(revision, name, std::move(opsText));
}

// Which rows another connection changed is not known, so every section counts as
// written: each device reloads them all once. Values kept in memory may be older
// than the rows now, so they go.
void TPodcastDB::FollowOtherConnections() {
  // Inside a transaction of this connection no other one can have committed.
  if (db_ == nullptr || sqlite3_get_autocommit(db_) == 0) return;
  std::int64_t version = DataVersion(db_);
  if (version < 0 || version == dataVersion_) return;
  Unpublish();
  live_->byName.clear();
  if (!RunSql("BEGIN IMMEDIATE;")) return;  // the writer still holds it: next time
  std::int64_t revision = static_cast<std::int64_t>(revision_ + 1);
  Statement all(db_, "UPDATE app_section_revs SET rev = ?;");
  Statement rest(db_, (std::string("INSERT INTO app_section_revs (k, rev) SELECT k, ? ") +
                       kSectionsWithoutRevision + ";")
                          .c_str());
  bool ok = all.BindInt64(1, revision) && all.Run() && rest.BindInt64(1, revision) && rest.Run();
  if (!ok || !RunSql("COMMIT;")) {
    if (sqlite3_get_autocommit(db_) == 0) RunSql("ROLLBACK;");
    return;
  }
  revision_ = static_cast<std::uint64_t>(revision);
  dataVersion_ = version;
  feed_->Restart(revision_);
  RecoverPendingChanges();
}

std::string TPodcastDB::ChangesJson(std::uint64_t since, bool opsWanted, bool& any) {
  any = false;
  FollowOtherConnections();
  // A device that is ahead of this store followed another history (the database was
  // replaced): it gets everything.
  if (since > revision_) since = 0;

  std::string sections;
  std::string ops;
  Statement rows(db_,
                 "SELECT r.k, EXISTS (SELECT 1 FROM app_sections s WHERE s.k = r.k) "
                 "FROM app_section_revs r WHERE r.rev > ? ORDER BY r.k;");
  Statement row(db_, "SELECT v FROM app_sections WHERE k = ?;");
  if (rows.BindInt64(1, static_cast<std::int64_t>(since)) && row.Ok()) {
    while (rows.Step() == SQLITE_ROW) {
      auto key = rows.Column(0);
      if (!key) continue;
      std::string name(*key);
      if (IsReservedSectionName(name)) continue;
      std::string quoted = DumpJson(Json(name));

      if (opsWanted && since > 0 && feed_->Covers(name, since)) {
        std::string list;
        for (const ChangeFeed::Entry& entry : feed_->Entries()) {
          if (entry.revision <= since || entry.section != name) continue;
          list += list.empty() ? "[" : ",";
          list += "{\"rev\":" + std::to_string(entry.revision) + ",\"ops\":" + entry.opsText + "}";
        }
        if (!list.empty()) {
          ops += ops.empty() ? "" : ",";
          ops += quoted + ":" + list + "]";
          any = true;
          continue;
        }
      }

      std::shared_ptr<const std::string> liveText = LiveText(name);
      const std::string* text = liveText.get();
      static const std::string kNull = "null";
      if (text == nullptr && rows.ColumnInt64(1) == 0) text = &kNull;  // no longer there
      if (text == nullptr) {
        row.Reset();
        if (!row.BindText(1, name) || row.Step() != SQLITE_ROW) continue;
        auto stored = row.Column(0);
        if (!stored) continue;
        text = RenderStored(name, *stored);
        if (text == nullptr) continue;  // left out, as in the state document
      }
      sections += sections.empty() ? "" : ",";
      sections += quoted;
      sections += ':';
      sections += *text;
      any = true;
    }
  }

  std::string reply = "{\"ok\":true,\"rev\":" + std::to_string(revision_) + ",\"sections\":{";
  reply.reserve(reply.size() + sections.size() + ops.size() + 16);
  reply += sections;
  reply += '}';
  if (opsWanted) {
    reply += ",\"ops\":{";
    reply += ops;
    reply += '}';
  }
  reply += '}';
  return reply;
}

}  // namespace quarlo
