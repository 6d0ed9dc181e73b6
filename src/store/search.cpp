// Podcast search over the catalogue, the user's subscriptions and the catalogue's
// Bible editions. Never fails: an unreadable section contributes nothing.
#include <set>

#include "common/json.h"
#include "common/text.h"
#include "store/store.h"

namespace quarlo {
namespace {

// A limit below 1 falls back to this default, and the limit is capped at kMaxLimit, so 0 gives 24
// and 200 gives 80.
constexpr int kDefaultLimit = 24;
constexpr int kMaxLimit = 80;
// Bible matches have their own cap, whatever limit the caller passes.
constexpr std::size_t kMaxBibles = 12;

// Collects matches; a podcast already seen under the same identity key is skipped so
// a subscription that is also in the catalogue appears once.
class SearchRun {
 public:
  // Matches compares the needle against lowercased text, so the needle must already be lowercase.
  SearchRun(std::string needle, std::size_t limit) : needle_(std::move(needle)), limit_(limit) {}

  void AddPodcast(const Json& entry) {
    std::string key = IdentityKey(entry);
    // The duplicate check comes before matching, and an entry with an empty key (no feedUrl and no
    // name) is never treated as a duplicate.
    if (!key.empty() && seen_.count(key) != 0) return;
    if (!Matches(Joined(entry, {"name", "artist", "cat", "desc"}))) return;
    // The key is recorded even when the list is already full.
    if (!key.empty()) seen_.insert(key);
    if (podcasts_.size() < limit_) podcasts_.push_back(entry);
  }

  void AddBible(const Json& entry) {
    if (!Matches(Joined(entry, {"title", "language", "version"}))) return;
    if (bibles_.size() < kMaxBibles) bibles_.push_back(entry);
  }

  Json& Podcasts() { return podcasts_; }
  Json& Bibles() { return bibles_; }

 private:
  static std::string IdentityKey(const Json& entry) {
    auto feed = entry.find("feedUrl");
    std::string key = (feed != entry.end() && feed->is_string()) ? feed->get<std::string>()
                                                                 : JsonStr(entry, "name");
    return LowerAscii(Trim(key));
  }
  // Fields are joined with single spaces, so a needle cannot match across the boundary of two
  // adjoining fields without a space.
  static std::string Joined(const Json& entry, std::initializer_list<const char*> fields) {
    std::string text;
    bool first = true;
    for (const char* field : fields) {
      if (!first) text += ' ';
      first = false;
      text += JsonStr(entry, field);
    }
    return LowerAscii(text);
  }
  // An empty needle matches every entry, so a blank query returns the first entries up to the
  // limit.
  bool Matches(const std::string& text) const {
    return needle_.empty() || text.find(needle_) != std::string::npos;
  }

  std::string needle_;
  std::size_t limit_;
  std::set<std::string> seen_;
  Json podcasts_ = Json::array();
  Json bibles_ = Json::array();
};

// The section parsed, or false when it is blank or not JSON.
bool ReadSection(TPodcastDB& db, const char* name, Json& out) {
  std::string text = Trim(db.GetSection(name));
  return !text.empty() && ParseJson(text, out);
}

}  // namespace

std::string TPodcastDB::SearchPodcasts(const std::string& query, int limit) {
  if (limit < 1) limit = kDefaultLimit;
  if (limit > kMaxLimit) limit = kMaxLimit;
  std::string trimmedQuery = Trim(query);
  // The trimmed query is echoed in the result, and its lowercase form is the needle.
  SearchRun run(LowerAscii(trimmedQuery), static_cast<std::size_t>(limit));

  // The catalogue is read before subscriptions, so a subscription that duplicates a catalogue
  // podcast is the one skipped.
  try {
    Json catalog;
    if (ReadSection(*this, "catalog", catalog) && catalog.is_object()) {
      auto podcasts = catalog.find("podcasts");
      if (podcasts != catalog.end() && podcasts->is_array()) {
        for (const auto& entry : *podcasts) {
          if (entry.is_object()) run.AddPodcast(entry);
        }
      }
      auto bibles = catalog.find("bibles");
      if (bibles != catalog.end() && bibles->is_array()) {
        for (const auto& entry : *bibles) {
          if (entry.is_object()) run.AddBible(entry);
        }
      }
    }
  } catch (...) {
    // Matches gathered before the fault are kept.
  }
  try {
    Json subscriptions;
    if (ReadSection(*this, "subscriptions", subscriptions) && subscriptions.is_array()) {
      for (const auto& entry : subscriptions) {
        if (entry.is_object()) run.AddPodcast(entry);
      }
    }
  } catch (...) {
  }

  Json result = Json::object();
  result["ok"] = true;
  result["query"] = trimmedQuery;
  // The total is counted before the moves empty the lists, and it counts only the entries
  // returned, not every match.
  std::size_t total = run.Podcasts().size() + run.Bibles().size();
  result["podcasts"] = std::move(run.Podcasts());
  result["bibles"] = std::move(run.Bibles());
  result["total"] = total;
  return DumpJson(result);
}

}  // namespace quarlo
