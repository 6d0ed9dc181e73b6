// The feed proxy and the icon proxy with its on-disk cache. No lock: every cache
// entry is written through its own temporary file and renamed into place, so two
// fetches of the same image race harmlessly (the later rename wins). Proxied bytes
// are served from the engine's own origin, so every proxied reply forbids them to
// run anything when opened directly.
#include <stdexcept>

#include "http/http.h"
#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr int kFeedPollMs = 15;
constexpr int kIconPollMs = 10;
constexpr std::size_t kSmallestFetchedImage = 24;
constexpr std::uint64_t kSmallestCachedImage = 25;
constexpr std::int64_t kFailureMemorySecs = 6 * 3600;

std::string FeedContentType(std::string_view body) {
  std::string_view head = body.substr(0, 64);
  std::size_t first = 0;
  while (first < head.size() && static_cast<unsigned char>(head[first]) <= 32) ++first;
  if (first == head.size()) return "text/plain; charset=utf-8";
  char c = head[first];
  if (c == '<') return "application/xml; charset=utf-8";
  if (c == '{' || c == '[') return "application/json; charset=utf-8";
  return "text/plain; charset=utf-8";
}

// The cached content type (a short line); none when the file is missing.
std::optional<std::string> ReadTypeFile(const std::string& path) {
  std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(path);
  if (!file) return std::nullopt;
  char buffer[256];
  std::int64_t got = file->Read(buffer, sizeof buffer);
  return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

// A feed with an XHTML script or an SVG with a script must not run as a page of the
// engine's origin when someone opens the proxied address directly.
constexpr std::string_view kProxiedPolicy = "default-src 'none'; sandbox";

void SendIconMiss(HttpResponse& response) {
  response.status = 404;
  response.SetHeader("Connection", "close");
  response.SetHeader("Cache-Control", "public, max-age=3600");
  response.body.clear();
  response.bodyFile.reset();
}

void SendIconHeaders(const std::string& type, HttpResponse& response) {
  response.status = 200;
  response.contentType = type;
  response.SetHeader("Connection", "close");
  response.SetHeader("Cache-Control", "public, max-age=604800");
  response.SetHeader("Content-Security-Policy", kProxiedPolicy);
}

// A validator as the host sent it, when it is safe to send back; "" otherwise.
std::string UsableValidator(std::string value) {
  if (value.size() > 512) return "";
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return "";
  }
  return value;
}

}  // namespace

FeedCopies::Validators FeedValidators(std::string_view headerBlock) {
  return {UsableValidator(HeaderValue(headerBlock, "ETag")),
          UsableValidator(HeaderValue(headerBlock, "Last-Modified"))};
}

TSharedMediaManager::FeedOutcome TSharedMediaManager::FetchFeed(
    const HttpRequest& request, const std::string& url, const FeedCopies::Validators* ask) const {
  FeedOutcome outcome;
  auto refuse = [&](int status, std::string reply) {
    outcome.errorStatus = status;
    outcome.errorReply = std::move(reply);
    return outcome;
  };
  if (!IsHttpUrl(url)) {
    return refuse(400, R"({"ok":false,"error":"Please enter a valid web address )"
                       R"(starting with http:// or https://."})");
  }
  const std::string noHelper =
      R"({"ok":false,"error":"Network helper is unavailable on this computer."})";
  if (!platform::FileExists(CurlPath())) return refuse(500, noHelper);
  FetchRequest fetch;
  fetch.url = url;
  fetch.limits = limits_.feed;
  fetch.userAgent = kMediaUserAgent;
  fetch.pollMs = kFeedPollMs;
  fetch.policy = PolicyFor(request);
  fetch.stop = [&request] { return request.ClientGone(); };
  fetch.compressed = true;
  fetch.keepHeaders = true;
  if (ask && !ask->etag.empty()) fetch.everyHopHeaders.push_back("If-None-Match: " + ask->etag);
  if (ask && !ask->lastModified.empty()) {
    fetch.everyHopHeaders.push_back("If-Modified-Since: " + ask->lastModified);
  }
  FetchResult fetched = FetchWithTool(fetch);
  if (fetched.end == FetchEnd::kNotStarted) return refuse(500, noHelper);
  if (fetched.end == FetchEnd::kFinished && fetched.status == 304 && ask && !ask->Empty()) {
    outcome.notModified = true;
    return outcome;
  }
  if (fetched.end == FetchEnd::kFinished && (fetched.status == 404 || fetched.status == 410)) {
    return refuse(502, R"({"ok":false,"error":"The podcast's host answered that this feed )"
                       R"(is not there. Check the address; the podcast may have moved or ended.",)"
                       R"("reason":"not-found"})");
  }
  // A transfer cut by a limit, the tool's error or the client's leaving is a failure,
  // whatever part of the feed had arrived.
  if (fetched.end != FetchEnd::kFinished || fetched.status < 200 || fetched.status >= 400 ||
      fetched.body.empty()) {
    outcome.hostUnreachable = fetched.end == FetchEnd::kFailed ||
                              fetched.end == FetchEnd::kTimeLimit ||
                              (fetched.end == FetchEnd::kFinished && fetched.status >= 500);
    return refuse(502, R"({"ok":false,"error":"Could not load that online feed right now. )"
                       R"(Check your connection and try again."})");
  }
  outcome.ok = true;
  outcome.body = std::move(fetched.body);
  outcome.validators = FeedValidators(fetched.headers);
  return outcome;
}

