// Outbound HTTP through the system curl and the command runner. Every program gets
// an argument array; the address is handed over with --url and globbing off, so no
// outside value can become an option or a pattern. Request bodies, the caller's
// header lines (which may carry credentials) and an address that carries one go
// through owner-only files in UpdatesDir that exist only for one call, never through
// the visible command line. Those files are read line by line, so an address or a
// header line that holds a line break (or any other control character) is refused
// before anything is written: it would become a header or an option of its own.
// No shared state: each call has its own files, so calls run on any thread at once.
#include <functional>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

constexpr std::string_view kStatusMarker = "__QRL_HTTP__:";
// curl writes this after the body: a line feed, the marker and the status code.
constexpr const char* kStatusFormat = "\n__QRL_HTTP__:%{http_code}";
constexpr int kCallTimeLimitSecs = 16;
constexpr int kDownloadTimeLimitSecs = 120;
constexpr int kPollSleepMs = 20;
constexpr std::size_t kReadBytes = 4096;
constexpr std::size_t kDownloadReadBytes = 1 << 16;
// A reply larger than this is no answer any caller can use: the call stops and fails.
constexpr std::size_t kMaxReplyBytes = 32u * 1024 * 1024;

// A per-call file name: the thread and the moment make concurrent calls distinct.
std::string CallFileName(std::string_view prefix) {
  return std::string(prefix) +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "_" +
         std::to_string(platform::TickMs()) + ".tmp";
}

// Removes the file when the call ends, whichever way it ends.
class CallFile {
 public:
  CallFile() = default;
  ~CallFile() {
    if (!path_.empty()) platform::RemoveFile(path_);
  }
  CallFile(const CallFile&) = delete;
  CallFile& operator=(const CallFile&) = delete;

