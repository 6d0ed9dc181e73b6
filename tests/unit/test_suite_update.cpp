// The update check against the loopback fake vendor with the real curl: the manifest
// in every shape, verified and refused downloads, the shell script update with a test
// signing key, version comparison, and the apply script run by /bin/sh on a stand-in
// app folder.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "test_suite_update_vendor.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// Prefix joined to a digest before signing; the "without the label" case shows that a signature
// over the bare digest is refused.
constexpr std::string_view kShellLabel = "QRLSHELL1|";

// A 2048-bit test key that signs shell script digests as the vendor would.
class TestSigningKey {
 public:
  // Each construction generates a fresh 2048-bit key, so a temporary TestSigningKey() signs with a
  // key that differs from SigningKey().
  TestSigningKey() : key_(EVP_RSA_gen(2048)) {}
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  // The modulus as minimal big-endian bytes, hex encoded (256 bytes, or 512 hex digits, for this
  // key size); SetUp places it in the options so the manager checks against this key.
  std::string ModulusHex() const {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(n);
    return HexEncode(bytes);
  }
  // The signature as hex over an arbitrary message.
  std::string Sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // A null output buffer asks only for the signature size; the second call writes it, and substr
    // keeps just the length that call reports.
    EVP_DigestSign(ctx, nullptr, &length, nullptr, 0);
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return HexEncode(signature.substr(0, length));
  }
  // Signs the label plus the hex digest, the exact message the manager is expected to verify.
  std::string SignDigest(const std::string& digest) const {
    return Sign(std::string(kShellLabel) + digest);
  }

 private:
  EVP_PKEY* key_;
};

