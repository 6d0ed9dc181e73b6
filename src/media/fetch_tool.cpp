// The command-line download tool (curl): where it lives and in-memory fetches that
// carry the HTTP status back through a marker written after the body. Every run is
// an argument array (never a shell) with the address taken literally (-g).
#include "media/media.h"

#include "common/text.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::string_view kStatusMarker = "__QRL_CODE__:";

}  // namespace

std::string TSharedMediaManager::CurlPath() const {
  std::string found = platform::FindProgram("curl");
  if (!found.empty()) return found;
  return appDir_ + "curl";
}

std::vector<std::string> TSharedMediaManager::CurlCommand(int timeLimitSecs,
                                                          std::uint64_t sizeLimit,
                                                          std::string_view userAgent) const {
  std::vector<std::string> argv = {CurlPath(), "-s", "-S", "-L", "-g"};
  if (timeLimitSecs > 0) {
    argv.insert(argv.end(), {"--max-time", std::to_string(timeLimitSecs)});
  }
  argv.insert(argv.end(), {"--max-filesize", std::to_string(sizeLimit), "-A",
                           std::string(userAgent)});
  return argv;
}

FetchResult TSharedMediaManager::FetchWithTool(const std::string& url, int timeLimitSecs,
                                               std::uint64_t sizeLimit,
                                               std::string_view userAgent,
                                               int pollSleepMs) const {
  FetchResult result;
  platform::ProcessOptions options;
  options.argv = CurlCommand(timeLimitSecs, sizeLimit, userAgent);
  options.argv.insert(options.argv.end(),
                      {"-w", "\n" + std::string(kStatusMarker) + "%{http_code}", url});
  options.joinStderr = false;  // the tool's error texts never reach the user
  std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(options);
  if (!child) return result;
  result.started = true;

  std::string output;
  while (child->IsRunning()) {
    while (child->ReadAvailable(output, 8192) > 0) {
    }
    platform::SleepMs(static_cast<std::uint32_t>(pollSleepMs));
  }
  while (child->ReadAvailable(output, 8192) > 0) {
  }
  child->Wait();

  result.status = 200;
  std::size_t marker = output.rfind(kStatusMarker);
  if (marker == std::string::npos) {
    result.body = std::move(output);
    return result;
  }
  std::string code = Trim(std::string_view(output).substr(marker + kStatusMarker.size(), 16));
  result.status = static_cast<int>(ParseInt64(code).value_or(0));
  output.resize(marker);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  result.body = std::move(output);
  return result;
}

}  // namespace quarlo
