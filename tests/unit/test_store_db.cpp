// The section store: normalised writes, exact reads, the patch transaction, the app
// state document and closing.
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "test_store_fixture.h"

namespace quarlo::testing {
namespace {

using StoreDbTest = StoreTest;

// Names come in the object's own iteration order, which the ordering test compares against.
std::vector<std::string> MemberNames(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

TEST_F(StoreDbTest, PutSectionStoresTheNormalisedValueUnderTheTrimmedName) {
  // Each case gives the name and text written, the name it is stored under, and the stored text.
  struct Case {
    const char* name;
    std::string text;
    const char* storedName;
    const char* stored;
  } cases[] = {
      {"  queue \t", "", "queue", "null"},
      {"list", "  [ 1 ,  2,\n 3 ]\r\n", "list", "[1,2,3]"},
      {"obj", "{ \"b\" : true , \"a\" : [ ] }", "obj", "{\"b\":true,\"a\":[]}"},
      {"it's", "\"don't 'quote'\"", "it's", "\"don't 'quote'\""},
      {"num", " 1.5 ", "num", "1.5"},
  };
  auto db = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names and values with single quotes are stored intact.
    EXPECT_TRUE(db->PutSection(c.name, c.text));
    EXPECT_EQ(db->GetSection(c.storedName), c.stored);
  }
  // Reads are exact: no trimming, case matters.
  EXPECT_EQ(db->GetSection("Queue"), "");
  EXPECT_EQ(db->GetSection(" queue"), "");
}

TEST_F(StoreDbTest, RefusedWritesLeaveTheEarlierValue) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("queue", "[1]"));
  // Each refusal below returns false and leaves "[1]" in place: cut-off JSON, trailing text,
  // broken UTF-8, and blank or empty names.
  EXPECT_FALSE(db->PutSection("queue", "{\"a\":"));
  EXPECT_FALSE(db->PutSection("queue", "[1] trailing"));
  // Invalid UTF-8 inside a string is refused rather than stored.
  EXPECT_FALSE(db->PutSection("queue", "[\"caf\xC3\"]"));
  EXPECT_FALSE(db->PutSection("queue", "\"\xFF\xFE\""));
  EXPECT_FALSE(db->PutSection(" \t\n", "[2]"));
  EXPECT_FALSE(db->PutSection("", "[2]"));
  EXPECT_EQ(db->GetSection("queue"), "[1]");
  // Reading the empty name gives an empty string, the same as any missing section.
  EXPECT_EQ(db->GetSection(""), "");
  EXPECT_TRUE(Parsed(db->StateJson()).is_object());
}

TEST_F(StoreDbTest, InvalidUtf8InAPatchValueIsStoredWithReplacementCharacters) {
  auto db = Open();
  Json patch = Json::object();
  // Unlike PutSection, a patch does not refuse invalid UTF-8: in values and in member names, each
  // bad byte becomes U+FFFD (EF BF BD).
  patch["queue"] = Json::array({std::string("caf\xC3"), "ok"});
  patch[std::string("odd\xFFname")] = 1;
  ASSERT_TRUE(db->ApplyPatch(&patch));
  EXPECT_EQ(db->GetSection("queue"), "[\"caf\xEF\xBF\xBD\",\"ok\"]");
  Json state = Parsed(db->StateJson());  // the document stays valid JSON
  EXPECT_EQ(state["queue"][0], "caf\xEF\xBF\xBD");
  EXPECT_EQ(state["odd\xEF\xBF\xBDname"], 1);
}

TEST_F(StoreDbTest, ValidUnicodeIsStoredUnchanged) {
  auto db = Open();
  // Accented letters and a four-byte character are kept byte for byte, in both the name and the
  // value.
  ASSERT_TRUE(db->PutSection("名前", "[\"Habari za \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA7\"]"));
  EXPECT_EQ(db->GetSection("名前"), "[\"Habari za \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA7\"]");
}

