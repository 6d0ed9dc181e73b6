// Automatic backups and the backup settings: when the scheduler starts a run, what a
// settings save stores, the status reply (saved backups, drives found, the password
// never shown), the folder chooser through its stand-in and the download of a saved
// backup.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "test_suite_backup_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// Tests call `ScheduledBackupTick` directly. The long interval set in `SetUp` keeps the background
// thread from starting runs of its own.
class BackupScheduleTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    // `options_` must be changed before `Manager()` is first called, as the thread test does with
    // its own value.
    options_.schedulerCheckMs = 3600 * 1000;  // checks run only when a test asks
  }
  void WriteConfig(const Json& config) {
    WriteText(DataFile("quarlo_backup_config.json"), DumpJson(config));
  }
  Json Config() { return FileJson("quarlo_backup_config.json"); }
  // The reply to a settings save is the same status document the status endpoint returns.
  Json SaveSettings(const std::string& body, int status = 200) {
    return CallJson("POST", "/api/quarlo/backup/config", body, status);
  }
  fs::path Backups() const { return appDir_ / "backups"; }
};

TEST_F(BackupScheduleTest, ACheckStartsADueBackupOnly) {
  // An epoch of 0 means never scheduled and 1000 is long past, so both run. A future time, a
  // 3-character password or a disabled schedule each skip the run.
  struct Case {
    const char* what;
    Json config;
    bool runs;
  } cases[] = {
      {"never scheduled", {{"enabled", true}, {"passphrase", "open sesame"}, {"nextBackupEpoch", 0}}, true},
      {"due", {{"enabled", true}, {"passphrase", "open sesame"}, {"nextBackupEpoch", 1000}}, true},
      {"not yet due",
       {{"enabled", true}, {"passphrase", "open sesame"}, {"nextBackupEpoch", UnixSeconds() + 600}},
       false},
      {"password too short", {{"enabled", true}, {"passphrase", "abc"}, {"nextBackupEpoch", 0}}, false},
      {"turned off", {{"enabled", false}, {"passphrase", "open sesame"}, {"nextBackupEpoch", 0}}, false},
  };
  for (const Case& c : cases) {
    // The folder is emptied per case so the count below sees only this tick's file.
    fs::remove_all(Backups());
    WriteConfig(c.config);
    // A skipped tick must leave the config byte for byte as it was.
    const std::string before = ReadText(DataFile("quarlo_backup_config.json"));
    Manager().ScheduledBackupTick();
    EXPECT_EQ(FileNames(Backups()).size(), c.runs ? 1u : 0u) << c.what;
    if (!c.runs) {
      EXPECT_EQ(ReadText(DataFile("quarlo_backup_config.json")), before) << c.what;
      continue;
    }
    Json config = Config();
    EXPECT_EQ(config["lastBackupStatus"], "ok") << c.what;
    // No interval is set in these cases, so the next run is one day (86400 s) ahead.
    EXPECT_NEAR(config["nextBackupEpoch"].get<double>(), UnixSeconds() + 86400.0, 5) << c.what;
    // A scheduled run records its own alert title, unlike a manual one.
    EXPECT_EQ(FileJson("quarlo_notifications.json")[0]["title"],
              "Quarlo Pod: Podcasts & Audio Scheduled Backup Saved");
  }
}