// True once the file exists (a detached program writes it), within 5 s.
bool WaitForFile(const fs::path& path) {
  // At most 200 polls of 25 ms, which is about 5 s; the check after the loop decides, so a file
  // that appears during the last sleep still counts.
  for (int i = 0; i < 200 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return fs::exists(path);
}

// Allocated once and never freed, so every test in the process shares one key and pays the
// generation cost once.
const TestSigningKey& SigningKey() {
  static const TestSigningKey* key = new TestSigningKey;
  return *key;
}

class SuiteUpdateTest : public SuiteTest {
 protected:
  void SetUp() override {
    SuiteTest::SetUp();
    curlShim_ = false;  // the real curl against the loopback vendor
    ASSERT_GT(vendor_.Port(), 0) << "fake vendor did not start";
    // Points the manager's API base at the loopback vendor; TearDown drops this override only
    // after SuiteTest::TearDown has run.
    vendorEnv_ = std::make_unique<EnvOverride>("QUARLO_API_BASE", vendor_.Url("").c_str());
    options_.updateSigningModulusHex = SigningKey().ModulusHex();
    options_.backgroundDelayMs = 60'000;  // rounds run only when a test calls them
  }
  void TearDown() override {
    SuiteTest::TearDown();
    vendorEnv_.reset();
  }

  // Each call makes a fresh GET of the information reply, so it reflects the state after the
  // latest round.
  Json UpdateInfo() { return CallJson("GET", "/api/quarlo/info")["update"]; }
  std::string Status() { return UpdateInfo()["status"].get<std::string>(); }
  // Sorted so tests can compare against a literal list; directory_iterator throws if the updates
  // folder is absent.
  std::vector<std::string> UpdateFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(appDir_ / "updates")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  FakeVendor vendor_;
  std::unique_ptr<EnvOverride> vendorEnv_;
};

const std::string kNewProgram = "#!/bin/sh\necho new program\n";

TEST(SuiteVersions, CompareByThreeNumericParts) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"v1.2.0", "1.2.0", 0},
      {"1.2", "1.2.0", 0},
      {" V1.2.0 ", "1.2.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"1.2.0.9", "1.2.0", 0},
      {"1.2.x", "1.2.0", 0},
      {"2", "1.99.99", 1},
      {"1.3 beta", "1.3.0", 0},
      {"", "0.0.0", 0},
      {"99999999999999999999.0", "1.0", -1},
  };
  // -1, 0 or 1. From the cases: missing parts count as 0 ("1.2" = "1.2.0"), parts after the third
  // are ignored, parts are compared as numbers ("1.10.0" > "1.9.9"), and a part too large to read
  // ranks below "1.0".
  for (const Case& c : cases) {
    EXPECT_EQ(TQuarloManager::CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST_F(SuiteUpdateTest, VerifiedDownloadIsReadyToRestartAndStopsFurtherChecks) {
  // The padded version and upper-case digest expect the manager to trim the version and compare
  // digests without regard to case.
  vendor_.SetManifest({{"latest_version", " 1.3.0 "},
                       {"release_notes", "Faster feeds"},
                       {"binary_update_url", vendor_.Url("/__files/new.bin")},
                       {"binary_sha256", UpperAscii(Sha256Hex(kNewProgram))}},
                      {{"new.bin", Base64Encode(kNewProgram)}});
  // The apply script must name this program path as the file to replace.
  options_.programFile = (appDir_ / "quarlo-pod").string();
  Manager().SyncRound();

  Json update = UpdateInfo();
  EXPECT_EQ(update["status"], "ready_to_restart");
  EXPECT_EQ(update["latestVersion"], "1.3.0");
  EXPECT_EQ(update["releaseNotes"], "Faster feeds");
  EXPECT_TRUE(update["readyToRestart"].get<bool>());
  // The file name joins the app name, the trimmed version and the platform.
  const fs::path downloaded = appDir_ / "updates" / "quarlo-podcasts_1.3.0_linux64.bin";
  EXPECT_EQ(ReadText(downloaded), kNewProgram);
  std::string script = ReadText(appDir_ / "updates" / "apply_update.sh");
  EXPECT_NE(script.find(downloaded.string()), std::string::npos);
  EXPECT_NE(script.find((appDir_ / "quarlo-pod").string()), std::string::npos);
  Json alerts = FileJson("quarlo_notifications.json");
  ASSERT_TRUE(alerts.is_array() && !alerts.empty()) << alerts;
  EXPECT_EQ(alerts[0]["title"], "Quarlo Pod: Podcasts & Audio Update Ready (v1.3.0)");

  // While the script waits, rounds make no further manifest request.
  Manager().SyncRound();
  // Counts every logged request ending in /update-manifest; 1 means the second round skipped the
  // check.
  EXPECT_EQ(vendor_.Requests("/update-manifest"), 1);

  // Launched (here the script is gone, so nothing runs): the next round checks again.
  fs::remove(appDir_ / "updates" / "apply_update.sh");
  // With the script removed nothing runs, yet readyToRestart is still cleared and checks resume.
  Manager().LaunchPendingUpdate();
  EXPECT_FALSE(UpdateInfo()["readyToRestart"].get<bool>());
  Manager().SyncRound();
  EXPECT_EQ(vendor_.Requests("/update-manifest"), 2);
}

TEST_F(SuiteUpdateTest, LaunchRunsThePendingScriptOnceDetached) {
  vendor_.SetManifest({{"latest_version", "1.3.0"},
                       {"binary_update_url", vendor_.Url("/__files/new.bin")},
                       {"binary_sha256", Sha256Hex(kNewProgram)}},
                      {{"new.bin", Base64Encode(kNewProgram)}});
  Manager().SyncRound();
  ASSERT_EQ(Status(), "ready_to_restart");
  // Stand in for the written script: it only records that it ran.
  const fs::path marker = root_ / "launched";
  WriteText(appDir_ / "updates" / "apply_update.sh", "echo run >> '" + marker.string() + "'\n");
  Manager().LaunchPendingUpdate();
  // Called twice, but the marker must hold a single "run" line, so the second call must not start
  // the script again.
  Manager().LaunchPendingUpdate();
  EXPECT_TRUE(WaitForFile(marker));
  // Gives a duplicate run time to append before the marker is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadText(marker), "run\n");
  EXPECT_EQ(Status(), "ready_to_restart");
  // After launch the status stays ready_to_restart while readyToRestart turns false.
  EXPECT_FALSE(UpdateInfo()["readyToRestart"].get<bool>());
}

TEST_F(SuiteUpdateTest, ManifestQueryNamesThisAppPlatformAndVersion) {
  Manager().SyncRound();
  Json log = ParsedJson(vendor_.Send("GET", "/__log"));
  // Exactly one request reached the vendor in the round.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/api/suite/quarlo-podcasts/update-manifest");
  // The query carries the platform and the version the fixture runs as, 1.2.0.
  EXPECT_EQ(log[0]["query"], "os=linux64&current=1.2.0");
  EXPECT_EQ(Status(), "up_to_date");
}

TEST_F(SuiteUpdateTest, RefusedDownloadsLeaveNoFileAndUpToDate) {
  struct Case {
    const char* name;
    std::string url;
    std::string digest;
  } cases[] = {
      {"digest differs", vendor_.Url("/__files/new.bin"), Sha256Hex("something else")},
      {"digest missing", vendor_.Url("/__files/new.bin"), ""},
      {"download fails", vendor_.Url("/__files/missing.bin"), Sha256Hex(kNewProgram)},
      {"not a web address", "file://" + (appDir_ / "ui" / "x").string(), Sha256Hex(kNewProgram)},
  };
  WriteText(appDir_ / "ui" / "x", kNewProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendor_.SetManifest(
        {{"latest_version", "1.3.0"}, {"binary_update_url", c.url}, {"binary_sha256", c.digest}},
        {{"new.bin", Base64Encode(kNewProgram)}});
    Manager().SyncRound();
    EXPECT_EQ(Status(), "up_to_date");
    EXPECT_FALSE(UpdateInfo()["readyToRestart"].get<bool>());
    // Every refused case must also leave the updates folder empty.
    EXPECT_EQ(UpdateFiles(), std::vector<std::string>{});
  }
}

TEST_F(SuiteUpdateTest, ManifestShapesGiveTheirStatus) {
  struct Case {
    const char* name;
    Json manifest;
    const char* status;
  } cases[] = {
      {"same version", {{"latest_version", "v1.2.0"}}, "up_to_date"},
      {"older", {{"latest_version", "1.1.9"}, {"binary_update_url", "http://x/"}}, "up_to_date"},
      {"members missing", Json::object(), "up_to_date"},
      {"not JSON", "<html>maintenance</html>", "up_to_date"},
      {"JSON but not an object", "[1,2]", "checking"},
      {"newer without an address", {{"latest_version", "1.3.0"}}, "checking"},
  };
  // All cases run in sequence on one manager; a non-object JSON reply and a newer version without
  // a download address leave "checking" instead of "up_to_date".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendor_.SetManifest(c.manifest);
    Manager().SyncRound();
    EXPECT_EQ(Status(), c.status);
  }
}

// The information reply gives the notes to every device: a long text is cut, never
// inside a character.
TEST_F(SuiteUpdateTest, LongReleaseNotesAreCutAtACharacter) {
  std::string notes = "a";
  // "a" plus 40000 two-byte characters makes 80001 bytes. The characters occupy the odd-even byte
  // pairs, so a cut at 65535 bytes ends right after a whole character.
  for (int i = 0; i < 40000; ++i) notes += "\u00e9";  // two bytes each
  // The version equals the running one, so only the notes change in the reply.
  vendor_.SetManifest({{"latest_version", "1.2.0"}, {"release_notes", notes}});
  Manager().SyncRound();
  EXPECT_EQ(UpdateInfo()["releaseNotes"], notes.substr(0, 65535));
}

TEST_F(SuiteUpdateTest, VendorDownIsOffline) {
  // Nothing is expected to answer on loopback port 9, so the round reports offline.
  EnvOverride down("QUARLO_API_BASE", "http://127.0.0.1:9");
  Manager().SyncRound();
  EXPECT_EQ(Status(), "offline");
}

TEST_F(SuiteUpdateTest, HostileVersionNamesAFileInsideTheUpdatesFolder) {
  vendor_.SetManifest({{"latest_version", "9.0/../../x y'$(id)"},
                       {"binary_update_url", vendor_.Url("/__files/new.bin")},
                       {"binary_sha256", Sha256Hex(kNewProgram)}},
                      {{"new.bin", Base64Encode(kNewProgram)}});
  Manager().SyncRound();
  EXPECT_EQ(Status(), "ready_to_restart");
  // Traced: each of '/', ' ', '\'', '$', '(' and ')' becomes '_', while dots remain, so
  // "9.0/../../x y'$(id)" yields "9.0_.._.._x_y___id_" before "_linux64.bin".
  EXPECT_EQ(UpdateFiles(),
            (std::vector<std::string>{"apply_update.sh",
                                      "quarlo-podcasts_9.0_.._.._x_y___id__linux64.bin"}));
  // The information reply still shows the version exactly as the manifest gave it.
  EXPECT_EQ(UpdateInfo()["latestVersion"], "9.0/../../x y'$(id)");
}

TEST_F(SuiteUpdateTest, ShellSignatureMustBeExactlyTheKeysOverTheDigest) {
  const std::string digest = Sha256Hex("console.log('shell')");
  const std::string good = SigningKey().SignDigest(digest);
  std::string flipped = good;
  // Changes one hex digit at position 100 of the good signature.
  flipped[100] = flipped[100] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string signature;
    bool valid;
  } cases[] = {
      {"valid", good, true},
      {"valid in upper case with blanks", "  " + UpperAscii(good) + "\n", true},
      {"one bit flipped", flipped, false},
      {"one byte short", good.substr(2), false},
      {"one byte long", "00" + good, false},
      {"over another digest", SigningKey().SignDigest(Sha256Hex("other")), false},
      {"without the label", SigningKey().Sign(digest), false},
      {"not below the modulus", std::string(512, 'f'), false},
      {"not hex", std::string(512, 'g'), false},
  };
  for (const Case& c : cases) {
    // Leading and trailing blanks and upper case are accepted. Removing or adding a leading byte
    // fails, so the length must match exactly. 512 'f' digits, all 0xff bytes, cannot lie below
    // the modulus.
    EXPECT_EQ(Manager().ShellSignatureValid(digest, c.signature), c.valid) << c.name;
  }
  // The built-in key does not accept what the test key signed.
  options_.updateSigningModulusHex.clear();
  // Dropping the manager makes the next check run without the test modulus.
  manager_.reset();
  EXPECT_FALSE(Manager().ShellSignatureValid(digest, good));
}

