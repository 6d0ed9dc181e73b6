// Restores through the suite router: into a database another connection keeps open,
// with the pre-restore snapshot and no scratch left; every refusal (a name with a
// control character among them) leaves the data folder exactly as it was, the previous
// undo snapshot included; a path that is no readable backup file answers like a
// missing one, at once; and a restore a crash interrupted after its commit is finished
// when the suite starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "test_suite_backup_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Opens a FIFO for writing after a while unless released first, so that a reader
// stuck waiting for a writer fails its test instead of hanging it.
class FifoWatchdog {
 public:
  // The thread waits up to 100 steps of 50 ms, about 5 s in all, and checks released_ between
  // steps.
  explicit FifoWatchdog(fs::path fifo)
      : thread_([this, fifo = std::move(fifo)] {
          for (int i = 0; i < 100 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (released_) return;
          // With O_NONBLOCK, this open fails at once when no reader holds the FIFO, so the
          // watchdog never blocks itself. When a reader is waiting, opening and then closing a
          // writer lets the reader's open return.
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoWatchdog() {
    // Setting the flag before join lets the thread leave within one 50 ms step.
    released_ = true;
    thread_.join();
  }

 private:
  // This member is declared before thread_ so that it is constructed before the thread starts
  // reading it.
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// Every file under a folder with the digest of its bytes, but for the live database's
// companion files, which its open connection keeps changing.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  // The walk is recursive, and the regular-file check skips directories. Names are stored relative
  // to the folder so that two snapshots of the same folder compare equal.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = fs::relative(entry.path(), folder).string();
    if (!entry.is_regular_file() || EndsWith(name, "-wal") || EndsWith(name, "-shm")) continue;
    // A digest of the bytes means any rewrite with different content shows up as a change.
    files[name] = Sha256Hex(ReadText(entry.path()));
  }
  return files;
}

class BackupRestoreTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    // Each test starts with the configured passphrase "hunter22" and a customers file with an
    // "old" record, which a restore would replace.
    WriteText(DataFile("quarlo_backup_config.json"), R"({"passphrase":"hunter22","keepCount":9})");
    WriteText(DataFile("quarlo_customers.json"), R"([{"id":"old"}])");
  }
  SuiteReply Restore(const Json& body) {
    return Call("POST", "/api/quarlo/backup/restore", DumpJson(body));
  }
  Json RestoreSealed(const std::string& fileBytes, const std::string& passphrase = "hunter22") {
    // The backup file travels as Base64 in the request's dataBase64 member.
    SuiteReply reply = Restore({{"dataBase64", Base64Encode(fileBytes)}, {"passphrase", passphrase}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ParsedJson(reply.body);
  }
  // The database is built under root_, outside the app folder, so making it leaves nothing in the
  // data folder.
  std::string NewDatabase(const Rows& rows) { return DatabaseBytes(root_ / "scratch.sqlite3", rows); }
  // Lists the leftovers of a restore: anything in updates/, plus staged, temporary or journal
  // files in data/. Each test expects this list to be empty once the call has returned.
  std::vector<std::string> Scratch() {
    std::vector<std::string> left;
    for (const std::string& name : FileNames(appDir_ / "updates")) left.push_back("updates/" + name);
    for (const std::string& name : FileNames(appDir_ / "data")) {
      if (EndsWith(name, ".staged") || EndsWith(name, ".tmp") || EndsWith(name, ".journal")) {
        left.push_back("data/" + name);
      }
    }
    return left;
  }
};

TEST_F(BackupRestoreTest, RefillsALiveDatabaseAndReplacesJsonFiles) {
  // This connection stays open for the whole test, the way the running store keeps its own.
  Db store(DataFile("quarlo_podcasts.sqlite3"));
  store.Put("queue", R"(["old"])");
  store.Put("only_live", "1");
  // The backup copy will lack this table.
  store.Exec("CREATE TABLE downloads (k TEXT, v TEXT); INSERT INTO downloads VALUES ('d', 'kept');");
  Manager();  // the suite starts while the store is open

  // Four of these nine entries are written: the two databases, the customers file and
  // "sub\\notes.json". The others are skipped: the config, both names that climb out with "..",
  // the -wal name and the .txt file.
  Json archive = Archive({
      {"quarlo_podcasts.sqlite3", "sqlite", NewDatabase({{"queue", R"(["new"])"}, {"history", "{}"}})},
      {"quarlo_customers.json", "json", R"([{"id":"restored"}])"},
      // A second database, prepared within the same moment as the first.
      {"extra.db", "sqlite", NewDatabase({{"x", "1"}})},
      {"quarlo_backup_config.json", "json", R"({"passphrase":"other"})"},
      {"sub\\notes.json", "json", "{}"},
      {"../evil.json", "json", "{}"},
      {"..\\evil.json", "json", "{}"},
      {"quarlo_podcasts.sqlite3-wal", "sqlite", "not a log"},
      {"readme.txt", "json", "skipped"},
  });
  Json reply = RestoreSealed(Sealed(archive));
  // restoredFiles counts the four written files, not the nine listed.
  EXPECT_EQ(reply, ParsedJson(R"({"ok":true,"restoredFiles":4,"backupCreatedAt":"2026-12-14 09:05:33",
      "backupVersion":"1.2.0","message":"Backup (2026-12-14 09:05:33) restored safely!"})"));

  // The store's own connection reads the restored rows; a table the copy lacks keeps its.
  EXPECT_EQ(store.Read(), (Rows{{"history", "{}"}, {"queue", R"(["new"])"}}));
  // Rows of a table that the copy lacks are left as they were.
  EXPECT_EQ(store.Read("downloads"), (Rows{{"d", "kept"}}));
  EXPECT_EQ(Db(DataFile("extra.db")).Read(), (Rows{{"x", "1"}}));
  EXPECT_EQ(ReadText(DataFile("quarlo_customers.json")), R"([{"id":"restored"}])");
  // "sub\\notes.json" lands as notes.json directly in the data folder.
  EXPECT_EQ(ReadText(DataFile("notes.json")), "{}");
  // Names containing "../" or "..\\" produce no file at root_ or in the app folder.
  EXPECT_FALSE(fs::exists(root_ / "evil.json") || fs::exists(appDir_ / "evil.json"));
  // The archive's own config, which has a different passphrase, is not written over the current
  // one.
  EXPECT_EQ(FileJson("quarlo_backup_config.json")["passphrase"], "hunter22");
  EXPECT_FALSE(fs::exists(DataFile("readme.txt")));
  EXPECT_EQ(Scratch(), std::vector<std::string>{});

  // The database as it was, kept beside it.
  fs::copy_file(DataFile("quarlo_podcasts.sqlite3.pre_restore.bak"), root_ / "before.sqlite3");
  Db before(root_ / "before.sqlite3");
  EXPECT_EQ(before.Read(), (Rows{{"only_live", "1"}, {"queue", R"(["old"])"}}));

  Json alerts = FileJson("quarlo_notifications.json");
  EXPECT_EQ(alerts[0]["title"], "Quarlo Pod: Podcasts & Audio Backup Restored");
  EXPECT_EQ(alerts[0]["body"], "Restored 4 record file(s) from backup taken 2026-12-14 09:05:33.");
}

TEST_F(BackupRestoreTest, RefusalsWriteNothing) {
  Db store(DataFile("quarlo_podcasts.sqlite3"));
  store.Put("queue", R"(["old"])");
  WriteText(DataFile("victim.json"), R"({"kept":true})");
  // This undo snapshot holds known text; no refused restore may replace it.
  WriteText(DataFile("quarlo_podcasts.sqlite3.pre_restore.bak"), "the previous undo snapshot");
  const std::string database = NewDatabase({{"queue", R"(["new"])"}});
  const PackedFile customers{"quarlo_customers.json", "json", R"([{"id":"restored"}])"};
  auto sealed = [](const Json& archive) { return Base64Encode(Sealed(archive)); };
  Json noArray = Archive({});
  noArray["files"] = "none";
  Json badMagic = Archive({});
  badMagic["magic"] = "QUARLO_BACKUP_ARCHIVE_V2";
  Json undecodable = Archive({customers});
  // "QQ==QQ" has data after its padding, which Base64Decode refuses.
  undecodable["files"][0]["dataBase64"] = "QQ==QQ";
  Json tampered = Archive({customers});
  tampered["files"][0]["sha256"] = Sha256Hex("something else");
  // The file begins like a SQLite database but the rest is filler, so only opening it reveals that
  // it is not one.
  Json header = Archive({{"quarlo_podcasts.sqlite3", "sqlite", "SQLite format 3" + std::string(200, 'x')}});
  // The first half of a real database followed by zeros, kept at the original length.
  std::string torn = database.substr(0, database.size() / 2) + std::string(database.size() / 2, '\0');
  // Names that a NUL would cut short on their way to the system: the live database,
  // and a file the clean-up of a failed restore would delete.
  const std::string databaseCut = "quarlo_podcasts.sqlite3\0.json"s;
  const std::string victimCut = "victim.json\0.json"s;

  // Some cases share a message but not a status: "not a backup" answers 403, "not an object" 422.
  // The app slug " Quarlo-Radio " appears trimmed and lower-cased. The victimCut case gets 422
  // instead of the torn database's 500, so names are checked before any database copy is opened.
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {"no source", {{"passphrase", "hunter22"}}, 422,
       "Select a saved backup from the list or choose a backup file to restore."},
      {"undecodable upload", {{"dataBase64", "QQ==QQ"}}, 422, "Uploaded backup file could not be decoded."},
      {"missing file", {{"filePath", (root_ / "none.qrlbkp").string()}}, 404,
       "Selected backup archive file could not be read from folder."},
      {"wrong password", {{"dataBase64", sealed(Archive({customers}))}, {"passphrase", "hunter23"}}, 403,
       "Incorrect backup password or damaged backup file."},
      {"not a backup", {{"dataBase64", Base64Encode("PK\x03\x04")}}, 403,
       "This file is not a valid Quarlo backup copy."},
      {"not an object", {{"dataBase64", Base64Encode(backup::SealBackupEnvelope("[1]", "hunter22"))}}, 422,
       "This file is not a valid Quarlo backup copy."},
      {"other version", {{"dataBase64", sealed(badMagic)}}, 422, "Unsupported backup archive version."},
      {"other app", {{"dataBase64", sealed(Archive({customers}, " Quarlo-Radio "))}}, 422,
       "This backup belongs to 'quarlo-radio' and cannot be restored into 'quarlo-podcasts'."},
      {"files not a list", {{"dataBase64", sealed(noArray)}}, 422, "Backup archive contains no restorable files."},
      {"undecodable file", {{"dataBase64", sealed(undecodable)}}, 422,
       "This backup file appears damaged (quarlo_customers.json)."},
      {"hash mismatch", {{"dataBase64", sealed(tampered)}}, 422,
       "Backup file appears damaged or incomplete (quarlo_customers.json)."},
      // Database copies are checked before anything is written too: the JSON file
      // listed first is not restored.
      {"database too short",
       {{"dataBase64", sealed(Archive({customers, {"quarlo_podcasts.sqlite3", "sqlite", database.substr(0, 99)}}))}},
       500, "Could not restore your records (quarlo_podcasts.sqlite3): Backup copy appears incomplete."},
      {"not a database", {{"dataBase64", sealed(header)}}, 500,
       "Could not restore your records (quarlo_podcasts.sqlite3): Backup copy could not be opened."},
      {"torn database",
       {{"dataBase64", sealed(Archive({customers, {"quarlo_podcasts.sqlite3", "sqlite", torn}}))}}, 500,
       "Could not restore your records (quarlo_podcasts.sqlite3): Backup copy could not be opened."},
      {"NUL in a database's name", {{"dataBase64", sealed(Archive({{databaseCut, "json", "{}"}}))}}, 422,
       "This backup file appears damaged (" + databaseCut + ")."},
      {"NUL in a file's name",
       {{"dataBase64", sealed(Archive({{victimCut, "json", "{}"}, {"quarlo_podcasts.sqlite3", "sqlite", torn}}))}},
       422, "This backup file appears damaged (" + victimCut + ")."},
      {"line break in a name",
       {{"dataBase64", sealed(Archive({customers, {"notes\n.json", "json", "{}"}}))}}, 422,
       "This backup file appears damaged (notes\n.json)."},
  };
  // The suite starts before the data folder is snapshotted, so anything it writes at start-up is
  // part of the baseline.
  Manager();
  const auto before = Contents(appDir_ / "data");
  // Each case must give its own status and message, and must leave every file's bytes unchanged
  // with no scratch remaining.
  for (const Case& c : cases) {
    SuiteReply reply = Restore(c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(ParsedJson(reply.body), Json({{"ok", false}, {"error", c.error}})) << c.what;
    EXPECT_EQ(Contents(appDir_ / "data"), before) << c.what;
    EXPECT_EQ(Scratch(), std::vector<std::string>{}) << c.what;
  }
  // After all the refusals, the live connection still sees the old queue.
  EXPECT_EQ(store.Read(), (Rows{{"queue", R"(["old"])"}}));
}

TEST_F(BackupRestoreTest, AFailingTableCopyChangesNothing) {
  Db store(DataFile("quarlo_podcasts.sqlite3"));
  store.Put("queue", R"(["old"])");
  // The copy has a table the live database lacks: its rows cannot go anywhere.
  std::string copy;
  {
    // The copy is built outside the data folder. Its extra table is what makes copying into the
    // live database fail.
    Db made(root_ / "ghost.sqlite3");
    made.Put("queue", R"(["new"])");
    // Checkpointing and then leaving WAL mode folds everything into the single file that ReadText
    // takes next.
    made.Exec("CREATE TABLE ghost (k TEXT); PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
  }
  copy = ReadText(root_ / "ghost.sqlite3");
  Json archive = Archive({{"quarlo_customers.json", "json", R"([{"id":"restored"}])"},
                          {"quarlo_podcasts.sqlite3", "sqlite", copy}});
  WriteText(DataFile("quarlo_podcasts.sqlite3.pre_restore.bak"), "the previous undo snapshot");
  Manager();
  const auto before = Contents(appDir_ / "data");
  SuiteReply reply = Restore({{"dataBase64", Base64Encode(Sealed(archive))}});
  EXPECT_EQ(reply.status, 500);
  // The message carries SQLite's own error text for the missing table.
  EXPECT_EQ(ParsedJson(reply.body)["error"],
            "Could not restore your records (quarlo_podcasts.sqlite3): no such table: main.ghost");
  // The live rows stay as they were.
  EXPECT_EQ(store.Read(), (Rows{{"queue", R"(["old"])"}}));
  // The undo snapshot is replaced only by a restore that succeeds.
  EXPECT_EQ(Contents(appDir_ / "data"), before);
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
}

TEST_F(BackupRestoreTest, APathThatIsNoReadableBackupAnswersLikeAMissingFile) {
  const fs::path fifo = root_ / "backup.fifo";
  // A FIFO with no writer makes a plain blocking open for reading wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Readable by an engine that runs as root, unreadable by any other: the same answer.
  const fs::path shadow = root_ / "shadow";
  WriteText(shadow, "root:*:19000:0:99999:7:::\n");
  fs::permissions(shadow, fs::perms::none);
  WriteText(root_ / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  const fs::path huge = root_ / "huge.qrlbkp";
  WriteText(huge, "QRLBKP1|");
  fs::resize_file(huge, backup::kMaxBackupFileBytes + 1);  // sparse: no disk taken
  Manager();
  const auto before = Contents(appDir_ / "data");
  for (const fs::path& path : {root_ / "missing.qrlbkp", root_, fs::path("/dev/zero"), fifo,
                               shadow, root_ / "passwd", huge}) {
    // A fresh watchdog per path releases a blocked FIFO open after about 5 s. That delay fails the
    // 2 s check below instead of hanging the test.
    FifoWatchdog watchdog(fifo);
    const auto started = std::chrono::steady_clock::now();
    SuiteReply reply = Restore({{"filePath", path.string()}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body,
              R"({"ok":false,"error":"Selected backup archive file could not be read from folder."})")
        << path;
  }
  EXPECT_EQ(Contents(appDir_ / "data"), before);
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
}

TEST_F(BackupRestoreTest, PasswordFallbackSavedFilesAndLenientEntries) {
  // An empty slug leaves appSlug out of the archive, and the archive is still accepted.
  Json archive = Archive({{"notes.json", "json", "{}"}, {"more.json", "json", "[]"}}, "");
  // A digest in upper case still matches, and an empty digest is accepted.
  archive["files"][0]["sha256"] = UpperAscii(Sha256Hex("{}"));
  archive["files"][1]["sha256"] = "";
  // Without createdAt, the reply's backupCreatedAt is empty.
  archive.erase("createdAt");
  const fs::path file = root_ / "saved.qrlbkp";
  WriteText(file, Sealed(archive));
  // A two-character password in the request gives way to the configured one.
  SuiteReply reply = Restore({{"filePath", " " + file.string() + " "}, {"passphrase", "ab"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  Json out = ParsedJson(reply.body);
  EXPECT_EQ(out["restoredFiles"], 2);
  EXPECT_EQ(out["backupCreatedAt"], "");
  EXPECT_EQ(out["message"], "Backup (saved) restored safely!");
  EXPECT_EQ(ReadText(DataFile("more.json")), "[]");

  // With "abc" configured, the same short request passphrase makes the call refuse with 422 and a
  // request for the password.
  WriteText(DataFile("quarlo_backup_config.json"), R"({"passphrase":"abc"})");
  reply = Restore({{"filePath", file.string()}, {"passphrase", "ab"}});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body,
            R"({"ok":false,"error":"Enter your backup password to unlock and restore this backup."})");
  // A request passphrase of full length, "hunter22", is used even though the config now says
  // "abc". An archive with no files restores and reports zero.
  EXPECT_EQ(RestoreSealed(Sealed(Archive({}))), ParsedJson(R"({"ok":true,"restoredFiles":0,
      "backupCreatedAt":"2026-12-14 09:05:33","backupVersion":"1.2.0",
      "message":"Backup (2026-12-14 09:05:33) restored safely!"})"));
}

TEST_F(BackupRestoreTest, ARestoreInterruptedAfterItsCommitIsFinishedAtStart) {
  {
    // The connection closes at the end of the block, so start-up finishes the restore with no
    // other connection open.
    Db store(DataFile("quarlo_podcasts.sqlite3"));
    store.Put("queue", R"(["old"])");
  }
  // The journal below names this prepared database copy and the staged JSON file as its sources.
  WriteText(appDir_ / "updates" / "restore_7_7.sqlite3", NewDatabase({{"queue", R"(["new"])"}}));
  WriteText(DataFile("quarlo_customers.json.a1.staged"), R"([{"id":"restored"}])");
  WriteText(DataFile("quarlo_restore_pending.journal"),
            R"({"steps":[{"kind":"sqlite","target":"quarlo_podcasts.sqlite3","source":"restore_7_7.sqlite3"},)"
            R"({"kind":"json","target":"quarlo_customers.json","source":"quarlo_customers.json.a1.staged"}]})");
  // Scratch of runs a crash cut short, which nothing refers to.
  WriteText(appDir_ / "updates" / "snap_1_2.sqlite3", "half");
  // This file is staged like the customers file but is absent from the journal, so it is removed
  // and never becomes quarlo_rbac.json.
  WriteText(DataFile("quarlo_rbac.json.b2.staged"), "{}");
  // An unfinished .tmp copy sits beside a finished backup; only the finished one remains after
  // start-up.
  WriteText(appDir_ / "backups" / "quarlo-podcasts_20260101_000000.qrlbkp.c3d4.tmp", "half");
  WriteText(appDir_ / "backups" / "quarlo-podcasts_20260101_000000.qrlbkp", "whole");

  // Starting the suite carries out the journal's steps, then removes the journal and every
  // unreferenced leftover.
  Manager();
  Db store(DataFile("quarlo_podcasts.sqlite3"));
  EXPECT_EQ(store.Read(), (Rows{{"queue", R"(["new"])"}}));
  EXPECT_EQ(ReadText(DataFile("quarlo_customers.json")), R"([{"id":"restored"}])");
  EXPECT_FALSE(fs::exists(DataFile("quarlo_rbac.json")));
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
  EXPECT_EQ(FileNames(appDir_ / "backups"),
            std::vector<std::string>{"quarlo-podcasts_20260101_000000.qrlbkp"});
}

}  // namespace
}  // namespace quarlo::testing
