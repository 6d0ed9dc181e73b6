// The app state document: built from the table under the API lock (StateJson), which
// also publishes what it read, and from the published section texts without that lock
// for readers beside the writers. The snapshot lock guards the published entries; a
// section changed item by item is rendered under its own lock, after the snapshot lock
// is released.
#include <sqlite3.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "store/statement.h"
#include "store/store.h"
#include "store/store_parts.h"

namespace quarlo {
namespace {

// A reader that keeps finding the sections moved on past the revision it read gives up
// after this many tries and builds the document under the API lock.
constexpr int kPublishedTries = 4;

}  // namespace

std::string TPodcastDB::StateJson() {
  // Members in document order; a later member with the same name removes the earlier
  // one. A row named "ok" (left by an older engine; none can be written now) is left
  // out, so the leading flag always reads true.
  struct Member {
    std::string name;
    std::shared_ptr<const std::string> text;
    bool live;  // not replaced by a later member of the same name
  };
  static const auto kTrue = std::make_shared<const std::string>("true");
  std::vector<Member> members{{"ok", kTrue, true}};
  std::unordered_map<std::string, std::size_t> position{{"ok", 0}};

  FollowOtherConnections();
  renderCache_->Begin();
  Statement rows(db_, "SELECT k FROM app_sections ORDER BY k;");
  Statement row(db_, "SELECT v FROM app_sections WHERE k = ?;");
  if (rows.Ok() && row.Ok()) {
    while (rows.Step() == SQLITE_ROW) {
      auto key = rows.Column(0);
      if (!key) continue;
      std::string name(*key);
      if (IsReservedSectionName(name)) continue;
      // A section being changed item by item is kept in memory, newer than its row.
      std::shared_ptr<const std::string> text = LiveText(name);
      if (text == nullptr) {
        row.Reset();
        if (!row.BindText(1, name) || row.Step() != SQLITE_ROW) continue;
        auto stored = row.Column(0);
        if (!stored) continue;
        const auto& entry = renderCache_->Render(name, *stored);
        if (!entry.parses) continue;
        text = entry.text;
      }
      auto [found, added] = position.try_emplace(name, members.size());
      if (!added) {
        members[found->second].live = false;
        found->second = members.size();
      }
      members.push_back({std::move(name), text, true});
    }
  }
  renderCache_->End();
  // What the table holds now is what readers without the API lock get, unless a
  // transaction from outside the store is still open (it may yet be undone).
  if (sqlite3_get_autocommit(db_) != 0) {
    std::lock_guard<std::mutex> lock(published_->mutex);
    published_->sections.clear();
    for (const auto& member : members) {
      if (!member.live || member.name == "ok") continue;
      auto live = live_->byName.find(member.name);
      if (live != live_->byName.end()) {
        published_->sections[member.name] = Published::Entry{nullptr, live->second};
      } else {
        published_->sections[member.name] = Published::Entry{member.text, nullptr};
      }
    }
    published_->revision = revision_;
    published_->complete = true;
  }

  std::size_t size = 2;
  for (const auto& member : members) size += member.name.size() + member.text->size() + 4;
  std::string document;
  document.reserve(size);
  document += '{';
  bool first = true;
  for (const auto& member : members) {
    if (!member.live) continue;
    if (!first) document += ',';
    first = false;
    document += DumpJson(Json(member.name));
    document += ':';
    document += *member.text;
  }
  document += '}';
  return document;
}

void TPodcastDB::PublishLive(const std::string& name, const std::shared_ptr<LiveSection>& live,
                             std::uint64_t revision) {
  std::lock_guard<std::mutex> lock(published_->mutex);
  Published::Entry& entry = published_->sections[name];
  entry.text.reset();
  entry.live = live;
  published_->revision = revision;
}

void TPodcastDB::Unpublish() {
  std::lock_guard<std::mutex> lock(published_->mutex);
  published_->complete = false;
  published_->sections.clear();
}

// Every section as of one revision: the entries as published at it, and each section
// changed item by item with its changes up to it and none after. A kept value that
// already holds a later change (another reader or the writer applied it meanwhile)
// makes the reader take the entries again.
bool TPodcastDB::PublishedSections(PublishedTexts& out, std::uint64_t& revision) try {
  for (int attempt = 0; attempt < kPublishedTries; ++attempt) {
    std::vector<std::pair<std::string, Published::Entry>> entries;
    {
      std::lock_guard<std::mutex> lock(published_->mutex);
      if (!published_->complete) return false;
      entries.assign(published_->sections.begin(), published_->sections.end());
      revision = published_->revision;
    }
    out.clear();
    out.reserve(entries.size());
    bool moved = false;
    for (auto& [name, entry] : entries) {
      if (!entry.live) {
        out.emplace_back(std::move(name), std::move(entry.text));
        continue;
      }
      std::lock_guard<std::mutex> lock(entry.live->mutex);
      if (entry.live->broken) return false;  // the writer reads it again
      if (entry.live->appliedRev > revision) {
        moved = true;
        break;
      }
      out.emplace_back(std::move(name), entry.live->Text(revision));
    }
    if (!moved) return true;
  }
  return false;
} catch (...) {
  return false;  // out of memory: the document is built under the API lock, or fails there
}

bool TPodcastDB::PublishedStateJson(std::string& document) {
  PublishedTexts members;
  std::uint64_t revision = 0;
  if (!PublishedSections(members, revision)) return false;
  std::size_t size = 16;
  for (const auto& member : members) size += member.first.size() + member.second->size() + 4;
  document.clear();
  document.reserve(size);
  document += "{\"ok\":true";
  for (const auto& [name, text] : members) {
    document += ',';
    document += DumpJson(Json(name));
    document += ':';
    document += *text;
  }
  document += '}';
  return true;
}

bool TPodcastDB::PublishedChangesJson(bool opsWanted, std::string& reply) {
  PublishedTexts members;
  std::uint64_t revision = 0;
  // With no section at all there is nothing to send yet: the poll waits for one.
  if (!PublishedSections(members, revision) || members.empty()) return false;
  std::size_t size = 64;
  for (const auto& member : members) size += member.first.size() + member.second->size() + 4;
  reply.clear();
  reply.reserve(size);
  reply += "{\"ok\":true,\"rev\":" + std::to_string(revision) + ",\"sections\":{";
  bool first = true;
  for (const auto& [name, text] : members) {
    if (!first) reply += ',';
    first = false;
    reply += DumpJson(Json(name));
    reply += ':';
    reply += *text;
  }
  reply += '}';
  if (opsWanted) reply += ",\"ops\":{}";
  reply += '}';
  return true;
}

}  // namespace quarlo
