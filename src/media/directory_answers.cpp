// What the directory services are asked and what they answer: the search addresses, the
// Podcast Index request signature, the two answer shapes read into DirectoryShow, and the
// day-long answer cache. Answers are hostile input: read with the depth-limited parser,
// every field checked for its type, texts cut to a sane length.
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "media/directory.h"
#include "media/media.h"

namespace quarlo {

namespace {

// Every text field of a show is cut to this many bytes.
constexpr std::size_t kMostTextBytes = 400;

// A text member, cut (on a character boundary) to kMostTextBytes and trimmed.
std::string ShortText(const Json& object, std::string_view name) {
  // A cut on a UTF-8 continuation byte moves back to its character's start; a two-byte character
  // at bytes 399-400 is dropped whole, leaving 399 bytes.
  std::string text = JsonStr(object, name);
  if (text.size() > kMostTextBytes) {
    std::size_t cut = kMostTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return Trim(text);
}

// A web address member; "" when it is none (or too long to be one).
std::string WebAddress(const Json& object, std::string_view name) {
  // Over 2048 bytes, or not an http or https address, gives "", which Keep treats as no feed
  // address.
  std::string text = Trim(JsonStr(object, name));
  if (text.size() > 2048 || !IsHttpUrl(text)) return "";
  return text;
}

// A missing or non-numeric member, a negative value, NaN (which fails value >= 0) or a value above
// 1e9 gives 0; a fraction is truncated, so 12.7 becomes 12.
std::int64_t Count(const Json& object, std::string_view name) {
  auto found = object.find(std::string(name));
  if (found == object.end() || !found->is_number()) return 0;
  double value = found->get<double>();
  if (!(value >= 0) || value > 1e9) return 0;
  return static_cast<std::int64_t>(value);
}

// The array member `name` of a JSON object answer; none when the answer is no such object.
const Json* ResultArray(const Json& doc, std::string_view name) {
  // A null result makes the parsers call the whole answer unreadable, whereas a bad item inside
  // the array is only skipped.
  if (!doc.is_object()) return nullptr;
  auto found = doc.find(std::string(name));
  if (found == doc.end() || !found->is_array()) return nullptr;
  return &*found;
}

void Keep(std::vector<DirectoryShow>& shows, DirectoryShow show) {
  // Shows without a feed address are dropped, as is every show after the first kDirectoryMostShows
  // kept; a show with no title is listed under its feed address.
  if (show.feedUrl.empty() || shows.size() >= kDirectoryMostShows) return;
  if (show.title.empty()) show.title = show.feedUrl;
  shows.push_back(std::move(show));
}

}  // namespace

// Each byte outside A-Z, a-z, 0-9 and "-_.~" becomes %XX in upper-case hex, so UTF-8 text is
// encoded byte by byte: "a b" gives "a%20b" and "é" gives "%C3%A9".
std::string UrlEncodeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes per input byte covers the case where every byte is encoded.
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string ItunesSearchUrl(std::string_view base, std::string_view term,
                            std::string_view country) {
  // The limit asks the service for no more shows than Keep would keep.
  std::string url = std::string(base) + "/search?media=podcast&entity=podcast&limit=" +
                    std::to_string(kDirectoryMostShows) + "&term=" + UrlEncodeComponent(term);
  if (!country.empty()) url += "&country=" + UrlEncodeComponent(country);
  return url;
}

std::string PodcastIndexSearchUrl(std::string_view base, std::string_view term) {
  return std::string(base) + "/search/byterm?max=" + std::to_string(kDirectoryMostShows) +
         "&q=" + UrlEncodeComponent(term);
}

std::vector<std::string> PodcastIndexHeaders(std::string_view key, std::string_view secret,
                                             std::int64_t unixSeconds) {
  // The date header and the signed text use the same decimal seconds; Authorization is the hex
  // SHA-1 of key, secret and date joined with nothing between them.
  const std::string date = std::to_string(unixSeconds);
  std::string signed_;
  signed_.reserve(key.size() + secret.size() + date.size());
  signed_.append(key).append(secret).append(date);
  return {"X-Auth-Date: " + date, "X-Auth-Key: " + std::string(key),
          "Authorization: " + Sha1Hex(signed_)};
}

std::optional<std::vector<DirectoryShow>> ParseItunesAnswer(std::string_view body) {
  Json doc;
  if (!ParseJson(body, doc)) return std::nullopt;
  const Json* results = ResultArray(doc, "results");
  if (!results) return std::nullopt;
  std::vector<DirectoryShow> shows;
  for (const Json& item : *results) {
    if (!item.is_object()) continue;
    DirectoryShow show;
    // The title is collectionName, else trackName.
    show.title = ShortText(item, "collectionName");
    if (show.title.empty()) show.title = ShortText(item, "trackName");
    show.author = ShortText(item, "artistName");
    show.feedUrl = WebAddress(item, "feedUrl");
    // Artwork is the first of the three sizes, largest first, that is a web address.
    for (std::string_view name : {"artworkUrl600", "artworkUrl100", "artworkUrl60"}) {
      if (show.artwork.empty()) show.artwork = WebAddress(item, name);
    }
    show.episodes = Count(item, "trackCount");
    show.genre = ShortText(item, "primaryGenreName");
    Keep(shows, std::move(show));
  }
  return shows;
}

std::optional<std::vector<DirectoryShow>> ParsePodcastIndexAnswer(std::string_view body) {
  Json doc;
  if (!ParseJson(body, doc)) return std::nullopt;
  const Json* feeds = ResultArray(doc, "feeds");
  if (!feeds) return std::nullopt;
  std::vector<DirectoryShow> shows;
  for (const Json& item : *feeds) {
    if (!item.is_object()) continue;
    DirectoryShow show;
    show.title = ShortText(item, "title");
    show.author = ShortText(item, "author");
    if (show.author.empty()) show.author = ShortText(item, "ownerName");
    show.feedUrl = WebAddress(item, "url");
    show.artwork = WebAddress(item, "artwork");
    if (show.artwork.empty()) show.artwork = WebAddress(item, "image");
    show.episodes = Count(item, "episodeCount");
    auto categories = item.find("categories");
    // categories is read as an object of id to name; the first string name the iteration reaches
    // becomes the genre, and a missing or differently shaped member leaves genre empty.
    if (categories != item.end() && categories->is_object()) {
      for (const auto& [id, name] : categories->items()) {
        if (name.is_string()) {
          show.genre = ShortText(*categories, id);
          break;
        }
      }
    }
    Keep(shows, std::move(show));
  }
  return shows;
}

std::optional<std::string> DirectoryCache::Get(const std::string& key, std::int64_t now) {
  std::lock_guard<std::mutex> lock(cacheLock_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  const Entry& entry = *found->second;
  // An entry expires once 86400 seconds have passed (stored at 1000, gone at 87400) or when now is
  // earlier than its storedAt, so a clock set back does not keep it alive; reads never move an
  // entry, so eviction stays in storage order.
  if (now - entry.storedAt >= kLifetimeSecs || now < entry.storedAt) {
    DropLocked(found->second);
    return std::nullopt;
  }
  return entry.value;
}

void DirectoryCache::Put(const std::string& key, std::string value, std::int64_t now) {
  std::lock_guard<std::mutex> lock(cacheLock_);
  // An answer too large to fit even alone is not stored, and any older entry under the same key
  // stays as it is.
  if (key.size() + value.size() > mostBytes_) return;
  auto found = index_.find(key);
  // A replaced key is dropped first so bytes_ and index_ count it once and it moves to the newest
  // end.
  if (found != index_.end()) DropLocked(found->second);
  bytes_ += key.size() + value.size();
  order_.push_back(Entry{key, std::move(value), now});
  index_[key] = std::prev(order_.end());
  // Oldest entries go first until both bounds hold; with 512 entries, storing a 513th drops the
  // oldest.
  while (!order_.empty() && (order_.size() > mostEntries_ || bytes_ > mostBytes_)) {
    DropLocked(order_.begin());
  }
}

std::size_t DirectoryCache::Entries() {
  std::lock_guard<std::mutex> lock(cacheLock_);
  return order_.size();
}

// Callers must hold cacheLock_. The map entry is erased before the list node because the key
// passed to erase lives in that node.
void DirectoryCache::DropLocked(std::list<Entry>::iterator entry) {
  bytes_ -= entry->key.size() + entry->value.size();
  index_.erase(entry->key);
  order_.erase(entry);
}

}  // namespace quarlo
