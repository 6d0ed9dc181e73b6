// The remote vault client against the recording curl stand-in: the proof, what each
// request sends and where (always the vendor's built-in address), how answers and
// silences come back, the cloud restore, and uploads inside a backup run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_suite_backup_fixture.h"

namespace quarlo::testing {
namespace {

// Every request URL is expected to be this prefix followed by the action name.
constexpr const char* kVault = "https://api.quarlocode.com/api/suite/quarlo-podcasts/cloud-backup/";

// `SetUp` stores a password so every test starts with one owner password in place.
class BackupVaultTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    WriteText(DataFile("quarlo_backup_config.json"), R"({"passphrase":"open sesame"})");
  }
  // The vault's answer for the calls of one scope.
  void Answer(const char* body, const char* status = "200", const char* exit = "0") {
    // Clearing first drops the earlier scope's overrides before the new values are set, so the
    // most recent `Answer` decides what the next call gets.
    answer_.clear();
    answer_.push_back(std::make_unique<EnvOverride>("QUARLO_CURL_BODY", body));
    answer_.push_back(std::make_unique<EnvOverride>("QUARLO_CURL_STATUS", status));
    answer_.push_back(std::make_unique<EnvOverride>("QUARLO_CURL_EXIT", exit));
  }
  // The address and parsed body of the latest call.
  std::pair<std::string, Json> LastCall() {
    // With no recorded calls, an empty URL and a null body are returned.
    std::vector<std::vector<std::string>> calls = CurlCalls();
    if (calls.empty()) return {"", Json(nullptr)};
    const std::vector<std::string>& args = calls.back();
    std::string url;
    // The bound stops one short so each `--url` has a following value, and a later flag overrides
    // an earlier one.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--url") url = args[i + 1];
    }
    // The body is read from the first file the latest call recorded, trimmed before parsing.
    return {url, ParsedJson(Trim(CurlFileCopy(1)))};
  }
  std::vector<std::unique_ptr<EnvOverride>> answer_;
};

TEST_F(BackupVaultTest, ProofsDependOnTheAccountNotItsSpelling) {
  // The proof ignores case and spaces around the e-mail and spaces around the password, but a
  // change of letter case inside the password changes it.
  EXPECT_EQ(backup::CloudVaultProof("quarlo-podcasts", "me@example.com", "open sesame"),
            "892244c1d3c44c4b4286440584ddc2566e1fec14fab4b52857b685ea87e1d172");
  EXPECT_EQ(backup::CloudVaultProof("quarlo-podcasts", "  ME@Example.com ", " open sesame "),
            "892244c1d3c44c4b4286440584ddc2566e1fec14fab4b52857b685ea87e1d172");
  EXPECT_NE(backup::CloudVaultProof("quarlo-podcasts", "me@example.com", "open Sesame"),
            "892244c1d3c44c4b4286440584ddc2566e1fec14fab4b52857b685ea87e1d172");
}

TEST_F(BackupVaultTest, StatusAndDeletePassTheVaultsAnswerThrough) {
  Answer(R"({"ok":false,"error":"Unknown vault account"})", "401");
  // An empty config leaves no password, so no proof can be made.
  WriteText(DataFile("quarlo_backup_config.json"), "{}");
  SuiteReply reply = Call("POST", "/api/quarlo/backup/cloud/status");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"ok":false,"error":"Unknown vault account"})");
  auto [url, body] = LastCall();
  EXPECT_EQ(url, std::string(kVault) + "status");  // never the vendor address override
  // No password anywhere: no proof; no e-mail: the machine id is not sent as one.
  EXPECT_EQ(body, Json({{"email", ""}, {"machine_id", Manager().MachineId()}}));

  Answer(R"({"ok":true,"backups":[]})");
  // The e-mail is trimmed and lower-cased before it is sent, and the proof is built from it and
  // the request password.
  reply = Call("POST", "/api/quarlo/backup/cloud/status",
               R"({"cloudEmail":" Me@Example.COM ","passphrase":"open sesame"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(LastCall().second,
            Json({{"email", "me@example.com"},
                  {"machine_id", Manager().MachineId()},
                  {"vault_proof", "892244c1d3c44c4b4286440584ddc2566e1fec14fab4b52857b685ea87e1d172"}}));

  // A missing ID is refused locally without calling the vault.
  EXPECT_EQ(Call("POST", "/api/quarlo/backup/cloud/delete", "{}").body,
            R"({"ok":false,"error":"Missing backup ID."})");
  Answer(R"({"ok":true,"deleted":"x"})", "200");
  // The ID is trimmed and percent-encoded: "/" becomes %2F, a space %20 and "#" %23.
  reply = Call("POST", "/api/quarlo/backup/cloud/delete", R"({"backupId":" 2026/12 #1 "})");
  EXPECT_EQ(reply.body, R"({"ok":true,"deleted":"x"})");
  EXPECT_EQ(LastCall().first, std::string(kVault) + "delete/2026%2F12%20%231");

  // Exit code 7 with no body stands for no connection; both endpoints answer 503.
  Answer("", "0", "7");  // curl could not connect
  reply = Call("POST", "/api/quarlo/backup/cloud/status");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"ok":false,"error":"Could not connect to Remote Cloud right now. Check your internet connection."})");
  reply = Call("POST", "/api/quarlo/backup/cloud/delete", R"({"backupId":"x"})");
  EXPECT_EQ(reply.status, 503);
}

