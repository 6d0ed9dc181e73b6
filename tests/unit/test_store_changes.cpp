// Per-item changes and revisions in the store: each operation on each kind of
// section, refused changes, the revision every write raises (across restarts too),
// the changes reply, the change log of large sections surviving a crash, and a
// restore made through another connection.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_store_fixture.h"

namespace quarlo::testing {
namespace {

using Outcome = TPodcastDB::ChangeResult::Outcome;

// Fixture shared by the change tests. Change runs ChangeSection on parsed operations, Changes
// parses the changes reply, BigProgress builds an object large enough for its changes to go to the
// change log, and PendingRows counts the logged rows as another connection sees them.
class StoreChangesTest : public StoreTest {
 protected:
  // A catalogue with a podcast is kept as it is at every start (an empty one is
  // written again).
  void SetUp() override {
    StoreTest::SetUp();
    // The seed is written after the base setup, so every test opens a store whose catalogue holds
    // podcast "p".
    WriteSeed(R"({"podcasts":[{"id":"p","name":"P","feedUrl":"http://p.test/"}],"bibles":[]})");
  }
  static TPodcastDB::ChangeResult Change(TPodcastDB& db, const std::string& section,
                                         const std::string& ops, bool wantValue = true) {
    // With wantValue false the caller does not ask for the section's new text; the tests that pass
    // false check only the outcome, the ignored keys or the stored value.
    return db.ChangeSection(section, Parsed(ops), wantValue);
  }
  // The changes reply, parsed.
  static Json Changes(TPodcastDB& db, std::uint64_t since, bool ops = false) {
    // The flag that says whether anything changed is dropped here; the test that checks it calls
    // ChangesJson directly.
    bool any = false;
    return Parsed(db.ChangesJson(since, ops, any));
  }
  // A progress map larger than the size from which changes go to the change log.
  static Json BigProgress(int entries) {
    Json progress = Json::object();
    for (int i = 0; i < entries; ++i) {
      progress["https://feeds.test/show/episode-" + std::to_string(i)] = {
          {"pos", i}, {"dur", 3600}, {"title", "An episode with a fairly long title"}};
    }
    return progress;
  }
  std::int64_t PendingRows() const {
    OtherConnection other(DbPath());
    // A separate connection counts only committed rows, so a positive count proves the change was
    // written to the log and not just kept in memory.
    return std::stoll(other.Scalar("SELECT COUNT(*) FROM app_section_changes;"));
  }
};

// The reply names what a newer value outlived, also for a section whose changes go to
// the change log, and reading the log back after a restart ends the same way.
TEST_F(StoreChangesTest, AnOlderPositionNeverReplacesANewerOne) {
  auto db = Open();
  Json progress = BigProgress(800);
  // "ep" is stamped 5000, so the change below with stamp 4000 is older and must be skipped, while
  // "ep2" is new and applies.
  progress["ep"] = {{"pos", 210}, {"updatedAt", 5000}};
  ASSERT_TRUE(db->PutSectionValue("progress", progress));
  auto result = Change(*db, "progress",
                       R"([{"op":"set","key":"ep","value":{"pos":33,"updatedAt":4000}},)"
                       R"({"op":"set","key":"ep2","value":{"pos":1,"updatedAt":1}}])",
                       false);
  // The outcome is still kChanged because "ep2" applied; the skipped key is reported in ignored,
  // not as a refusal.
  ASSERT_EQ(result.outcome, Outcome::kChanged) << result.message;
  EXPECT_EQ(result.ignored, std::vector<std::string>{"ep"});
  // 800 entries are enough to send this change to the change log.
  ASSERT_GT(PendingRows(), 0);
  db.reset();
  // Reopening reads the logged change back from disk; "ep" must still hold the newer position
  // afterwards.
  db = Open();
  Json stored = Parsed(db->GetSection("progress"));
  EXPECT_EQ(DumpJson(stored["ep"]), R"({"pos":210,"updatedAt":5000})");
  EXPECT_EQ(DumpJson(stored["ep2"]), R"({"pos":1,"updatedAt":1})");
}

TEST_F(StoreChangesTest, OperationsChangeItemsInPlace) {
  // Each case names the section, its text before the change (or none), the operations, and the
  // exact text expected afterwards.
  struct Case {
    const char* what;
    const char* section;
    const char* before;  // nullptr: the section does not exist
    const char* ops;
    const char* after;
  } cases[] = {
      {"set adds at the end", "progress", R"({"a":1})", R"([{"op":"set","key":"b","value":{"pos":2}}])",
       R"({"a":1,"b":{"pos":2}})"},
      {"set replaces in place", "progress", R"({"a":1,"b":2})", R"([{"op":"set","key":"a","value":9}])",
       R"({"a":9,"b":2})"},
      {"null removes", "progress", R"({"a":1,"b":2})", R"([{"op":"set","key":"a","value":null}])",
       R"({"b":2})"},
      {"removing a missing member", "progress", R"({"a":1})",
       R"([{"op":"set","key":"zz","value":null}])", R"({"a":1})"},
      {"newer wins: an older stamp is ignored, equal and unstamped apply", "progress",
       R"({"e":{"pos":210,"updatedAt":2000},"f":{"pos":5}})",
       R"([{"op":"set","key":"e","value":{"pos":33,"updatedAt":1500}},)"
       R"({"op":"set","key":"f","value":{"pos":6,"updatedAt":1}},)"
       R"({"op":"set","key":"e","value":{"pos":211,"updatedAt":2e3}}])",
       R"({"e":{"pos":211,"updatedAt":2000.0},"f":{"pos":6,"updatedAt":1}})"},
      {"set creates a missing section", "fresh", nullptr, R"([{"op":"set","key":"k","value":[1]}])",
       R"({"k":[1]})"},
      {"set on a null section", "blank", "null", R"([{"op":"set","key":"k","value":true}])",
       R"({"k":true})"},
      {"insert appends", "queue", R"([{"id":"a"}])", R"([{"op":"insert","item":{"id":"b"}}])",
       R"([{"id":"a"},{"id":"b"}])"},
      {"insert at an index", "queue", R"([{"id":"a"},{"id":"b"}])",
       R"([{"op":"insert","item":{"id":"c"},"index":1}])", R"([{"id":"a"},{"id":"c"},{"id":"b"}])"},
      {"index past the end appends", "queue", R"([{"id":"a"}])",
       R"([{"op":"insert","item":{"id":"c"},"index":99}])", R"([{"id":"a"},{"id":"c"}])"},
      {"a known id moves and takes the new item", "queue",
       R"([{"id":"a","n":1},{"id":"b"},{"id":"c"}])",
       R"([{"op":"insert","item":{"id":"a","n":2}}])",
       R"([{"id":"b"},{"id":"c"},{"id":"a","n":2}])"},
      {"a known id moved to the front", "history", R"([{"id":"a"},{"id":"b"}])",
       R"([{"op":"insert","item":{"id":"b"},"index":0}])", R"([{"id":"b"},{"id":"a"}])"},
      {"ids of another type differ", "queue", R"([{"id":5}])",
       R"([{"op":"insert","item":{"id":"5"}}])", R"([{"id":5},{"id":"5"}])"},
      {"items without an id are never matched", "queue", R"([{"t":1}])",
       R"([{"op":"insert","item":{"t":1}},{"op":"insert","item":7}])", R"([{"t":1},{"t":1},7])"},
      {"subscriptions match by feed address", "subscriptions",
       R"([{"id":"x","feedUrl":"http://F.test/feed "},{"id":"y","feedUrl":"http://g.test/"}])",
       R"([{"op":"insert","item":{"id":"z","feedUrl":"http://f.test/feed"}}])",
       R"([{"id":"y","feedUrl":"http://g.test/"},{"id":"z","feedUrl":"http://f.test/feed"}])"},
      {"subscriptions remove by feed address", "subscriptions",
       R"([{"id":"x","feedUrl":"http://f.test/feed"},{"id":"y","feedUrl":"http://g.test/"}])",
       R"([{"op":"remove","id":" HTTP://F.TEST/feed"},{"op":"remove","id":"y"}])",
       R"([{"id":"y","feedUrl":"http://g.test/"}])"},
      {"remove", "bookmarks", R"([{"id":"a"},{"id":"b"},{"id":"c"}])",
       R"([{"op":"remove","id":"b"},{"op":"remove","id":"missing"}])", R"([{"id":"a"},{"id":"c"}])"},
      {"move", "queue", R"([{"id":"a"},{"id":"b"},{"id":"c"}])",
       R"([{"op":"move","id":"c","index":0},{"op":"move","id":"b","index":7},{"op":"move","id":"q","index":0}])",
       R"([{"id":"c"},{"id":"a"},{"id":"b"}])"},
      {"insert creates a missing list", "downloads", nullptr,
       R"([{"op":"insert","item":{"id":"d"}}])", R"([{"id":"d"}])"},
      {"no operations change nothing", "queue", R"([{"id":"a"}])", "[]", R"([{"id":"a"}])"},
  };
  // One store serves every case; each case rebuilds its own section before running, so the cases
  // do not depend on each other.
  auto db = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row is deleted through SQL, so a case whose before is nullptr really starts with no
    // section.
    ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections WHERE k = " + TPodcastDB::QuoteSql(c.section)));
    if (c.before != nullptr) ASSERT_TRUE(db->PutSection(c.section, c.before));
    std::uint64_t before = db->Revision();
    auto result = Change(*db, c.section, c.ops);
    ASSERT_EQ(result.outcome, Outcome::kChanged) << result.message;
    EXPECT_EQ(result.valueText, c.after);
    EXPECT_EQ(db->GetSection(c.section), c.after);
    // A change raises the revision by exactly one, even when it alters nothing, as in "removing a
    // missing member". Only an empty list of operations leaves it unchanged, e.g. before 12 gives
    // 13, or 12 for "[]".
    EXPECT_EQ(result.revision, std::string(c.ops) == "[]" ? before : before + 1);
  }
}

// Large objects find members through an index; removing shifts the positions.
TEST_F(StoreChangesTest, LargeObjectsKeepTheirOrderThroughSetsAndRemovals) {
  auto db = Open();
  Json progress = Json::object();
  // 40 members, k0 to k39; the comment above says large objects find their members through an
  // index, which these sets and removals exercise.
  for (int i = 0; i < 40; ++i) progress["k" + std::to_string(i)] = i;
  ASSERT_TRUE(db->PutSectionValue("progress", progress));
  // "new" is set twice in one change: the second set replaces the first in place rather than
  // adding a member, and removing k3 shifts the later positions before k31 and k39 are found.
  ASSERT_EQ(Change(*db, "progress",
                   R"([{"op":"set","key":"k30","value":"x"},{"op":"set","key":"k3","value":null},
                       {"op":"set","key":"k31","value":"y"},{"op":"set","key":"new","value":0},
                       {"op":"set","key":"k39","value":null},{"op":"set","key":"new","value":1}])")
                .outcome,
            Outcome::kChanged);
  // The same edits are made to the local copy in the same order; the comparison checks both member
  // order and values.
  progress["k30"] = "x";
  progress.erase("k3");
  progress["k31"] = "y";
  progress.erase("k39");
  progress["new"] = 1;
  EXPECT_EQ(db->GetSection("progress"), DumpJson(progress));
}

TEST_F(StoreChangesTest, RefusedChangesSayWhyAndChangeNothing) {
  // message is a fragment that the refusal text must contain, not the whole text.
  struct Case {
    const char* section;
    const char* ops;
    const char* message;
  } cases[] = {
      {"queue", R"({"op":"insert"})", "The change has no list of operations (\"ops\")."},
      {"queue", "null", "The change has no list of operations (\"ops\")."},
      {"queue", "[5]", "Operation 1 is not an object."},
      {"queue", R"([{"item":1}])", "Operation 1 has no \"op\""},
      {"queue", R"([{"op":"push","item":1}])", "Operation 1: \"push\" is not an operation"},
      {"progress", R"([{"op":"set","value":1}])", "Operation 1 (set) needs a text \"key\"."},
      {"progress", R"([{"op":"set","key":3,"value":1}])", "Operation 1 (set) needs a text \"key\"."},
      {"progress", R"([{"op":"set","key":"a"}])", "Operation 1 (set) needs a \"value\""},
      {"queue", R"([{"op":"insert","item":{"id":"a"}},{"op":"insert"}])",
       "Operation 2 (insert) needs an \"item\"."},
      {"queue", R"([{"op":"remove"}])", "Operation 1 (remove) needs the \"id\" of the item."},
      {"queue", R"([{"op":"move","id":null,"index":0}])", "Operation 1 (move) needs the \"id\""},
      {"queue", R"([{"op":"move","id":"a"}])", "Operation 1 (move) needs an \"index\"."},
      {"queue", R"([{"op":"move","id":"a","index":-1}])",
       "Operation 1 (move): \"index\" must be a whole number, 0 or more."},
      {"queue", R"([{"op":"insert","item":1,"index":1.5}])", "\"index\" must be a whole number"},
      {"queue", R"([{"op":"insert","item":1,"index":"2"}])", "\"index\" must be a whole number"},
      {"queue", R"([{"op":"insert","item":{"id":"z"}},{"op":"set","key":"a","value":1}])",
       "Operation 2 (set) cannot follow \"insert\""},
      {"queue", R"([{"op":"set","key":"a","value":1}])",
       "Section \"queue\" is a list: change it with \"insert\", \"remove\" and \"move\"."},
      {"progress", R"([{"op":"insert","item":1}])",
       "Section \"progress\" is an object: change it with \"set\"."},
      {"title", R"([{"op":"remove","id":"a"}])",
       "Section \"title\" holds neither an object nor a list"},
      {"broken", R"([{"op":"set","key":"a","value":1}])",
       "Section \"broken\" holds a value that could not be read"},
      {"  ", "[]", "The change names no section."},
      {" ok ", "[]", "No section can be named \"ok\"."},
  };
  // One section of each kind: a list, an object, a plain text value, and a row that cannot be
  // parsed.
  auto db = Open();
  ASSERT_TRUE(db->PutSection("queue", R"([{"id":"a"}])"));
  ASSERT_TRUE(db->PutSection("progress", R"({"a":1})"));
  ASSERT_TRUE(db->PutSection("title", R"("text")"));
  // The unparseable row is inserted with SQL because PutSection refuses text that is not JSON.
  ASSERT_TRUE(db->ExecSql("INSERT INTO app_sections (k, v) VALUES ('broken', '{oops');"));
  // The state and the revision are captured before the cases, so the checks after the loop prove
  // that every refusal left both alone.
  std::string state = db->StateJson();
  std::uint64_t revision = db->Revision();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    auto result = Change(*db, c.section, c.ops);
    // In the case where the first operation is a valid insert and the second is bad, the whole
    // change is refused, so nothing of it applies.
    EXPECT_EQ(result.outcome, Outcome::kRefused);
    EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
  }
  EXPECT_EQ(db->StateJson(), state);
  EXPECT_EQ(db->Revision(), revision);
  // The broken row keeps its original bytes after a refused change.
  EXPECT_EQ(db->GetSection("broken"), "{oops");
}

TEST_F(StoreChangesTest, EveryWriteRaisesTheRevisionAcrossRestarts) {
  std::uint64_t last = 0;
  {
    auto db = Open();
    // Opening writes the default sections, so the revision is already above zero.
    EXPECT_GT(db->Revision(), 0u);  // the default sections
    Json patch = Parsed(R"({"a":1,"b":2,"ok":3})");
    Json settings = Parsed(R"({"theme":"dark"})");
    // Each kind of write in turn must raise the revision by exactly one.
    std::vector<std::pair<const char*, std::function<bool()>>> writes = {
        {"put", [&] { return db->PutSection("queue", "[]"); }},
        {"put value", [&] { return db->PutSectionValue("queue", Json::array()); }},
        {"patch", [&] { return db->ApplyPatch(&patch); }},
        {"change", [&] { return Change(*db, "queue", R"([{"op":"insert","item":1}])").outcome ==
                                Outcome::kChanged; }},
        {"settings", [&] { return db->MergeSettings(&settings); }},
        {"preset", [&] { return db->ApplyPreset("bedtime_devotion"); }},
    };
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      std::uint64_t before = db->Revision();
      ASSERT_TRUE(write());
      // The patch writes "a" and "b", skips "ok", and still counts as a single write.
      EXPECT_EQ(db->Revision(), before + 1);  // a patch of two sections is one write
    }
    // Refused writes raise nothing.
    std::uint64_t before = db->Revision();
    EXPECT_FALSE(db->PutSection("queue", "{oops"));
    // "ok" cannot be a section name.
    EXPECT_FALSE(db->PutSection("ok", "1"));
    Json onlyOk = Parsed(R"({"ok":1})");
    // A patch whose only member is "ok" succeeds but writes nothing, so it raises nothing either.
    EXPECT_TRUE(db->ApplyPatch(&onlyOk));
    EXPECT_EQ(db->Revision(), before);
    last = db->Revision();
  }
  auto db = Open();
  // The revision is stored with the data, so a new store on the same file continues from it.
  EXPECT_EQ(db->Revision(), last);
  ASSERT_TRUE(db->PutSection("queue", "[1]"));
  EXPECT_EQ(db->Revision(), last + 1);
  Json changes = Changes(*db, last);
  // Asking for the changes since the last revision before the restart returns only the one write
  // made after it.
  EXPECT_EQ(changes["rev"], last + 1);
  EXPECT_EQ(DumpJson(changes["sections"]), R"({"queue":[1]})");
}

// A database written before revisions were kept: its sections get one, so a device
// starting from nothing receives them all.
TEST_F(StoreChangesTest, SectionsOfAnOlderDatabaseGetARevision) {
  {
    auto db = Open();
    ASSERT_TRUE(db->PutSection("mine", "{\"x\":1}"));
  }
  {
    OtherConnection other(DbPath());
    // Dropping the revision table turns the file into one written before revisions were kept.
    ASSERT_TRUE(other.Exec("DROP TABLE app_section_revs;"));
  }
  auto db = Open();
  Json all = Changes(*db, 0);
  EXPECT_EQ(all["sections"]["mine"], Parsed("{\"x\":1}"));
  // The default sections are listed too, not only the one written by the test.
  EXPECT_TRUE(all["sections"].contains("settings"));
  EXPECT_EQ(all["rev"], db->Revision());
  EXPECT_GT(db->Revision(), 0u);
}

TEST_F(StoreChangesTest, ChangesListTheSectionsWrittenAfterARevision) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("catalog", R"({"podcasts":[{"id":"p"}],"bibles":[]})"));
  std::uint64_t start = db->Revision();
  // any starts true so the check below proves that ChangesJson sets it back to false when nothing
  // changed.
  bool any = true;
  // With nothing written since start, the reply is this exact text: the current revision and an
  // empty sections object.
  EXPECT_EQ(db->ChangesJson(start, false, any),
            "{\"ok\":true,\"rev\":" + std::to_string(start) + ",\"sections\":{}}");
  EXPECT_FALSE(any);

  ASSERT_TRUE(db->PutSection("queue", " [ 1 ,2 ] "));
  ASSERT_EQ(Change(*db, "progress", R"([{"op":"set","key":"e1","value":{"pos":5}}])").outcome,
            Outcome::kChanged);
  Json changes = Changes(*db, start);
  // Two writes after start give start + 2; asking from start + 1 leaves out the queue written at
  // start + 1.
  EXPECT_EQ(changes["rev"], start + 2);
  // The queue's loose spacing is gone: the reply carries the stored, normalised value.
  EXPECT_EQ(DumpJson(changes["sections"]), R"({"progress":{"e1":{"pos":5}},"queue":[1,2]})");
  EXPECT_EQ(DumpJson(Changes(*db, start + 1)["sections"]), R"({"progress":{"e1":{"pos":5}}})");

  // From nothing, or from a revision this store never reached: everything.
  Json state = Parsed(db->StateJson());
  state.erase("ok");
  // Revision 0 and a revision beyond this store's current one both return every section, matching
  // the state document without its "ok" flag.
  for (std::uint64_t since : {std::uint64_t{0}, start + 1000}) {
    EXPECT_EQ(Changes(*db, since)["sections"], state) << since;
  }
}