TEST_F(BackupScheduleTest, TheSchedulerThreadRunsTheChecks) {
  // This short interval is set before `Manager()` starts the thread, overriding the hour from
  // `SetUp`.
  options_.schedulerCheckMs = 50;
  WriteConfig({{"enabled", true}, {"passphrase", "open sesame"}});
  Manager();
  // Polls up to 200 × 50 ms = 10 s for the first file.
  for (int i = 0; i < 200 && FileNames(Backups()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Exactly one file: after the run the next time moves a day ahead, so later checks find nothing
  // due.
  EXPECT_EQ(FileNames(Backups()).size(), 1u);
}

TEST_F(BackupScheduleTest, SettingsAreStoredInTheirOwnForm) {
  // Each value is stored normalised. " Monthly " is not an accepted interval and falls back to
  // daily. `keepCount` 1 is raised to the minimum 3. The e-mail is trimmed and lower-cased. A
  // blank local folder becomes the default. The string "yes" does not count as true. The password
  // is trimmed.
  Json status = SaveSettings(R"({"interval":" Monthly ","keepCount":1,"cloudEmail":"  Me@Example.COM ",
      "localFolder":"  ","networkFolder":" /mnt/share ","remoteCloudEnabled":"yes",
      "passphrase":"  open sesame  ","notificationsEnabled":false})");
  Json config = Config();
  EXPECT_EQ(config["interval"], "daily");
  EXPECT_EQ(config["keepCount"], 3);
  EXPECT_EQ(config["cloudEmail"], "me@example.com");
  EXPECT_EQ(config["localFolder"], (appDir_ / "backups").string());
  EXPECT_EQ(config["networkFolder"], "/mnt/share");
  EXPECT_EQ(config["remoteCloudEnabled"], false);
  EXPECT_EQ(config["passphrase"], "open sesame");
  // Saving without turning the schedule on leaves no next time.
  EXPECT_EQ(config["nextBackupEpoch"], 0);
  // The alert switch is stored in the integrations file, not in the backup config.
  EXPECT_EQ(FileJson("quarlo_integrations.json")["notificationsEnabled"], false);
  // The config holds the password, so it must have no group or other permissions.
  EXPECT_EQ(fs::status(DataFile("quarlo_backup_config.json")).permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  // The reply is the status, which never shows the password.
  EXPECT_EQ(status["config"]["passphraseConfigured"], true);
  // Only a fixed mask is returned, and the dump check below makes sure the password text appears
  // nowhere in the reply.
  EXPECT_EQ(status["config"]["passphraseMask"], "********");
  EXPECT_EQ(status["config"]["notificationsEnabled"], false);
  EXPECT_EQ(DumpJson(status).find("open sesame"), std::string::npos);

  struct KeepCase {
    const char* value;
    int stored;
  } keeps[] = {{"1000", 365}, {"\"12\"", 30}, {"5.7", 5}, {"-4", 3}, {"18446744073709551615", 365}};
  for (const KeepCase& k : keeps) {
    // Each save sends only `keepCount`; the other stored settings stay as they were.
    SaveSettings(std::string(R"({"keepCount":)") + k.value + "}");
    EXPECT_EQ(Config()["keepCount"], k.stored) << k.value;
  }

  // An empty password keeps the stored one; turning on schedules one interval ahead.
  status = SaveSettings(R"({"passphrase":"","enabled":true,"interval":"HOURLY"})");
  EXPECT_EQ(Config()["passphrase"], "open sesame");
  // `interval` "HOURLY" is accepted in any case, so turning on schedules now + 3600 s.
  EXPECT_NEAR(Config()["nextBackupEpoch"].get<double>(), UnixSeconds() + 3600.0, 5);
  // The next time is also shown as text of a fixed 19 characters.
  EXPECT_EQ(status["config"]["nextBackupAt"].get<std::string>().size(), 19u);
}

TEST_F(BackupScheduleTest, TurningOnWithoutAPasswordIsRefused) {
  // A 3-character stored password does not count, and the request brings none.
  WriteConfig({{"passphrase", "abc"}, {"interval", "weekly"}});
  const std::string before = ReadText(DataFile("quarlo_backup_config.json"));
  EXPECT_EQ(SaveSettings(R"({"enabled":true,"interval":"hourly"})", 422),
            ParsedJson(R"({"ok":false,"error":"Set a backup password (at least 4 characters) before turning on automatic backups."})"));
  // The refusal writes nothing, so the interval change in the same request is dropped too.
  EXPECT_EQ(ReadText(DataFile("quarlo_backup_config.json")), before);
}

TEST_F(BackupScheduleTest, StatusListsSavedBackupsAndDrives) {
  const fs::path share = root_ / "share";
  WriteConfig({{"localFolder", Backups().string()}, {"networkFolder", share.string()}});
  // Only `.qrlbkp` files are listed. The two files of this app differ in letter case, `notes.txt`
  // is ignored, and the share holds one more.
  WriteText(Backups() / "quarlo-podcasts_20260101_000000.qrlbkp", "12345");
  WriteText(Backups() / "Quarlo-Podcasts_20260301_000000.qrlbkp", "1");
  WriteText(Backups() / "quarlo-radio_20260201_000000.qrlbkp", "1");
  WriteText(Backups() / "notes.txt", "1");
  WriteText(share / "quarlo-podcasts_20250101_000000.qrlbkp", "1");
  // Two sync folders exist as directories and a third name is only a plain file, so just the first
  // two appear under `detectedDrives`.
  const fs::path home = root_ / "home";
  fs::create_directories(home / "Dropbox");
  fs::create_directories(home / "Nextcloud");
  WriteText(home / "OneDrive", "a file, not a folder");
  // `HOME` ends in a slash, yet the expected paths have none doubled, so the trailing slash must
  // be dropped before joining.
  EnvOverride homeEnv("HOME", (home.string() + "/").c_str());

  Json status = CallJson("GET", "/api/quarlo/backup/status");
  std::vector<std::string> listed;
  for (const Json& entry : status["backups"]) {
    listed.push_back(entry["location"].get<std::string>() + ":" + entry["fileName"].get<std::string>());
  }
  // Newest first by name, whatever the letter case.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "On This Device:quarlo-radio_20260201_000000.qrlbkp",
                        "On This Device:Quarlo-Podcasts_20260301_000000.qrlbkp",
                        "On This Device:quarlo-podcasts_20260101_000000.qrlbkp",
                        "Your Drive / Shared Folder:quarlo-podcasts_20250101_000000.qrlbkp"}));
  // Entry 2 is the five-byte "12345" file. Its `matchesApp` is true, while the other app's entry 0
  // is false and the upper-case entry 1 is true.
  const Json& oldest = status["backups"][2];
  EXPECT_EQ(oldest["fullPath"], (Backups() / "quarlo-podcasts_20260101_000000.qrlbkp").string());
  EXPECT_EQ(oldest["sizeBytes"], 5);
  EXPECT_EQ(oldest["matchesApp"], true);
  EXPECT_EQ(oldest["modifiedAt"].get<std::string>().size(), 19u);
  EXPECT_EQ(status["backups"][0]["matchesApp"], false);
  EXPECT_EQ(status["backups"][1]["matchesApp"], true);
  // Each found folder gets a backup path of its root plus "Quarlo Backups" and the app slug.
  EXPECT_EQ(status["detectedDrives"],
            Json::array({{{"name", "Dropbox"},
                          {"path", (home / "Dropbox" / "Quarlo Backups" / "quarlo-podcasts").string()},
                          {"root", (home / "Dropbox").string()}},
                         {{"name", "Nextcloud"},
                          {"path", (home / "Nextcloud" / "Quarlo Backups" / "quarlo-podcasts").string()},
                          {"root", (home / "Nextcloud").string()}}}));
  // No run has happened, so the activity list is empty.
  EXPECT_EQ(status["activity"], Json::array());

  // The second folder named as the first (written differently) is listed once.
  WriteConfig({{"localFolder", Backups().string()}, {"networkFolder", Backups().string() + "/./"}});
  EXPECT_EQ(CallJson("GET", "/api/quarlo/backup/status")["backups"].size(), 3u);
}

