// The store's in-memory parts behind its chief header: the feed of recent per-item
// changes other devices follow, and the section values kept while per-item changes
// are applied to them. Internal to the store; guarded, like the store, by the API
// lock its callers hold.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/section_ops.h"
#include "store/store.h"

namespace quarlo {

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
// changes pending, an empty `baseHash` means the row holds `text`.
struct TPodcastDB::LiveSection {
  explicit LiveSection(section_ops::SectionValue value) : value(std::move(value)) {}

  section_ops::SectionValue value;
  std::string baseHash;
  std::size_t baseSize = 0;
  std::size_t pendingCount = 0;
  std::size_t pendingBytes = 0;
  // The value's serialisation, kept until the next change.
  std::string text;
  bool textCurrent = false;

  const std::string& Text();
  void Changed() {
    textCurrent = false;
    text.clear();
    text.shrink_to_fit();
  }
};

class TPodcastDB::LiveSections {
 public:
  std::unordered_map<std::string, std::unique_ptr<LiveSection>> byName;
};

}  // namespace quarlo