// A device only a little behind gets the operations it missed instead of whole
// sections; a whole write, or a restart of the engine, sends the value again.
TEST_F(StoreChangesTest, ChangesCanComeAsTheOperationsThemselves) {
  auto db = Open();
  std::uint64_t start = db->Revision();
  // The unknown "extra" member is left out of the logged operation, as the ops reply below shows.
  ASSERT_EQ(Change(*db, "progress", R"([{"op":"set","key":"a","value":1,"extra":"dropped"}])")
                .outcome,
            Outcome::kChanged);
  ASSERT_EQ(Change(*db, "queue", R"([{"op":"insert","item":{"id":"q"},"index":0}])").outcome,
            Outcome::kChanged);
  // With ops requested, both sections come as the operations that changed them, each under the
  // revision it produced, and sections stays empty.
  Json changes = Changes(*db, start, /*ops=*/true);
  EXPECT_EQ(DumpJson(changes["sections"]), "{}");
  EXPECT_EQ(DumpJson(changes["ops"]),
            "{\"progress\":[{\"rev\":" + std::to_string(start + 1) +
                ",\"ops\":[{\"op\":\"set\",\"key\":\"a\",\"value\":1}]}],"
                "\"queue\":[{\"rev\":" + std::to_string(start + 2) +
                ",\"ops\":[{\"op\":\"insert\",\"item\":{\"id\":\"q\"},\"index\":0}]}]}");
  // Without asking for operations: values.
  EXPECT_EQ(DumpJson(Changes(*db, start)["sections"]), R"({"progress":{"a":1},"queue":[{"id":"q"}]})");

  // A whole write replaces the queue's operations with its value; progress still comes as
  // operations.
  ASSERT_TRUE(db->PutSection("queue", "[]"));
  changes = Changes(*db, start, true);
  EXPECT_EQ(DumpJson(changes["sections"]), R"({"queue":[]})");
  EXPECT_EQ(DumpJson(changes["ops"]["progress"][0]["ops"]), R"([{"op":"set","key":"a","value":1}])");

  std::uint64_t last = db->Revision();
  db.reset();
  // The operation log is not kept across a restart, so afterwards every section changed since
  // start comes back as a value, while the revision is kept.
  db = Open();
  changes = Changes(*db, start, true);
  EXPECT_EQ(DumpJson(changes["sections"]), R"({"progress":{"a":1},"queue":[]})");
  EXPECT_EQ(DumpJson(changes["ops"]), "{}");
  EXPECT_EQ(changes["rev"], last);
}

