// The child-process runner against the helper program tests/fixtures/test_child.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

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

std::filesystem::path FreshFolder(const std::string& prefix) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (prefix + std::to_string(::getpid()) + "-" + std::to_string(TickMs()));
  std::filesystem::create_directories(folder);
  return folder;
}

// True while process `pid` runs (not a zombie) with `tag` among its arguments, so a
// reused pid never passes for the process a test started.
bool RunningWithTag(int pid, const std::string& tag) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') {
    return false;
  }
  std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return args.find(tag) != std::string::npos;
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  std::uint64_t deadline = TickMs() + static_cast<std::uint64_t>(timeoutMs);
  while (!condition()) {
    if (TickMs() >= deadline) return false;
    SleepMs(10);
  }
  return true;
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

  // A budget keeps the first bytes; the child still writes everything and ends well.
  ProcessOptions budgeted = Args({"big", std::to_string(size)});
  budgeted.outputBudget = 1000;
  result = RunProcess(budgeted, 30000);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output.size(), 1000u);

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

TEST(PlatformProcess, StopAllChildrenEndsOwnedChildrenAndHoldsOffNewOnes) {
  std::filesystem::path folder = FreshFolder("quarlo-stop-all-");
  const std::string detachedMark = (folder / "detached-finished").string();
  ASSERT_TRUE(StartDetached({Helper(), "touch", "600", detachedMark}));

  auto polite = ChildProcess::Start(Args({"sleep", "60000"}));
  auto stubborn = ChildProcess::Start(Args({"ignore-term", "60000"}));
  ASSERT_NE(polite, nullptr);
  ASSERT_NE(stubborn, nullptr);
  // A caller blocked in RunProcess without a time limit, as a handler waits on curl.
  ProcessResult waited;
  std::thread waiter([&] { waited = RunProcess(Args({"sleep", "60000"}), 0); });
  SleepMs(150);  // the stubborn child installs its handler; the waiter's child starts

  {
    std::unique_ptr<ChildStartHold> hold = StopAllChildren(200);
    waiter.join();  // returns because its child was ended, not because it finished
    EXPECT_TRUE(waited.started);
    EXPECT_FALSE(waited.timedOut);
    EXPECT_EQ(waited.exitCode, 128 + SIGTERM);
    EXPECT_FALSE(polite->IsRunning());
    EXPECT_EQ(polite->Wait(), 128 + SIGTERM);
    EXPECT_EQ(stubborn->Wait(), 128 + SIGKILL);

    // Nothing new starts while the hold lives.
    EXPECT_EQ(ChildProcess::Start(Args({"exit", "0"})), nullptr);
    EXPECT_FALSE(RunProcess(Args({"exit", "0"}), 1000).started);
  }
  ProcessResult after = RunProcess(Args({"exit", "3"}), 10000);
  EXPECT_TRUE(after.started);
  EXPECT_EQ(after.exitCode, 3);

  // A detached program is not the engine's: it ran on to its end.
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(detachedMark); }, 10000));
  std::filesystem::remove_all(folder);
}

TEST(PlatformProcessDeathTest, ChildOutlivesItsStartingThreadButNotTheProcess) {
  // Re-run the test binary for the dying process, so it starts with one thread and
  // the runner's state of its own.
  // That process runs this test from its start: the folder reaches it by the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string shared = GetEnv("QUARLO_TEST_ORPHAN_DIR");
  if (shared.empty()) {
    shared = FreshFolder("quarlo-orphan-").string();
    SetEnv("QUARLO_TEST_ORPHAN_DIR", shared);
  }
  const std::filesystem::path folder = shared;
  const std::string tag = folder.filename().string();
  const std::string pidFile = (folder / "child.pid").string();

  EXPECT_EXIT(
      {
        // Started from a thread that ends at once, as a connection thread does
        // when it has been idle.
        std::unique_ptr<ChildProcess> child;
        std::thread([&] { child = ChildProcess::Start(Args({"sleep", "60000", tag})); }).join();
        SleepMs(300);
        if (!child || !child->IsRunning()) {
          std::fputs("the child ended with the thread that started it\n", stderr);
          std::_Exit(1);
        }
        std::ofstream(pidFile) << child->Pid();
        ::kill(::getpid(), SIGKILL);  // the engine dies without any shutdown
      },
      ::testing::KilledBySignal(SIGKILL), "");

  int pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitFor([&] { return !RunningWithTag(pid, tag); }, 5000))
      << "the child kept running after its parent was killed";
  if (RunningWithTag(pid, tag)) ::kill(pid, SIGKILL);
  SetEnv("QUARLO_TEST_ORPHAN_DIR", "");
  std::filesystem::remove_all(folder);
}

TEST(PlatformProcess, FilesHeldOpenNamesOnlyFilesAWriterHolds) {
  std::filesystem::path folder = FreshFolder("quarlo-held-");
  std::filesystem::create_directories(folder / "sub");
  std::ofstream(folder / "free.tmp") << "nobody writes this";
  auto writer = ChildProcess::Start(Args({"hold", (folder / "held.tmp").string(), "60000"}));
  auto deeper = ChildProcess::Start(Args({"hold", (folder / "sub" / "x.tmp").string(), "60000"}));
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(deeper, nullptr);
  for (ChildProcess* child : {writer.get(), deeper.get()}) {
    std::string output;
    EXPECT_TRUE(WaitFor([&] { child->ReadSome(output, 50); return output == "holding\n"; },
                        10000));
  }

  // Another spelling of the folder finds the same files.
  std::string relative = (folder / "sub" / "..").string();
  EXPECT_EQ(FilesHeldOpen(relative), std::vector<std::string>{"held.tmp"});
  writer->Terminate(200);
  EXPECT_EQ(FilesHeldOpen(folder.string()), std::vector<std::string>{});
  EXPECT_EQ(FilesHeldOpen((folder / "missing").string()), std::vector<std::string>{});
  deeper->Terminate(200);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quarlo::platform
