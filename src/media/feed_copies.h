// The last good copy of each feed, kept on disk so a subscription can still be read
// when its host cannot be reached: one file per address, named by the SHA-256 of the
// address, written whole or not at all, its modification time the time it was
// fetched. The copies together stay within a byte budget; the copies fetched longest
// ago go first. Beside a copy, a ".tag" file may hold the host's validators (ETag and
// Last-Modified) for asking the host whether the feed changed. copiesLock_ serialises keeping a
// copy with trimming the folder; reads take no lock (a copy is replaced by a rename, so a reader
// sees the old or the new).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarlo {

class FeedCopies {
 public:
  FeedCopies(std::string folder, std::uint64_t budget);
  FeedCopies(const FeedCopies&) = delete;
  FeedCopies& operator=(const FeedCopies&) = delete;

  void SetBudget(std::uint64_t budget);
  // The copy's file name for an address (as asked, trimmed).
  static std::string NameFor(std::string_view url);

  // What the host said identifies this version of the feed.
  struct Validators {
    std::string etag;
    std::string lastModified;
    bool Empty() const { return etag.empty() && lastModified.empty(); }
  };

  // Keeps `body` as the copy of `url` fetched now, with the host's validators, then
  // trims the folder to the budget (never removing this copy). False when the copy
  // could not be written.
  bool Keep(const std::string& url, std::string_view body, const Validators& validators = {});
  // The host said the kept copy is still current: its time becomes now. False when
  // there is no copy any more.
  bool Renew(const std::string& url);

  struct Copy {
    std::string body;
    std::int64_t fetchedAt = 0;  // Unix seconds
    Validators validators;
  };
  std::optional<Copy> Find(const std::string& url) const;

  const std::string& Folder() const { return folder_; }

 private:
  void TrimToBudget(const std::string& keepName);  // caller holds copiesLock_

  std::string folder_;  // ends with the separator
  std::mutex copiesLock_;
  std::uint64_t budget_;  // guarded by copiesLock_
};

// Unix seconds as ISO 8601 in UTC: "2026-12-15T09:25:12Z".
std::string IsoUtc(std::int64_t unixSeconds);

}  // namespace quarlo