// Changes to a large section go to the change log, which a crash leaves behind and
// the next start applies; a clean close folds it into the section's row.
TEST_F(StoreChangesTest, ChangesToALargeSectionSurviveACrash) {
  auto db = Open();
  // 2000 entries send this section's changes to the change log.
  Json progress = BigProgress(2000);
  ASSERT_TRUE(db->PutSectionValue("progress", progress));
  // Keys i*7 for i from 0 to 39 are 40 existing entries, each changed by its own call.
  for (int i = 0; i < 40; ++i) {
    std::string key = "https://feeds.test/show/episode-" + std::to_string(i * 7);
    ASSERT_EQ(Change(*db, "progress",
                     R"([{"op":"set","key":")" + key + R"(","value":{"pos":)" +
                         std::to_string(i) + "}}]",
                     /*wantValue=*/false)
                  .outcome,
              Outcome::kChanged);
    progress[key] = {{"pos", i}};
  }
  // One call with two removals, one of a missing key, makes one more log row: 40 + 1 = 41 pending
  // rows, so rows count calls, not operations.
  ASSERT_EQ(Change(*db, "progress", R"([{"op":"set","key":"gone","value":null},
      {"op":"set","key":"https://feeds.test/show/episode-1","value":null}])").outcome,
            Outcome::kChanged);
  progress.erase("https://feeds.test/show/episode-1");
  EXPECT_EQ(PendingRows(), 41);
  // Reads through the store and its state document already show the logged changes before they are
  // folded into the row.
  EXPECT_EQ(db->GetSection("progress"), DumpJson(progress));
  EXPECT_EQ(Parsed(db->StateJson())["progress"], progress);
  std::uint64_t revision = db->Revision();

  // A copy of the files now is what a killed engine leaves.
  std::filesystem::path crashed = root_ / "crashed";
  std::filesystem::create_directories(crashed);
  // The database and its write-ahead log are copied while the store is still open, so the copy
  // holds the unfolded log rows a killed engine would leave.
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(DbPath() + suffix,
                               crashed / ("quarlo_podcasts.sqlite3" + std::string(suffix)));
  }
  {
    // Opening the copy applies the logged rows: the value and the revision match, the log is
    // emptied, and the row itself now holds the whole value.
    TPodcastDB restarted((crashed / "quarlo_podcasts.sqlite3").string(), SeedPath());
    EXPECT_EQ(restarted.GetSection("progress"), DumpJson(progress));
    EXPECT_EQ(restarted.Revision(), revision);
    OtherConnection other((crashed / "quarlo_podcasts.sqlite3").string());
    EXPECT_EQ(other.Scalar("SELECT COUNT(*) FROM app_section_changes;"), "0");
    EXPECT_EQ(other.Value("progress"), DumpJson(progress));
  }

  db.reset();
  // A clean close folds the log into the section's row, leaving no pending rows.
  EXPECT_EQ(PendingRows(), 0);
  OtherConnection other(DbPath());
  EXPECT_EQ(other.Value("progress"), DumpJson(progress));
}