TEST_F(BackupScheduleTest, TheFolderChooser) {
  const fs::path log = root_ / "dialog.log";
  // With `PATH` pointing only at the shim folder, the dialog command resolves there, and it logs
  // its arguments to the file named next.
  EnvOverride path("PATH", kSuiteShimDir.c_str());
  EnvOverride logEnv("QUARLO_FAKE_DIALOG_LOG", log.c_str());
  {
    // The chosen path holds a space and quotes and must come back unchanged, only JSON-escaped.
    EnvOverride chosen("QUARLO_FAKE_DIALOG_FOLDER", "/media/usb/My \"Backups\"");
    SuiteReply reply = Call("POST", "/api/quarlo/backup/pick-folder",
                            R"({"initialPath":")" + root_.string() + R"("})");
    EXPECT_EQ(ParsedJson(reply.body), ParsedJson(R"({"ok":true,"path":"/media/usb/My \"Backups\""})"));
    // The start folder is passed with a trailing slash after `--filename=`.
    EXPECT_EQ(ReadText(log),
              "zenity [--file-selection] [--directory] [--title=Choose Backup Folder (Google Drive, "
              "OneDrive, Dropbox, USB or PC Folder)] [--filename=" + root_.string() + "/]\n");
  }
  // Removing the log lets the next check see only the second call's arguments.
  fs::remove(log);
  // Unsetting the chosen folder makes the dialog report a cancel.
  EnvOverride cancelled("QUARLO_FAKE_DIALOG_FOLDER", nullptr);
  SuiteReply reply = Call("POST", "/api/quarlo/backup/pick-folder", R"({"initialPath":"/no/such"})");
  EXPECT_EQ(reply.body, R"({"ok":false,"cancelled":true})");
  EXPECT_EQ(ReadText(log).find("--filename"), std::string::npos);  // not a folder: not offered
  // A `PATH` without the dialog tool also yields a cancel, and an empty body is accepted.
  EnvOverride noTools("PATH", root_.c_str());
  EXPECT_EQ(Call("POST", "/api/quarlo/backup/pick-folder", "").body, R"({"ok":false,"cancelled":true})");
}

