// A sandbox app folder for API tests: the interface files in ui/, a real state store
// under data/, and the API thread built on them (not listening unless started).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "http/types.h"
#include "api/api.h"
#include "common/json.h"
#include "platform/platform.h"
#include "store/store.h"

namespace quarlo::testing {

// Each test gets its own folder with ui files and a state store; the API thread is only made on
// the first Api() call, so a test can reset api_ and get a fresh thread on the same folder and
// store.
class ApiTest : public ::testing::Test {
 protected:
  // The port written into every Host header by Request and used by Api by default.
  static constexpr std::uint16_t kPort = 19030;

  void SetUp() override {
    std::random_device random;
    // Two random numbers in the name so that runs at the same time get separate folders.
    root_ = std::filesystem::temp_directory_path() /
            ("quarlo-api-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root_ / "ui");
    WriteUi("index.html", "<!doctype html><title>Quarlo</title>");
    // The length 8 is needed because the text holds NUL bytes; without it the string would end at
    // the first one.
    WriteUi("fontawesome.ttf", std::string("\0\1\0\0font", 8));
    WriteUi("app-icon.png", "\x89PNG\r\n\x1a\npng-bytes");
    WriteUi("podcasts_seed.json", R"({"podcasts":[],"bibles":[]})");
    db_ = std::make_unique<TPodcastDB>((root_ / "data" / "quarlo_podcasts.sqlite3").string(),
                                       (root_ / "ui" / "podcasts_seed.json").string());
  }

  // The API thread is built on *db_, so it is destroyed first; errors while removing the folder
  // are ignored.
  void TearDown() override {
    api_.reset();
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The port only matters when the thread is built; once api_ exists a different port passed here
  // is ignored.
  TPodcastApiThread& Api(std::uint16_t port = kPort) {
    if (!api_) api_ = std::make_unique<TPodcastApiThread>(*db_, root_.string(), port);
    return *api_;
  }

  void WriteUi(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ / "ui" / name, std::ios::binary) << bytes;
  }

  // Splits the target at the first '?': "/api/x?a=1" gives path "/api/x" and query "a=1", and "/"
  // gives an empty path; the Host names kPort and the sender is 127.0.0.1.
  static HttpRequest Request(const std::string& method, const std::string& target,
                             const std::string& body = "") {
    HttpRequest request;
    request.method = method;
    std::size_t mark = target.find('?');
    request.path = target.substr(0, mark);
    if (request.path == "/") request.path.clear();
    if (mark != std::string::npos) request.query = target.substr(mark + 1);
    request.body = body;
    request.headers = {{"Host", "127.0.0.1:" + std::to_string(kPort)}};
    request.remoteAddress = "127.0.0.1";  // the PC's own window
    return request;
  }

  HttpResponse Call(const HttpRequest& request) {
    HttpResponse response;
    Api().HandleRequest(request, response);
    return response;
  }
  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    return Call(Request(method, target, body));
  }

  // The reply's bytes, whether it carries text or a file.
  static std::string BodyOf(const HttpResponse& response) {
    // A file body is read in 4096-byte pieces until Read gives 0 or less, which moves the file's
    // read position.
    if (!response.bodyFile) return response.body;
    std::string bytes;
    char buffer[4096];
    std::int64_t got;
    while ((got = response.bodyFile->Read(buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
    return bytes;
  }

  // EXPECT rather than ASSERT: text that does not read marks the test failed but still returns a
  // default Json, so the caller goes on.
  static Json Parsed(const std::string& text) {
    Json value;
    EXPECT_TRUE(ParseJson(text, value)) << text;
    return value;
  }

  std::filesystem::path root_;
  std::unique_ptr<TPodcastDB> db_;
  std::unique_ptr<TPodcastApiThread> api_;
};

}  // namespace quarlo::testing
