// The request handler: any method, path, query, headers and body reach HandleRequest
// through the same checks as a real request and always come back with a reply of a
// known status, without a crash, a leak or undefined behaviour. Outside programs are
// kept out of reach (an empty PATH), so a route that would fetch, record or open a
// dialog answers its own failure at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.h"
#include "common/json.h"
#include "fuzz_support.h"
#include "http/http.h"
#include "platform/platform.h"
#include "store/store.h"

namespace {

constexpr std::uint16_t kPort = 19030;

struct Fixture {
  std::unique_ptr<quarlo::TPodcastDB> db;
  std::unique_ptr<quarlo::TPodcastApiThread> api;
};

Fixture& Setup() {
  static Fixture fixture = [] {
    auto root = quarlo::fuzz::ScratchFolder("request");
    quarlo::fuzz::WriteFile(root / "ui" / "index.html", "<!doctype html><title>Quarlo</title>");
    quarlo::fuzz::WriteFile(root / "ui" / "podcasts_seed.json",
                            R"({"podcasts":[{"id":"p1","title":"Daily","category":"News"}]})");
    quarlo::fuzz::WriteFile(root / "ui" / "js" / "app.js", "export {};");
    quarlo::fuzz::WriteFile(root / "bin" / ".keep", "");
    quarlo::platform::SetEnv("PATH", (root / "bin").string());
    quarlo::platform::SetEnv("HOME", (root / "home").string());
    quarlo::platform::SetEnv("QUARLO_API_BASE", "http://127.0.0.1:9");
    Fixture made;
    made.db = std::make_unique<quarlo::TPodcastDB>((root / "data" / "quarlo_podcasts.sqlite3").string(),
                                                   (root / "ui" / "podcasts_seed.json").string());
    made.api = std::make_unique<quarlo::TPodcastApiThread>(*made.db, root.string(), kPort);
    return made;
  }();
  return fixture;
}

// Splits off the text up to the next line feed.
std::string_view Take(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view piece = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return piece;
}

}  // namespace

// Input: method, target, then header lines "Name: value" until an empty line, then the
// body. A Host naming this engine is added unless the input brings its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarlo;
  Fixture& fixture = Setup();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  request.method = std::string(Take(rest));
  std::string_view target = Take(rest);
  std::size_t mark = target.find('?');
  request.path = std::string(target.substr(0, mark));
  if (request.path == "/") request.path.clear();
  if (mark != std::string_view::npos) request.query = std::string(target.substr(mark + 1));
  // A scan of the whole file system is allowed to the user but too slow per input.
  if (request.path == "/api/media/scan-folder") return 0;
  while (!rest.empty()) {
    std::string_view line = Take(rest);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 colon == std::string_view::npos ? "" : std::string(line.substr(colon + 1)));
  }
  if (!request.HasHeader("Host")) request.headers.emplace_back("Host", "127.0.0.1:19030");
  request.body = std::string(rest);
  request.remoteAddress = "127.0.0.1";

  HttpResponse response;
  fixture.api->HandleRequest(request, response);
  FUZZ_CHECK(response.status >= 200 && response.status < 600);
  if (response.contentType.rfind("application/json", 0) == 0 && !response.bodyFile) {
    Json reply;
    FUZZ_CHECK(ParseJson(response.body, reply));
  }
  return 0;
}