TEST_F(SuiteUpdateTest, SignedShellScriptReplacesTheInstalledOne) {
  const std::string shell = "// new shell\nwindow.quarloShell = 2;\n";
  const fs::path installed = appDir_ / "ui" / "quarlo-shell.js";
  WriteText(installed, "// old shell\n");
  auto announce = [&](const std::string& digest, const std::string& signature) {
    vendor_.SetManifest({{"latest_version", "1.2.0"},
                         {"live_shell_url", vendor_.Url("/__files/shell.js")},
                         {"live_shell_sha256", " " + UpperAscii(digest) + " "},
                         {"live_shell_sig", signature}},
                        {{"shell.js", Base64Encode(shell)}});
  };

  // A signature by another key, or a file that does not match the signed digest,
  // leaves the installed script as it was.
  announce(Sha256Hex(shell), TestSigningKey().SignDigest(Sha256Hex(shell)));
  // Signed by another key: the shell file is not even requested, as the zero count below shows.
  Manager().SyncRound();
  EXPECT_EQ(ReadText(installed), "// old shell\n");
  EXPECT_EQ(vendor_.Requests("/__files/shell.js"), 0);
  // A validly signed digest that the served file does not match also leaves the old script.
  announce(Sha256Hex("tampered"), SigningKey().SignDigest(Sha256Hex("tampered")));
  Manager().SyncRound();
  EXPECT_EQ(ReadText(installed), "// old shell\n");

  announce(Sha256Hex(shell), SigningKey().SignDigest(Sha256Hex(shell)));
  Manager().SyncRound();
  EXPECT_EQ(ReadText(installed), shell);
  // The temporary download is removed after the install.
  EXPECT_FALSE(fs::exists(appDir_ / "updates" / "quarlo-shell.tmp.js"));
  EXPECT_EQ(Status(), "up_to_date");

  // Already installed: not fetched again.
  int fetched = vendor_.Requests("/__files/shell.js");
  Manager().SyncRound();
  // An unchanged request count shows that an installed digest is not fetched again.
  EXPECT_EQ(vendor_.Requests("/__files/shell.js"), fetched);
}

