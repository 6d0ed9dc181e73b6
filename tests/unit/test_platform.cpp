// The platform layer's files, paths, environment, TCP probe and stop signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

// A fresh folder under the temp folder, deleted with everything in it.
class Sandbox {
 public:
  // The folder name joins TMPDIR (or /tmp when it is empty) with a number from std::random_device,
  // so two test runs rarely share a folder. A failed CreateFolders is reported, but construction
  // still goes on.
  Sandbox() {
    std::string base = GetEnv("TMPDIR").empty() ? "/tmp" : GetEnv("TMPDIR");
    root_ = JoinPath(base, "quarlo-platform-" + std::to_string(std::random_device{}()));
    EXPECT_TRUE(CreateFolders(root_));
  }
  // remove_all deletes the whole tree, so a test may leave files and subfolders behind in the
  // sandbox.
  ~Sandbox() { std::filesystem::remove_all(root_); }
  std::string Path(const std::string& name) const { return JoinPath(root_, name); }
  void Write(const std::string& name, const std::string& text) const {
    // Writes through a temporary binary stream, so the bytes land as given and any earlier content
    // is replaced.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    // Reads the whole file into one string; a missing file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};

TEST(PlatformPaths, JoinAndParent) {
  EXPECT_EQ(JoinPath("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(JoinPath("/a/b/", "c"), "/a/b/c");
  // A slash at the end of the base and one at the start of the name collapse into one separator.
  EXPECT_EQ(JoinPath("/a/b/", "/c"), "/a/b/c");
  EXPECT_EQ(JoinPath("", "c"), "c");
  EXPECT_EQ(ParentFolder("/a/b/c.txt"), "/a/b");
  // A trailing slash is ignored before the last part is cut, so "/a/b/" gives "/a", not "/a/b".
  EXPECT_EQ(ParentFolder("/a/b/"), "/a");
  EXPECT_EQ(ParentFolder("/a"), "/");
  EXPECT_EQ(ParentFolder("name"), "");
  EXPECT_EQ(AbsolutePath("/x/./y/../z"), "/x/z");
  // A relative path comes back absolute, anchored on the working folder.
  EXPECT_EQ(AbsolutePath("rel").front(), '/');

  std::string app = AppDir();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(app.front(), '/');
  // AppDir ends in a slash, so a file name can be appended or joined directly.
  EXPECT_EQ(app.back(), '/');
  EXPECT_TRUE(FolderExists(app));
}

TEST(PlatformFiles, FoldersFilesAndTimes) {
  Sandbox box;
  std::string deep = box.Path("one/two/three");
  EXPECT_FALSE(FolderExists(deep));
  EXPECT_TRUE(CreateFolders(deep));
  EXPECT_TRUE(FolderExists(deep));
  EXPECT_TRUE(CreateFolders(deep));  // already there
  EXPECT_FALSE(FileExists(deep));

  box.Write("one/data.bin", "12345");
  // A file in the middle of the path makes CreateFolders fail rather than report success.
  EXPECT_FALSE(CreateFolders(box.Path("one/data.bin/sub")));  // a file is in the way
  EXPECT_TRUE(FileExists(box.Path("one/data.bin")));
  EXPECT_EQ(FileSize(box.Path("one/data.bin")), 5u);
  EXPECT_EQ(FileSize(box.Path("one")), std::nullopt);
  EXPECT_EQ(FileSize(box.Path("missing")), std::nullopt);

  // Setting and then reading the time returns the same whole second.
  EXPECT_TRUE(SetFileModifiedTime(box.Path("one/data.bin"), 1700000000));
  EXPECT_EQ(FileModifiedTime(box.Path("one/data.bin")), 1700000000);
  EXPECT_EQ(FileModifiedTime(box.Path("missing")), std::nullopt);
  EXPECT_FALSE(SetFileModifiedTime(box.Path("missing"), 1700000000));

  EXPECT_TRUE(RemoveFile(box.Path("one/data.bin")));
  EXPECT_FALSE(FileExists(box.Path("one/data.bin")));
  // Removing a file a second time fails, because it no longer exists.
  EXPECT_FALSE(RemoveFile(box.Path("one/data.bin")));
}

TEST(PlatformFiles, RenameReplacesTarget) {
  Sandbox box;
  box.Write("new.json", "{\"v\":2}");
  box.Write("live.json", "{\"v\":1}");
  // Renaming onto an existing file replaces it. Renaming a source that is already gone fails.
  EXPECT_TRUE(RenameFile(box.Path("new.json"), box.Path("live.json")));
  EXPECT_EQ(box.Read("live.json"), "{\"v\":2}");
  EXPECT_FALSE(FileExists(box.Path("new.json")));
  EXPECT_FALSE(RenameFile(box.Path("new.json"), box.Path("other.json")));
}

TEST(PlatformFiles, ListFolder) {
  Sandbox box;
  box.Write("a.mp3", "abc");
  box.Write("Gr\u00fc\u00dfe.txt", "");
  ASSERT_TRUE(CreateFolders(box.Path("sub")));
  // Path("") names the sandbox root itself. The count of 3 shows that "." and ".." are not listed.
  auto entries = ListFolder(box.Path(""));
  ASSERT_EQ(entries.size(), 3u);
  std::map<std::string, FolderEntry> byName;
  for (const auto& entry : entries) byName[entry.name] = entry;
  ASSERT_EQ(byName.count("a.mp3"), 1u);
  EXPECT_FALSE(byName["a.mp3"].isFolder);
  EXPECT_EQ(byName["a.mp3"].size, 3u);
  // The time is in seconds since the epoch and has been filled in, not left at zero.
  EXPECT_GT(byName["a.mp3"].modifiedTime, 1600000000);
  EXPECT_TRUE(byName["sub"].isFolder);
  // A non-ASCII file name comes back byte for byte.
  EXPECT_EQ(byName.count("Gr\u00fc\u00dfe.txt"), 1u);
  EXPECT_TRUE(ListFolder(box.Path("missing")).empty());
}

TEST(PlatformFiles, ReadOnlyFileReadsAndSeeks) {
  Sandbox box;
  box.Write("f.bin", "0123456789");
  EXPECT_EQ(ReadOnlyFile::Open(box.Path("missing")), nullptr);
  EXPECT_EQ(ReadOnlyFile::Open(box.Path("")), nullptr);  // a folder
  auto file = ReadOnlyFile::Open(box.Path("f.bin"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), 10u);
  char buffer[16];
  ASSERT_TRUE(file->Seek(6));
  // Seek(6) on 10 bytes leaves 4. A 16-byte read returns those 4, and the next read returns 0 at
  // the end.
  EXPECT_EQ(file->Read(buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file->Read(buffer, sizeof(buffer)), 0);
}

// The system reads a path up to its first NUL: a call given "victim.json\0.tmp" must
// not reach victim.json.
TEST(PlatformFiles, APathWithANulNamesNoFile) {
  Sandbox box;
  box.Write("victim.json", "kept");
  box.Write("other.json", "other");
  // The explicit length keeps the NUL and ".tmp" inside the string, where a plain literal would
  // stop at the NUL. Each call below must refuse the whole path rather than act on victim.json.
  const std::string cut = box.Path("victim.json") + std::string("\0.tmp", 5);
  EXPECT_FALSE(FileExists(cut));
  EXPECT_EQ(FileSize(cut), std::nullopt);
  EXPECT_EQ(ReadOnlyFile::Open(cut), nullptr);
  EXPECT_EQ(WritableFile::Create(cut, true), nullptr);
  EXPECT_FALSE(RenameFile(box.Path("other.json"), cut));
  EXPECT_FALSE(RenameFile(cut, box.Path("moved.json")));
  EXPECT_FALSE(RemoveFile(cut));
  EXPECT_FALSE(MakeOwnerOnly(cut));
  EXPECT_EQ(box.Read("victim.json"), "kept");
  EXPECT_EQ(box.Read("other.json"), "other");
  // The same rule holds for folders: nothing before the NUL, "made", may be created.
  EXPECT_FALSE(CreateFolders(box.Path("made") + std::string("\0/sub", 5)));
  EXPECT_FALSE(FolderExists(box.Path("made")));
}

// Only a regular file is opened for reading, and at once: a device never ends and a
// pipe would wait for a writer.
TEST(PlatformFiles, ReadOnlyFileOpensOnlyRegularFiles) {
  Sandbox box;
  const std::string fifo = box.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  // The watchdog checks done every 50 ms, about 3 s in all. If Open is still blocked, opening the
  // write end without blocking releases the reader, so the test fails instead of hanging.
  std::thread watchdog([&] {  // turns a reader stuck on the pipe into a failure
    for (int i = 0; i < 60 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });
  EXPECT_EQ(ReadOnlyFile::Open(fifo), nullptr);
  done = true;
  watchdog.join();
  // /dev/zero is a character device, not a regular file, so Open must refuse it.
  EXPECT_EQ(ReadOnlyFile::Open("/dev/zero"), nullptr);
}

TEST(PlatformEnvironment, GetSetAndFindProgram) {
  const std::string name = "QUARLO_PLATFORM_TEST_VAR";
  // This expects the variable to be unset in the test's environment.
  EXPECT_FALSE(HasEnv(name));
  EXPECT_EQ(GetEnv(name), "");
  SetEnv(name, "va lue \u00e9");
  EXPECT_TRUE(HasEnv(name));
  EXPECT_EQ(GetEnv(name), "va lue \u00e9");
  SetEnv(name, "");
  // A variable set to the empty string still counts as present, unlike an unset one.
  EXPECT_TRUE(HasEnv(name));

  std::string sh = FindProgram("sh");
  EXPECT_FALSE(sh.empty());
  EXPECT_EQ(FindProgram(sh), sh);  // a name with a folder is taken as is
  EXPECT_EQ(FindProgram("quarlo-no-such-program"), "");
  Sandbox box;
  box.Write("plain.txt", "text");
  EXPECT_EQ(FindProgram(box.Path("plain.txt")), "");  // not executable

  std::uint64_t before = TickMs();
  SleepMs(30);
  EXPECT_GE(TickMs() - before, 30u);
  // 86400 * 365 seconds is one 365-day year after the epoch, the first moment of 1971 in UTC. A
  // zone west of UTC shifts it back into 1970, so either year passes.
  LocalDateTime epochDay = ToLocal(86400 * 365);
  EXPECT_TRUE(epochDay.year == 1970 || epochDay.year == 1971);
  EXPECT_GE(LocalNow().year, 2024);
}

TEST(PlatformNetwork, ProbeTellsListeningFromClosed) {
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  // Port 0 lets the system pick a free port.
  tcp::acceptor open(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto openPort = open.local_endpoint().port();
  std::uint16_t closedPort;
  {
    tcp::acceptor gone(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes when this block ends, so nothing of this test listens on closedPort
    // during the probe.
    closedPort = gone.local_endpoint().port();
  }
  EXPECT_TRUE(TcpConnectProbe("127.0.0.1", openPort, 1000));
  EXPECT_FALSE(TcpConnectProbe("127.0.0.1", closedPort, 1000));
  EXPECT_FALSE(TcpConnectProbe("not a host name", openPort, 200));
}

TEST(PlatformSignals, StopSignalWait) {
  // Blocking comes first, so a raised stop signal stays pending for WaitForStopSignal instead of
  // ending the test process.
  BlockStopSignals();
  EXPECT_FALSE(WaitForStopSignal(50));

  RaiseStopSignal();  // pending before the wait
  // A timeout of 0 still returns a signal that is already pending.
  EXPECT_TRUE(WaitForStopSignal(0));
  EXPECT_FALSE(WaitForStopSignal(20));  // consumed

  std::thread raiser([] {
    SleepMs(100);
    RaiseStopSignal();
  });
  std::uint64_t start = TickMs();
  // -1 waits without a limit. The elapsed-time check shows the wait woke on the raise.
  EXPECT_TRUE(WaitForStopSignal(-1));
  EXPECT_LT(TickMs() - start, 5000u);
  raiser.join();

  // With SIGTERM blocked, std::raise leaves it pending for the wait rather than ending the
  // process.
  std::raise(SIGTERM);  // a real terminate request, blocked and taken by the wait
  EXPECT_TRUE(WaitForStopSignal(1000));
  std::raise(SIGINT);
  EXPECT_TRUE(WaitForStopSignal(1000));

  // Children must not inherit the blocked stop signals: a time limit still ends one.
  ProcessOptions options;
  options.argv = {GetEnv("QUARLO_TEST_HELPER"), "sleep", "20000"};
  // The child check runs only when the helper path is given through the environment.
  if (!options.argv[0].empty()) {
    ProcessResult result = RunProcess(options, 200);
    EXPECT_TRUE(result.timedOut);
    // An exit code of 128 + 15 means SIGTERM ended the child. That can only happen if the signal
    // was not blocked in the child.
    EXPECT_EQ(result.exitCode, 128 + 15);
  }
}

}  // namespace
}  // namespace quarlo::platform
