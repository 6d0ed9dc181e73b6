// Default sections on every start, seeding the catalogue and the artwork backfill.
#include <vector>

#include "test_store_fixture.h"

namespace quarlo::testing {
namespace {

using StoreSeedTest = StoreTest;

// The seed has blanks and an extra member. The stored catalogue is expected in the model's compact
// form, with "extra" kept.
const char* kSeed = R"({ "podcasts": [ {"id":"p1","name":"One","feedUrl":"http://a/1",
  "artwork":"http://img/1.png"} ], "bibles": [ {"title":"KJV"} ], "extra": 7 })";

// Each list section and the text it holds when nothing was stored; progress is an object, the
// others are arrays.
const char* kLists[][2] = {{"subscriptions", "[]"}, {"queue", "[]"},     {"downloads", "[]"},
                           {"progress", "{}"},      {"bookmarks", "[]"}, {"history", "[]"}};

TEST_F(StoreSeedTest, FirstStartWritesTheSeedCatalogueAndEveryDefault) {
  WriteSeed(kSeed);
  auto db = Open();
  EXPECT_EQ(db->GetSection("catalog"), DumpJson(Parsed(kSeed)));
  for (const auto& [name, value] : kLists) EXPECT_EQ(db->GetSection(name), value) << name;

  Json settings = Section(*db, "settings");
  std::vector<std::string> names;
  for (const auto& [name, value] : settings.items()) names.push_back(name);
  // The names are expected in this stored order, which is not alphabetical.
  EXPECT_EQ(names, (std::vector<std::string>{"defaultCountry", "playbackSpeed", "skipBackSecs",
                                             "skipFwdSecs", "voiceBoost", "softenPeaks",
                                             "autoDeletePlayed", "theme", "eqPreset",
                                             "brand_color", "preset_type"}));
  EXPECT_EQ(settings, Parsed(R"({"defaultCountry":"ke","playbackSpeed":1.0,"skipBackSecs":15,
    "skipFwdSecs":30,"voiceBoost":false,"softenPeaks":false,"autoDeletePlayed":false,
    "theme":"system","eqPreset":"balanced","brand_color":"#7c3aed",
    "preset_type":"kenya_faith_pod"})"));
  // 1.0 and 15 would also compare equal as numbers of the other kind, so the kinds are checked on
  // their own.
  EXPECT_TRUE(settings["playbackSpeed"].is_number_float());
  EXPECT_TRUE(settings["skipBackSecs"].is_number_integer());
}

// Removing the data folder makes each pass a first start: first with no seed file, then with a
// seed of blanks only.
TEST_F(StoreSeedTest, MissingOrBlankSeedGivesAnEmptyCatalogue) {
  for (bool writeBlank : {false, true}) {
    SCOPED_TRACE(writeBlank ? "blank seed" : "no seed");
    if (writeBlank) WriteSeed(" \r\n ");
    std::filesystem::remove_all(root_ / "data");
    auto db = Open();
    EXPECT_EQ(db->GetSection("catalog"), R"({"podcasts":[],"bibles":[]})");
  }
}

// An unreadable seed leaves the catalogue unwritten, yet the other defaults are still written. On
// the next start the stored podcast-less catalogue stays, because the seed still gives nothing to
// reseed with.
TEST_F(StoreSeedTest, InvalidSeedWritesNoCatalogueAndStartUpGoesOn) {
  WriteSeed("{\"podcasts\": [");
  auto db = Open();
  EXPECT_EQ(db->GetSection("catalog"), "");
  EXPECT_EQ(db->GetSection("queue"), "[]");
  ASSERT_TRUE(db->PutSection("catalog", R"({"podcasts":[]})"));
  db = Open();
  EXPECT_EQ(db->GetSection("catalog"), R"({"podcasts":[]})");
}

// A catalogue is reseeded unless it holds a "podcasts" array with at least one entry; any entry
// counts, even the number 0.
TEST_F(StoreSeedTest, CatalogueIsReseededOnlyWhenItListsNoPodcast) {
  WriteSeed(kSeed);
  const std::string seeded = DumpJson(Parsed(kSeed));
  struct Case {
    const char* stored;  // raw text put into the table before the start
    bool reseeded;
  } cases[] = {
      {R"({"podcasts":[],"bibles":[{"title":"x"}]})", true},
      {"{broken", true},
      {"   ", true},
      {R"({"podcasts":{}})", true},
      {R"({"bibles":[]})", true},
      {R"([{"id":"p"}])", true},
      {R"({"podcasts":[{"id":"mine","artwork":"m"}]})", false},
      {R"({"podcasts":[0]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    {
      auto db = Open();
      ASSERT_TRUE(db->ExecSql("INSERT OR REPLACE INTO app_sections (k, v) VALUES ('catalog', " +
                              TPodcastDB::QuoteSql(c.stored) + ");"));
    }
    auto db = Open();
    // A catalogue that is not reseeded keeps its raw stored text, with nothing rewritten.
    EXPECT_EQ(db->GetSection("catalog"), c.reseeded ? seeded : std::string(c.stored));
  }
}

