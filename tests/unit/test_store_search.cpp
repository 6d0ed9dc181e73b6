// Podcast search over the catalogue, the subscriptions and the Bible editions.
#include <vector>

#include "test_store_fixture.h"

namespace quarlo::testing {
namespace {

using StoreSearchTest = StoreTest;

// Reads one field from each entry of a result list, putting "?" where the entry lacks it, so
// entries without a name still hold their place in the compared order.
std::vector<std::string> Names(const Json& list, const char* field = "name") {
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.value(field, std::string("?")));
  return names;
}

// An empty query matches every entry here, so the limit alone decides how many podcasts come back;
// the 20 Bible editions are always cut to 12.
TEST_F(StoreSearchTest, LimitsAreClampedAndBiblesCappedAtTwelve) {
  Json catalog = Parsed(R"({"podcasts":[],"bibles":[]})");
  for (int i = 0; i < 100; ++i) {
    catalog["podcasts"].push_back({{"name", "Show " + std::to_string(i)},
                                   {"feedUrl", "http://feeds/" + std::to_string(i)}});
  }
  for (int i = 0; i < 20; ++i) catalog["bibles"].push_back({{"title", "Bible " + std::to_string(i)}});
  auto db = Open();
  ASSERT_TRUE(db->PutSection("catalog", DumpJson(catalog)));

  // Each case pairs a requested limit with the podcast count expected: zero and negative limits
  // fall back to 24, and limits above 80 are held at 80, so 81 and 500 both give 80.
  struct Case {
    int limit;
    std::size_t podcasts;
  } cases[] = {{0, 24}, {-3, 24}, {1, 1}, {10, 10}, {80, 80}, {81, 80}, {500, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    Json result = Parsed(db->SearchPodcasts("", c.limit));
    EXPECT_EQ(result["podcasts"].size(), c.podcasts);
    EXPECT_EQ(result["bibles"].size(), 12u);
    // The total counts both lists, e.g. a limit of 10 gives 10 podcasts plus 12 Bibles, 22.
    EXPECT_EQ(result["total"], c.podcasts + 12);
    EXPECT_EQ(result["podcasts"][0], catalog["podcasts"][0]);  // copies, in catalogue order
  }
}

TEST_F(StoreSearchTest, MatchIgnoresCaseAndQueryKeepsIt) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("catalog", R"({"podcasts":[
    {"name":"Morning","desc":"Daily News roundup","feedUrl":"http://1"},
    {"name":"Sport","desc":"Scores","feedUrl":"http://2"},
    {"name":"Talk","artist":"newsroom FM","feedUrl":"http://3"},
    {"name":"Split","artist":"new","cat":"s","feedUrl":"http://4"},
    {"name":"Nairobi","cat":"NeWs","feedUrl":"http://5"}
  ],"bibles":[
    {"title":"Biblia","language":"Kiswahili","version":"SUV"},
    {"title":"News Testament","language":"English"},
    {"title":"Other","version":"news"}
  ]})"));
  // The reply echoes the query trimmed of its blanks and tab but with its capitals kept. Matching
  // ignores case, so "Daily News", "newsroom" and "NeWs" all match.
  Json result = Parsed(db->SearchPodcasts("  NEWS \t", 24));
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["query"], "NEWS");
  // "Split" is left out because its fields "new" and "s" hold no "news" on their own.
  EXPECT_EQ(Names(result["podcasts"]), (std::vector<std::string>{"Morning", "Talk", "Nairobi"}));
  // Bibles match on title, language or version; "Other" matches only through its version. That
  // makes the total 3 podcasts plus 2 Bibles.
  EXPECT_EQ(Names(result["bibles"], "title"),
            (std::vector<std::string>{"News Testament", "Other"}));
  EXPECT_EQ(result["total"], 5);
  // Fields are joined with single spaces, so a phrase can span two of them.
  EXPECT_EQ(Names(Parsed(db->SearchPodcasts("new s", 24))["podcasts"]),
            (std::vector<std::string>{"Split"}));
  // "swahili" is found inside "Kiswahili", so the query may match in the middle of a word.
  EXPECT_EQ(Names(Parsed(db->SearchPodcasts("swahili", 24))["bibles"], "title"),
            (std::vector<std::string>{"Biblia"}));
}

