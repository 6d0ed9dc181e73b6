// One transfer of an offline download: from the start into the partial file, or from
// the partial file's end with a range request that holds only while the host's file is
// the one those bytes came from (If-Range with its ETag, else Last-Modified, and the
// reply's range checked against the partial file and the length). A reply that is not
// that continuation starts the file over. Every limit holds while the bytes arrive: the
// size over both parts, the time over every run. The job's state is guarded by
// downloadsLock_, taken only between the steps.
#include "common/files.h"
#include "common/text.h"
#include "media/download_job.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr int kDownloadPollMs = 50;
constexpr std::uint64_t kSmallestDownload = 512;
constexpr std::size_t kCopyPiece = 1 << 20;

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

TSharedMediaManager::AttemptEnd TSharedMediaManager::RunAttempt(
    const std::shared_ptr<DownloadJob>& job) {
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
  if (limits.timeLimitMs > 0)
    fetch.limits.timeLimitMs = limits.timeLimitMs - static_cast<int>(spentMs);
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
    fetch.everyHopHeaders.push_back("Range: bytes=" + std::to_string(have) + "-");
    const std::string& validator = !etag.empty() ? etag : lastModified;
    if (!validator.empty()) fetch.everyHopHeaders.push_back("If-Range: " + validator);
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
      const bool sameFile = head.rangeStart && *head.rangeStart == have &&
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
