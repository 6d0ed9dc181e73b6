// Media services behind "/api/media/": feed and icon proxy, byte-range audio,
// offline downloads and uploads, the local music library and live recording.
// `mediaLock_` guards the recording state and the local-track table; every other
// route works on separate files and takes no lock. Every outbound fetch goes through
// FetchWithTool, which follows redirects itself and applies the rules of outbound.h
// on every hop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http.h"
#include "media/feed_copies.h"
#include "media/outbound.h"

namespace quarlo {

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

// The limits of one kind of outbound fetch, enforced by the engine while the bytes
// arrive (the tool's own limits only help when the host announces a length).
struct FetchLimits {
  int timeLimitMs = 0;  // 0: none
  std::uint64_t sizeLimit = 0;
};

// Every kind's limits: the product's by default, smaller ones in tests.
struct MediaLimits {
  FetchLimits feed{18000, 10485760};
  FetchLimits icon{7000, 524288};
  FetchLimits download{240000, 209715200};
  FetchLimits recording{0, 134217728};
  // The most the kept copies of feeds may take on disk together.
  std::uint64_t feedCopyBudget = 268435456;
  // A download that loses its connection resumes after a pause that doubles from this
  // one, and fails after this many tries in a row that brought no byte.
  int downloadRetryMs = 1000;
  int downloadRetries = 5;
};

// The length the host announced in a response's header block as the download tool
// writes it (the last block counts, and only a 2xx answer's length); none when absent
// or not yet whole.
std::optional<std::uint64_t> AnnouncedLength(std::string_view headerText);

// What a download needs from the last response's header block: its status, the range
// it carries and the validators that tell whether the host's file is still the same.
struct ReplyHead {
  int status = 0;
  std::optional<std::uint64_t> length;      // Content-Length
  std::optional<std::uint64_t> rangeStart;  // Content-Range "bytes a-b/total"
  std::optional<std::uint64_t> rangeEnd;
  std::optional<std::uint64_t> rangeTotal;
  std::string etag;          // "" when absent or unusable in a request header
  std::string lastModified;  // likewise
};
ReplyHead ParseReplyHead(std::string_view headerText);

// One outbound fetch: the address, its limits and for whom it runs.
struct FetchRequest {
  std::string url;
  FetchLimits limits;
  std::string_view userAgent;
  int pollMs = 15;          // longest wait between two looks at the transfer
  std::string outputPath;   // "" keeps the body in memory; else the tool writes this file
  bool unbuffered = false;  // write through as the bytes come (live streams)
  std::string headerPath;   // "" keeps no headers; else each hop's headers go to this file
  // Extra request lines, each "Name: value" in printable ASCII (any other is dropped).
  // `headers` go on the first hop only, so a redirect never carries them (credentials)
  // to another host; `everyHopHeaders` follow the redirects (a byte range, a feed's
  // validators: never a credential).
  std::vector<std::string> headers;
  std::vector<std::string> everyHopHeaders;
  OutboundPolicy policy;
  std::function<bool()> stop;  // asked while waiting; true ends the fetch
  // Conditional and compressed feed fetches: asking for a compressed body (the size
  // limit applies to the bytes as unpacked), and the last response's header block
  // handed back in FetchResult::headers (in-memory fetches only).
  bool compressed = false;
  bool keepHeaders = false;
};

// How an outbound fetch ended.
enum class FetchEnd {
  kFinished,    // the tool ended by itself; `status` is the last response's code
  kNotStarted,  // the download tool could not be run
  kRefused,     // a hop's scheme or address is not allowed for this caller
  kFailed,      // no such host, no connection, a cut transfer, or too many redirects
  kSizeLimit,   // more bytes arrived than allowed
  kTimeLimit,   // the time limit ran out
  kStopped,     // stopped on request (the client went away, the recording was stopped)
};

struct FetchResult {
  FetchEnd end = FetchEnd::kNotStarted;
  int status = 0;       // the last response's code as the tool reported it; 0 when none
  std::string body;     // the last response's body when kept in memory
  std::string headers;  // the last response's header block, when asked (keepHeaders)
};

// A header's value in a block as the download tool writes it (the first of that name,
// trimmed; names in any case); "" when absent.
std::string HeaderValue(std::string_view headerBlock, std::string_view name);
// The validators (ETag, Last-Modified) in a response's header block, each kept only when
// it is safe to send back: printable ASCII of a sensible length.
FeedCopies::Validators FeedValidators(std::string_view headerBlock);
// The feed route's own validator for a body it answers: the body's digest, and for an
// offline copy the time it was fetched.
std::string FeedRouteTag(std::string_view body, std::string_view offlineAt);

// What a hop's address may connect to: the target and its allowed addresses, or a
// refusal (not http/https, or only forbidden addresses), or neither when the name
// does not resolve.
struct HopCheck {
  std::optional<FetchTarget> target;
  std::vector<platform::IpAddress> allowed;
  bool refused = false;
};

class TPodcastDirectory;

class TSharedMediaManager {
 public:
  explicit TSharedMediaManager(const std::string& appDir);
  ~TSharedMediaManager();  // finalises a running recording
  TSharedMediaManager(const TSharedMediaManager&) = delete;
  TSharedMediaManager& operator=(const TSharedMediaManager&) = delete;