TEST_F(StoreChangesTest, ALongChangeLogIsFoldedIntoTheSection) {
  auto db = Open();
  Json progress = BigProgress(1000);
  ASSERT_TRUE(db->PutSectionValue("progress", progress));
  // The log is folded after 4096 changes.
  for (int i = 0; i < 4200; ++i) {
    ASSERT_EQ(Change(*db, "progress",
                     R"([{"op":"set","key":"k)" + std::to_string(i % 50) + R"(","value":)" +
                         std::to_string(i) + "}]",
                     false)
                  .outcome,
              Outcome::kChanged);
    progress["k" + std::to_string(i % 50)] = i;
  }
  // The log is folded once it reaches 4096 rows, so 4200 - 4096 = 104 rows remain.
  EXPECT_EQ(PendingRows(), 4200 - 4096);
  EXPECT_EQ(db->GetSection("progress"), DumpJson(progress));
}

// A restore writes the tables through a connection of its own. The store follows:
// changes logged for the old text are dropped, every section gets a new revision
// (each device reloads them) and later changes apply to the restored value.
TEST_F(StoreChangesTest, ARestoreThroughAnotherConnectionIsFollowed) {
  auto db = Open();
  // Only the large progress section logs its change; the small queue change below is written to
  // its row, so exactly one row is pending.
  ASSERT_TRUE(db->PutSectionValue("progress", BigProgress(1000)));
  ASSERT_EQ(Change(*db, "progress", R"([{"op":"set","key":"late","value":1}])", false).outcome,
            Outcome::kChanged);
  ASSERT_EQ(Change(*db, "queue", R"([{"op":"insert","item":{"id":"mine"}}])").outcome,
            Outcome::kChanged);
  std::uint64_t before = db->Revision();
  ASSERT_EQ(PendingRows(), 1);
  {
    OtherConnection restore(DbPath());
    // Both rows are rewritten in one transaction of another connection, as a restore would do.
    ASSERT_TRUE(restore.Exec(
        "BEGIN IMMEDIATE; UPDATE app_sections SET v = '{\"restored\":true}' WHERE k = 'progress';"
        "UPDATE app_sections SET v = '[{\"id\":\"old\"}]' WHERE k = 'queue'; COMMIT;"));
  }
  EXPECT_EQ(db->GetSection("progress"), R"({"restored":true})");
  EXPECT_EQ(PendingRows(), 0);
  // The whole restore raises the revision once; the logged change to the old progress text is
  // dropped rather than applied.
  EXPECT_EQ(db->Revision(), before + 1);
  // Every section, including settings, which the restore never touched, comes back as a value, and
  // no operations are sent.
  Json changes = Changes(*db, before, true);
  EXPECT_EQ(changes["sections"]["queue"], Parsed(R"([{"id":"old"}])"));
  EXPECT_EQ(changes["sections"]["progress"], Parsed(R"({"restored":true})"));
  EXPECT_TRUE(changes["sections"].contains("settings"));
  EXPECT_EQ(DumpJson(changes["ops"]), "{}");

  // The next insert applies to the restored list, not to the one the store held before.
  ASSERT_EQ(Change(*db, "queue", R"([{"op":"insert","item":{"id":"new"}}])").outcome,
            Outcome::kChanged);
  EXPECT_EQ(db->GetSection("queue"), R"([{"id":"old"},{"id":"new"}])");
}

