// The child-process runner against the helper program tests/fixtures/test_child.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

std::string Helper() {
  std::string path = GetEnv("QUARLO_TEST_HELPER");
  if (path.empty()) path = JoinPath(AppDir(), "test_child");  // run by hand from the build
  return path;
}

ProcessOptions Args(std::vector<std::string> rest) {
  ProcessOptions options;
  options.argv = {Helper()};
  options.argv.insert(options.argv.end(), rest.begin(), rest.end());
  return options;
}

TEST(PlatformProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> awkward = {
      "two words", "\"double\" 'single'", "$HOME ${PATH} `id` $(id)", "a;b|c&d>e<f",
      "*?[x]~",    "back\\slash",          "Gr\u00fc\u00dfe \u65e5\u672c \U0001F3A7",
      "",          "line1\nline2",         "--flag=value"};
  std::vector<std::string> args = {"echo"};
  args.insert(args.end(), awkward.begin(), awkward.end());
  ProcessResult result = RunProcess(Args(args), 10000);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  std::string expected;
  for (const std::string& arg : awkward) expected += arg + "\n";
  EXPECT_EQ(result.output, expected);
}

TEST(PlatformProcess, ExitCodesAndStderrRouting) {
  for (int code : {0, 1, 7, 255}) {
    ProcessResult result = RunProcess(Args({"exit", std::to_string(code)}), 10000);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, code);
  }
  ProcessResult joined = RunProcess(Args({"stderr", "to the error stream"}), 10000);
  EXPECT_EQ(joined.output, "to the error stream\n");

  ProcessOptions discard = Args({"stderr", "lost"});
  discard.joinStderr = false;
  EXPECT_EQ(RunProcess(discard, 10000).output, "");

  ProcessOptions quiet = Args({"echo", "lost too"});
  quiet.captureOutput = false;
  ProcessResult silent = RunProcess(quiet, 10000);
  EXPECT_TRUE(silent.started);
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_EQ(silent.output, "");
}

TEST(PlatformProcess, MissingProgramIsNotStarted) {
  // A plain text file, once without and once with the execute bit: neither is a
  // program, and nothing may hand the second one to a shell.
  std::string base = GetEnv("TMPDIR").empty() ? "/tmp" : GetEnv("TMPDIR");
  std::string text = JoinPath(base, "quarlo-not-a-program-" + std::to_string(TickMs()));
  std::ofstream(text) << "echo started\n";
  std::string script = text + "-x";
  std::ofstream(script) << "echo started\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  for (const std::string& program :
       {std::string("quarlo-no-such-program"), std::string("/nonexistent/folder/prog"), text,
        script, std::string("")}) {
    ProcessOptions options;
    options.argv = {program};
    EXPECT_EQ(ChildProcess::Start(options), nullptr) << program;
    ProcessResult result = RunProcess(options, 1000);
    EXPECT_FALSE(result.started) << program;
    EXPECT_EQ(result.output, "");
  }
  EXPECT_FALSE(StartDetached({"quarlo-no-such-program"}));
  EXPECT_FALSE(StartDetached({script}));
  std::filesystem::remove(text);
  std::filesystem::remove(script);
}

TEST(PlatformProcess, WorkFolderMissingMeansNotStarted) {
  ProcessOptions options = Args({"exit", "0"});
  options.workFolder = "/nonexistent/folder";
  EXPECT_EQ(ChildProcess::Start(options), nullptr);
}

TEST(PlatformProcess, NoDescriptorLeaksIntoChild) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // A descriptor without close-on-exec, as a library might leave one.
  boost::asio::ip::tcp::socket plain(io, boost::asio::ip::tcp::v4());
  ProcessResult result = RunProcess(Args({"fds"}), 10000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.output, "");
}

TEST(PlatformProcess, DetachedStart) {
  EXPECT_TRUE(StartDetached({Helper(), "exit", "0"}));
}

TEST(PlatformProcess, LargeOutputIsReadWhole) {
  const std::size_t size = 5 * 1024 * 1024 + 17;
  ProcessResult result = RunProcess(Args({"big", std::to_string(size)}), 30000);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output.size(), size);

  // Wait alone must not deadlock on a child whose output overfills the pipe.
  auto child = ChildProcess::Start(Args({"big", std::to_string(size)}));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Wait(), 0);
  std::string output;
  while (child->ReadAvailable(output, 1 << 20) > 0) {
  }
  EXPECT_EQ(output.size(), size);
}

TEST(PlatformProcess, TimeLimitEndsChild) {
  std::uint64_t start = TickMs();
  ProcessResult result = RunProcess(Args({"sleep", "20000"}), 300);
  std::uint64_t took = TickMs() - start;
  ASSERT_TRUE(result.started);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitCode, 128 + 15);
  EXPECT_EQ(result.output, "");
  EXPECT_LT(took, 5000u);

  // A child that ignores the request is killed after the grace.
  auto stubborn = ChildProcess::Start(Args({"ignore-term", "20000"}));
  ASSERT_NE(stubborn, nullptr);
  SleepMs(100);  // let it install its handler
  stubborn->Terminate(200);
  EXPECT_FALSE(stubborn->IsRunning());
  EXPECT_EQ(stubborn->Wait(), 128 + 9);
}

TEST(PlatformProcess, ChildReadsAndRunsToEnd) {
  auto child = ChildProcess::Start(Args({"sleep", "150"}));
  ASSERT_NE(child, nullptr);
  EXPECT_GT(child->Pid(), 0);
  EXPECT_TRUE(child->IsRunning());
  std::string output;
  EXPECT_EQ(child->ReadAvailable(output, 8192), 0u);
  std::uint64_t deadline = TickMs() + 10000;
  while (output.find("woke\n") == std::string::npos && TickMs() < deadline) {
    child->ReadSome(output, 100);
  }
  EXPECT_EQ(output, "woke\n");
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_FALSE(child->IsRunning());
}

}  // namespace
}  // namespace quarlo::platform
