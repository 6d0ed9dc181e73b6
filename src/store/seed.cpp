// Default sections written at every start and the repair of catalogue entries that
// lack cover art. Runs inside store construction, before any request can arrive.
#include <map>

#include "common/json.h"
#include "common/text.h"
#include "store/store.h"

namespace quarlo {
namespace {

constexpr const char* kEmptyCatalog = "{\"podcasts\":[],\"bibles\":[]}";

bool IsBlank(const std::string& text) { return Trim(text).empty(); }

// A catalogue keeps its place only while it lists at least one podcast.
bool CatalogHasPodcasts(const std::string& stored) {
  std::string text = Trim(stored);
  if (text.empty()) return false;
  Json catalog;
  if (!ParseJson(text, catalog) || !catalog.is_object()) return false;
  auto podcasts = catalog.find("podcasts");
  return podcasts != catalog.end() && podcasts->is_array() && !podcasts->empty();
}

}  // namespace

std::string TPodcastDB::DefaultSettingsJson() {
  Json settings = Json::object();
  settings["defaultCountry"] = "ke";
  settings["playbackSpeed"] = 1.0;
  settings["skipBackSecs"] = 15;
  settings["skipFwdSecs"] = 30;
  settings["voiceBoost"] = false;
  settings["softenPeaks"] = false;
  settings["autoDeletePlayed"] = false;
  settings["theme"] = "system";
  settings["eqPreset"] = "balanced";
  settings["brand_color"] = "#7c3aed";
  settings["preset_type"] = "kenya_faith_pod";
  return DumpJson(settings);
}

void TPodcastDB::EnsureDefaults() {
  if (IsBlank(GetSection("settings"))) PutSection("settings", DefaultSettingsJson());

  if (!CatalogHasPodcasts(GetSection("catalog"))) {
    // A seed that is not JSON is refused by PutSection; the next start tries again.
    std::string seed = Trim(ReadTextFile(seedPath_));
    PutSection("catalog", seed.empty() ? std::string(kEmptyCatalog) : seed);
  }

  static const std::pair<const char*, const char*> kLists[] = {
      {"subscriptions", "[]"}, {"queue", "[]"},   {"downloads", "[]"},
      {"progress", "{}"},      {"bookmarks", "[]"}, {"history", "[]"}};
  for (const auto& [name, empty] : kLists) {
    if (IsBlank(GetSection(name))) PutSection(name, empty);
  }

  BackfillCatalogArtwork();
}

void TPodcastDB::BackfillCatalogArtwork() {
  try {
    std::string seedText = Trim(ReadTextFile(seedPath_));
    std::string catalogText = Trim(GetSection("catalog"));
    if (seedText.empty() || catalogText.empty()) return;
    Json seed, catalog;
    if (!ParseJson(seedText, seed) || !ParseJson(catalogText, catalog)) return;
    if (!seed.is_object() || !catalog.is_object()) return;
    auto seedPodcasts = seed.find("podcasts");
    if (seedPodcasts == seed.end() || !seedPodcasts->is_array()) return;

    // Keys are "id:<id>" or "feed:<feed url>", compared without regard to ASCII case;
    // the last seed entry wins for a repeated key.
    std::map<std::string, std::string> artworkByKey;
    for (const auto& entry : *seedPodcasts) {
      if (!entry.is_object()) continue;
      std::string art = JsonTrimmedStr(entry, "artwork");
      if (art.empty()) continue;
      std::string id = JsonTrimmedStr(entry, "id");
      std::string feed = LowerAscii(JsonTrimmedStr(entry, "feedUrl"));
      if (!id.empty()) artworkByKey[LowerAscii("id:" + id)] = art;
      if (!feed.empty()) artworkByKey["feed:" + feed] = art;
    }
    if (artworkByKey.empty()) return;
    auto podcasts = catalog.find("podcasts");
    if (podcasts == catalog.end() || !podcasts->is_array()) return;

    auto lookup = [&](const std::string& key) -> std::string {
      auto found = artworkByKey.find(LowerAscii(key));
      return found == artworkByKey.end() ? std::string() : found->second;
    };
    bool changed = false;
    for (auto& entry : *podcasts) {
      if (!entry.is_object() || !JsonTrimmedStr(entry, "artwork").empty()) continue;
      std::string art = lookup("id:" + JsonTrimmedStr(entry, "id"));
      if (art.empty()) art = lookup("feed:" + LowerAscii(JsonTrimmedStr(entry, "feedUrl")));
      if (art.empty()) continue;
      entry["artwork"] = art;  // replaces a member of any type in place, else appends
      changed = true;
    }
    if (changed) PutSection("catalog", DumpJson(catalog));
  } catch (...) {
    // A document that cannot be walked leaves the catalogue as it was.
  }
}

}  // namespace quarlo