  // Where the engine listens, so no fetch ever calls the engine itself; asked on every
  // hop because the port is known only once it is bound. Set before serving.
  void SetEnginePort(std::function<std::uint16_t()> enginePort);
  // Takes up the downloads the last run left unfinished; called once serving starts.
  void ResumeDownloads();
  // Shutdown begins: every download stops within a moment, keeping its partial file
  // and its place in the list, and the requests waiting for one return.
  void StopDownloads();
  // Replaces the outbound limits (tests shrink them). Set before serving.
  void SetLimits(const MediaLimits& limits) {
    limits_ = limits;
    feedCopies_.SetBudget(limits.feedCopyBudget);
  }
  // Where the directory search reads the PC's settings section (its text; "" when none).
  // Set before serving.
  void SetSettingsReader(std::function<std::string()> readSettings);
  // The rules for fetches made on behalf of this request's caller.
  OutboundPolicy PolicyFor(const HttpRequest& request) const;
  // Judges one hop's address: scheme, name resolution, allowed addresses.
  HopCheck CheckHop(const std::string& url, const OutboundPolicy& policy) const;

  // Claims every path under "/api/media/" and fills the response.
  bool MediaRoute(const HttpRequest& request, HttpResponse& response);

  // Where the download tool lives.
  std::string CurlPath() const;
  // The tool's command line every use shares: no configuration file, silent but
  // reporting errors, http and https only, redirects not followed (FetchWithTool
  // follows them hop by hop), the URL taken literally (added last by the caller), TLS
  // checks on. timeLimitSecs <= 0 means no time limit.
  std::vector<std::string> CurlCommand(int timeLimitSecs, std::uint64_t sizeLimit,
                                       std::string_view userAgent) const;
  // Runs one outbound fetch to its end: into memory with the status marker, or into
  // a file; every hop checked, every limit enforced, stopped when `stop` says so.
  FetchResult FetchWithTool(const FetchRequest& request) const;
  // The shared byte-range file reply.
  void ServeMediaFile(const std::string& path, const HttpRequest& request,
                      HttpResponse& response) const;
  std::string DefaultMusicFolder() const;
  void StopRecording();  // caller holds mediaLock_

  const std::string& MediaDir() const { return mediaDir_; }
  const std::string& IconCacheDir() const { return iconCacheDir_; }
  const FeedCopies& KeptFeeds() const { return feedCopies_; }

 private:
  using Json = nlohmann::ordered_json;

  // feed_proxy.cpp
  // The feed proxy's fetch of one address: the feed's text, or the reply refusing it.
  struct FeedOutcome {
    bool ok = false;
    std::string body;     // the feed, when ok
    int errorStatus = 0;  // otherwise the refusal's status and reply
    std::string errorReply;
    bool hostUnreachable = false;       // no connection, no answer in time, or a server error
    bool notModified = false;           // the host answered 304 to the validators asked with
    FeedCopies::Validators validators;  // the host's ETag and Last-Modified, when ok
  };
  // `ask` (may be null) makes the fetch conditional on the kept copy's validators.
  FeedOutcome FetchFeed(const HttpRequest& request, const std::string& url,
                        const FeedCopies::Validators* ask = nullptr) const;
  static void SendFeedText(std::string body, HttpResponse& response);
  void HandleFetch(const HttpRequest& request, HttpResponse& response);
  // feed_offline.cpp
  void HandleFeed(const HttpRequest& request, HttpResponse& response);
  // feed_batch.cpp: many feeds checked with one run of the tool.
  void HandleFeedCheck(const HttpRequest& request, const Json& body, HttpResponse& response);
  void HandleIcon(const HttpRequest& request, HttpResponse& response);
  // streaming.cpp
  void HandleStreamRedirect(const HttpRequest& request, HttpResponse& response);
  void HandleFileGet(const HttpRequest& request, HttpResponse& response);
  void HandleListFiles(HttpResponse& response);
  void HandleDeleteFile(const std::string& name, HttpResponse& response);
  void HandleDownload(const HttpRequest& request, const Json& body, HttpResponse& response);
  void HandleUpload(const HttpRequest& request, HttpResponse& response);
  void HandleListDownloads(HttpResponse& response);
  // download_cancel.cpp
  void HandleCancelDownload(const Json& body, HttpResponse& response);
  // directory.cpp: search and the Podcast Index key, under "/api/media/directory".
  void HandleDirectory(const HttpRequest& request, HttpResponse& response);
  // library.cpp
  void HandleLocalGet(const HttpRequest& request, HttpResponse& response);
  void HandlePickFolder(HttpResponse& response);
  void HandleScanFolder(const Json& body, HttpResponse& response);
  // Depth-first walk adding audio files to `tracks` and the local-track table;
  // the caller holds mediaLock_ for the whole walk.
  // Walks `dir` in name order; audio files past the track limit are counted in `skipped`.
  // A folder's cover image (or, without one, the cover of the folder holding it) is
  // `cover`, an id of localCovers_ ("" when none).
  void ScanFolder(const std::string& dir, int level, const std::string& cover, Json& tracks,
                  int& count, int& skipped);
  // recording.cpp
  void HandleRecordStatus(HttpResponse& response);
  void HandleRecordStart(const HttpRequest& request, const Json& body, HttpResponse& response);
  void HandleRecordStop(HttpResponse& response);
  // What StopRecording leaves behind; the file is gone when sizeBytes is 0.
  struct FinishedRecording {
    std::string fileName;
    std::string station;
    std::uint64_t sizeBytes = 0;
    std::uint64_t durationSecs = 0;
    std::string stoppedReason;  // "" when stopped on request
  };
  // The recording tool's run on a thread of its own (recording.cpp).
  class RecordingRun;
  // StopRecording with its results (caller holds mediaLock_).
  FinishedRecording FinishRecording();

