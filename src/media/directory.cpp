// The directory routes under "/api/media/directory": GET ?q=&country= searches the
// directory, GET and POST "/key" show and set the Podcast Index key. The directory
// addresses come from the PC's settings section, so a setting that points at this machine
// (a directory the user runs locally) may be fetched even for a caller on the network;
// the caller chooses only the search words and the country, which go into the query.
// Redirects and every other address still follow the caller's rules, and the engine
// itself is never fetched. The cache and the credential file carry their own locks.
#include "media/directory.h"

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr FetchLimits kDirectoryLimits{15000, 4 * 1024 * 1024};
// Search words are cut to this many bytes before they reach the search address and the cache key.
constexpr std::size_t kMostTermBytes = 200;

// The texts below go to the interface through SendJsonError, so they are written for the user to
// read.
constexpr std::string_view kNoTerm = "Type a show or topic to search the podcast directory.";
constexpr std::string_view kBadBase =
    "The podcast directory address in Settings is not a web address starting with http:// or "
    "https://.";
constexpr std::string_view kRefused = "The podcast directory address in Settings cannot be used.";
constexpr std::string_view kUnreachable =
    "The podcast directory is not answering right now. Check your connection and try again.";
constexpr std::string_view kBadAnswer =
    "The podcast directory sent an answer that could not be read. Try again later.";
constexpr std::string_view kKeyRefused =
    "The Podcast Index turned down your key. Check the key and secret in Settings.";
constexpr std::string_view kNeedBoth =
    "Enter both the Podcast Index key and its secret, as the Podcast Index gave them to you.";
constexpr std::string_view kNotSaved = "The Podcast Index key could not be saved on this computer.";

// A base address from the settings: trimmed, without trailing "/"; the public one when empty.
std::string BaseFrom(const Json& settings, std::string_view name, std::string_view fallback,
                     bool& usable) {
  std::string base = JsonTrimmedStr(settings, name);
  if (base.empty()) return std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The flag is only ever cleared here, never set back, so one bad base makes the whole Bases
  // unusable.
  if (!IsHttpUrl(base) || !ParseFetchTarget(base)) usable = false;
  return base;
}

// Two ASCII letters, lower-cased; "" for anything else.
std::string CountryCode(std::string_view text) {
  // " GB " gives "gb", while "gbr", "g1" or "" give "", which callers read as no country.
  std::string code = LowerAscii(Trim(text));
  if (code.size() != 2 || code[0] < 'a' || code[0] > 'z' || code[1] < 'a' || code[1] > 'z') {
    return "";
  }
  return code;
}

