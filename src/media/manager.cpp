// The media manager: its folders (cleared of stale temporary files at start-up, except
// the partial files of downloads the list says are unfinished), the "/api/media/"
// dispatch table and the shared name, type and image tools. The router
// itself takes no lock; the handlers that touch recording state or the local-track
// table take mediaLock_ themselves.
#include "media/media.h"

#include <algorithm>
#include <exception>

#include "http/http.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/outbound.h"
#include "media/download_job.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::string_view kPrefix = "/api/media/";

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The extension of the last path component, from its last "." on; "" when none.
std::string_view ExtensionOf(std::string_view fileName) {
  std::size_t slash = fileName.find_last_of("/\\");
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return fileName.substr(dot);
}

// Temporary files of downloads and crash-safe writes that a crash or a kill cut short
// are never finished. One that a process still holds open belongs to a writer at
// work (another engine copy on the same app folder) and stays, and so do the names in
// `keep`.
void RemoveStaleTempFiles(const std::string& folder, const std::vector<std::string>& keep = {}) {
  std::vector<std::string> temps;
  for (const platform::FolderEntry& entry : platform::ListFolder(folder)) {
    if (!entry.isFolder && EndsWith(LowerAscii(entry.name), ".tmp") &&
        std::find(keep.begin(), keep.end(), entry.name) == keep.end()) {
      temps.push_back(entry.name);
    }
  }
  if (temps.empty()) return;
  const std::vector<std::string> held = platform::FilesHeldOpen(folder);
  for (const std::string& name : temps) {
    if (std::find(held.begin(), held.end(), name) == held.end()) {
      platform::RemoveFile(folder + name);
    }
  }
}

// The app folder with its separator, the root of every folder the manager keeps.
std::string WithSeparator(std::string folder) {
  const char sep = platform::PathSeparator();
  if (folder.empty() || folder.back() != sep) folder += sep;
  return folder;
}

std::string DataFolder(const std::string& appDir) {
  return WithSeparator(appDir) + "data" + platform::PathSeparator();
}

}  // namespace

bool IsHttpUrl(std::string_view text) {
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
    return false;
  }
  std::string lower = LowerAscii(Trim(text));
  return StartsWith(lower, "http://") || StartsWith(lower, "https://");
}

bool IsAudioExtension(std::string_view lowerExtWithDot) {
  static constexpr std::string_view kAudio[] = {".mp3", ".m4a",  ".wav",  ".ogg", ".flac",
                                                ".aac", ".opus", ".weba", ".webm"};
  for (std::string_view ext : kAudio) {
    if (ext == lowerExtWithDot) return true;
  }
  return false;
}

std::string SafeMediaFileName(std::string_view text, std::string_view fallbackExt) {
  std::string name = Trim(text);
  std::size_t cut = name.find_last_of("/\\:");
  if (cut != std::string::npos) name.erase(0, cut + 1);

  std::string ext;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    ext = LowerAscii(std::string_view(name).substr(dot));
    name.erase(dot);
  }

  std::string base;
  base.reserve(name.size());
  for (char c : name) {
    if (IsNameChar(c)) {
      base += c;
    } else if (c == ' ' || c == '.') {
      base += '_';
    }
  }
  while (base.find("__") != std::string::npos) base = ReplaceAll(base, "__", "_");
  base = Trim(base);
  if (base.empty()) base = "media_" + std::to_string(UnixSeconds());
  if (base.size() > 84) base.resize(84);

  if (!IsAudioExtension(ext)) {
    ext = LowerAscii(Trim(fallbackExt));
    if (!StartsWith(ext, ".")) ext.insert(0, ".");
    if (!IsAudioExtension(ext)) ext = ".mp3";
  }
  return base + ext;
}

std::string AudioContentType(std::string_view fileName) {
  std::string ext = LowerAscii(ExtensionOf(fileName));
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".m4a" || ext == ".mp4") return "audio/mp4";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".opus") return "audio/opus";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".flac") return "audio/flac";
  if (ext == ".aac") return "audio/aac";
  if (ext == ".webm" || ext == ".weba") return "audio/webm";
  return "audio/mpeg";
}