// ---- the apply script ---------------------------------------------------------

// A new program that records the folder it was started in (whole, by a rename).
const std::string kRecordStart =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\" && pwd > s.tmp && mv s.tmp started\n";

class SuiteApplyScriptTest : public SuiteTest {
 protected:
  // A folder whose name holds every character a shell would read as syntax.
  fs::path AwkwardFolder() const { return root_ / "Pod app 'q' $HOME `id` \"x\" & ; *"; }

  // Starts "true" and waits for it, returning the pid of a process that has already ended, so the
  // script has nothing to wait for.
  static int EndedChildPid() {
    platform::ProcessOptions options;
    options.argv = {"true"};
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(options);
    int pid = child->Pid();
    child->Wait();
    return pid;
  }
};

TEST_F(SuiteApplyScriptTest, SwapsTheProgramKeepingItsModeStartsItAndDeletesItself) {
  const fs::path app = AwkwardFolder();
  const fs::path exe = app / "quarlo-pod";
  const fs::path fresh = app / "updates" / "quarlo-podcasts_1.3.0_linux64.bin";
  const fs::path script = app / "updates" / "apply_update.sh";
  WriteText(exe, "#!/bin/sh\necho old\n");
  fs::permissions(exe, fs::perms(0750));
  WriteText(fresh, kRecordStart);
  // The new file starts as 0600; the swapped program must end up with the old file's 0750 instead.
  fs::permissions(fresh, fs::perms(0600));
  WriteText(script, platform::UpdateScriptText(exe.string(), fresh.string(), script.string(),
                                               EndedChildPid()));

  platform::ProcessOptions run;
  run.argv = {"/bin/sh", script.string()};
  // Runs the script with a 20 s limit; the new program it starts writes "started" on its own,
  // hence the wait below.
  platform::ProcessResult result = platform::RunProcess(run, 20000);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  ASSERT_TRUE(WaitForFile(app / "started"));
  // The recorded folder matches the awkward name exactly, so every path in the script survived
  // quoting.
  EXPECT_EQ(Trim(ReadText(app / "started")), app.string());
  EXPECT_EQ(ReadText(exe), kRecordStart);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0750));
  // The old program is kept beside the new one as a .bak copy.
  EXPECT_EQ(ReadText(app / "quarlo-pod.bak"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(script));
}

