// The loopback vendor service (tests/fixtures/fake_vendor.py) as a child process of a
// suite test, with helpers to set its manifest, files and relay and to read its log.
#pragma once

#include "common/text.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {

inline const std::filesystem::path kVendorScript = kSuiteShimDir.parent_path() / "fake_vendor.py";

// The loopback vendor (fake_vendor.py) as a child process of this test.
class FakeVendor {
 public:
  FakeVendor() : curl_(platform::FindProgram("curl")) {
    platform::ProcessOptions options;
    options.argv = {platform::FindProgram("python3"), kVendorScript.string(), "--port", "0"};
    options.joinStderr = false;
    child_ = platform::ChildProcess::Start(options);
    std::string out;
    for (int i = 0; child_ && i < 100 && out.find('\n') == std::string::npos; ++i) {
      child_->ReadSome(out, 100);
    }
    if (StartsWith(out, "PORT ")) port_ = std::stoi(out.substr(5));
  }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Send(const std::string& method, const std::string& path,
                   const std::string& body = "") const {
    platform::ProcessOptions options;
    options.argv = {curl_, "-s", "-X", method, "--data-binary", body, Url(path)};
    options.joinStderr = false;
    return platform::RunProcess(options, 10000).output;
  }
  void SetManifest(const Json& manifest, const Json& files = Json::object()) const {
    Json update = {{"manifest", manifest}, {"files", files}};
    Send("POST", "/__update", DumpJson(update));
  }
  void SetRelay(const Json& relay) const { Send("POST", "/__relay", DumpJson(relay)); }
  // Every logged request: {"path", "body"} (and "query" for GETs).
  Json Log() const {
    Json log;
    return ParseJson(Send("GET", "/__log"), log) ? log : Json::array();
  }
  // How many logged requests went to paths ending in `suffix`.
  int Requests(const std::string& suffix) const {
    Json log;
    if (!ParseJson(Send("GET", "/__log"), log)) return -1;
    int count = 0;
    for (const Json& entry : log) count += EndsWith(entry["path"].get<std::string>(), suffix);
    return count;
  }

 private:
  std::string curl_;
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace quarlo::testing