  bool Write(std::string path, std::string_view bytes) {
    path_ = std::move(path);
    std::unique_ptr<platform::WritableFile> file =
        platform::WritableFile::Create(path_, /*ownerOnly=*/true);
    return file && file->Write(bytes);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// True when the text fits on one line of a header or config file: no control
// character other than a tab.
bool IsOneLine(std::string_view text) {
  for (char c : text) {
    auto code = static_cast<unsigned char>(c);
    if ((code < 0x20 && c != '\t') || code == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string TQuarloManager::CurlPath() const {
  if (!options_.curlPath.empty()) return options_.curlPath;
  std::string found = platform::TransferToolPath(appDir_);
  return platform::FileExists(found) ? found : "";
}

HttpCallResult TQuarloManager::HttpCall(const std::string& method, const std::string& url,
                                        const std::string& body, const std::string& contentType,
                                        const std::string& acceptType,
                                        const std::vector<std::string>& headerLines,
                                        bool urlHoldsSecret) {
  HttpCallResult result;
  std::string curl = CurlPath();
  if (curl.empty() || !IsOneLine(url)) return result;
  for (const std::string& line : headerLines) {
    if (!IsOneLine(line)) return result;
  }
  const std::string upperMethod = UpperAscii(method);

  std::vector<std::string> argv = {
      curl, "-sS", "-L", "-g", "--max-time", std::to_string(kCallTimeLimitSecs), "-X", upperMethod};
  if (!acceptType.empty()) argv.insert(argv.end(), {"-H", "Accept: " + acceptType});
  argv.insert(argv.end(), {"-H", "User-Agent: QuarloSuite/" + std::string(kSuiteVersion) + " (" +
                                     PlatformName() + ")"});
  std::string headerText;
  for (const std::string& line : headerLines) {
    if (!Trim(line).empty()) headerText += line + "\n";
  }
  if (!headerText.empty() || urlHoldsSecret || (upperMethod != "GET" && !body.empty())) {
    platform::CreateFolders(UpdatesDir());
  }
  CallFile headerFile;
  if (!headerText.empty()) {
    if (!headerFile.Write(platform::JoinPath(UpdatesDir(), CallFileName("hdr_")), headerText)) {
      return result;
    }
    argv.insert(argv.end(), {"-H", "@" + headerFile.Path()});
  }
  CallFile bodyFile;
  if (upperMethod != "GET" && !body.empty()) {
    if (!bodyFile.Write(platform::JoinPath(UpdatesDir(), CallFileName("req_")),
                        suite::CrlfLines(body))) {
      return result;
    }
    if (!contentType.empty()) argv.insert(argv.end(), {"-H", "Content-Type: " + contentType});
    argv.insert(argv.end(), {"--data-binary", "@" + bodyFile.Path()});
  }
  argv.insert(argv.end(), {"-w", kStatusFormat});
  // An address that carries a credential goes through a config file, not the command line.
  CallFile urlFile;
  if (urlHoldsSecret) {
    std::string quoted = ReplaceAll(ReplaceAll(url, "\\", "\\\\"), "\"", "\\\"");
    if (!urlFile.Write(platform::JoinPath(UpdatesDir(), CallFileName("hdr_url_")),
                       "url = \"" + quoted + "\"\n")) {
      return result;
    }
    argv.insert(argv.end(), {"-K", urlFile.Path()});
  } else {
    argv.insert(argv.end(), {"--url", url});
  }

  platform::ProcessOptions options;
  options.argv = std::move(argv);
  std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(options);
  if (!child) return result;
  std::string output;
  bool tooLarge = false;
  while (child->IsRunning()) {
    while (child->ReadAvailable(output, kReadBytes) > 0) {
    }
    if (output.size() > kMaxReplyBytes) {
      tooLarge = true;
      child->Terminate(0);
      break;
    }
    platform::SleepMs(kPollSleepMs);
  }
  while (!tooLarge && child->ReadAvailable(output, kReadBytes) > 0) {
  }
  int exitCode = child->Wait();
  if (tooLarge) return result;

  // curl writes the marker after everything the server sent, so the last one is its.
  std::size_t marker = output.rfind(kStatusMarker);
  if (marker != std::string::npos) {
    std::string code = Trim(std::string_view(output).substr(marker + kStatusMarker.size(), 16));
    std::optional<std::int64_t> status = ParseInt64(code);
    result.status = status && *status >= 0 && *status < 1000 ? static_cast<int>(*status) : 0;
    result.body = Trim(std::string_view(output).substr(0, marker));
  } else {
    result.body = Trim(output);
  }
  result.ok = exitCode == 0 && (!result.body.empty() || result.status > 0);
  return result;
}

HttpCallResult TQuarloManager::HttpCallJson(const std::string& method, const std::string& url,
                                            const std::string& body) {
  HttpCallResult result = HttpCall(method, url, body, "application/json", "application/json");
  result.ok = result.ok && !result.body.empty();
  return result;
}

bool TQuarloManager::DownloadFile(const std::string& url, const std::string& destination,
                                  std::uint64_t maxBytes, bool* overLimit) {
  if (overLimit != nullptr) *overLimit = false;
  std::string curl = CurlPath();
  if (curl.empty()) return false;
  // The body comes through the pipe and the engine writes it, counting: the size limit
  // holds while the bytes arrive, whatever the host says of the length (or does not).
  platform::ProcessOptions options;
  options.argv = {curl, "-fSL", "-g", "--max-time", std::to_string(kDownloadTimeLimitSecs),
                  "--url", url};
  options.joinStderr = false;
  std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(options);
  if (!child) return false;
  // Only a whole, successful download ever appears under its name.
  AtomicFileWriter file(destination);
  bool complete = true;
  std::string chunk;
  for (;;) {
    chunk.clear();
    const bool running = child->IsRunning();
    std::size_t got = running ? child->ReadSome(chunk, kPollSleepMs)
                              : child->ReadAvailable(chunk, kDownloadReadBytes);
    if (got > 0) {
      const bool tooLarge = file.Size() + got > maxBytes;
      if (tooLarge || !file.Append(chunk)) {
        if (tooLarge && overLimit != nullptr) *overLimit = true;
        complete = false;
        child->Terminate(0);
        break;
      }
    } else if (!running) {
      break;  // ended, and everything it wrote is read
    }
  }
  int exitCode = child->Wait();
  return complete && exitCode == 0 && file.Commit();
}

CommandResult TQuarloManager::RunCommand(const std::string& program,
                                         const std::vector<std::string>& args, int timeLimitMs) {
  CommandResult result;
  platform::ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  platform::ProcessResult run = platform::RunProcess(options, timeLimitMs > 0 ? timeLimitMs : 0);
  if (!run.started) return result;
  result.output = Trim(run.output);
  result.ok = !run.timedOut && run.exitCode == 0;
  return result;
}

}  // namespace quarlo
