// Backup runs through the suite router: what the archive holds (a live database's
// committed rows included), the password check, pruning, the second folder, the
// downloadable copy, a run sealed with a password other than the owner's, a folder
// that cannot be written, and what the config records.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_suite_backup_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

class BackupRunTest : public SuiteTest {
 protected:
  void WriteConfig(const Json& config) {
    WriteText(DataFile("quarlo_backup_config.json"), DumpJson(config));
  }
  Json Run(const std::string& body = "{}", int status = 200) {
    return CallJson("POST", "/api/quarlo/backup/run-now", body, status);
  }
  fs::path BackupDir() const { return appDir_ / "backups"; }
};

// Seeds a mixed data folder and opens the archive with the trimmed password. The live database,
// the `.JSON` file with an upper-case extension and the customers file are expected in the
// archive. The notifications file, the `.bak` and `.txt` files and the file in a subfolder are
// expected to be left out.
TEST_F(BackupRunTest, PacksTheDataFilesOfALiveDatabaseAndNothingElse) {
  // The spaces around the password are not part of it: the archive is later opened with "open
  // sesame", so the run must trim the configured value before sealing.
  WriteConfig({{"passphrase", "  open sesame "}});
  // The connection stays open through the whole run, so the run cannot rely on the rows having
  // reached the main database file.
  Db store(DataFile("quarlo_podcasts.sqlite3"));  // held open, as the store does
  store.Put("queue", R"(["ep1"])");
  store.Put("history", R"({"ep1":12})");  // still in the write-ahead log
  // These rows decide the count of 3 checked below: a `.json` name matches whatever the case of
  // its extension, while other extensions, subfolders and the notifications file are skipped.
  WriteText(DataFile("Notes.JSON"), R"({"note":"kept"})");
  WriteText(DataFile("quarlo_customers.json"), "[]");
  WriteText(DataFile("quarlo_notifications.json"), "[]");
  WriteText(DataFile("old.bak"), "x");
  WriteText(DataFile("readme.txt"), "x");
  WriteText(DataFile("media/track.json"), "{}");

  Json reply = Run();
  // The file name is only known from the reply, so the message, path and size checks are all built
  // from it.
  const std::string fileName = reply["fileName"];
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["message"], "Backup saved safely on this device (" + fileName + ").");
  // The slug-and-underscore prefix with the `.qrlbkp` extension is the pattern pruning and the
  // status list later match on.
  EXPECT_TRUE(StartsWith(fileName, "quarlo-podcasts_") && EndsWith(fileName, ".qrlbkp"));
  EXPECT_EQ(reply["localPath"], (BackupDir() / fileName).string());
  const std::string fileBytes = ReadText(BackupDir() / fileName);
  // The reported size is that of the sealed file on disk, not of the packed data.
  EXPECT_EQ(reply["sizeBytes"], fileBytes.size());
  EXPECT_EQ(reply["packedFiles"], 3);

  // `ASSERT` stops the test here if the archive cannot be opened, so the lookups below never run
  // on a non-object.
  Json archive = OpenedArchive(fileBytes, "open sesame");
  ASSERT_TRUE(archive.is_object());
  EXPECT_EQ(archive["magic"], "QUARLO_BACKUP_ARCHIVE_V1");
  EXPECT_EQ(archive["appSlug"], "quarlo-podcasts");
  // Entries are keyed by name. A duplicated name would shrink the map below 3 and fail the size
  // check, which then prints the raw file list.
  std::map<std::string, Json> packed;
  for (const Json& file : archive["files"]) packed[file["name"]] = file;
  ASSERT_EQ(packed.size(), 3u) << archive["files"].dump();
  ASSERT_TRUE(packed.count("Notes.JSON") && packed.count("quarlo_customers.json"));
  // The database entry carries its kind, base64 data, digest and size, and each is checked against
  // the decoded bytes.
  const Json& database = packed["quarlo_podcasts.sqlite3"];
  EXPECT_EQ(database["kind"], "sqlite");
  std::string bytes = *Base64Decode(database["dataBase64"].get<std::string>());
  EXPECT_EQ(database["sha256"], Sha256Hex(bytes));
  EXPECT_EQ(database["size"], bytes.size());
  // The decoded bytes go to a fresh file with nothing beside it. Both rows, including the one
  // still in the log, must be readable from that copy alone.
  WriteText(root_ / "copy.sqlite3", bytes);
  Db copy(root_ / "copy.sqlite3");
  EXPECT_EQ(copy.Read(), (Rows{{"history", R"({"ep1":12})"}, {"queue", R"(["ep1"])"}}));
  // Whatever the run stages under `updates` must be gone by the time it replies.
  EXPECT_EQ(FileNames(appDir_ / "updates"), std::vector<std::string>{});  // no scratch left

  // A successful run records its status and the full path of the file it just wrote.
  Json config = FileJson("quarlo_backup_config.json");
  EXPECT_EQ(config["lastBackupStatus"], "ok");
  EXPECT_EQ(config["lastBackupFile"], reply["localPath"]);
  // The saved archive must not be readable by the file's group.
  EXPECT_EQ(fs::status(BackupDir() / fileName).permissions() & fs::perms::group_read,
            fs::perms::none);
}