TEST_F(StoreSearchTest, DuplicatesByFeedUrlOrNameAppearOnce) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("catalog", R"({"podcasts":[
    {"name":"Feed A","feedUrl":"http://Feeds/A"},
    {"name":"Same"},
    {"name":"Same","desc":"second copy"},
    {"desc":"no identity"},
    {"desc":"no identity"},
    {"name":"Numbered","feedUrl":42},
    {"name":"Numbered"},
    "not an object"
  ]})"));
  ASSERT_TRUE(db->PutSection("subscriptions", R"([
    {"name":"Feed A again","feedUrl":"  HTTP://feeds/a "},
    {"name":"Only subscribed","feedUrl":"http://feeds/z"},
    {"name":"Blank feed","feedUrl":""},
    {"name":"Blank feed 2","feedUrl":"  "},
    [1]
  ])"));
  // Limit 0 falls back to 24, so every row fits. The second "Same" and the second "Numbered" are
  // dropped by name, because a numeric feedUrl does not identify the show. The two unnamed entries
  // both show as "?", and entries that are not objects are skipped.
  Json result = Parsed(db->SearchPodcasts("", 0));
  EXPECT_EQ(Names(result["podcasts"]),
            (std::vector<std::string>{"Feed A", "Same", "?", "?", "Numbered", "Only subscribed",
                                      "Blank feed", "Blank feed 2"}));
  EXPECT_EQ(result["bibles"], Json::array());
}

// The catalogue entry does not match "gospel". Its feed URL must not count as seen, or the
// subscription with the same URL in other case would be hidden as a duplicate.
TEST_F(StoreSearchTest, SkippedNonMatchDoesNotHideALaterDuplicate) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("catalog", R"({"podcasts":[{"name":"Plain","feedUrl":"http://x"}]})"));
  ASSERT_TRUE(db->PutSection("subscriptions", R"([{"name":"Gospel hour","feedUrl":"http://X"}])"));
  EXPECT_EQ(Names(Parsed(db->SearchPodcasts("gospel", 24))["podcasts"]),
            (std::vector<std::string>{"Gospel hour"}));
}

// Each broken text is written straight into the table, past PutSection. The search must still
// cover the subscriptions.
TEST_F(StoreSearchTest, BrokenCatalogueStillSearchesSubscriptions) {
  auto db = Open();
  for (const char* catalog : {"{broken", "[1]", "  "}) {
    SCOPED_TRACE(catalog);
    ASSERT_TRUE(db->ExecSql("UPDATE app_sections SET v = " + TPodcastDB::QuoteSql(catalog) +
                            " WHERE k = 'catalog';"));
    ASSERT_TRUE(db->PutSection("subscriptions", R"([{"name":"Kept","feedUrl":"http://k"}])"));
    Json result = Parsed(db->SearchPodcasts("kept", 24));
    EXPECT_EQ(Names(result["podcasts"]), (std::vector<std::string>{"Kept"}));
    EXPECT_EQ(result["total"], 1);
  }
  // With no sections at all, the reply is exactly this text, with its members in this order.
  ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections;"));
  EXPECT_EQ(db->SearchPodcasts("x", 5),
            R"({"ok":true,"query":"x","podcasts":[],"bibles":[],"total":0})");
}

// The query ends in a cut-off two-byte sequence, yet the reply must still parse and carry the
// query as a string.
TEST_F(StoreSearchTest, InvalidUtf8InTheQueryStillGivesAReply) {
  auto db = Open();
  Json result = Parsed(db->SearchPodcasts("caf\xC3", 24));
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["query"].is_string());
}

}  // namespace
}  // namespace quarlo::testing
