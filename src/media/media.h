// Media services behind "/api/media/": feed and icon proxy, byte-range audio,
// offline downloads and uploads, the local music library and live recording.
// `mediaLock_` guards the recording state and the local-track table; every other
// route works on separate files and takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quarlo {

namespace platform {
class ChildProcess;
}

// The download tool's user agents: its own for feeds and episodes, a browser's for
// artwork and radio streams, which some hosts refuse to other clients.
inline constexpr std::string_view kMediaUserAgent = "QuarloMedia/1.1";
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/126.0 Safari/537.36";

// Web-address check: http:// or https:// (trimmed, any case), no line breaks.
bool IsHttpUrl(std::string_view text);
// The only way a file name inside the media folder is formed.
std::string SafeMediaFileName(std::string_view text, std::string_view fallbackExt);
bool IsAudioExtension(std::string_view lowerExtWithDot);
std::string AudioContentType(std::string_view fileName);
// Image content type recognised from the bytes; "" when not an image.
std::string SniffImage(std::string_view bytes);

struct FetchResult {
  int status = 0;
  std::string body;
  bool started = false;  // false: the download tool could not be run
};

class TSharedMediaManager {
 public:
  explicit TSharedMediaManager(const std::string& appDir);
  ~TSharedMediaManager();  // finalises a running recording
  TSharedMediaManager(const TSharedMediaManager&) = delete;
  TSharedMediaManager& operator=(const TSharedMediaManager&) = delete;

  // Claims every path under "/api/media/" and fills the response.
  bool MediaRoute(const HttpRequest& request, HttpResponse& response);

  // Where the download tool lives.
  std::string CurlPath() const;
  // The tool's command line every use shares: silent but reporting errors, following
  // redirects, the URL taken literally (added last by the caller), TLS checks on.
  // timeLimitSecs <= 0 means no time limit.
  std::vector<std::string> CurlCommand(int timeLimitSecs, std::uint64_t sizeLimit,
                                       std::string_view userAgent) const;
  // Download into memory with the status marker.
  FetchResult FetchWithTool(const std::string& url, int timeLimitSecs, std::uint64_t sizeLimit,
                            std::string_view userAgent, int pollSleepMs) const;
  // The shared byte-range file reply.
  void ServeMediaFile(const std::string& path, const HttpRequest& request,
                      HttpResponse& response) const;
  std::string DefaultMusicFolder() const;
  void StopRecording();  // caller holds mediaLock_

  const std::string& MediaDir() const { return mediaDir_; }
  const std::string& IconCacheDir() const { return iconCacheDir_; }

 private:
  using Json = nlohmann::ordered_json;

  // feed_proxy.cpp
  void HandleFetch(const HttpRequest& request, HttpResponse& response);
  void HandleIcon(const HttpRequest& request, HttpResponse& response);
  // streaming.cpp
  void HandleStreamRedirect(const HttpRequest& request, HttpResponse& response);
  void HandleFileGet(const HttpRequest& request, HttpResponse& response);
  void HandleListFiles(HttpResponse& response);
  void HandleDeleteFile(const std::string& name, HttpResponse& response);
  void HandleDownload(const Json& body, HttpResponse& response);
  void HandleUpload(const Json& body, HttpResponse& response);
  void HandleListDownloads(HttpResponse& response);
  // library.cpp
  void HandleLocalGet(const HttpRequest& request, HttpResponse& response);
  void HandlePickFolder(HttpResponse& response);
  void HandleScanFolder(const Json& body, HttpResponse& response);
  // Depth-first walk adding audio files to `tracks` and the local-track table;
  // the caller holds mediaLock_ for the whole walk.
  void ScanFolder(const std::string& dir, int level, Json& tracks, int& count);
  // recording.cpp
  void HandleRecordStatus(HttpResponse& response);
  void HandleRecordStart(const Json& body, HttpResponse& response);
  void HandleRecordStop(HttpResponse& response);
  // What StopRecording leaves behind; the file is gone when sizeBytes is 0.
  struct FinishedRecording {
    std::string fileName;
    std::string station;
    std::uint64_t sizeBytes = 0;
    std::uint64_t durationSecs = 0;
  };
  // StopRecording with its results (caller holds mediaLock_).
  FinishedRecording FinishRecording();

  std::string appDir_;
  std::string mediaDir_;      // ends with the separator
  std::string iconCacheDir_;  // ends with the separator

  std::mutex mediaLock_;
  // Recording state (guarded by mediaLock_).
  std::unique_ptr<platform::ChildProcess> recordProcess_;
  std::string recordFileName_;
  std::string recordPath_;
  std::string recordStation_;
  std::uint64_t recordStartTick_ = 0;
  // Local tracks (guarded by mediaLock_).
  std::map<std::string, std::string> localTracks_;
  int nextLocalId_ = 1;

  // Downloads in flight, for progress (guarded by downloadsLock_).
  struct DownloadInFlight {
    std::string id;
    std::string fileName;
    std::string tempPath;
    std::string startedAt;
  };
  std::mutex downloadsLock_;
  std::vector<DownloadInFlight> downloads_;
};

}  // namespace quarlo
