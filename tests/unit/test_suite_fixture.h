// A sandbox for suite tests: a fresh temporary app folder per test (with ui/), a suite
// manager on it whose curl is the recording stand-in, and the router called directly
// with request values. Everything is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "http/types.h"
#include "platform/platform.h"
#include "suite/suite.h"

namespace quarlo::testing {

inline const std::filesystem::path kSuiteShimDir =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "shims";

// Sets (or, with nullptr, clears) an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(std::string name, const char* value)
      : name_(std::move(name)), had_(platform::HasEnv(name_)), old_(platform::GetEnv(name_)) {
    Apply(value != nullptr, value != nullptr ? value : "");
  }
  ~EnvOverride() { Apply(had_, old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void Apply(bool set, const std::string& value) {
    if (set) {
      platform::SetEnv(name_, value);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  bool had_;
  std::string old_;
};

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline Json ParsedJson(const std::string& text) {
  Json value;
  EXPECT_TRUE(ParseJson(text, value)) << text;
  return value;
}

// The NUL-separated arguments a stand-in program recorded.
inline std::vector<std::string> RecordedArgs(const std::filesystem::path& file) {
  std::vector<std::string> args;
  std::string text = ReadText(file);
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\0', start)) != std::string::npos; start = at + 1) {
    args.push_back(text.substr(start, at - start));
  }
  return args;
}

// Files a stand-in wrote into a folder, oldest first, whose names end in `suffix`.
inline std::vector<std::filesystem::path> RecordedFiles(const std::filesystem::path& folder,
                                                        const std::string& suffix) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class SuiteTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kPort = 19030;

  void SetUp() override {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("quarlo-suite-" + std::to_string(random()) + std::to_string(random()));
    appDir_ = root_ / "app";
    curlDir_ = root_ / "curl-calls";
    std::filesystem::create_directories(appDir_ / "ui");
    std::filesystem::create_directories(curlDir_);
    curlDirEnv_ = std::make_unique<EnvOverride>("QUARLO_CURL_DIR", curlDir_.c_str());
    apiBaseEnv_ = std::make_unique<EnvOverride>("QUARLO_API_BASE", "http://127.0.0.1:9/vendor");
  }

  void TearDown() override {
    manager_.reset();
    apiBaseEnv_.reset();
    curlDirEnv_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The manager, built on first use; `options` apply when it is built.
  TQuarloManager& Manager() {
    if (!manager_) {
      SuiteOptions options = options_;
      if (curlShim_ && options.curlPath.empty())
        options.curlPath = (kSuiteShimDir / "suite-curl" / "curl").string();
      if (!options.clockMs) options.clockMs = [this] { return nowMs_; };
      if (!options.exitProcess) options.exitProcess = [](int) {};
      manager_ = std::make_unique<TQuarloManager>("quarlo-podcasts", "Quarlo Pod: Podcasts & Audio",
                                                  appDir_.string(), kPort, std::move(options));
    }
    return *manager_;
  }

  static HttpRequest Request(const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& from = "127.0.0.1") {
    HttpRequest request;
    request.method = method;
    std::size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    if (mark != std::string::npos) request.query = target.substr(mark + 1);
    request.body = body;
    request.remoteAddress = from;
    return request;
  }

  SuiteReply Call(const std::string& method, const std::string& target,
                  const std::string& body = "", const std::string& from = "127.0.0.1") {
    return Manager().SuiteRoute(Request(method, target, body, from));
  }

  Json CallJson(const std::string& method, const std::string& target, const std::string& body = "",
                int expectedStatus = 200) {
    SuiteReply reply = Call(method, target, body);
    EXPECT_TRUE(reply.handled) << target;
    EXPECT_EQ(reply.status, expectedStatus) << target << " " << reply.body;
    return ParsedJson(reply.body);
  }

  std::filesystem::path DataFile(const std::string& name) const { return appDir_ / "data" / name; }

  // The suite file parsed, or null when it is missing or not JSON.
  Json FileJson(const std::string& name) const {
    Json value;
    if (!ParseJson(ReadText(DataFile(name)), value)) return Json(nullptr);
    return value;
  }

  // The calls the curl stand-in recorded so far, oldest first.
  std::vector<std::vector<std::string>> CurlCalls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& file : RecordedFiles(curlDir_, ".args")) calls.push_back(RecordedArgs(file));
    return calls;
  }

  // The n-th "@file" copy of the latest recorded call (1 = the first "@file" argument).
  std::string CurlFileCopy(int n) const {
    std::vector<std::filesystem::path> calls = RecordedFiles(curlDir_, ".args");
    if (calls.empty()) return "";
    std::string stem = calls.back().string();
    stem.resize(stem.size() - 5);
    return ReadText(stem + "." + std::to_string(n));
  }

  std::filesystem::path root_;
  std::filesystem::path appDir_;
  std::filesystem::path curlDir_;
  SuiteOptions options_;
  bool curlShim_ = true;  // false: the manager looks curl up itself
  std::uint64_t nowMs_ = 1'000'000;
  std::unique_ptr<EnvOverride> curlDirEnv_;
  std::unique_ptr<EnvOverride> apiBaseEnv_;
  std::unique_ptr<TQuarloManager> manager_;
};

}  // namespace quarlo::testing
