// Settings merge and listening presets.
#include <vector>

#include "test_store_fixture.h"

namespace quarlo::testing {
namespace {

using StoreSettingsTest = StoreTest;

// Collects member names in the object's own iteration order. The order checks below therefore rely
// on the Json type keeping members in the order they were inserted.
std::vector<std::string> MemberNames(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Members named by the patch are taken out of their place and appended in the patch's order. Here
// "theme" leaves its default position, and "theme", "custom" and "defaultCountry" follow
// brand_color and preset_type in that order.
TEST_F(StoreSettingsTest, MergeMovesTouchedMembersToTheEndInPatchOrder) {
  auto db = Open();
  Json patch = Parsed(R"({"theme":"midnight","custom":[1],"defaultCountry":"ug"})");
  ASSERT_TRUE(db->MergeSettings(&patch));
  Json settings = Section(*db, "settings");
  EXPECT_EQ(MemberNames(settings),
            (std::vector<std::string>{"playbackSpeed", "skipBackSecs", "skipFwdSecs",
                                      "voiceBoost", "softenPeaks", "autoDeletePlayed",
                                      "eqPreset", "brand_color", "preset_type", "theme", "custom",
                                      "defaultCountry"}));
  EXPECT_EQ(settings["theme"], "midnight");
  EXPECT_EQ(settings["defaultCountry"], "ug");
  // A default member that the patch does not name keeps its value.
  EXPECT_EQ(settings["brand_color"], "#7c3aed");
}

TEST_F(StoreSettingsTest, MergeStartsFromDefaultsWhenSettingsAreUnreadable) {
  // Three stored forms count as unreadable: malformed JSON, valid JSON that is an array rather
  // than an object, and blank text. Each one makes the merge start from the defaults.
  for (const char* stored : {"{broken", "[1,2]", "  "}) {
    SCOPED_TRACE(stored);
    auto db = Open();
    // QuoteSql turns the raw text into an SQL literal, so the broken value reaches the table
    // exactly as written.
    ASSERT_TRUE(db->ExecSql("UPDATE app_sections SET v = " + TPodcastDB::QuoteSql(stored) +
                            " WHERE k = 'settings';"));
    // The patch carries an empty member name, which is kept like any other name, and voiceBoost,
    // which is already a default member.
    Json patch = Parsed(R"({"ok":1,"":"blank name","voiceBoost":true})");
    ASSERT_TRUE(db->MergeSettings(&patch));
    Json expected = Parsed(TPodcastDB::DefaultSettingsJson());
    // voiceBoost is erased and then added again so that it sits at the end, the same way a merge
    // moves every member it touches.
    expected.erase("voiceBoost");
    expected["ok"] = 1;
    expected[""] = "blank name";
    expected["voiceBoost"] = true;
    EXPECT_EQ(Section(*db, "settings"), expected);
  }
}

TEST_F(StoreSettingsTest, MergeKeepsUnknownMembersAndRefusesMissingPatch) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("settings", R"({"a":1,"Theme":"x"})"));
  Json empty = Json::object();
  ASSERT_TRUE(db->MergeSettings(&empty));
  // An empty patch writes back the stored text byte for byte. It adds no defaults and changes no
  // formatting when the stored object is readable.
  EXPECT_EQ(db->GetSection("settings"), R"({"a":1,"Theme":"x"})");
  Json patch = Parsed(R"({"theme":"y"})");
  ASSERT_TRUE(db->MergeSettings(&patch));
  // Member names match by exact case, so "theme" is added beside "Theme" rather than replacing it.
  EXPECT_EQ(db->GetSection("settings"), R"({"a":1,"Theme":"x","theme":"y"})");
  EXPECT_FALSE(db->MergeSettings(nullptr));
}

TEST_F(StoreSettingsTest, MergeReportsARefusedWrite) {
  auto db = Open();
  // The trigger aborts every insert of the settings row, so any write of settings fails inside
  // SQLite.
  ASSERT_TRUE(db->ExecSql(
      "CREATE TRIGGER keep_settings BEFORE INSERT ON app_sections WHEN NEW.k = 'settings' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  Json patch = Parsed(R"({"theme":"dark"})");
  EXPECT_FALSE(db->MergeSettings(&patch));
  EXPECT_FALSE(db->ApplyPreset("bedtime_devotion"));
  // Both refused calls return false and leave no trace: the settings still hold the default theme
  // "system".
  EXPECT_EQ(Section(*db, "settings")["theme"], "system");
}

TEST_F(StoreSettingsTest, PresetsSetTheirEightMembersAndNothingElse) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"african_news_talk", R"({"preset_type":"african_news_talk","defaultCountry":"ke",
        "playbackSpeed":1.25,"skipBackSecs":15,"skipFwdSecs":30,"voiceBoost":true,
        "softenPeaks":true,"eqPreset":"voice"})"},
      {"  Study_SPEED_Pod\t", R"({"preset_type":"study_speed_pod","defaultCountry":"us",
        "playbackSpeed":1.5,"skipBackSecs":10,"skipFwdSecs":30,"voiceBoost":true,
        "softenPeaks":false,"eqPreset":"crisp"})"},
      {"BEDTIME_DEVOTION", R"({"preset_type":"bedtime_devotion","defaultCountry":"ke",
        "playbackSpeed":1.0,"skipBackSecs":15,"skipFwdSecs":15,"voiceBoost":false,
        "softenPeaks":true,"eqPreset":"warm"})"},
      {"no_such_preset", R"({"preset_type":"kenya_faith_pod","defaultCountry":"ke",
        "playbackSpeed":1.0,"skipBackSecs":15,"skipFwdSecs":30,"voiceBoost":false,
        "softenPeaks":false,"eqPreset":"balanced"})"},
      {"", R"({"preset_type":"kenya_faith_pod","defaultCountry":"ke",
        "playbackSpeed":1.0,"skipBackSecs":15,"skipFwdSecs":30,"voiceBoost":false,
        "softenPeaks":false,"eqPreset":"balanced"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Open();
    // The stored voiceBoost holds a string, to show that a preset overwrites a member of the wrong
    // type. "mine" is a member that no default knows.
    ASSERT_TRUE(db->PutSection(
        "settings", R"({"theme":"dark","brand_color":"#000000","autoDeletePlayed":true,
                       "voiceBoost":"odd","mine":1})"));
    // Preset names are trimmed and lower-cased before lookup, so "  Study_SPEED_Pod\t" selects
    // study_speed_pod. Unknown and empty names both fall back to the kenya_faith_pod values.
    ASSERT_TRUE(db->ApplyPreset(c.name));
    Json expected = Parsed(R"({"theme":"dark","brand_color":"#000000","autoDeletePlayed":true,
                              "mine":1})");
    Json preset = Parsed(c.expected);
    // Assigning to the parsed base appends the eight preset members in preset order after the kept
    // members. Because voiceBoost is absent from this base, it moves from the middle of the stored
    // object to its preset place.
    for (const auto& [name, value] : preset.items()) expected[name] = value;
    Json settings = Section(*db, "settings");
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(MemberNames(settings), MemberNames(expected));
    // A speed of 1.0 must stay a float and the second counts must stay integers, so number types
    // survive the write.
    EXPECT_TRUE(settings["playbackSpeed"].is_number_float());
    EXPECT_TRUE(settings["skipFwdSecs"].is_number_integer());
  }
}

}  // namespace
}  // namespace quarlo::testing