// Only sections that are blank after trimming get their defaults back. An empty JSON string and
// null are stored values and stay as they are.
TEST_F(StoreSeedTest, StoredSectionsAreLeftAloneUnlessBlank) {
  {
    auto db = Open();
    ASSERT_TRUE(db->PutSection("settings", R"({"theme":"dark"})"));
    ASSERT_TRUE(db->PutSection("queue", "[1]"));
    ASSERT_TRUE(db->PutSection("history", "\"\""));
    ASSERT_TRUE(db->PutSection("progress", "null"));
    ASSERT_TRUE(db->ExecSql("UPDATE app_sections SET v = ' \n' WHERE k = 'bookmarks';"));
  }
  auto db = Open();
  EXPECT_EQ(db->GetSection("settings"), R"({"theme":"dark"})");
  EXPECT_EQ(db->GetSection("queue"), "[1]");
  EXPECT_EQ(db->GetSection("history"), "\"\"");
  EXPECT_EQ(db->GetSection("progress"), "null");
  EXPECT_EQ(db->GetSection("bookmarks"), "[]");
}

// The seed gives artwork by id, with ids trimmed and compared without case, or else by feed URL,
// trimmed and compared without case, query included. For a repeated id the later seed entry wins.
// Seed artwork is trimmed, and blank seed artwork is never used.
TEST_F(StoreSeedTest, BackfillTakesArtworkByIdThenByFeedUrl) {
  WriteSeed(R"({"podcasts":[
    {"id":"a","artwork":"http://img/a"},
    {"id":"b","feedUrl":"  HTTP://X.org/Feed?q=1&r=2  ","artwork":"  http://img/b  "},
    {"id":"dup","artwork":"http://img/first"},
    {"id":"dup","artwork":"http://img/last"},
    {"id":"noart","feedUrl":"http://noart","artwork":"  "},
    "not an object"
  ]})");
  auto db = Open();
  ASSERT_TRUE(db->PutSection("catalog", R"({"podcasts":[
    {"id":" A ","artwork":""},
    {"id":"zzz","artwork":5,"feedUrl":"http://x.org/feed?q=1&r=2","name":"n"},
    {"id":"dup","name":"appended"},
    {"id":"a","artwork":"http://own"},
    {"id":"noart","feedUrl":"http://noart"},
    {"id":"unknown","artwork":null},
    7
  ],"bibles":[]})"));
  db->BackfillCatalogArtwork();
  EXPECT_EQ(Section(*db, "catalog"), Parsed(R"({"podcasts":[
    {"id":" A ","artwork":"http://img/a"},
    {"id":"zzz","artwork":"http://img/b","feedUrl":"http://x.org/feed?q=1&r=2","name":"n"},
    {"id":"dup","name":"appended","artwork":"http://img/last"},
    {"id":"a","artwork":"http://own"},
    {"id":"noart","feedUrl":"http://noart"},
    {"id":"unknown","artwork":null},
    7
  ],"bibles":[]})"));
}

// "a" already has its own artwork and "b" has no match in the seed, so nothing changes.
TEST_F(StoreSeedTest, UnchangedCatalogueIsNotRewritten) {
  WriteSeed(R"({"podcasts":[{"id":"a","artwork":"http://img/a"}]})");
  const std::string raw = R"({ "podcasts" : [ {"id":"a", "artwork":"mine"}, {"id":"b"} ] })";
  {
    auto db = Open();
    ASSERT_TRUE(db->ExecSql("UPDATE app_sections SET v = " + TPodcastDB::QuoteSql(raw) +
                            " WHERE k = 'catalog';"));
  }
  auto db = Open();  // the start runs the backfill; nothing matches, so the text stays raw
  EXPECT_EQ(db->GetSection("catalog"), raw);
}

// An empty, broken or non-object seed, a non-array "podcasts", or seed entries without artwork
// must leave the catalogue text exactly as stored.
TEST_F(StoreSeedTest, BackfillStopsOnUnusableDocuments) {
  const std::string catalog = R"({"podcasts":[{"id":"a"}]})";
  for (const char* seed : {"", "{bad", "[]", R"({"podcasts":{}})", R"({"podcasts":[{"id":"a"}]})"}) {
    SCOPED_TRACE(seed);
    WriteSeed(seed);
    auto db = Open();
    ASSERT_TRUE(db->PutSection("catalog", catalog));
    db->BackfillCatalogArtwork();
    EXPECT_EQ(db->GetSection("catalog"), catalog);
  }
}

}  // namespace
}  // namespace quarlo::testing