// The first kMostTermBytes bytes of the search words, cut on a character boundary.
std::string ShortTerm(std::string text) {
  // A cut that lands on a UTF-8 continuation byte moves back to the start of that character; a
  // two-byte character at bytes 199-200 is dropped whole, leaving 199 bytes.
  if (text.size() > kMostTermBytes) {
    std::size_t cut = kMostTermBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return Trim(text);
}

// True when the base's host is this machine's loopback (every address it resolves to).
bool BaseOnLoopback(const std::string& base) {
  // A host counts as loopback only when it resolves and every address is 127.x.x.x or the IPv6
  // ::1; an unresolvable host or any other address gives false.
  std::optional<FetchTarget> target = ParseFetchTarget(base);
  if (!target) return false;
  std::vector<platform::IpAddress> addresses = platform::ResolveHost(target->host);
  if (addresses.empty()) return false;
  for (const platform::IpAddress& a : addresses) {
    bool loop = a.v6 ? (std::all_of(a.bytes.begin(), a.bytes.begin() + 15,
                                    [](std::uint8_t b) { return b == 0; }) &&
                        a.bytes[15] == 1)
                     : a.bytes[0] == 127;
    if (!loop) return false;
  }
  return true;
}

// Builds the "results" array the interface reads, one object per show carrying the six
// DirectoryShow fields.
Json ShowsJson(const std::vector<DirectoryShow>& shows) {
  Json list = Json::array();
  for (const DirectoryShow& show : shows) {
    Json item = Json::object();
    item["title"] = show.title;
    item["author"] = show.author;
    item["feedUrl"] = show.feedUrl;
    item["artwork"] = show.artwork;
    item["episodes"] = show.episodes;
    item["genre"] = show.genre;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

// The reader is copied into the directory when the first directory request arrives, so it must be
// set before then; a later call changes only this manager's copy.
void TSharedMediaManager::SetSettingsReader(std::function<std::string()> readSettings) {
  readSettings_ = std::move(readSettings);
}

void TSharedMediaManager::HandleDirectory(const HttpRequest& request, HttpResponse& response) {
  // The directory is built lazily on the first request and shared by all later ones; call_once
  // keeps concurrent first requests from building two.
  std::call_once(directoryOnce_, [this] {
    const char sep = platform::PathSeparator();
    directory_ = std::make_shared<TPodcastDirectory>(
        *this, appDir_ + "data" + sep + "quarlo_directory.json", readSettings_);
  });
  directory_->Route(request, response);
}

TPodcastDirectory::TPodcastDirectory(const TSharedMediaManager& media, std::string credentialsPath,
                                     std::function<std::string()> readSettings)
    : media_(media),
      credentials_(std::move(credentialsPath)),
      readSettings_(std::move(readSettings)),
      now_([] { return UnixSeconds(); }) {}

// The method is compared upper-cased, so "get" matches GET; any other method or path gets a 404
// JSON error.
void TPodcastDirectory::Route(const HttpRequest& request, HttpResponse& response) {
  const std::string method = UpperAscii(request.method);
  if (method == "GET" && request.path == "/api/media/directory") {
    HandleSearch(request, response);
  } else if ((method == "GET" || method == "POST") && request.path == "/api/media/directory/key") {
    HandleKey(request, response);
  } else {
    SendJson(R"({"ok":false,"error":"Media action is not available."})", 404, response);
  }
}

// Settings that are missing, unparsable or not a JSON object are read as empty, which selects both
// public addresses and no default country.
TPodcastDirectory::Bases TPodcastDirectory::ReadBases() const {
  Json settings = Json::object();
  if (readSettings_) {
    Json parsed;
    if (ParseJson(readSettings_(), parsed) && parsed.is_object()) settings = std::move(parsed);
  }
  Bases bases;
  bases.itunes = BaseFrom(settings, "directoryItunesBase", kItunesBase, bases.usable);
  bases.podcastIndex =
      BaseFrom(settings, "directoryPodcastIndexBase", kPodcastIndexBase, bases.usable);
  bases.country = CountryCode(JsonStr(settings, "defaultCountry"));
  return bases;
}

void TPodcastDirectory::HandleSearch(const HttpRequest& request, HttpResponse& response) {
  // The term is trimmed, cut to kMostTermBytes and trimmed again, so words made only of spaces
  // count as empty.
  const std::string term = ShortTerm(Trim(QueryParam(request.query, "q")));
  if (term.empty()) {
    SendJsonError(kNoTerm, 400, response);
    return;
  }
  const Bases bases = ReadBases();
  if (!bases.usable) {
    SendJsonError(kBadBase, 400, response);
    return;
  }
  // The caller's country is used when it is two letters; otherwise the settings' defaultCountry,
  // which may itself be "".
  std::string country = CountryCode(QueryParam(request.query, "country"));
  if (country.empty()) country = bases.country;

  // Podcast Index is searched only when the credential store has a key for the Podcast Index base
  // now in force; otherwise iTunes is.
  const std::optional<DirectoryKey> key = credentials_.ForBase(bases.podcastIndex);
  const bool podcastIndex = key.has_value();
  const std::string source = podcastIndex ? "podcastindex" : "itunes";
  const std::string base = podcastIndex ? bases.podcastIndex : bases.itunes;
  const std::string cacheKey = source + "\n" + base + "\n" + country + "\n" + LowerAscii(term);
  if (std::optional<std::string> cached = cache_.Get(cacheKey, now_())) {
    SendJson(*cached, 200, response);
    return;
  }

  FetchRequest fetch;
  fetch.url =
      podcastIndex ? PodcastIndexSearchUrl(base, term) : ItunesSearchUrl(base, term, country);
  fetch.limits = kDirectoryLimits;
  fetch.userAgent = kMediaUserAgent;
  // The caller's own fetch policy is the starting point; only the loopback flag below widens it.
  fetch.policy = media_.PolicyFor(request);
  // The PC's own setting may name a directory on this machine (see the top of the file).
  if (BaseOnLoopback(base)) fetch.policy.callerOnLoopback = true;
  // The fetch stops early when the client disconnects; capturing `request` by reference holds
  // because FetchWithTool returns before this method does.
  fetch.stop = [&request] { return request.ClientGone(); };
  // The signature is dated with now_(), so a clock moved by tests also moves X-Auth-Date.
  if (podcastIndex) fetch.headers = PodcastIndexHeaders(key->key, key->secret, now_());

  FetchResult result = media_.FetchWithTool(fetch);
  // A fetch the policy refused is reported as a settings problem with 400, not as an outage.
  if (result.end == FetchEnd::kRefused) {
    SendJsonError(kRefused, 400, response);
    return;
  }
  // A fetch that did not finish, or finished outside 200..399, is a 502; only a 401 or 403 from
  // Podcast Index is blamed on the key.
  if (result.end != FetchEnd::kFinished || result.status < 200 || result.status >= 400) {
    bool keyRefused = podcastIndex && (result.status == 401 || result.status == 403);
    SendJsonError(keyRefused ? kKeyRefused : kUnreachable, 502, response);
    return;
  }
  std::optional<std::vector<DirectoryShow>> shows =
      podcastIndex ? ParsePodcastIndexAnswer(result.body) : ParseItunesAnswer(result.body);
  if (!shows) {
    SendJsonError(kBadAnswer, 502, response);
    return;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["source"] = source;
  // Podcast Index searches do not send the country, so the reply reports "".
  reply["country"] = podcastIndex ? "" : country;
  reply["results"] = ShowsJson(*shows);
  std::string text = DumpJson(reply);
  // Only a reply that parsed is cached, since every error above returns first; the storage time
  // comes from the same clock Get checks against.
  cache_.Put(cacheKey, text, now_());
  SendJson(text, 200, response);
}

// "configured" says whether a key applies to the given base, while "key" shows the saved key
// masked, taken from Saved() whatever base it was saved for.
void TPodcastDirectory::SendKeyState(const std::string& podcastIndexBase, HttpResponse& response) {
  const std::optional<DirectoryKey> usable = credentials_.ForBase(podcastIndexBase);
  const std::optional<DirectoryKey> saved = credentials_.Saved();
  Json reply = Json::object();
  reply["ok"] = true;
  reply["configured"] = usable.has_value();
  reply["key"] = saved ? DirectoryCredentials::Masked(saved->key) : "";
  reply["base"] = podcastIndexBase;
  SendJson(DumpJson(reply), 200, response);
}

// GET only reports the state; POST changes it first and then reports the same state.
void TPodcastDirectory::HandleKey(const HttpRequest& request, HttpResponse& response) {
  const Bases bases = ReadBases();
  if (UpperAscii(request.method) == "POST") {
    Json body;
    // A body that is not a JSON object is read as empty, which takes the clearing branch below.
    if (!ParseBodyObject(request.body, body)) body = Json::object();
    const std::string key = JsonTrimmedStr(body, "key");
    const std::string secret = JsonTrimmedStr(body, "secret");
    // Both fields empty means the saved key is removed.
    if (key.empty() && secret.empty()) {
      if (!credentials_.Clear()) {
        SendJsonError(kNotSaved, 500, response);
        return;
      }
    } else if (!DirectoryCredentials::Acceptable(key) ||
               !DirectoryCredentials::Acceptable(secret)) {
      // Otherwise each of key and secret must pass Acceptable before anything is saved.
      SendJsonError(kNeedBoth, 400, response);
      return;
    } else if (!bases.usable) {
      // The key is saved together with the Podcast Index base it is for, so an unusable base is
      // refused before saving.
      SendJsonError(kBadBase, 400, response);
      return;
    } else if (!credentials_.Save(DirectoryKey{key, secret, bases.podcastIndex})) {
      SendJsonError(kNotSaved, 500, response);
      return;
    }
  }
  SendKeyState(bases.podcastIndex, response);
}

}  // namespace quarlo
