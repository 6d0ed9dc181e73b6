// Kept copies of feeds on disk (see feed_copies.h).
#include "media/feed_copies.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::string_view kCopyEnding = ".feed";
constexpr std::string_view kTagEnding = ".tag";

// Swaps the ".feed" ending for ".tag", so "ab12.feed" becomes "ab12.tag"; the path must end in
// ".feed", as NameFor's names and the entries TrimToBudget keeps all do.
std::string TagPathOf(const std::string& copyPath) {
  return copyPath.substr(0, copyPath.size() - kCopyEnding.size()) + std::string(kTagEnding);
}

// The validators file: the ETag on the first line, Last-Modified on the second.
FeedCopies::Validators ReadValidators(const std::string& tagPath) {
  FeedCopies::Validators validators;
  std::optional<std::string> text = ReadFileBytes(tagPath, 4096);
  if (!text) return validators;
  // Text with no newline gives empty validators; Keep writes "etag\nlastModified\n", so "x\n\n"
  // gives etag "x" and an empty Last-Modified.
  std::size_t end = text->find('\n');
  if (end == std::string::npos) return validators;
  validators.etag = text->substr(0, end);
  std::size_t second = text->find('\n', end + 1);
  if (second != std::string::npos)
    validators.lastModified = text->substr(end + 1, second - end - 1);
  return validators;
}

}  // namespace

std::string IsoUtc(std::int64_t unixSeconds) {
  using namespace std::chrono;
  // floor to days keeps the time of day non-negative before 1970 too; 90061 seconds gives day 1
  // and 3661 seconds, so "1970-01-02T01:01:01Z".
  const sys_seconds at{seconds{unixSeconds}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

FeedCopies::FeedCopies(std::string folder, std::uint64_t budget)
    : folder_(std::move(folder)), budget_(budget) {
  const char sep = platform::PathSeparator();
  // folder_ then always ends with the separator, so folder_ + name is a path; an empty folder
  // becomes the separator alone.
  if (folder_.empty() || folder_.back() != sep) folder_ += sep;
}

void FeedCopies::SetBudget(std::uint64_t budget) {
  std::lock_guard<std::mutex> lock(copiesLock_);
  budget_ = budget;
}

std::string FeedCopies::NameFor(std::string_view url) {
  // Trimmed before hashing, so an address with and without surrounding spaces shares one copy.
  return Sha256Hex(Trim(url)) + std::string(kCopyEnding);
}

bool FeedCopies::Keep(const std::string& url, std::string_view body, const Validators& validators) {
  const std::string name = NameFor(url);
  const std::string path = folder_ + name;
  const std::string tagPath = TagPathOf(path);
  std::lock_guard<std::mutex> lock(copiesLock_);
  platform::CreateFolders(folder_);
  // The old validators go before the body changes, so a copy never carries the
  // validators of another version (a crash in between only costs one full fetch).
  const bool sameTags = [&] {
    Validators old = ReadValidators(tagPath);
    return old.etag == validators.etag && old.lastModified == validators.lastModified;
  }();
  if (!sameTags) platform::RemoveFile(tagPath);
  // A feed that has not changed only has its time renewed: most refreshes find the
  // same feed, and rewriting megabytes each time would wear the disk for nothing.
  bool same = false;
  // A missing file reads as UINT64_MAX, which no body's size matches, so it is always written.
  if (platform::FileSize(path).value_or(UINT64_MAX) == body.size()) {
    std::optional<std::string> old = ReadFileBytes(path);
    same = old && *old == body;
  }
  // When the bytes match but the time cannot be set, the body is written again, which also gives
  // the file a new modification time.
  if (!same || !platform::SetFileModifiedTime(path, UnixSeconds())) {
    if (!WriteFileAtomic(path, body)) return false;
  }
  // Empty validators leave no tag file; a differing old one was already removed above.
  if (!sameTags && !validators.Empty()) {
    WriteFileAtomic(tagPath, validators.etag + "\n" + validators.lastModified + "\n");
  }
  // Trimming runs after the write so the new size counts, and this copy's name is passed so it is
  // never removed.
  TrimToBudget(name);
  return true;
}

bool FeedCopies::Renew(const std::string& url) {
  const std::string path = folder_ + NameFor(url);
  std::lock_guard<std::mutex> lock(copiesLock_);
  // The size check makes a missing copy return false instead of creating or touching anything.
  return platform::FileSize(path).has_value() && platform::SetFileModifiedTime(path, UnixSeconds());
}

std::optional<FeedCopies::Copy> FeedCopies::Find(const std::string& url) const {
  const std::string path = folder_ + NameFor(url);
  // The file's modification time is the fetch time that Keep and Renew set.
  std::optional<std::int64_t> fetchedAt = platform::FileModifiedTime(path);
  if (!fetchedAt) return std::nullopt;
  std::optional<std::string> body = ReadFileBytes(path);
  if (!body || body->empty()) return std::nullopt;
  return Copy{std::move(*body), *fetchedAt, ReadValidators(TagPathOf(path))};
}

void FeedCopies::TrimToBudget(const std::string& keepName) {
  std::vector<platform::FolderEntry> copies;
  std::uint64_t total = 0;
  for (platform::FolderEntry& entry : platform::ListFolder(folder_)) {
    // Only ".feed" files count toward the budget; ".tag" files are not counted.
    if (entry.isFolder || !EndsWith(entry.name, kCopyEnding)) continue;
    total += entry.size;
    copies.push_back(std::move(entry));
  }
  if (total <= budget_) return;
  // Oldest modification time goes first, ties broken by name so the order is fixed.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    return a.modifiedTime != b.modifiedTime ? a.modifiedTime < b.modifiedTime : a.name < b.name;
  });
  for (const platform::FolderEntry& entry : copies) {
    if (total <= budget_) break;
    if (entry.name == keepName) continue;
    // The total drops only when a removal succeeds, so it can stay above the budget when removals
    // fail or only keepName is left.
    if (platform::RemoveFile(folder_ + entry.name)) {
      total -= entry.size;
      platform::RemoveFile(TagPathOf(folder_ + entry.name));
    }
  }
}

}  // namespace quarlo