// Change rows written for a text a restore has since replaced (the backup had no
// change log) never apply to the restored text, even after a restart.
TEST_F(StoreChangesTest, ChangeRowsOfAnotherTextAreDropped) {
  {
    auto db = Open();
    ASSERT_TRUE(db->PutSectionValue("progress", BigProgress(1000)));
    ASSERT_EQ(Change(*db, "progress", R"([{"op":"set","key":"late","value":1}])", false).outcome,
              Outcome::kChanged);
    // The files are copied while the store is open, so the copy still holds the unfolded change
    // row.
    std::filesystem::copy_file(DbPath(), DbPath() + ".before");
    std::filesystem::copy_file(DbPath() + "-wal", DbPath() + ".before-wal");
  }
  // Putting the copy back restores that change row; the clean close before this had already folded
  // it into the original files.
  std::filesystem::rename(DbPath() + ".before", DbPath());
  std::filesystem::rename(DbPath() + ".before-wal", DbPath() + "-wal");
  {
    OtherConnection restore(DbPath());
    // The restore replaces the row's text and leaves the change log untouched, so the logged row
    // was written for a text that no longer exists.
    ASSERT_TRUE(restore.Exec("UPDATE app_sections SET v = '{\"restored\":1}' WHERE k = 'progress';"));
  }
  auto db = Open();
  // On opening, the logged row is dropped instead of being applied to the restored value.
  EXPECT_EQ(db->GetSection("progress"), R"({"restored":1})");
  EXPECT_EQ(PendingRows(), 0);
}

TEST_F(StoreChangesTest, AWholeWriteReplacesAKeptValueAndItsLog) {
  auto db = Open();
  ASSERT_TRUE(db->PutSectionValue("progress", BigProgress(1000)));
  ASSERT_EQ(Change(*db, "progress", R"([{"op":"set","key":"a","value":1}])", false).outcome,
            Outcome::kChanged);
  // A whole write replaces both the row and its pending change, so the log is empty.
  ASSERT_TRUE(db->PutSection("progress", R"({"b":2})"));
  EXPECT_EQ(PendingRows(), 0);
  EXPECT_EQ(db->GetSection("progress"), R"({"b":2})");
  Json patch = Parsed(R"({"progress":{"c":3}})");
  // A patch is a whole write too; the next change applies to its value, giving {"c":3,"d":4}.
  ASSERT_TRUE(db->ApplyPatch(&patch));
  auto result = Change(*db, "progress", R"([{"op":"set","key":"d","value":4}])");
  EXPECT_EQ(result.valueText, R"({"c":3,"d":4})");
}

}  // namespace
}  // namespace quarlo::testing
