// Merging a partial settings object into the "settings" section, and the four
// listening presets. Callers hold the API lock.
#include "common/json.h"
#include "common/text.h"
#include "store/store.h"

namespace quarlo {
namespace {

struct ListeningPreset {
  const char* type;
  const char* country;
  double speed;
  int skipBack;
  int skipFwd;
  bool voiceBoost;
  bool softenPeaks;
  const char* eq;
};

// The last row is the fallback for any name not listed before it.
constexpr ListeningPreset kPresets[] = {
    {"african_news_talk", "ke", 1.25, 15, 30, true, true, "voice"},
    {"study_speed_pod", "us", 1.5, 10, 30, true, false, "crisp"},
    {"bedtime_devotion", "ke", 1.0, 15, 15, false, true, "warm"},
    {"kenya_faith_pod", "ke", 1.0, 15, 30, false, false, "balanced"},
};

}  // namespace

bool TPodcastDB::MergeSettings(const Json* patch) {
  if (patch == nullptr || !patch->is_object()) return false;
  Json base;
  std::string stored = Trim(GetSection("settings"));
  if (stored.empty() || !ParseJson(stored, base) || !base.is_object()) {
    ParseJson(DefaultSettingsJson(), base);
  }
  // Every member the patch names moves to the end, in the patch's order.
  for (const auto& [name, value] : patch->items()) {
    base.erase(name);
    base[name] = value;
  }
  return PutSectionValue("settings", base);
}

bool TPodcastDB::ApplyPreset(const std::string& name) {
  std::string key = LowerAscii(Trim(name));
  const ListeningPreset* preset = &kPresets[std::size(kPresets) - 1];
  for (const auto& row : kPresets) {
    if (key == row.type) {
      preset = &row;
      break;
    }
  }
  Json settings = Json::object();
  settings["preset_type"] = preset->type;
  settings["defaultCountry"] = preset->country;
  settings["playbackSpeed"] = preset->speed;
  settings["skipBackSecs"] = preset->skipBack;
  settings["skipFwdSecs"] = preset->skipFwd;
  settings["voiceBoost"] = preset->voiceBoost;
  settings["softenPeaks"] = preset->softenPeaks;
  settings["eqPreset"] = preset->eq;
  return MergeSettings(&settings);
}

}  // namespace quarlo