TEST_F(SuiteApplyScriptTest, WaitsForTheEngineToEndBeforeTheSwap) {
  const fs::path app = root_ / "app2";
  const fs::path exe = app / "quarlo-pod";
  const fs::path fresh = app / "new.bin";
  const fs::path script = app / "apply_update.sh";
  WriteText(exe, "old");
  fs::permissions(exe, fs::perms(0700));
  // The new program notes whether the engine had finished when it started.
  WriteText(fresh,
            "#!/bin/sh\ncd \"$(dirname \"$0\")\"; cat engine-ended > s.tmp; mv s.tmp started\n");
  // The stand-in engine ends after a moment; it stays unreaped (a zombie) meanwhile.
  platform::ProcessOptions engine;
  // The engine writes "yes" only after a 1 s sleep, so a "yes" in "started" proves the script
  // waited for this pid.
  engine.argv = {"/bin/sh", "-c", "sleep 1; echo yes > '" + (app / "engine-ended").string() + "'"};
  std::unique_ptr<platform::ChildProcess> running = platform::ChildProcess::Start(engine);
  ASSERT_TRUE(running);
  WriteText(script, platform::UpdateScriptText(exe.string(), fresh.string(), script.string(),
                                               running->Pid()));

  platform::ProcessOptions run;
  run.argv = {"/bin/sh", script.string()};
  platform::ProcessResult result = platform::RunProcess(run, 30000);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  ASSERT_TRUE(WaitForFile(app / "started"));
  EXPECT_EQ(Trim(ReadText(app / "started")), "yes");
  // Reaps the engine once the test is done.
  running->Wait();
}

}  // namespace
}  // namespace quarlo::testing
