// The store's in-memory parts behind its chief header: the renderings of stored
// section texts, the feed of recent per-item changes other devices follow, the section values kept while per-item changes are
// applied to them, and the last committed text of every section for readers that do
// not hold the API lock. Internal to the store; guarded, like the store, by the API
// lock its callers hold, except what the snapshot lock guards (see Published).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "store/section_ops.h"
#include "store/store.h"

namespace quarlo {

// Parsing a large catalogue for every state request costs far more than serving it,
// and parsing then serialising is a pure function of the stored text: remember the
// result per section and reuse it while the stored text is byte for byte the same.
class TPodcastDB::RenderCache {
 public:
  struct Entry {
    std::shared_ptr<const std::string> stored;
    std::shared_ptr<const std::string> text;  // the rendering; `stored` itself when equal
    bool parses = false;
    const std::string& Text() const { return *text; }
  };

  // The entry for a row's stored text, rendering it when it is new or has changed.
  // Entries of rows not seen since the last Begin are dropped at the next Begin.
  const Entry& Render(const std::string& name, std::string_view stored) {
    Entry entry;
    auto old = previous_.find(name);
    if (old != previous_.end() && *old->second.stored == stored) {
      entry = std::move(old->second);
    } else {
      entry = Make(stored);
    }
    Entry& kept = current_[name];
    kept = std::move(entry);
    return kept;
  }
  // The rendering of one row outside a full pass; the next pass reuses it.
  const Entry& Lookup(const std::string& name, std::string_view stored) {
    auto old = previous_.find(name);
    if (old != previous_.end() && *old->second.stored == stored) return old->second;
    Entry& entry = previous_[name];
    entry = Make(stored);
    return entry;
  }
  // Records a text known to be in normalised form, which renders as itself.
  void RememberNormalised(const std::string& name, std::shared_ptr<const std::string> text) {
    Entry& entry = previous_[name];
    entry.stored = text;
    entry.text = std::move(text);
    entry.parses = true;
  }
  // A section kept in memory is rendered from there; its stored copy would only
  // double what it holds.
  void Forget(const std::string& name) {
    previous_.erase(name);
    current_.erase(name);
  }
  void Begin() { current_.clear(); }
  void End() { previous_.swap(current_); current_.clear(); }

 private:
  static Entry Make(std::string_view stored) {
    Entry entry;
    entry.stored = std::make_shared<const std::string>(stored);
    Json value;
    entry.parses = ParseJson(stored, value);
    if (entry.parses) {
      std::string rendered = DumpJson(value);
      entry.text = rendered == *entry.stored
                       ? entry.stored
                       : std::make_shared<const std::string>(std::move(rendered));
    }
    return entry;
  }

  std::unordered_map<std::string, Entry> previous_;
  std::unordered_map<std::string, Entry> current_;
};

// Recent per-item changes, so a device that is only a little behind receives the few
// operations it missed rather than whole sections (a progress map can be megabytes).
class TPodcastDB::ChangeFeed {
 public:
  struct Entry {
    std::uint64_t revision;
    std::string section;
    std::string opsText;  // the operations as a JSON list
  };

  // Every per-item change with a revision above `floor` is among the entries.
  void Restart(std::uint64_t floor);
  void Add(std::uint64_t revision, const std::string& section, std::string opsText);
  void NoteWholeWrite(const std::string& section, std::uint64_t revision);
  // True when every write of `section` after `since` is an entry here.
  bool Covers(const std::string& section, std::uint64_t since) const;
  const std::deque<Entry>& Entries() const { return entries_; }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;

  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t floor_ = 0;
  // Section → revision of its last whole write (put, patch, settings, preset).
  std::unordered_map<std::string, std::uint64_t> wholeWrites_;
};

// A section value being changed item by item. While `pendingCount` is above zero the
// row in app_sections holds an older text (its SHA-256 is `baseHash`) and the rows
// of app_section_changes for the section hold the changes since, in order. With no
// changes pending, an empty `baseHash` means the row holds the value's text.
//
// Readers of the state render the value beside the writer, so it holds committed
// changes only: a change is queued for it after its commit (`queued`, under
// `queueMutex`, which is never held for more than a move) and applied by whoever
// needs the value next, under `mutex` (the section's render lock, which guards
// `value` and `text`). A writer thus never waits for a reader rendering megabytes.
// The rest is the writer's alone (under the API lock).
struct TPodcastDB::LiveSection {
  explicit LiveSection(section_ops::SectionValue value) : value(std::move(value)) {}

  std::mutex mutex;
  section_ops::SectionValue value;
  // The value's serialisation, kept until the next change (shared with readers still
  // sending it).
  std::shared_ptr<const std::string> text;

  std::uint64_t appliedRev = 0;  // of the last change applied from the queue
  bool broken = false;           // applying changes ran out of memory half way
  bool IsBroken() {
    std::lock_guard<std::mutex> lock(mutex);
    return broken;
  }

  struct QueuedChange {
    std::uint64_t revision;
    std::vector<section_ops::Op> ops;
  };
  std::mutex queueMutex;
  std::deque<QueuedChange> queued;  // in revision order

  std::optional<section_ops::Kind> kind;  // the kind of its last change, once known
  std::string baseHash;
  std::size_t baseSize = 0;
  std::size_t pendingCount = 0;
  std::size_t pendingBytes = 0;

  static constexpr std::uint64_t kAll = ~std::uint64_t{0};
  // Under `mutex`: applies what is queued up to revision `upTo`.
  void Settle(std::uint64_t upTo = kAll);
  // Under `mutex`: the text of the value with what is queued up to `upTo` applied.
  // Throws when the value is broken.
  const std::shared_ptr<const std::string>& Text(std::uint64_t upTo = kAll);
  // After the commit of a change.
  void Queue(std::uint64_t revision, std::vector<section_ops::Op> ops) {
    std::lock_guard<std::mutex> lock(queueMutex);
    queued.push_back({revision, std::move(ops)});
  }
};

class TPodcastDB::LiveSections {
 public:
  std::unordered_map<std::string, std::shared_ptr<LiveSection>> byName;
};

// The last committed text of every section the state document shows, so that it is
// assembled without the API lock while writers go on. Writers update it under its
// mutex (the snapshot lock) right after each commit, so every write a device was told
// is saved is in it; a section changed item by item is rendered from its kept value
// by the first reader after the change, under that section's render lock. `complete`
// is false until the document was built from the table once, and again whenever the
// table may hold what the entries do not (another connection committed, a statement
// from outside the store ran): readers then take the API lock and build it from the
// table. The snapshot lock is taken after the API lock, never before, and is held
// only to swap or copy pointers; no render lock is taken while it is held.
class TPodcastDB::Published {
 public:
  struct Entry {
    std::shared_ptr<const std::string> text;  // when `live` is not set
    std::shared_ptr<LiveSection> live;
  };
  std::mutex mutex;
  bool complete = false;
  std::uint64_t revision = 0;  // the store's revision when the entries were last updated
  std::map<std::string, Entry> sections;  // byte-wise order, as the table's
};

}  // namespace quarlo
