// The win32 platform layer under Wine: arguments reach a child unchanged through the
// command line, the runner's time limit, output budget, joined stderr and exit codes,
// the CNG digests against published vectors, and files under a Unicode name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/platform.h"
#include "suite/backup/backup.h"

namespace quarlo::platform {
namespace {

// argv_echo.exe is built beside this test program.
std::string EchoProgram() { return JoinPath(AppDir(), "argv_echo.exe"); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The arguments as the child's C runtime split them.
std::vector<std::string> EchoedArguments(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.argv = {EchoProgram(), "echo"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  ProcessResult run = RunProcess(options, 20000);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> lines = Lines(run.output);
  std::vector<std::string> seen;
  if (lines.empty()) return seen;
  std::size_t count = std::stoul(lines[0]);
  for (std::size_t i = 1; i <= count; ++i) {
    seen.push_back(i < lines.size() ? HexDecode(lines[i]).value_or("<bad hex>") : "");
  }
  return seen;
}

TEST(Win32Process, EachArgumentArrivesUnchanged) {
  const std::vector<std::string> cases = {
      "plain",
      "two words",
      "",
      "tab\there",
      "\"quoted\"",
      "say \"hi\" now",
      "ends with a quote\"",
      "back\\slash",
      "C:\\Program Files\\App\\",  // trailing backslash, with a blank: doubled
      "trailing\\",                // trailing backslash, no blank: left alone
      "\\\\server\\share",
      "one\\\"quote",     // a backslash before a quote
      "two\\\\\"quotes",  // two backslashes before a quote
      "\\\"",
      "line\nbreak",
      "%PATH% & | < > ^ ! ' ` $x",
      "Gr\u00fc\u00dfe \u65e5\u672c \u2014 \U0001F3A7",
      "-Command",
  };
  EXPECT_EQ(EchoedArguments(cases), cases);
  // Several empty arguments in a row keep their places.
  EXPECT_EQ(EchoedArguments({"", "", "x", ""}), (std::vector<std::string>{"", "", "x", ""}));
}

TEST(Win32Process, ExitCodesJoinedStderrAndMissingPrograms) {
  ProcessOptions options;
  options.argv = {EchoProgram(), "exit", "7"};
  ProcessResult run = RunProcess(options, 20000);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 7);

  options.argv = {EchoProgram(), "stderr", "err"};
  run = RunProcess(options, 20000);
  EXPECT_NE(run.output.find("err"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("out"), std::string::npos) << run.output;
  options.joinStderr = false;
  run = RunProcess(options, 20000);
  EXPECT_EQ(run.output, "out");

  options.argv = {JoinPath(AppDir(), "no_such_program.exe")};
  EXPECT_FALSE(RunProcess(options, 1000).started);
  options.argv = {"no-such-program-anywhere"};
  EXPECT_FALSE(RunProcess(options, 1000).started);
  options.argv = {EchoProgram(), "exit", "0"};
  options.workFolder = JoinPath(AppDir(), "no_such_folder");
  EXPECT_FALSE(RunProcess(options, 1000).started);
}

TEST(Win32Process, TimeLimitEndsTheChildAndLargeOutputComesWhole) {
  ProcessOptions options;
  options.argv = {EchoProgram(), "sleep", "60000"};
  std::uint64_t before = TickMs();
  ProcessResult run = RunProcess(options, 1500);
  EXPECT_TRUE(run.timedOut);
  EXPECT_NE(run.exitCode, 0);
  EXPECT_LT(TickMs() - before, 15000u);

  // More than a pipe holds: read while the child writes, never blocked.
  options.argv = {EchoProgram(), "big", "3000000"};
  run = RunProcess(options, 30000);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output.size(), 3000000u);

  // A budget keeps the first bytes and still lets the child finish.
  options.outputBudget = 1000;
  run = RunProcess(options, 30000);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output.size(), 1000u);
}

TEST(Win32Process, StopAllChildrenEndsThemAndRefusesNewStarts) {
  ProcessOptions options;
  options.argv = {EchoProgram(), "sleep", "60000"};
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->IsRunning());
  {
    auto hold = StopAllChildren(200);
    EXPECT_FALSE(child->IsRunning());
    EXPECT_FALSE(ChildProcess::Start(options));
  }
  options.argv = {EchoProgram(), "exit", "3"};
  EXPECT_EQ(RunProcess(options, 20000).exitCode, 3);
}

TEST(Win32Crypto, PublishedVectors) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 4231, test case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a key of zeros.
  EXPECT_EQ(HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(RandomBytes(48).size(), 48u);
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}

// The backup envelope without OpenSSL: the same file as the Linux build and an
// independent reading give, for a body large enough to be sealed on several threads.
TEST(Win32Crypto, BackupEnvelopeMatchesTheOtherBuilds) {
  std::string plaintext(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < plaintext.size(); ++i) {
    plaintext[i] = static_cast<char>((i * 7 + 3) & 255);
  }
  std::string salt, nonce;
  for (int i = 0; i < 16; ++i) salt += static_cast<char>(i);
  for (int i = 16; i < 32; ++i) nonce += static_cast<char>(i);
  std::string envelope =
      backup::SealBackupEnvelopeWith(plaintext, "pass phrase \xC3\xA9", salt, nonce);
  EXPECT_EQ(Sha256Hex(envelope),
            "df1c57dcec92d82d5af21ee75374bb5c78ac92601083662fbbd14bfcbcddee7c");
  std::string opened, error;
  ASSERT_TRUE(backup::OpenBackupEnvelope(envelope, "pass phrase \xC3\xA9", opened, error))
      << error;
  EXPECT_EQ(opened, plaintext);
  envelope[200] = envelope[200] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(backup::OpenBackupEnvelope(envelope, "pass phrase \xC3\xA9", opened, error));
}

// Shell script updates are checked through CNG: a signature made with OpenSSL by a
// throwaway key holds, and one flipped bit, another message or a short one do not.
TEST(Win32Crypto, RsaSignaturesFromOpenSsl) {
  const std::string modulus = *HexDecode(
      "b5ceb1c9b5b820ab2d1bec00238cea90d5e6d00a27ab3d010eacf754656cd5a5"
      "bbbb5e7b4d8feca0d98fd3a1e7d506f2b96a57ae5551490aec973915d0e1c7ac"
      "cd7b73d54f601ac03e53835e675b8585c8f833b356399359b761f73f5f95286b"
      "82039747c792f1ed5d6153afb62642ce44dff1e33c0cb70a44339259fc1f5cad"
      "2128ba5869523e0b145351691301196cbfb070eeab9e75e91a106b41b2c1a704"
      "d14bc93807ea19c696007f93bdb7eae04ea2606eb79cefbb26770db98b599263"
      "5ed91f249793a3a40d40b20e9097a7642df4f4508f106b766cc880f040e93082"
      "661a8d81b211735f64167ca9d93d39d05710a520e6ce1e7828282c7c1fe0a199");
  std::string signature = *HexDecode(
      "2a7054c49f9e57fe6c2fee2d86ac74006cb5c2cd493cc9978ea728c503b10a48"
      "ef4590a5d045e12fde48fe38375cae03e4efb84e770fd736c789046b4481e9dc"
      "51b4341dbeaa825e0b05c03d818416088d909af18a2b83f1a49736f8d7300596"
      "7d4a84411c8b2fd4641a05f9a5724a21a59055da79032da04a708c0175e4f07d"
      "e49b633b6fce7ef5546aae103404b4e9a6ff5b5a0c32628be46ee329ff76e0e5"
      "b43ed50df5f5f5e74a000ae2edddbfa524fc89c85874201d0edbaa97e5847281"
      "b34f070921f0d589af929b9875b74eba1e016bd920d5b9e99c1df79c859e5992"
      "02bd1805d2c46db2b47b4f042b4e95293c1342ef504aad37fd7102a8d6833211");
  const std::string exponent("\x01\x00\x01", 3);
  EXPECT_TRUE(VerifyRsaSha256Signature(modulus, exponent, "QRLSHELL1|abc", signature));
  EXPECT_FALSE(VerifyRsaSha256Signature(modulus, exponent, "QRLSHELL1|abd", signature));
  EXPECT_FALSE(VerifyRsaSha256Signature(modulus, exponent, "QRLSHELL1|abc", signature.substr(1)));
  signature[100] = static_cast<char>(signature[100] ^ 0x04);
  EXPECT_FALSE(VerifyRsaSha256Signature(modulus, exponent, "QRLSHELL1|abc", signature));
}

TEST(Win32Files, AtomicReplaceListingAndHeldFiles) {
  // A name outside the ANSI code page: every call must take UTF-8.
  std::string folder =
      JoinPath(AppDir(), "files_test_Gr\u00fc\u00dfe_\u65e5\u672c_" + std::to_string(TickMs()));
  ASSERT_TRUE(CreateFolders(JoinPath(folder, "a\\b")));
  std::string target = JoinPath(folder, "data.json");
  for (const char* text : {"first", "second version"}) {
    std::string temp = target + ".tmp";
    auto file = WritableFile::Create(temp, true);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write(text));
    ASSERT_TRUE(file->Sync());
    file.reset();
    ASSERT_TRUE(RenameFile(temp, target));
  }
  EXPECT_EQ(FileSize(target), 14u);
  EXPECT_EQ(ReadFileBytes(target), "second version");
  EXPECT_TRUE(MakeOwnerOnly(target));
  {
    // A reader keeps its handle while the file is replaced under it.
    auto reader = ReadOnlyFile::Open(target);
    ASSERT_TRUE(reader);
    EXPECT_EQ(FilesHeldOpen(folder), std::vector<std::string>{"data.json"});
  }
  EXPECT_TRUE(FilesHeldOpen(folder).empty());
  std::vector<FolderEntry> entries = ListFolder(folder);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(RemoveFile(target));
  EXPECT_FALSE(FileExists(target));
  EXPECT_TRUE(FolderExists(JoinPath(folder, "a")));
}

}  // namespace
}  // namespace quarlo::platform
