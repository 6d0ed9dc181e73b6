// Offline downloads that survive: POST /api/media/download lists the download and waits
// for its end, while a worker thread of the engine runs it. The worker keeps the
// partial file when the connection drops, the engine stops or the engine is killed,
// and continues it with a range request checked against the host's validators (ETag,
// else Last-Modified, and the length), starting over when the host's file changed or
// it refuses ranges. Lost connections are tried again after a pause that doubles,
// until too many tries in a row bring nothing. The list and every job's state are
// guarded by downloadsLock_, which is never held across a transfer or a pause.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "http/http.h"
#include "media/download_job.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr int kDownloadPollMs = 50;
constexpr std::uint64_t kSmallestDownload = 512;
constexpr std::size_t kLongestTitle = 300;
constexpr std::size_t kLongestEntry = 16384;
// Transfers running at once; later downloads wait their turn.
constexpr int kMostTransfers = 4;
// How often a download may start over because the host's file changed under it.
constexpr int kMostStartOvers = 3;
constexpr int kLongestPauseShift = 6;
constexpr std::size_t kCopyPiece = 1 << 20;
constexpr const char* kSaveFailed =
    "Could not save that audio file offline right now. Try again shortly.";

// At most `limit` bytes of UTF-8 text, cut before a whole character.
std::string Utf8Prefix(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

// The partial file followed by the piece that continues it, written beside it and
// renamed over it, so a crash leaves the old partial file whole.
bool JoinPiece(const std::string& partPath, const std::string& piecePath) {
  AtomicFileWriter writer(partPath, true);
  std::string buffer(kCopyPiece, '\0');
  for (const std::string* from : {&partPath, &piecePath}) {
    std::unique_ptr<platform::ReadOnlyFile> file = platform::ReadOnlyFile::Open(*from);
    if (!file) return false;
    for (;;) {
      std::int64_t got = file->Read(buffer.data(), buffer.size());
      if (got < 0) return false;
      if (got == 0) break;
      if (!writer.Append(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        return false;
      }
    }
  }
  return writer.Commit();
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes >= 1048576) return std::to_string(bytes / 1048576) + " MB";
  return std::to_string(bytes / 1024) + " KB";
}

std::string Duration(int ms) {
  const int secs = ms / 1000;
  if (secs >= 120 && secs % 60 == 0) return std::to_string(secs / 60) + " minutes";
  return std::to_string(secs) + " seconds";
}

// Answers a host may give while it is busy or briefly away: worth another try.
bool PassingHttpError(int status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

// How one transfer of a download ended.
struct TSharedMediaManager::AttemptEnd {
  enum class Kind { kComplete, kRetry, kStartOver, kFailed, kStopped } kind = Kind::kFailed;
  std::string reason;       // kFailed: why, in the listener's words
  bool progressed = false;  // kRetry: the partial file grew
};

void TSharedMediaManager::ResumeDownloads() {
  std::lock_guard<std::mutex> lock(downloadsLock_);
  if (downloadsResumed_) return;
  downloadsResumed_ = true;
  for (const std::shared_ptr<DownloadJob>& job : downloads_) {
    if (!job->ended) StartWorker(job);
  }
}

void TSharedMediaManager::StopDownloads() {
  downloadsStopping_.store(true);
  std::lock_guard<std::mutex> lock(downloadsLock_);
  downloadsChanged_.notify_all();
}

void TSharedMediaManager::StartWorker(const std::shared_ptr<DownloadJob>& job) {
  // Workers that have ended are joined here, so the list of threads stays short (an
  // ended worker needs the lock no more).
  for (const std::thread::id ended : endedWorkers_) {
    auto at = std::find_if(downloadWorkers_.begin(), downloadWorkers_.end(),
                           [&](const std::thread& t) { return t.get_id() == ended; });
    if (at == downloadWorkers_.end()) continue;
    at->join();
    downloadWorkers_.erase(at);
  }
  endedWorkers_.clear();
  downloadWorkers_.emplace_back([this, job] {
    RunDownload(job);
    std::lock_guard<std::mutex> lock(downloadsLock_);
    endedWorkers_.push_back(std::this_thread::get_id());
  });
}

void TSharedMediaManager::HandleDownload(const HttpRequest& request, const Json& body,
                                         HttpResponse& response) {
  const std::string url = JsonTrimmedStr(body, "url");
  if (!IsHttpUrl(url)) {
    SendJson(R"({"ok":false,"error":"Invalid audio link for offline download."})", 400, response);
    return;
  }
  const std::string ext = Trim(JsonStr(body, "ext", "mp3"));
  const bool hasId = JsonHas(body, "id") && body.at("id").is_string();
  const bool hasFileName = JsonHas(body, "fileName") && body.at("fileName").is_string();
  const std::string base =
      hasId ? JsonStr(body, "id") : (hasFileName ? JsonStr(body, "fileName") : "audio");
  const std::string name = SafeMediaFileName(base, ext);
  const std::string id = hasId ? JsonStr(body, "id") : name;

  std::shared_ptr<DownloadJob> job;
  std::unique_lock<std::mutex> lock(downloadsLock_);
  // A download of this episode that is running already (another device's, or one taken
  // up after a restart) is followed, not started twice.
  for (const std::shared_ptr<DownloadJob>& running : downloads_) {
    if (running->id == id && !running->ended && !running->cancelled.load()) job = running;
  }
  if (!job) {
    std::erase_if(downloads_, [&](const std::shared_ptr<DownloadJob>& d) { return d->id == id; });
    job = std::make_shared<DownloadJob>();
    job->id = id;
    job->fileName = name;
    // A partial file of its own, so two downloads of one name never share bytes.
    job->partName = name + "." + HexEncode(RandomBytes(6)) + ".tmp";
    job->url = url;
    job->title = Utf8Prefix(JsonTrimmedStr(body, "title"), kLongestTitle);
    job->startedAt = FormatNow("yyyy-mm-dd hh:nn:ss");
    for (auto [member, target] : {std::pair{"chaptersUrl", &job->chaptersUrl},
                                  std::pair{"transcriptUrl", &job->transcriptUrl}}) {
      const std::string link = JsonTrimmedStr(body, member);
      if (IsHttpUrl(link)) *target = link;
    }
    if (JsonHas(body, "entry") && body.at("entry").is_object()) {
      std::string entry = DumpJson(body.at("entry"));
      if (entry.size() <= kLongestEntry) job->entry = std::move(entry);
    }
    job->callerOnLoopback = PolicyFor(request).callerOnLoopback;
    if (JsonHas(body, "expectedBytes") && body.at("expectedBytes").is_number_unsigned()) {
      job->expectedBytes = body.at("expectedBytes").get<std::uint64_t>();
    }
    job->state = "queued";
    downloads_.push_back(job);
    SaveDownloadList();
    if (downloadsStopping_.load()) {
      SendJson(R"({"ok":false,"error":"The engine is stopping."})", 503, response);
      return;
    }
    StartWorker(job);
  }

  // The download belongs to the engine: a caller that goes away leaves it running, and
  // the list tells every interface how it ends.
  ++job->waiters;
  while (!job->ended && !downloadsStopping_.load() && !request.ClientGone()) {
    downloadsChanged_.wait_for(lock, std::chrono::milliseconds(100));
  }
  --job->waiters;
  if (!job->ended) {
    SendJson(R"({"ok":false,"error":"The download goes on in the engine."})", 503, response);
    return;
  }
  // This caller tells the listener how it ended, so it leaves the list.
  if (std::erase(downloads_, job) > 0) SaveDownloadList();
  if (job->state != "done") {
    if (job->toolMissing) throw std::runtime_error("Network helper is unavailable on this computer.");
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = kSaveFailed;
    if (!job->error.empty()) reply["reason"] = job->error;
    SendJson(DumpJson(reply), 502, response);
    return;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = id;
  reply["fileName"] = job->fileName;
  reply["sizeBytes"] = job->sizeBytes;
  reply["localUrl"] = "/api/media/file/" + job->fileName;
  SendJson(DumpJson(reply), 200, response);
}

void TSharedMediaManager::RunDownload(const std::shared_ptr<DownloadJob>& job) {
  const std::string partPath = mediaDir_ + job->partName;
  int startOvers = 0;
  AttemptEnd end;
  std::unique_lock<std::mutex> lock(downloadsLock_);
  for (;;) {
    // Wait for a free transfer slot.
    while (downloadTransfers_ >= kMostTransfers && !downloadsStopping_.load() &&
           !job->cancelled.load()) {
      downloadsChanged_.wait(lock);
    }
    if (downloadsStopping_.load() || job->cancelled.load()) {
      end.kind = AttemptEnd::Kind::kStopped;
      break;
    }
    ++downloadTransfers_;
    lock.unlock();
    end = RunAttempt(job);
    lock.lock();
    --downloadTransfers_;
    downloadsChanged_.notify_all();
    // A transfer the shutdown cut (its tool ended, or no tool may start) is no failure.
    if (downloadsStopping_.load() && end.kind == AttemptEnd::Kind::kRetry) {
      end.kind = AttemptEnd::Kind::kStopped;
    }
    if (end.kind == AttemptEnd::Kind::kStartOver) {
      if (++startOvers <= kMostStartOvers) continue;
      end.kind = AttemptEnd::Kind::kFailed;
      end.reason = "the host kept changing the file";
      break;
    }
    if (end.kind != AttemptEnd::Kind::kRetry) break;
    job->failures = end.progressed ? 0 : job->failures + 1;
    if (job->failures > limits_.downloadRetries) {
      end.kind = AttemptEnd::Kind::kFailed;
      end.reason = job->gotBytes ? "the host stopped answering" : "the host could not be reached";
      break;
    }
    job->state = "waiting";
    SaveDownloadList();
    downloadsChanged_.notify_all();
    const int shift = std::min(std::max(job->failures - 1, 0), kLongestPauseShift);
    const auto pause = std::chrono::milliseconds(static_cast<std::int64_t>(limits_.downloadRetryMs)
                                                 << shift);
    downloadsChanged_.wait_for(lock, pause, [&] {
      return downloadsStopping_.load() || job->cancelled.load();
    });
  }

  if (end.kind == AttemptEnd::Kind::kComplete) {
    // The chapters and transcript come along, so the episode is whole offline.
    lock.unlock();
    FetchTimedText(job);
    lock.lock();
  }
  // A cancel that comes while the text is fetched finds the audio saved: it stays.
  const bool cancelled = job->cancelled.load() && end.kind != AttemptEnd::Kind::kComplete;
  if (end.kind == AttemptEnd::Kind::kStopped && !cancelled) {
    // The engine stops: the partial file and the list stay for the next start.
    job->state = platform::FileSize(partPath).value_or(0) > 0 ? "resuming" : "queued";
    SaveDownloadList();
    return;
  }
  if (end.kind != AttemptEnd::Kind::kComplete || cancelled) {
    platform::RemoveFile(partPath);
    job->state = cancelled ? "cancelled" : "failed";
    job->error = cancelled ? "" : end.reason;
  } else {
    job->state = "done";
    job->error.clear();
  }
  platform::RemoveFile(PiecePathOf(partPath));
  platform::RemoveFile(HeadPathOf(partPath));
  job->ended = true;
  // Nobody waits to be told: the list keeps how it ended until an interface has seen it.
  if (cancelled || job->waiters > 0) std::erase(downloads_, job);
  SaveDownloadList();
  downloadsChanged_.notify_all();
}

TSharedMediaManager::AttemptEnd TSharedMediaManager::RunAttempt(const std::shared_ptr<DownloadJob>& job) {
  const std::string partPath = mediaDir_ + job->partName;
  const std::string piecePath = PiecePathOf(partPath);
  const std::string headPath = HeadPathOf(partPath);
  const std::uint64_t have = platform::FileSize(partPath).value_or(0);
  const bool ranged = have > 0;
  std::string etag;
  std::string lastModified;
  std::uint64_t total = 0;
  std::int64_t spentMs = 0;
  {
    std::lock_guard<std::mutex> lock(downloadsLock_);
    job->ranged = ranged;
    job->state = ranged ? "resuming" : "downloading";
    etag = job->etag;
    lastModified = job->lastModified;
    total = job->totalBytes;
    spentMs = job->spentMs;
    SaveDownloadList();
    downloadsChanged_.notify_all();
  }
  auto failed = [](std::string reason) {
    AttemptEnd end;
    end.kind = AttemptEnd::Kind::kFailed;
    end.reason = std::move(reason);
    return end;
  };
  const FetchLimits& limits = limits_.download;
  if (limits.timeLimitMs > 0 && spentMs >= limits.timeLimitMs) {
    return failed("it took longer than " + Duration(limits.timeLimitMs));
  }
  if (ranged && total > 0 && have >= total) {
    // Everything arrived before the last stop; only the rename was left.
    AttemptEnd end;
    end.kind = AttemptEnd::Kind::kComplete;
    if (!platform::RenameFile(partPath, mediaDir_ + job->fileName)) {
      return failed("the file could not be stored");
    }
    std::lock_guard<std::mutex> lock(downloadsLock_);
    job->sizeBytes = have;
    return end;
  }

  FetchRequest fetch;
  fetch.url = job->url;
  fetch.limits = limits;
  if (limits.timeLimitMs > 0) fetch.limits.timeLimitMs = limits.timeLimitMs - static_cast<int>(spentMs);
  fetch.userAgent = kMediaUserAgent;
  fetch.pollMs = kDownloadPollMs;
  fetch.outputPath = ranged ? piecePath : partPath;
  fetch.headerPath = headPath;
  fetch.policy.callerOnLoopback = job->callerOnLoopback;
  // A download taken up at start-up waits for the engine's port, so it can never
  // fetch from the engine itself.
  fetch.policy.enginePort = enginePort_ ? enginePort_() : 0;
  for (int wait = 0; wait < 200 && enginePort_ && fetch.policy.enginePort == 0; ++wait) {
    if (job->cancelled.load() || downloadsStopping_.load()) break;
    platform::SleepMs(25);
    fetch.policy.enginePort = enginePort_();
  }
  if (ranged) {
    // Only what the partial file lacks, and only while the host's file is the one
    // those bytes came from (else the host sends the whole new file).
    fetch.limits.sizeLimit = limits.sizeLimit > have ? limits.sizeLimit - have : 0;
    fetch.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
    const std::string& validator = !etag.empty() ? etag : lastModified;
    if (!validator.empty()) fetch.headers.push_back("If-Range: " + validator);
  }
  fetch.stop = [this, &job] { return job->cancelled.load() || downloadsStopping_.load(); };
  const std::uint64_t started = platform::TickMs();
  FetchResult fetched = FetchWithTool(fetch);
  const std::int64_t took = static_cast<std::int64_t>(platform::TickMs() - started);
  ReplyHead head = ParseReplyHead(ReadFileBytes(headPath, 1048576).value_or(""));
  platform::RemoveFile(headPath);

  // What the bytes that arrived are: the rest of the partial file, a fresh start, or
  // nothing to keep.
  bool startOver = false;
  bool fresh = !ranged;
  if (ranged) {
    if (head.status == 206) {
      const bool sameFile =
          head.rangeStart && *head.rangeStart == have &&
          (total == 0 || !head.rangeTotal || *head.rangeTotal == total) &&
          (etag.empty() || head.etag.empty() || head.etag == etag) &&
          (!etag.empty() || lastModified.empty() || head.lastModified.empty() ||
           head.lastModified == lastModified);
      if (!sameFile) {
        startOver = true;
      } else if (platform::FileSize(piecePath).value_or(0) > 0 && !JoinPiece(partPath, piecePath)) {
        platform::RemoveFile(piecePath);
        return failed("the file could not be stored");
      }
      if (sameFile && head.rangeTotal) total = *head.rangeTotal;
    } else if (head.status == 200) {
      // The host's file changed, or it sends whole files only: what came is a new start.
      if (!platform::RenameFile(piecePath, partPath)) platform::RemoveFile(partPath);
      fresh = true;
    } else if (head.status == 416 && total > 0 && have == total) {
      // The partial file already held everything.
    } else if (head.status == 416) {
      startOver = true;
    }
    platform::RemoveFile(piecePath);
  }
  const std::uint64_t size = platform::FileSize(partPath).value_or(0);
  {
    std::lock_guard<std::mutex> lock(downloadsLock_);
    job->spentMs += took;
    if (fresh && head.status >= 200 && head.status < 300) {
      job->etag = head.etag;
      job->lastModified = head.lastModified;
      total = head.length.value_or(0);
    }
    if (startOver) {
      platform::RemoveFile(partPath);
      job->etag.clear();
      job->lastModified.clear();
      total = 0;
    }
    job->totalBytes = total;
    if (size > 0) job->gotBytes = true;
    job->toolMissing = fetched.end == FetchEnd::kNotStarted;
    SaveDownloadList();
  }
  if (startOver) {
    AttemptEnd end;
    end.kind = AttemptEnd::Kind::kStartOver;
    return end;
  }

  AttemptEnd retry;
  retry.kind = AttemptEnd::Kind::kRetry;
  // Only bytes past where the partial file ended count: a host that cuts every reply
  // at the same place and sends the whole file each time gets nowhere.
  retry.progressed = size > have;
  const bool answered = fetched.end == FetchEnd::kFinished;
  const bool whole = answered && ((fetched.status >= 200 && fetched.status < 300) ||
                                  (fetched.status == 416 && ranged && total > 0 && have == total));
  switch (fetched.end) {
    case FetchEnd::kStopped:
      return AttemptEnd{AttemptEnd::Kind::kStopped, "", false};
    case FetchEnd::kRefused:
      return failed("that address is not allowed");
    case FetchEnd::kTimeLimit:
      // Bytes that arrived stay: a later run may continue them within the time left.
      return failed("it took longer than " + Duration(limits.timeLimitMs));
    case FetchEnd::kSizeLimit:
      if (ranged && head.status == 200) return AttemptEnd{AttemptEnd::Kind::kStartOver, "", false};
      return failed("the file is larger than " + SizeText(limits.sizeLimit));
    case FetchEnd::kNotStarted:
      // No tool will appear by waiting (while the engine stops, none may start).
      if (downloadsStopping_.load()) return AttemptEnd{AttemptEnd::Kind::kStopped, "", false};
      return failed("the download tool could not be run");
    case FetchEnd::kFailed:
      return retry;
    case FetchEnd::kFinished:
      break;
  }
  if (!whole) {
    if (PassingHttpError(fetched.status)) return retry;
    return failed(fetched.status > 0 ? "the host answered " + std::to_string(fetched.status)
                                     : "the host sent no audio");
  }
  // A whole answer may still be short of the length the host gave.
  if (total > 0 && size < total) return retry;
  if (size < kSmallestDownload) return failed("the host sent no audio");
  if (!platform::RenameFile(partPath, mediaDir_ + job->fileName)) {
    return failed("the file could not be stored");
  }
  std::lock_guard<std::mutex> lock(downloadsLock_);
  job->sizeBytes = size;
  AttemptEnd end;
  end.kind = AttemptEnd::Kind::kComplete;
  return end;
}

}  // namespace quarlo
