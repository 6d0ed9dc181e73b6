// A sandbox for media tests: a fresh temporary folder per test holding the app folder of
// a media manager, removed afterwards, and the router called directly with request values;
// and the loopback fixture server for the suites that fetch.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/types.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo::testing {

// The stand-in programs and the loopback server script live beside the unit tests.
inline const std::filesystem::path kFixtureDir =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures";

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value)
      : name_(std::move(name)), old_(platform::GetEnv(name_)) {
    platform::SetEnv(name_, value);
  }
  ~ScopedEnv() { platform::SetEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
};

// Percent-encodes everything but letters, digits, "-", "_" and ".", for query values.
inline std::string Encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += "%" + HexEncode(std::string(1, static_cast<char>(c)));
    }
  }
  return out;
}

// The loopback fixture server (media_server.py) as a child process; stopping it proves
// later answers come from disk.
class FixtureServer {
 public:
  FixtureServer() : curl_(platform::FindProgram("curl")) {
    const std::filesystem::path script = kFixtureDir / "media_server.py";
    platform::ProcessOptions options;
    options.argv = {platform::FindProgram("python3"), script.string()};
    options.joinStderr = false;
    child_ = platform::ChildProcess::Start(options);
    if (!child_) return;
    std::string out;
    for (int i = 0; i < 100 && out.find('\n') == std::string::npos; ++i) child_->ReadSome(out, 100);
    if (StartsWith(out, "PORT ")) port_ = std::stoi(out.substr(5));
  }
  bool Running() const { return port_ > 0 && child_; }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Stop() { child_.reset(); }
  std::string Get(const std::string& path) const {
    platform::ProcessOptions options;
    options.argv = {curl_, "-s", "-L", "-g", Url(path)};
    options.joinStderr = false;
    return platform::RunProcess(options, 10000).output;
  }
  void ResetLog() const { Get("/__reset"); }
  std::vector<std::string> Log() const {
    Json log;
    if (!ParseJson(Get("/__log"), log)) return {};
    return log.get<std::vector<std::string>>();
  }

 private:
  std::string curl_;  // the real tool, whatever a test puts first on PATH later
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
};

// Writes a file whole, making its folders first.
inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class MediaTest : public ::testing::Test {
 protected:
  // `prefix` names the temporary folder so a stray one shows which suite left it;
  // `appFolder` puts the manager's app folder below the root when a suite needs room
  // beside it, and empty uses the root itself.
  MediaTest(std::string prefix, std::string appFolder)
      : prefix_(std::move(prefix)), appFolder_(std::move(appFolder)) {}

  void SetUp() override {
    MakeRoot();
    OpenManager();
  }
  void TearDown() override {
    media_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The two halves of SetUp, for suites that prepare the environment in between.
  void MakeRoot() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            (prefix_ + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(AppDir());
  }
  void OpenManager() { media_ = std::make_unique<TSharedMediaManager>(AppDir().string() + "/"); }
  std::filesystem::path AppDir() const { return appFolder_.empty() ? root_ : root_ / appFolder_; }

  // Every path the tests call sits under the media prefix, so the router must claim it.
  // A request comes from the desktop interface on this machine unless the test names
  // another caller.
  HttpResponse Route(HttpRequest request) {
    if (request.remoteAddress.empty()) request.remoteAddress = "127.0.0.1";
    HttpResponse response;
    EXPECT_TRUE(media_->MediaRoute(request, response)) << request.path;
    return response;
  }
  HttpResponse Call(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& range = "") {
    HttpRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    if (!range.empty()) request.headers.emplace_back("Range", range);
    return Route(request);
  }
  Json CallJson(const std::string& method, const std::string& path, const std::string& body = "",
                int expectStatus = 200) {
    HttpResponse response = Call(method, path, body);
    EXPECT_EQ(response.status, expectStatus) << response.body;
    Json parsed;
    EXPECT_TRUE(ParseJson(response.body, parsed)) << response.body;
    return parsed;
  }

  // The bytes a response sends, whether held as text or streamed from a file.
  static std::string BodyOf(const HttpResponse& response) {
    if (!response.bodyFile) return response.body;
    std::string out;
    char buffer[65536];
    response.bodyFile->Seek(0);
    for (std::int64_t n; (n = response.bodyFile->Read(buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The sorted names in a folder, hidden and temporary ones included.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path root_;
  std::unique_ptr<TSharedMediaManager> media_;

 private:
  std::string prefix_;
  std::string appFolder_;
};

}  // namespace quarlo::testing