TEST_F(BackupRunTest, AShortPasswordWritesNothing) {
  // "abcd" is itself long enough. The status "never" is seeded so the byte comparison below also
  // proves no failure status was recorded.
  WriteConfig({{"passphrase", "abcd"}, {"lastBackupStatus", "never"}});
  const std::string before = ReadText(DataFile("quarlo_backup_config.json"));
  // A password sent with the request counts over the configured one, however short.
  EXPECT_EQ(Run(R"({"passphrase":" abc "})", 422),
            ParsedJson(R"({"ok":false,"error":"Enter a backup password of at least 4 characters."})"));
  // Rejecting the password happens before anything is written: neither the password nor a status
  // changes the config file.
  EXPECT_EQ(ReadText(DataFile("quarlo_backup_config.json")), before);
  EXPECT_EQ(FileNames(BackupDir()), std::vector<std::string>{});
}

TEST_F(BackupRunTest, KeepsTheNewestFilesOfThisAppOnly) {
  // `keepCount` 3 with five old files of this app plus the new one gives six. The three first by
  // name are removed, and one of those is the upper-case name, so matching ignores letter case.
  WriteConfig({{"passphrase", "open sesame"}, {"keepCount", 3}});
  for (const char* name : {"quarlo-podcasts_20200101_000000.qrlbkp",
                           "quarlo-podcasts_20200102_000000.qrlbkp",
                           "QUARLO-PODCASTS_20200103_000000.qrlbkp",
                           "quarlo-podcasts_20200104_000000.qrlbkp",
                           "quarlo-podcasts_20200105_000000.qrlbkp",
                           "quarlo-radio_20200101_000000.qrlbkp"}) {
    // The contents are not archives. Pruning is expected to remove them by name regardless.
    WriteText(BackupDir() / name, "old");
  }
  Json reply = Run();
  // `FileNames` lists by name, so the new file sits between the old ones of this app and the other
  // app's file, which is never pruned.
  EXPECT_EQ(FileNames(BackupDir()),
            (std::vector<std::string>{"quarlo-podcasts_20200104_000000.qrlbkp",
                                      "quarlo-podcasts_20200105_000000.qrlbkp",
                                      reply["fileName"].get<std::string>(),
                                      "quarlo-radio_20200101_000000.qrlbkp"}));
}

TEST_F(BackupRunTest, SecondFolderAndDownloadableCopy) {
  // Automatic backups are off, so a manual run must leave the scheduled time of 77 alone.
  WriteConfig({{"passphrase", "open sesame"}, {"enabled", false}, {"nextBackupEpoch", 77}});
  // This folder does not exist yet. Reading the copy from it later shows the run creates it.
  const fs::path drive = root_ / "drive" / "Quarlo Backups";
  Json reply = Run(R"({"networkFolder":")" + drive.string() + R"(","downloadBase64":true})");
  const std::string fileName = reply["fileName"];
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["message"], "Backup saved safely to Device & Your Drive folder (" + fileName + ").");
  EXPECT_EQ(reply["networkSaved"], true);
  EXPECT_EQ(reply["networkPath"], (drive / fileName).string());
  // The second folder, the device folder and the downloaded data all hold the same bytes.
  EXPECT_EQ(ReadText(drive / fileName), ReadText(BackupDir() / fileName));
  EXPECT_EQ(*Base64Decode(reply["dataBase64"].get<std::string>()), ReadText(BackupDir() / fileName));
  EXPECT_TRUE(OpenedArchive(ReadText(drive / fileName), "open sesame").is_object());

  Json config = FileJson("quarlo_backup_config.json");
  // A successful run stores the folder it was given in the config.
  EXPECT_EQ(config["networkFolder"], drive.string());
  EXPECT_EQ(config["nextBackupEpoch"], 77);  // automatic backups are off

  // A second folder that cannot be made: still saved here, with a warning.
  WriteText(root_ / "blocker", "a file, not a folder");
  reply = Run(R"({"networkFolder":")" + (root_ / "blocker" / "sub").string() + R"("})");
  // Failing to reach the second folder lowers the run to a warning; the device copy is still
  // written.
  EXPECT_EQ(reply["status"], "warning");
  EXPECT_TRUE(StartsWith(reply["message"].get<std::string>(),
                         "Saved on this device (" + reply["fileName"].get<std::string>() +
                             "), but your Drive / shared folder was unreachable: "))
      << reply["message"];
  EXPECT_EQ(reply["networkSaved"], false);
  EXPECT_EQ(reply["networkPath"], "");
  EXPECT_TRUE(fs::exists(BackupDir() / reply["fileName"].get<std::string>()));
}