void TSharedMediaManager::SendFeedText(std::string body, HttpResponse& response) {
  response.status = 200;
  response.contentType = FeedContentType(body);
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("Content-Security-Policy", kProxiedPolicy);
  response.bodyFile.reset();
  response.body = std::move(body);
}

void TSharedMediaManager::HandleFetch(const HttpRequest& request, HttpResponse& response) {
  FeedOutcome got = FetchFeed(request, Trim(QueryParam(request.query, "url")));
  if (!got.ok) {
    SendJson(got.errorReply, got.errorStatus, response);
    return;
  }
  SendFeedText(std::move(got.body), response);
}

void TSharedMediaManager::HandleIcon(const HttpRequest& request, HttpResponse& response) {
  const std::string url = Trim(QueryParam(request.query, "url"));
  if (!IsHttpUrl(url)) {
    response.status = 400;
    response.contentType = "text/plain";
    response.body = "Invalid icon URL";
    return;
  }
  const std::string key = Md5Hex(url);
  const std::string imgPath = iconCacheDir_ + key + ".img";
  const std::string typePath = iconCacheDir_ + key + ".ct";
  const std::string missPath = iconCacheDir_ + key + ".miss";
  const OutboundPolicy policy = PolicyFor(request);

  // A caller from the network may not reach through the cache what it may not fetch
  // (an image of a service on this machine that a local caller fetched). Refusals are
  // never remembered: the cache is shared with callers the rules allow.
  if (!policy.callerOnLoopback && CheckHop(url, policy).refused) {
    SendIconMiss(response);
    return;
  }

  // The hot path: two opens and one small read, no further file-system calls.
  if (std::shared_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(imgPath)) {
    if (std::optional<std::string> typeText = ReadTypeFile(typePath)) {
      if (file->Size() >= kSmallestCachedImage) {
        std::string type = Trim(*typeText);
        SendIconHeaders(type.empty() ? "image/png" : type, response);
        response.body.clear();
        response.bodyFile = std::move(file);
        return;
      }
    }
  }

  if (std::optional<std::int64_t> missedAt = platform::FileModifiedTime(missPath)) {
    if (UnixSeconds() - *missedAt < kFailureMemorySecs) {
      SendIconMiss(response);
      return;
    }
  }

  FetchRequest fetch;
  fetch.url = url;
  fetch.limits = limits_.icon;
  fetch.userAgent = kBrowserUserAgent;
  fetch.pollMs = kIconPollMs;
  fetch.policy = policy;
  fetch.stop = [&request] { return request.ClientGone(); };
  FetchResult fetched = FetchWithTool(fetch);
  if (fetched.end == FetchEnd::kNotStarted) {
    // Not the host's fault, so no failure is remembered.
    throw std::runtime_error("Network helper is unavailable on this computer.");
  }
  if (fetched.end == FetchEnd::kRefused || fetched.end == FetchEnd::kStopped) {
    // Not the host's fault either: a refusal depends on who asks, and a client that
    // left says nothing about the image.
    SendIconMiss(response);
    return;
  }
  const std::string type = SniffImage(fetched.body);
  if (fetched.end != FetchEnd::kFinished || fetched.status < 200 || fetched.status >= 400 ||
      fetched.body.size() < kSmallestFetchedImage || type.empty()) {
    WriteFileAtomic(missPath, "");
    SendIconMiss(response);
    return;
  }

  // Storing is best effort: a cache folder that cannot be written only means the
  // image is fetched again next time.
  if (WriteFileAtomic(imgPath, fetched.body)) {
    WriteFileAtomic(typePath, type + "\n");
    platform::RemoveFile(missPath);
  }
  SendIconHeaders(type, response);
  response.bodyFile.reset();
  response.body = std::move(fetched.body);
}

}  // namespace quarlo
