// The state document readers get without the API lock: after every kind of write it
// is the document built from the table, it never shows a change that was not
// committed, and it is not given while the table may hold what it does not know (a
// restore by another connection, a statement from outside the store).
#include <string>

#include "test_store_fixture.h"

namespace quarlo::testing {
namespace {

class StorePublishedTest : public StoreTest {
 protected:
  // The published document, checked against the changes reply for a device that has
  // nothing, which must name the store's revision and carry the same sections.
  static std::string Published(TPodcastDB& db) {
    std::string document;
    EXPECT_TRUE(db.PublishedStateJson(document));
    std::string changes;
    EXPECT_TRUE(db.PublishedChangesJson(true, changes));
    bool any = false;
    EXPECT_EQ(Parsed(changes), Parsed(db.ChangesJson(0, true, any)));
    return document;
  }
};

TEST_F(StorePublishedTest, FollowsEveryWriteAsTheTableHoldsIt) {
  auto db = Open();
  std::string unused;
  EXPECT_FALSE(db->PublishedStateJson(unused));  // not built from the table yet
  db->StateJson();
  EXPECT_EQ(Published(*db), db->StateJson());

  // A large map changed item by item (kept in memory, changes logged), a small list
  // written whole on every change, whole writes, a patch, settings.
  std::string big = "{";
  for (int i = 0; i < 2000; ++i) {
    big += (i ? "," : "") + std::string("\"k") + std::to_string(i) +
           "\":{\"pos\":" + std::to_string(i) + ",\"title\":\"an episode title of some length\"}";
  }
  big += "}";
  ASSERT_TRUE(db->PutSection("progress", big));
  EXPECT_EQ(Published(*db), db->StateJson());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(db->ChangeSection(
                    "progress",
                    Parsed(R"([{"op":"set","key":"k7","value":)" + std::to_string(i) + "}]"), false)
                  .outcome,
              TPodcastDB::ChangeResult::Outcome::kChanged);
    EXPECT_EQ(Published(*db), db->StateJson());
  }
  ASSERT_EQ(
      db->ChangeSection("queue", Parsed(R"([{"op":"insert","item":{"id":1}}])"), false).outcome,
      TPodcastDB::ChangeResult::Outcome::kChanged);
  ASSERT_EQ(
      db->ChangeSection("brandnew", Parsed(R"([{"op":"set","key":"a","value":1}])"), false).outcome,
      TPodcastDB::ChangeResult::Outcome::kChanged);
  EXPECT_EQ(Published(*db), db->StateJson());
  Json patch = Parsed(R"({"history":[1],"progress":{"only":1}})");
  ASSERT_TRUE(db->ApplyPatch(&patch));
  Json settings = Parsed(R"({"theme":"dark"})");
  ASSERT_TRUE(db->MergeSettings(&settings));
  std::string afterWrites = Published(*db);
  EXPECT_EQ(afterWrites, db->StateJson());
  EXPECT_EQ(Parsed(afterWrites)["progress"], Parsed(R"({"only":1})"));
}

TEST_F(StorePublishedTest, RefusedAndFailedWritesNeverShow) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("queue", "[]"));
  std::uint64_t base = db->Revision();
  db->StateJson();
  ASSERT_EQ(
      db->ChangeSection("queue", Parsed(R"([{"op":"insert","item":{"id":1}}])"), false).outcome,
      TPodcastDB::ChangeResult::Outcome::kChanged);
  std::string before = Published(*db);

  std::vector<TPodcastDB::Conflict> conflicts;
  EXPECT_FALSE(db->PutSectionValue("queue", Json::array(), base, &conflicts));
  EXPECT_EQ(Published(*db), before);

  // Another connection holds the write lock: the change cannot commit.
  ASSERT_TRUE(db->ExecSql("PRAGMA busy_timeout=50;"));
  db->StateJson();
  before = Published(*db);
  OtherConnection other(DbPath());
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE;"));
  EXPECT_EQ(
      db->ChangeSection("queue", Parsed(R"([{"op":"insert","item":{"id":2}}])"), false).outcome,
      TPodcastDB::ChangeResult::Outcome::kFailed);
  Json patch = Parsed(R"({"queue":[9]})");
  EXPECT_FALSE(db->ApplyPatch(&patch));
  EXPECT_EQ(Published(*db), before);
  ASSERT_TRUE(other.Exec("COMMIT;"));
  EXPECT_EQ(Published(*db), db->StateJson());
}

TEST_F(StorePublishedTest, NotGivenWhileTheTableMayHoldOtherData) {
  auto db = Open();
  db->StateJson();
  std::string document;
  ASSERT_TRUE(db->PublishedStateJson(document));

  ASSERT_TRUE(db->ExecSql("UPDATE app_sections SET v = '[5]' WHERE k = 'queue';"));
  EXPECT_FALSE(db->PublishedStateJson(document));
  EXPECT_EQ(Parsed(db->StateJson())["queue"], Parsed("[5]"));
  ASSERT_TRUE(db->PublishedStateJson(document));

  // A restore: the document before it stays until the store notices, then none until
  // it is built from the table again.
  OtherConnection other(DbPath());
  ASSERT_TRUE(other.Exec("UPDATE app_sections SET v = '[6]' WHERE k = 'queue';"));
  ASSERT_TRUE(db->PublishedStateJson(document));
  EXPECT_EQ(Parsed(document)["queue"], Parsed("[5]"));
  db->FollowOtherWrites();
  EXPECT_FALSE(db->PublishedStateJson(document));
  EXPECT_EQ(Parsed(db->StateJson())["queue"], Parsed("[6]"));
  EXPECT_EQ(Parsed(Published(*db))["queue"], Parsed("[6]"));
}

}  // namespace
}  // namespace quarlo::testing
