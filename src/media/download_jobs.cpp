// Offline downloads that survive: POST /api/media/download lists the download and waits
// for its end, while a worker thread of the engine runs it, one transfer after another
// (download_attempt.cpp): the partial file stays when the connection drops, the engine
// stops or the engine is killed. Lost connections are tried again after a pause that
// doubles, until too many tries in a row bring nothing; the workers are taken up again
// at start-up and stopped promptly at shutdown. The list and every job's state are
// guarded by downloadsLock_, which is never held across a transfer or a pause.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "http/http.h"
#include "media/download_job.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::size_t kLongestTitle = 300;
constexpr std::size_t kLongestEntry = 16384;
// Transfers running at once; later downloads wait their turn.
constexpr int kMostTransfers = 4;
// How often a download may start over because the host's file changed under it.
constexpr int kMostStartOvers = 3;
constexpr int kLongestPauseShift = 6;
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

}  // namespace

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
    if (job->toolMissing)
      throw std::runtime_error("Network helper is unavailable on this computer.");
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
    const auto pause =
        std::chrono::milliseconds(static_cast<std::int64_t>(limits_.downloadRetryMs) << shift);
    downloadsChanged_.wait_for(lock, pause,
                               [&] { return downloadsStopping_.load() || job->cancelled.load(); });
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

}  // namespace quarlo