std::string SniffImage(std::string_view bytes) {
  if (bytes.size() <= 11) return "";
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (at(0) == 0x89 && at(1) == 0x50 && at(2) == 0x4E && at(3) == 0x47) return "image/png";
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (StartsWith(bytes, "GIF8")) return "image/gif";
  if (StartsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (at(0) == 0 && at(1) == 0 && (at(2) == 1 || at(2) == 2) && at(3) == 0) return "image/x-icon";
  if (StartsWith(bytes, "BM")) return "image/bmp";
  std::string head = LowerAscii(bytes.substr(0, 256));
  std::size_t first = 0;
  while (first < head.size() && static_cast<unsigned char>(head[first]) <= 32) ++first;
  std::string_view lead = std::string_view(head).substr(first);
  if (StartsWith(lead, "<svg")) return "image/svg+xml";
  if (StartsWith(lead, "<?xml") && lead.find("<svg") != std::string_view::npos) {
    return "image/svg+xml";
  }
  return "";
}

TSharedMediaManager::TSharedMediaManager(const std::string& appDir)
    : appDir_(WithSeparator(appDir)),
      feedCopies_(DataFolder(appDir) + "feed_copies", MediaLimits{}.feedCopyBudget) {
  const char sep = platform::PathSeparator();
  const std::string dataDir = DataFolder(appDir);
  mediaDir_ = dataDir + "media" + sep;
  iconCacheDir_ = dataDir + "icon_cache" + sep;
  for (const std::string& folder : {mediaDir_, iconCacheDir_, feedCopies_.Folder()}) {
    platform::CreateFolders(folder);
  }
  // Unfinished downloads keep their partial files; their workers start with serving.
  LoadDownloadList();
  std::vector<std::string> partials;
  for (const std::shared_ptr<DownloadJob>& job : downloads_) {
    if (!job->ended) partials.push_back(job->partName);
  }
  RemoveStaleTempFiles(mediaDir_, partials);
  RemoveStaleTempFiles(iconCacheDir_);
  RemoveStaleTempFiles(feedCopies_.Folder());
}

TSharedMediaManager::~TSharedMediaManager() {
  // Downloads stop promptly and keep their partial files for the next start.
  StopDownloads();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(downloadsLock_);
    workers.swap(downloadWorkers_);
  }
  for (std::thread& worker : workers) worker.join();
  // Shutdown finalises a running recording so its file is kept (or dropped when empty).
  try {
    std::lock_guard<std::mutex> lock(mediaLock_);
    StopRecording();
  } catch (...) {
  }
}

namespace {

// Where this PC keeps the app's data and downloads, for its own Settings. Another device
// is never told the PC's paths.
void SendFolders(const HttpRequest& request, const std::string& appDir, const std::string& mediaDir,
                 HttpResponse& response) {
  if (!IsLoopbackCaller(request.remoteAddress)) {
    SendJson(R"({"ok":false,"error":"The PC's folders are shown on the PC only."})", 403, response);
    return;
  }
  auto withoutSeparator = [](std::string folder) {
    if (folder.size() > 1 && folder.back() == platform::PathSeparator()) folder.pop_back();
    return folder;
  };
  Json reply = Json::object();
  reply["ok"] = true;
  reply["appFolder"] = withoutSeparator(appDir);
  reply["dataFolder"] = platform::JoinPath(withoutSeparator(appDir), "data");
  reply["downloadsFolder"] = withoutSeparator(mediaDir);
  SendJson(DumpJson(reply), 200, response);
}

}  // namespace

bool TSharedMediaManager::MediaRoute(const HttpRequest& request, HttpResponse& response) {
  const std::string& path = request.path;
  if (!StartsWith(path, kPrefix)) return false;
  try {
    const std::string method = UpperAscii(request.method);
    const bool get = method == "GET";
    if (get && path == "/api/media/fetch") {
      HandleFetch(request, response);
    } else if (get && path == "/api/media/feed") {
      HandleFeed(request, response);
    } else if (get && path == "/api/media/icon") {
      HandleIcon(request, response);
    } else if (get && path == "/api/media/stream") {
      HandleStreamRedirect(request, response);
    } else if (get && StartsWith(path, "/api/media/file/")) {
      HandleFileGet(request, response);
    } else if (get && StartsWith(path, "/api/media/local/")) {
      HandleLocalGet(request, response);
    } else if (get && path == "/api/media/files") {
      HandleListFiles(response);
    } else if (method == "DELETE" && StartsWith(path, "/api/media/file/")) {
      HandleDeleteFile(UrlDecode(std::string_view(path).substr(16)), response);
    } else if (get && path == "/api/media/record/status") {
      HandleRecordStatus(response);
    } else if (get && path == "/api/media/folders") {
      SendFolders(request, appDir_, mediaDir_, response);
    } else if (get && path == "/api/media/downloads") {
      HandleListDownloads(response);
    } else if (StartsWith(path, "/api/media/directory")) {
      HandleDirectory(request, response);
    } else if (get && StartsWith(path, "/api/media/text/")) {
      HandleDownloadText(path.substr(16), response);
    } else if (method == "POST" && path == "/api/media/upload") {
      // An upload is read straight from the body text, which may be hundreds of MB.
      HandleUpload(request, response);
    } else {
      // The remaining routes take a JSON object body; anything else reads as {} so
      // handlers fall back to their defaults.
      Json body;
      if (!ParseBodyObject(request.body, body)) body = Json::object();
      const bool post = method == "POST";
      if (post && path == "/api/media/feeds/check") {
        HandleFeedCheck(request, body, response);
      } else if (post && path == "/api/media/delete") {
        HandleDeleteFile(JsonStr(body, "fileName"), response);
      } else if (post && path == "/api/media/download") {
        HandleDownload(request, body, response);
      } else if (post && path == "/api/media/download/cancel") {
        HandleCancelDownload(body, response);
      } else if (post && path == "/api/media/record/start") {
        HandleRecordStart(request, body, response);
      } else if (post && path == "/api/media/record/stop") {
        HandleRecordStop(response);
      } else if (post && path == "/api/media/pick-folder") {
        HandlePickFolder(response);
      } else if (post && path == "/api/media/scan-folder") {
        HandleScanFolder(body, response);
      } else {
        SendJson(R"({"ok":false,"error":"Media action is not available."})", 404, response);
      }
    }
  } catch (const std::exception& error) {
    response.headers.clear();
    SendJsonError(error.what(), 500, response);
  } catch (...) {
    response.headers.clear();
    SendJsonError("Unexpected media error.", 500, response);
  }
  return true;
}

}  // namespace quarlo