TEST_F(BackupScheduleTest, DownloadOfASavedBackup) {
  const fs::path share = root_ / "share";
  // The two copies are 10 and 11 bytes long, which the size checks below rely on.
  WriteText(Backups() / "quarlo-podcasts_1.qrlbkp", "local copy");
  WriteText(share / "quarlo-podcasts_2.qrlbkp", "shared copy");
  auto download = [this](const std::string& query, int status) {
    return CallJson("GET", "/api/quarlo/backup/download?" + query, "", status);
  };
  const Json invalid = ParsedJson(R"({"ok":false,"error":"Invalid backup filename."})");
  const Json missing = ParsedJson(R"({"ok":false,"error":"Backup archive file not found on disk."})");
  // A backslash climb, a non-`.qrlbkp` name and an empty name are all rejected before any lookup.
  EXPECT_EQ(download("file=..\\x.qrlbkp", 422), invalid);
  EXPECT_EQ(download("file=a.txt", 422), invalid);
  EXPECT_EQ(download("file=", 422), invalid);
  // No second folder configured: "network" reads this device's folder.
  Json got = download("source=network&file=sub/quarlo-podcasts_1.qrlbkp", 200);
  // The "sub/" prefix is dropped: the reply names only the base file.
  EXPECT_EQ(got, Json({{"ok", true}, {"fileName", "quarlo-podcasts_1.qrlbkp"}, {"sizeBytes", 10},
                       {"dataBase64", Base64Encode("local copy")}}));
  // Without a configured second folder, a file that exists only in the share is not found.
  EXPECT_EQ(download("file=quarlo-podcasts_2.qrlbkp", 404), missing);

  WriteConfig({{"networkFolder", share.string()}});
  // The source value is matched without regard to letter case.
  EXPECT_EQ(download("source=Network&file=quarlo-podcasts_2.qrlbkp", 200)["dataBase64"],
            Base64Encode("shared copy"));
  // Not on this device: the second folder is tried.
  EXPECT_EQ(download("file=quarlo-podcasts_2.qrlbkp", 200)["sizeBytes"], 11);
  // Asking for the second folder never falls back to this device's copy.
  EXPECT_EQ(download("source=network&file=quarlo-podcasts_1.qrlbkp", 404), missing);
}

}  // namespace
}  // namespace quarlo::testing
