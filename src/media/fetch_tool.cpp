// The command-line download tool (curl) and the one way the media services fetch
// from the network: FetchWithTool runs the tool once per hop, follows redirects
// itself, judges every hop's address (outbound.h) and pins the tool to the addresses
// it judged, so a second DNS answer cannot differ. It enforces the time and size
// limits while the bytes arrive and stops when its caller says so. The status comes
// back through a marker the tool writes after the body. Every run is an argument
// array (never a shell) with the address taken literally (-g). Feed fetches may ask
// conditionally and compressed and get the response's headers back: the tool writes
// them ahead of the body ("-D -"). No shared state.
#include <cctype>
#include <cmath>

#include "media/media.h"

#include "common/text.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

// What the tool writes after the body: the address a redirect points to, then the
// status marker with the response code.
constexpr std::string_view kNextMarker = "__QRL_NEXT__:";
constexpr std::string_view kStatusMarker = "__QRL_CODE__:";
constexpr const char* kWriteOut = "\n__QRL_NEXT__:%{redirect_url}\n__QRL_CODE__:%{http_code}";
// Room for that trailer (a long redirect address) beyond the body's size limit.
constexpr std::uint64_t kTrailerRoom = 65536;
// Room for the response's header blocks ahead of the body when they are kept.
constexpr std::uint64_t kHeaderRoom = 262144;
constexpr int kMostRedirects = 5;
constexpr int kTerminateGraceMs = 1000;
// The tool's exit codes told apart: the host answered 400 or above (--fail), the
// tool's own time limit, the tool's own size limit.
constexpr int kToolHttpError = 22;
constexpr int kToolTimedOut = 28;
constexpr int kToolTooLarge = 63;

struct Trailer {
  int status = 200;  // without a marker the output is all body and counts as 200
  std::string next;
  std::size_t bodyEnd = 0;
};

// Takes the trailer off the tool's output. The trailer is always the very last
// thing written, so the last markers are the tool's own whatever the body holds.
Trailer ParseTrailer(const std::string& output) {
  Trailer trailer;
  trailer.bodyEnd = output.size();
  std::size_t marker = output.rfind(kStatusMarker);
  if (marker == std::string::npos) return trailer;
  std::string code = Trim(std::string_view(output).substr(marker + kStatusMarker.size(), 16));
  trailer.status = static_cast<int>(ParseInt64(code).value_or(0));
  trailer.bodyEnd = marker;
  if (marker > 0 && output[marker - 1] == '\n') {
    trailer.bodyEnd = marker - 1;
    std::size_t next = output.rfind(kNextMarker, marker - 1);
    if (next != std::string::npos && next > 0 && output[next - 1] == '\n') {
      std::size_t from = next + kNextMarker.size();
      std::string_view target = std::string_view(output).substr(from, marker - 1 - from);
      if (target.find('\n') == std::string_view::npos) {
        trailer.next = std::string(target);
        trailer.bodyEnd = next - 1;
      }
    }
  }
  return trailer;
}

}  // namespace

std::string HeaderValue(std::string_view headerBlock, std::string_view name) {
  std::size_t at = 0;
  while (at < headerBlock.size()) {
    std::size_t end = headerBlock.find('\n', at);
    if (end == std::string_view::npos) end = headerBlock.size();
    std::string_view line = headerBlock.substr(at, end - at);
    at = end + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon != name.size()) continue;
    if (LowerAscii(line.substr(0, colon)) != LowerAscii(name)) continue;
    return Trim(line.substr(colon + 1));
  }
  return "";
}

namespace {

// The tool's host entry: the name as the address spells it, the port and every
// allowed address (IPv6 in brackets).
std::string PinEntry(const FetchTarget& target, const std::vector<platform::IpAddress>& allowed) {
  std::string entry = target.host + ":" + std::to_string(target.port) + ":";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) entry += ",";
    entry += allowed[i].v6 ? "[" + allowed[i].text + "]" : allowed[i].text;
  }
  return entry;
}