TEST_F(StoreDbTest, PatchWritesMembersAndSkipsOkAndBlankNames) {
  auto db = Open();
  ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections;"));
  // A null or non-object patch is refused; an empty object succeeds and writes nothing.
  EXPECT_FALSE(db->ApplyPatch(nullptr));
  Json notObject = Json::array();
  EXPECT_FALSE(db->ApplyPatch(&notObject));
  Json empty = Json::object();
  EXPECT_TRUE(db->ApplyPatch(&empty));
  EXPECT_EQ(db->StateJson(), "{\"ok\":true}");

  // "ok" and " ok " are skipped and "  " trims to an empty name, which is skipped too. " b " and
  // "b" both name section b, and the expected 2 shows that the later member wins.
  Json patch = Parsed(R"({"ok":true," ok ":1,"queue":[],"  ":5," b ":{"x":1},"b":2})");
  EXPECT_TRUE(db->ApplyPatch(&patch));
  EXPECT_EQ(db->StateJson(), R"({"ok":true,"b":2,"queue":[]})");
}

TEST_F(StoreDbTest, FailingMemberRollsBackTheWholePatch) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("first", "\"old\""));
  // The trigger aborts any insert of a row named "bad", making the third member fail partway
  // through the patch.
  ASSERT_TRUE(db->ExecSql(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON app_sections WHEN NEW.k = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  Json patch = Parsed(R"({"first":"new","second":2,"bad":3,"fourth":4})");
  EXPECT_FALSE(db->ApplyPatch(&patch));
  // "first" keeps its old value and "second" is gone, so the writes made before the failure were
  // rolled back; "fourth" was never written.
  EXPECT_EQ(db->GetSection("first"), "\"old\"");
  EXPECT_EQ(db->GetSection("second"), "");
  EXPECT_EQ(db->GetSection("fourth"), "");

  // No transaction is left open: a later write is visible to another connection.
  ASSERT_TRUE(db->PutSection("after", "1"));
  OtherConnection other(DbPath());
  EXPECT_EQ(other.Value("after"), "1");
  // The other connection sees the later write but not "second", so no part of the failed patch was
  // committed.
  EXPECT_EQ(other.Value("second"), "<none>");
}

TEST_F(StoreDbTest, PatchWritesNothingWhenAnotherConnectionHoldsTheWriteLock) {
  auto db = Open();
  // A short busy timeout makes the patch give up quickly instead of waiting for the lock.
  ASSERT_TRUE(db->ExecSql("PRAGMA busy_timeout=50;"));
  OtherConnection other(DbPath());
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE;"));
  Json patch = Parsed(R"({"queue":[1],"history":[2]})");
  EXPECT_FALSE(db->ApplyPatch(&patch));
  ASSERT_TRUE(other.Exec("COMMIT;"));
  // Both sections keep their default "[]", so neither member was written. Once the lock is
  // released, the same patch succeeds and is visible to the other connection.
  EXPECT_EQ(db->GetSection("queue"), "[]");
  EXPECT_EQ(db->GetSection("history"), "[]");
  EXPECT_TRUE(db->ApplyPatch(&patch));
  EXPECT_EQ(other.Value("queue"), "[1]");
}

TEST_F(StoreDbTest, StateDocumentOrdersSectionsByteWiseAfterTheOkFlag) {
  auto db = Open();
  ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections;"));
  EXPECT_EQ(db->StateJson(), "{\"ok\":true}");
  // Byte-wise order puts "B" (0x42) before "_x" (0x5F), and both before the lower-case names; "ok"
  // always comes first.
  for (const char* name : {"b", "a", "B", "_x"}) ASSERT_TRUE(db->PutSection(name, "1"));
  Json state = Parsed(db->StateJson());
  EXPECT_EQ(MemberNames(state), (std::vector<std::string>{"ok", "B", "_x", "a", "b"}));
  EXPECT_EQ(state["ok"], true);
}

// "ok" leads the state document: it cannot be written as a section, and a row of that
// name left by an older engine can no longer turn the document's flag false.
TEST_F(StoreDbTest, SectionNamedOkIsRefusedAndAStoredOneIsIgnored) {
  auto db = Open();
  ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections;"));
  for (const char* name : {"a", "z"}) ASSERT_TRUE(db->PutSection(name, "[0]"));
  // Both the plain and the padded spelling of "ok" are refused.
  EXPECT_FALSE(db->PutSection("ok", "false"));
  EXPECT_FALSE(db->PutSection(" ok ", "false"));
  EXPECT_EQ(db->GetSection("ok"), "");
  // A row named "ok" inserted directly is left out, so the flag stays true.
  ASSERT_TRUE(db->ExecSql("INSERT INTO app_sections (k, v) VALUES ('ok', 'false');"));
  EXPECT_EQ(db->StateJson(), R"({"ok":true,"a":[0],"z":[0]})");
}

TEST_F(StoreDbTest, UnparseableRowIsLeftOutButKept) {
  auto db = Open();
  ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections;"));
  ASSERT_TRUE(db->ExecSql(
      "INSERT INTO app_sections (k, v) VALUES ('broken', '{oops'), ('fine', '[ 1 ]');"));
  // The unparseable row is missing from the state document, but its raw text can still be read.
  EXPECT_EQ(db->StateJson(), R"({"ok":true,"fine":[1]})");
  EXPECT_EQ(db->GetSection("broken"), "{oops");
}

TEST_F(StoreDbTest, StateDocumentFollowsEveryChangeToTheTable) {
  auto db = Open();
  ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections;"));
  ASSERT_TRUE(db->PutSection("a", "[1]"));
  ASSERT_TRUE(db->PutSection("b", "{\"x\":1}"));
  EXPECT_EQ(db->StateJson(), R"({"ok":true,"a":[1],"b":{"x":1}})");

  // Changes made by another connection, as a restore would.
  OtherConnection other(DbPath());
  // The state document shows writes made by another connection: spacing is normalised, and a row
  // made unparseable drops out until it is fixed.
  ASSERT_TRUE(other.Exec("UPDATE app_sections SET v = '[ 1 , 2 ]' WHERE k = 'a';"));
  ASSERT_TRUE(other.Exec("UPDATE app_sections SET v = '{\"x\":' WHERE k = 'b';"));
  EXPECT_EQ(db->StateJson(), R"({"ok":true,"a":[1,2]})");
  ASSERT_TRUE(other.Exec("UPDATE app_sections SET v = '{\"x\":1}' WHERE k = 'b';"));
  ASSERT_TRUE(other.Exec("INSERT INTO app_sections (k, v) VALUES ('c', ' \"yes\" ');"));
  EXPECT_EQ(db->StateJson(), R"({"ok":true,"a":[1,2],"b":{"x":1},"c":"yes"})");

  // A write undone by a failing patch never shows.
  ASSERT_TRUE(db->ExecSql(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON app_sections WHEN NEW.k = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  Json patch = Parsed(R"({"a":"undone","bad":0})");
  // The patch fails at "bad", so "a" keeps [1,2]; the direct delete of "c" shows up right away.
  EXPECT_FALSE(db->ApplyPatch(&patch));
  ASSERT_TRUE(db->ExecSql("DELETE FROM app_sections WHERE k = 'c';"));
  EXPECT_EQ(db->StateJson(), R"({"ok":true,"a":[1,2],"b":{"x":1}})");
}

TEST_F(StoreDbTest, ClosingCheckpointsAndKeepsAnOpenTransaction) {
  auto db = Open();
  ASSERT_TRUE(db->PutSection("queue", "[\"a\"]"));
  // The transaction opened here is still open when the store is destroyed; the reopened store
  // still sees "history", so closing commits it.
  ASSERT_TRUE(db->ExecSql("BEGIN;"));
  ASSERT_TRUE(db->PutSection("history", "[\"h\"]"));
  db.reset();

  std::string wal = DbPath() + "-wal";
  std::error_code error;
  // After a clean close the write-ahead log is either gone or empty, so everything is in the main
  // file.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal, error) == 0);
  db = Open();
  EXPECT_EQ(db->GetSection("queue"), "[\"a\"]");
  EXPECT_EQ(db->GetSection("history"), "[\"h\"]");
}

TEST_F(StoreDbTest, OpeningThrowsWhenTheDatabaseCannotBeCreated) {
  // A plain file stands where a folder of the path must be, so the database cannot be created and
  // the constructor throws.
  WriteFile((root_ / "blocker").string(), "a file, not a folder");
  std::string path = (root_ / "blocker" / "data" / "quarlo_podcasts.sqlite3").string();
  EXPECT_THROW(TPodcastDB(path, SeedPath()), std::runtime_error);
}

// A damaged file is set aside under a new name (never deleted) and the app starts
// afresh; a healthy file that another connection is writing is left alone.
TEST_F(StoreDbTest, DamagedDatabaseIsKeptAsideAndTheAppStartsAfresh) {
  std::string healthy;
  {
    auto db = Open();
    ASSERT_TRUE(db->PutSection("queue", "[\"mine\"]"));
  }
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  healthy = bytes(DbPath());
  // A fixed seed makes the noise the same on every run.
  std::mt19937 random(7);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // Random bytes over the whole file, and a file whose pages are cut short.
  for (const std::string& damage : {noise, healthy.substr(0, 4096 + 100)}) {
    WriteFile(DbPath(), damage);
    auto db = Open();
    // Each damaged file is detected on opening. The store comes back with its defaults and accepts
    // writes, and the recovery notice names the new file.
    EXPECT_NE(db->RecoveryNotice().find("damaged"), std::string::npos);
    EXPECT_EQ(db->GetSection("queue"), "[]");  // the defaults again
    EXPECT_TRUE(db->PutSection("queue", "[1]"));
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "data")) {
      std::string name = entry.path().filename().string();
      // Only the main set-aside files are compared; their -wal and -shm companions are skipped.
      if (name.find(".damaged-") != std::string::npos && name.find("-wal") == std::string::npos &&
          name.find("-shm") == std::string::npos) {
        kept.push_back(entry.path().string());
      }
    }
    ASSERT_FALSE(kept.empty());
    bool found = false;
    // At least one set-aside file must hold the damaged bytes exactly as they were.
    for (const std::string& path : kept) found = found || bytes(path) == damage;
    EXPECT_TRUE(found) << "the damaged bytes are kept unchanged";
    EXPECT_NE(db->RecoveryNotice().find(".damaged-"), std::string::npos);
  }

  auto db = Open();
  EXPECT_EQ(db->RecoveryNotice(), "");
  OtherConnection writer(DbPath());
  // The other connection holds an open write transaction; opening a second store must not take the
  // locked file for damaged or set it aside.
  ASSERT_TRUE(writer.Exec("BEGIN IMMEDIATE; INSERT INTO app_sections VALUES ('w', '1');"));
  auto second = Open();
  EXPECT_EQ(second->RecoveryNotice(), "");
  EXPECT_EQ(second->GetSection("queue"), "[1]");
  writer.Exec("ROLLBACK;");
}

TEST_F(StoreDbTest, OpeningUsesWriteAheadLogging) {
  auto db = Open();
  OtherConnection other(DbPath());
  // The table's schema is checked exactly, down to its spacing.
  EXPECT_EQ(other.Scalar("PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(other.Scalar("SELECT sql FROM sqlite_master WHERE name = 'app_sections';"),
            "CREATE TABLE app_sections (  k TEXT PRIMARY KEY,  v TEXT NOT NULL)");
}

TEST(StoreQuoteSql, DoublesEverySingleQuote) {
  EXPECT_EQ(TPodcastDB::QuoteSql(""), "''");
  EXPECT_EQ(TPodcastDB::QuoteSql("plain"), "'plain'");
  // Every single quote is doubled and the result is wrapped in quotes: "it's ''" becomes 'it''s
  // ''''', with three quotes inside doubled to six.
  EXPECT_EQ(TPodcastDB::QuoteSql("it's ''"), "'it''s '''''");
}

TEST_F(StoreDbTest, ReadTextFileReturnsTheBytesUnchanged) {
  // A missing file, an empty file and a folder all read as an empty string.
  EXPECT_EQ(TPodcastDB::ReadTextFile((root_ / "missing.json").string()), "");
  std::string empty = (root_ / "empty.json").string();
  WriteFile(empty, "");
  EXPECT_EQ(TPodcastDB::ReadTextFile(empty), "");
  // A BOM, CRLF line ends and an embedded NUL byte all come back unchanged.
  std::string bytes = std::string("\xEF\xBB\xBF{\r\n\"a\":1}\r\n") + std::string(1, '\0') + "z";
  std::string path = (root_ / "bom.json").string();
  WriteFile(path, bytes);
  EXPECT_EQ(TPodcastDB::ReadTextFile(path), bytes);
  EXPECT_EQ(TPodcastDB::ReadTextFile(root_.string()), "");  // a folder is not a file
}

}  // namespace
}  // namespace quarlo::testing