TEST_F(BackupVaultTest, CloudRestore) {
  auto restore = [this](const std::string& body) {
    return Call("POST", "/api/quarlo/backup/cloud/restore", body);
  };
  SuiteReply reply = restore("{}");
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, R"({"ok":false,"error":"Select a Remote Cloud backup to restore."})");
  WriteText(DataFile("quarlo_backup_config.json"), "{}");
  // No stored password and a 3-character request password are refused before any download.
  reply = restore(R"({"backupId":"b1","passphrase":"abc"})");
  EXPECT_EQ(reply.status, 422);
  WriteText(DataFile("quarlo_backup_config.json"), R"({"passphrase":"open sesame"})");

  struct Case {
    const char* what;
    std::string answer;
    const char* status;
    const char* exit;
    int replyStatus;
    std::string replyBody;
  } cases[] = {
      {"no answer", "", "0", "7", 503,
       R"({"ok":false,"error":"Could not download backup from Remote Cloud. Check your internet connection."})"},
      {"refused", R"({"ok":false,"error":"Wrong proof"})", "403", "0", 403,
       R"({"ok":false,"error":"Wrong proof"})"},
      {"not JSON", "<html>busy</html>", "200", "0", 502,
       R"({"ok":false,"error":"Could not read Remote Cloud backup."})"},
      {"empty copy", R"({"ok":true,"backup_base64":"  "})", "200", "0", 404,
       R"({"ok":false,"error":"Remote Cloud backup copy was empty."})"},
  };
  for (const Case& c : cases) {
    Answer(c.answer.c_str(), c.status, c.exit);
    reply = restore(R"({"backupId":"b/1"})");
    EXPECT_EQ(reply.status, c.replyStatus) << c.what;
    EXPECT_EQ(reply.body, c.replyBody) << c.what;
  }
  // The last recorded call is the "empty copy" case. Its ID "b/1" is encoded as b%2F1.
  auto [url, body] = LastCall();
  EXPECT_EQ(url, std::string(kVault) + "download/b%2F1");
  EXPECT_EQ(body["as_json"], true);
  // With no e-mail configured, the proof is built from the machine id in its place.
  EXPECT_EQ(body["vault_proof"],
            backup::CloudVaultProof("quarlo-podcasts", Manager().MachineId(), "open sesame"));

  // A real sealed archive with one file under the stored password must restore that file and count
  // it.
  const std::string copy =
      Base64Encode(Sealed(Archive({{"quarlo_customers.json", "json", "[]"}}), "open sesame"));
  const std::string answer = R"({"ok":true,"backup_base64":")" + copy + "\"}";
  Answer(answer.c_str());
  reply = restore(R"({"backupId":"b1"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ParsedJson(reply.body)["restoredFiles"], 1);
  EXPECT_EQ(ReadText(DataFile("quarlo_customers.json")), "[]");
}

TEST_F(BackupVaultTest, UploadsInsideABackupRun) {
  Answer(R"({"ok":true,"backup_id":"b1"})");
  // No e-mail is set, so the upload proves ownership by machine id and the stored password.
  Json reply = CallJson("POST", "/api/quarlo/backup/run-now", R"({"uploadToCloud":true})");
  const std::string fileName = reply["fileName"];
  EXPECT_EQ(reply["cloudSaved"], true);
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["message"], "Backup saved safely to Device & Remote Cloud (" + fileName + ").");
  auto [url, body] = LastCall();
  EXPECT_EQ(url, std::string(kVault) + "upload");
  std::vector<std::string> keys;
  // The expected list is not alphabetical, so this pins the order of the fields as the parsed body
  // yields them.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "machine_id", "vault_proof", "filename",
                                            "device_name", "app_version", "backup_base64"}));
  EXPECT_EQ(body["email"], "");
  EXPECT_EQ(body["vault_proof"],
            backup::CloudVaultProof("quarlo-podcasts", Manager().MachineId(), "open sesame"));
  EXPECT_EQ(body["filename"], fileName);
  EXPECT_EQ(body["app_version"], "1.2.0");
  // The uploaded bytes are exactly the sealed file written on this device.
  EXPECT_EQ(*Base64Decode(body["backup_base64"].get<std::string>()),
            ReadText(appDir_ / "backups" / fileName));
  // A successful upload records when it happened.
  EXPECT_FALSE(FileJson("quarlo_backup_config.json")["lastCloudBackupAt"].get<std::string>().empty());

  struct Case {
    const char* what;
    const char* answer;
    const char* status;
    const char* exit;
    std::string note;
  } cases[] = {
      {"refused", R"({"ok":false,"error":" Vault is full "})", "200", "0", "Vault is full"},
      {"failed without a reason", "Internal error", "500", "0",
       "Remote Cloud upload did not complete (code 500)."},
      {"no answer", "", "0", "7",
       "Could not connect to Remote Cloud right now. Your backup is still saved safely on this device."},
  };
  for (const Case& c : cases) {
    Answer(c.answer, c.status, c.exit);
    reply = CallJson("POST", "/api/quarlo/backup/run-now",
                     R"({"uploadToCloud":true,"cloudEmail":"Me@Example.com"})");
    EXPECT_EQ(reply["cloudSaved"], false) << c.what;
    EXPECT_EQ(reply["cloudError"], c.note) << c.what;
    EXPECT_EQ(reply["status"], "warning") << c.what;
    EXPECT_EQ(reply["message"], "Backup saved safely on this device (" +
                                    reply["fileName"].get<std::string>() + "). Remote Cloud note: " + c.note)
        << c.what;
  }
  // The request e-mail is lower-cased before it is sent with the upload.
  EXPECT_EQ(LastCall().second["email"], "me@example.com");
}

}  // namespace
}  // namespace quarlo::testing
