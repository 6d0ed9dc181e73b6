// Podcast directory search: the public directories the interface searches for new shows
// (an iTunes-style search API by default, a Podcast Index-style API when the user saved a
// key and secret for it), the answers read into one result shape, and a day-long cache of
// answers bounded in entries and bytes. The cache has a lock of its own (cacheLock_); the
// credential store has its own (directory_credentials.h). Nothing here holds a lock across
// a fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "media/directory_credentials.h"

namespace quarlo {

class TSharedMediaManager;

// One show as a directory describes it, the fields the interface shows.
struct DirectoryShow {
  std::string title;
  std::string author;
  std::string feedUrl;  // always an http or https address
  std::string artwork;  // an http or https address, or ""
  std::int64_t episodes = 0;
  std::string genre;
};

inline constexpr std::string_view kItunesBase = "https://itunes.apple.com";
inline constexpr std::string_view kPodcastIndexBase = "https://api.podcastindex.org/api/1.0";
// The most shows one answer gives the interface.
inline constexpr std::size_t kDirectoryMostShows = 50;

// Percent-encodes everything but the unreserved characters (RFC 3986).
std::string UrlEncodeComponent(std::string_view text);
// The search addresses; `base` has no trailing "/"; `country` is two lower-case letters or "".
std::string ItunesSearchUrl(std::string_view base, std::string_view term, std::string_view country);
std::string PodcastIndexSearchUrl(std::string_view base, std::string_view term);
// The request headers the Podcast Index API authenticates with ("Name: value" lines).
std::vector<std::string> PodcastIndexHeaders(std::string_view key, std::string_view secret,
                                             std::int64_t unixSeconds);
// The shows of an answer; nullopt when it is not the JSON the service sends. Shows
// without a web feed address are left out; at most kDirectoryMostShows.
std::optional<std::vector<DirectoryShow>> ParseItunesAnswer(std::string_view body);
std::optional<std::vector<DirectoryShow>> ParsePodcastIndexAnswer(std::string_view body);

// Answers kept for a day, by search; the oldest go first past the bounds.
class DirectoryCache {
 public:
  static constexpr std::int64_t kLifetimeSecs = 86400;
  DirectoryCache(std::size_t mostEntries, std::size_t mostBytes)
      : mostEntries_(mostEntries), mostBytes_(mostBytes) {}
  std::optional<std::string> Get(const std::string& key, std::int64_t now);
  void Put(const std::string& key, std::string value, std::int64_t now);
  std::size_t Entries();

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::int64_t storedAt = 0;
  };
  void DropLocked(std::list<Entry>::iterator entry);

  std::size_t mostEntries_;
  std::size_t mostBytes_;
  std::mutex cacheLock_;    // guards everything below
  std::list<Entry> order_;  // oldest first
  std::map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

// The search route and the key routes. The directory addresses and the default country
// come from the PC's settings section through `readSettings`, never from the caller.
class TPodcastDirectory {
 public:
  TPodcastDirectory(const TSharedMediaManager& media, std::string credentialsPath,
                    std::function<std::string()> readSettings);
  // Every path under "/api/media/directory".
  void Route(const HttpRequest& request, HttpResponse& response);
  // Tests move the clock.
  void SetClock(std::function<std::int64_t()> now) { now_ = std::move(now); }

 private:
  struct Bases {
    std::string itunes;
    std::string podcastIndex;
    std::string country;  // two lower-case letters or ""
    bool usable = true;   // false when a base in the settings is not a web address
  };
  Bases ReadBases() const;
  void HandleSearch(const HttpRequest& request, HttpResponse& response);
  void HandleKey(const HttpRequest& request, HttpResponse& response);
  void SendKeyState(const std::string& podcastIndexBase, HttpResponse& response);

  const TSharedMediaManager& media_;
  DirectoryCredentials credentials_;
  std::function<std::string()> readSettings_;
  std::function<std::int64_t()> now_;
  DirectoryCache cache_{512, 4 * 1024 * 1024};
};

}  // namespace quarlo