// Takes the header blocks the tool wrote ahead of the body off `output` and answers the
// last one (interim 1xx answers come first and are dropped).
std::string TakeHeaders(std::string& output) {
  std::size_t from = 0;
  std::string block;
  while (std::string_view(output).substr(from, 5) == "HTTP/") {
    std::size_t end = output.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      block = output.substr(from);
      from = output.size();
      break;
    }
    block = output.substr(from, end + 2 - from);
    from = end + 4;
    std::size_t space = block.find(' ');
    if (space == std::string::npos || block.compare(space + 1, 1, "1") != 0) break;
  }
  output.erase(0, from);
  return block;
}

// A request header the tool may be given: "Name: value" of printable ASCII, so it can
// neither add lines nor read a file ("@name").
bool SafeRequestHeader(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || line.size() > 1024) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (i < colon && !(std::isalnum(c) || c == '-')) return false;
  }
  return true;
}

FetchResult Ended(FetchEnd end, int status = 0) {
  FetchResult result;
  result.end = end;
  result.status = status;
  return result;
}

}  // namespace

std::string TSharedMediaManager::CurlPath() const {
  return platform::TransferToolPath(appDir_);
}

void TSharedMediaManager::SetEnginePort(std::function<std::uint16_t()> enginePort) {
  enginePort_ = std::move(enginePort);
}

OutboundPolicy TSharedMediaManager::PolicyFor(const HttpRequest& request) const {
  OutboundPolicy policy;
  policy.callerOnLoopback = IsLoopbackCaller(request.remoteAddress);
  policy.enginePort = enginePort_ ? enginePort_() : 0;
  return policy;
}

HopCheck TSharedMediaManager::CheckHop(const std::string& url, const OutboundPolicy& policy) const {
  HopCheck check;
  check.target = ParseFetchTarget(url);
  if (!check.target) {
    check.refused = true;
    return check;
  }
  std::vector<platform::IpAddress> resolved = platform::ResolveHost(check.target->host);
  if (resolved.empty()) return check;
  const std::vector<platform::IpAddress> own =
      policy.enginePort != 0 ? platform::InterfaceAddresses() : std::vector<platform::IpAddress>{};
  for (const platform::IpAddress& address : resolved) {
    if (AddressAllowed(address, check.target->port, policy, own)) check.allowed.push_back(address);
  }
  check.refused = check.allowed.empty();
  return check;
}

std::vector<std::string> TSharedMediaManager::CurlCommand(int timeLimitSecs,
                                                          std::uint64_t sizeLimit,
                                                          std::string_view userAgent) const {
  // "-q" first: a user's curl configuration file must not follow redirects or pick
  // another route behind the rules' back.
  std::vector<std::string> argv = {CurlPath(), "-q", "-s", "-S", "-g", "--proto", "=http,https"};
  if (timeLimitSecs > 0) {
    argv.insert(argv.end(), {"--max-time", std::to_string(timeLimitSecs)});
  }
  argv.insert(argv.end(),
              {"--max-filesize", std::to_string(sizeLimit), "-A", std::string(userAgent)});
  return argv;
}