// Whoever chooses a backup's password can open it: only the owner's password (the one
// configured, or the first one given) seals this PC's secrets, and a run's own password
// never replaces the owner's.
TEST_F(BackupRunTest, ARunWithItsOwnPasswordKeepsTheOwnersAndLeavesSecretsOut) {
  // These two files hold the secrets. Customers data is packed under any password.
  WriteText(DataFile("quarlo_integrations.json"), R"({"smsApiKey":"sk_live_1"})");
  WriteText(DataFile("quarlo_rbac.json"), R"({"users":[{"pinHash":"ab12"}]})");
  WriteText(DataFile("quarlo_customers.json"), "[]");
  // Opens the archive with the given password and collects the packed names, so a case's result
  // does not depend on order.
  auto packedNames = [](const std::string& fileBytes, const std::string& passphrase) {
    const Json archive = OpenedArchive(fileBytes, passphrase);
    std::set<std::string> names;
    for (const Json& file : archive["files"]) names.insert(file["name"]);
    return names;
  };
  const std::set<std::string> everything = {"quarlo_customers.json", "quarlo_integrations.json",
                                            "quarlo_rbac.json"};

  // No password yet: the first one given becomes the owner's.
  Json reply = Run(R"({"passphrase":" first owner ","downloadBase64":true})");
  // With no stored password, the first one given is trimmed and kept as the owner's.
  EXPECT_EQ(FileJson("quarlo_backup_config.json")["passphrase"], "first owner");
  EXPECT_EQ(packedNames(*Base64Decode(reply["dataBase64"].get<std::string>()), "first owner"),
            everything);

  // The owner's password packs all three files. Any other password packs only the customers file,
  // so `packedFiles` is 3 or 1.
  struct Case {
    const char* what;
    std::string passphrase;
    std::set<std::string> packed;
  } cases[] = {
      {"the owner's, given again", "first owner", everything},
      {"the caller's own", "caller's own", {"quarlo_customers.json"}},
  };
  for (const Case& c : cases) {
    reply = Run(R"({"downloadBase64":true,"passphrase":")" + c.passphrase + R"("})");
    const std::string fileBytes = *Base64Decode(reply["dataBase64"].get<std::string>());
    EXPECT_EQ(packedNames(fileBytes, c.passphrase), c.packed) << c.what;
    EXPECT_EQ(reply["packedFiles"], c.packed.size()) << c.what;
    EXPECT_EQ(reply["status"], "ok") << c.what;
    // The note about left-out secrets ends the message exactly when the archive lacks something
    // `everything` holds.
    EXPECT_EQ(EndsWith(reply["message"].get<std::string>(),
                       " Provider keys, staff PINs and paired devices are kept only in backups sealed with this "
                       "PC's backup password."),
              c.packed != everything)
        << c.what << ": " << reply["message"];
    // Neither case changes the stored owner password.
    EXPECT_EQ(FileJson("quarlo_backup_config.json")["passphrase"], "first owner") << c.what;
  }
}

TEST_F(BackupRunTest, AnEnabledScheduleMovesOnAfterAManualRun) {
  // `interval` "weekly" gives 7 × 86400 = 604800 seconds. The next time is counted from the run,
  // not from the old 77.
  WriteConfig({{"passphrase", "open sesame"}, {"enabled", true}, {"interval", "weekly"},
               {"nextBackupEpoch", 77}});
  Run();
  std::int64_t next = FileJson("quarlo_backup_config.json")["nextBackupEpoch"];
  // Five seconds of slack covers the time between the run and this check.
  EXPECT_NEAR(static_cast<double>(next), static_cast<double>(UnixSeconds() + 604800), 5);
}

TEST_F(BackupRunTest, ALocalFolderThatCannotBeWrittenFails) {
  // A scheduled time of 77 is seeded to show that a failed run does not move it.
  WriteConfig({{"passphrase", "open sesame"}, {"nextBackupEpoch", 77}});
  WriteText(root_ / "blocker", "a file, not a folder");
  const std::string local = (root_ / "blocker" / "backups").string();
  // `Call` is used instead of `CallJson` so the 500 status and raw body can be checked here.
  SuiteReply reply = Call("POST", "/api/quarlo/backup/run-now", R"({"localFolder":")" + local + R"("})");
  EXPECT_EQ(reply.status, 500);
  // The request folder appears twice: once as the target and once inside the directory error.
  EXPECT_EQ(ParsedJson(reply.body)["error"],
            "Could not save backup to " + local + " (Could not create directory: " + local + ").");
  Json config = FileJson("quarlo_backup_config.json");
  EXPECT_EQ(config["lastBackupStatus"], "error");
  // The stored message names the step that failed, followed by the same directory error.
  EXPECT_EQ(config["lastBackupMessage"], "Local folder write failed: Could not create directory: " + local);
  EXPECT_EQ(config["nextBackupEpoch"], 77);
  EXPECT_FALSE(config.contains("localFolder"));  // a failed run stores no request value
  Json alerts = FileJson("quarlo_notifications.json");
  // `ASSERT` guards the index below against an empty alert list.
  ASSERT_FALSE(alerts.empty());
  EXPECT_EQ(alerts[0]["title"], "Quarlo Pod: Podcasts & Audio Backup Failed");
  EXPECT_EQ(alerts[0]["kind"], "error");
}

}  // namespace
}  // namespace quarlo::testing