  std::string appDir_;
  std::string mediaDir_;      // ends with the separator
  std::string iconCacheDir_;  // ends with the separator
  FeedCopies feedCopies_;     // the last good copy of every feed asked for offline use
  // Fixed before serving, read by every fetch.
  std::function<std::uint16_t()> enginePort_;
  MediaLimits limits_;
  std::function<std::string()> readSettings_;
  // Made on first use, after the settings reader is set (directory.cpp).
  std::once_flag directoryOnce_;
  std::shared_ptr<TPodcastDirectory> directory_;

  std::mutex mediaLock_;
  // Recording state (guarded by mediaLock_).
  std::shared_ptr<RecordingRun> recordRun_;
  std::string recordFileName_;
  std::string recordPath_;
  std::string recordStation_;
  std::uint64_t recordStartTick_ = 0;
  // Local tracks (guarded by mediaLock_).
  std::map<std::string, std::string> localTracks_;
  int nextLocalId_ = 1;
  // Cover images found by scans: "cov_" + number → full path (guarded by mediaLock_).
  std::map<std::string, std::string> localCovers_;
  int nextCoverId_ = 1;

  // Offline downloads (download_jobs.cpp, download_list.cpp, download_text.cpp): each runs
  // on a worker thread of its own, keeps its partial file across lost connections and
  // restarts, and is listed (and saved in the list file) until it ends.
  struct DownloadJob;
  void HandleDownloadText(const std::string& rest, HttpResponse& response);
  // Starts the worker of a listed job (caller holds downloadsLock_).
  void StartWorker(const std::shared_ptr<DownloadJob>& job);
  void RunDownload(const std::shared_ptr<DownloadJob>& job);
  // One transfer of a job: from the start or from its partial file's end.
  struct AttemptEnd;
  AttemptEnd RunAttempt(const std::shared_ptr<DownloadJob>& job);
  void FetchTimedText(const std::shared_ptr<DownloadJob>& job);
  // Removes a timed-text file kept beside a stored download.
  void RemoveDownloadText(const std::string& fileName);
  std::string DownloadTextPath(const std::string& fileName, std::string_view kind) const;
  std::string DownloadListPath() const;
  // The list file rewritten from the jobs (caller holds downloadsLock_).
  void SaveDownloadList();
  // Jobs read from the list file; their partial files are kept at start-up.
  void LoadDownloadList();
  // The list as the interface reads it (caller holds downloadsLock_).
  Json DownloadListJson() const;

  std::mutex downloadsLock_;
  std::condition_variable downloadsChanged_;  // a job changed state, or shutdown began
  std::vector<std::shared_ptr<DownloadJob>> downloads_;
  std::vector<std::thread> downloadWorkers_;
  std::vector<std::thread::id> endedWorkers_;   // workers that have returned, to be joined
  std::atomic<bool> downloadsStopping_{false};  // set once by the destructor
  int downloadTransfers_ = 0;                   // transfers running now (guarded by downloadsLock_)
  bool downloadsResumed_ = false;
};

}  // namespace quarlo