FetchResult TSharedMediaManager::FetchWithTool(const FetchRequest& request) const {
  const bool toFile = !request.outputPath.empty();
  const std::uint64_t sizeLimit = request.limits.sizeLimit;
  const std::uint64_t deadline =
      request.limits.timeLimitMs > 0
          ? platform::TickMs() + static_cast<std::uint64_t>(request.limits.timeLimitMs)
          : 0;
  auto stopAsked = [&] { return request.stop && request.stop(); };
  const bool keepHeaders = request.keepHeaders && !toFile;
  auto overSize = [&](const std::string& output) {
    if (toFile) return platform::FileSize(request.outputPath).value_or(0) > sizeLimit;
    return output.size() > sizeLimit + kTrailerRoom + (keepHeaders ? kHeaderRoom : 0);
  };

  std::string url = request.url;
  int lastStatus = 0;
  for (int hop = 0; hop <= kMostRedirects; ++hop) {
    if (stopAsked()) return Ended(FetchEnd::kStopped, lastStatus);
    HopCheck check = CheckHop(url, request.policy);
    if (check.refused) return Ended(FetchEnd::kRefused, lastStatus);
    if (check.allowed.empty()) return Ended(FetchEnd::kFailed, lastStatus);  // no such host
    int timeLimitSecs = 0;
    if (deadline != 0) {
      std::uint64_t now = platform::TickMs();
      if (now >= deadline) return Ended(FetchEnd::kTimeLimit, lastStatus);
      timeLimitSecs = static_cast<int>(std::ceil(static_cast<double>(deadline - now) / 1000.0));
    }

    platform::ProcessOptions options;
    options.argv = CurlCommand(timeLimitSecs, sizeLimit, request.userAgent);
    if (!check.target->ipv6Literal) {
      options.argv.insert(options.argv.end(),
                          {"--resolve", PinEntry(*check.target, check.allowed)});
    }
    if (request.unbuffered) options.argv.push_back("-N");
    if (hop == 0) {
      for (const std::string& header : request.headers) {
        if (SafeRequestHeader(header)) options.argv.insert(options.argv.end(), {"-H", header});
      }
    }
    if (toFile) {
      // An error page is never written; a redirect's own page is replaced by the
      // next hop, so every hop starts without a file.
      platform::RemoveFile(request.outputPath);
      options.argv.insert(options.argv.end(), {"--fail", "-o", request.outputPath});
    }
    if (!request.headerPath.empty()) {
      // The tool writes each header line as it arrives, so the length a host announces
      // is known while the body is still coming.
      platform::RemoveFile(request.headerPath);
      options.argv.insert(options.argv.end(), {"-D", request.headerPath});
    }
    for (const std::string& line : request.everyHopHeaders) {
      if (SafeRequestHeader(line)) options.argv.insert(options.argv.end(), {"-H", line});
    }
    if (request.compressed) options.argv.push_back("--compressed");
    if (keepHeaders) options.argv.insert(options.argv.end(), {"-D", "-"});
    options.argv.insert(options.argv.end(), {"-w", kWriteOut, url});
    options.joinStderr = false;  // the tool's error texts never reach the user
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(options);
    if (!child) return Ended(FetchEnd::kNotStarted, lastStatus);

    std::string output;
    for (;;) {
      child->ReadSome(output, request.pollMs);
      std::optional<FetchEnd> cut;
      if (overSize(output)) {
        cut = FetchEnd::kSizeLimit;
      } else if (!child->IsRunning()) {
        break;
      } else if (deadline != 0 && platform::TickMs() >= deadline) {
        cut = FetchEnd::kTimeLimit;
      } else if (stopAsked()) {
        cut = FetchEnd::kStopped;
      }
      if (cut) {
        child->Terminate(kTerminateGraceMs);
        return Ended(*cut, lastStatus);
      }
    }
    const int exitCode = child->Wait();
    while (child->ReadAvailable(output, 1 << 16) > 0) {
    }

    Trailer trailer = ParseTrailer(output);
    lastStatus = trailer.status;
    output.resize(trailer.bodyEnd);
    std::string headers = keepHeaders ? TakeHeaders(output) : std::string();
    if (exitCode == kToolTooLarge || overSize(output) || (!toFile && output.size() > sizeLimit)) {
      return Ended(FetchEnd::kSizeLimit, lastStatus);
    }
    if (exitCode == kToolTimedOut) return Ended(FetchEnd::kTimeLimit, lastStatus);
    if (exitCode != 0 && !(toFile && exitCode == kToolHttpError)) {
      return Ended(FetchEnd::kFailed, lastStatus);
    }
    if (trailer.status >= 300 && trailer.status < 400 && !trailer.next.empty()) {
      url = trailer.next;
      continue;
    }
    FetchResult result = Ended(FetchEnd::kFinished, trailer.status);
    if (!toFile) result.body = std::move(output);
    result.headers = std::move(headers);
    return result;
  }
  return Ended(FetchEnd::kFailed, lastStatus);  // redirected too often
}

}  // namespace quarlo
