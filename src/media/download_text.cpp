// The timed text of a downloaded episode (its chapters file and its transcript), fetched
// when the audio is complete and kept beside it in "data/offline_text", so the episode
// is whole without the network: GET /api/media/text/<file name>/<kind> answers it, and
// deleting the audio file deletes it. No shared state; each file is written whole.
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "http/http.h"
#include "media/download_job.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::string_view kKinds[] = {"chapters", "transcript"};

bool IsTextKind(std::string_view kind) {
  for (std::string_view known : kKinds) {
    if (kind == known) return true;
  }
  return false;
}

}  // namespace

std::string TSharedMediaManager::DownloadTextPath(const std::string& fileName,
                                                  std::string_view kind) const {
  const char sep = platform::PathSeparator();
  return appDir_ + "data" + sep + "offline_text" + sep + fileName + "." + std::string(kind);
}

void TSharedMediaManager::RemoveDownloadText(const std::string& fileName) {
  for (std::string_view kind : kKinds) platform::RemoveFile(DownloadTextPath(fileName, kind));
}

void TSharedMediaManager::FetchTimedText(const std::shared_ptr<DownloadJob>& job) {
  // A new copy of the episode never keeps an older copy's text.
  RemoveDownloadText(job->fileName);
  for (std::string_view kind : kKinds) {
    const std::string& url = kind == "chapters" ? job->chaptersUrl : job->transcriptUrl;
    if (url.empty()) continue;
    FetchRequest fetch;
    fetch.url = url;
    fetch.limits = limits_.feed;  // text from a podcast host, like its feed
    fetch.userAgent = kMediaUserAgent;
    fetch.policy.callerOnLoopback = job->callerOnLoopback;
    fetch.policy.enginePort = enginePort_ ? enginePort_() : 0;
    fetch.stop = [this, &job] { return job->cancelled.load() || downloadsStopping_.load(); };
    FetchResult fetched = FetchWithTool(fetch);
    // Without its text the episode still plays; the player then asks the host.
    if (fetched.end != FetchEnd::kFinished || fetched.status < 200 || fetched.status >= 300 ||
        fetched.body.empty()) {
      continue;
    }
    const std::string path = DownloadTextPath(job->fileName, kind);
    platform::CreateFolders(path.substr(0, path.find_last_of(platform::PathSeparator()) + 1));
    WriteFileAtomic(path, fetched.body, true);
  }
}

void TSharedMediaManager::HandleDownloadText(const std::string& rest, HttpResponse& response) {
  // "<file name>/<kind>", the name URL-encoded like a file's.
  const std::size_t slash = rest.rfind('/');
  const std::string kind = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (!IsTextKind(kind)) {
    SendJson(R"({"ok":false,"error":"Media action is not available."})", 404, response);
    return;
  }
  const std::string name = SafeMediaFileName(UrlDecode(rest.substr(0, slash)), ".mp3");
  std::optional<std::string> text =
      ReadFileBytes(DownloadTextPath(name, kind), limits_.feed.sizeLimit);
  if (!text) {
    SendJson(R"({"ok":false,"error":"No offline copy of that text."})", 404, response);
    return;
  }
  response.status = 200;
  // The bytes are the host's; the interface reads them as text and never renders them.
  response.contentType = "text/plain; charset=utf-8";
  response.SetHeader("Cache-Control", "no-cache");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::move(*text);
}

}  // namespace quarlo
