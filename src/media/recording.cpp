// Live recording of a radio stream into the media folder. The download tool runs on
// a thread of its own (RecordingRun) until the recording is stopped, replaced or the
// manager is destroyed, or until it ends by itself: the stream closed, the size limit
// was reached, the host answered an error or redirected where the rules forbid.
// mediaLock_ guards recordRun_ and the record* fields; a run's own state is atomic or
// guarded by its mutex_, and the run never takes mediaLock_.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/http.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::uint64_t kSmallestKept = 256;
constexpr int kRecordPollMs = 50;

// Why a recording ended by itself, as the status and stop replies name it.
constexpr std::string_view kReasonSizeLimit = "sizeLimit";
constexpr std::string_view kReasonStreamEnded = "streamEnded";
constexpr std::string_view kReasonHostError = "hostError";
constexpr std::string_view kReasonRefused = "refused";
constexpr std::string_view kReasonNetworkError = "networkError";

std::string_view ReasonFor(const FetchResult& result) {
  const bool answered = result.status >= 200 && result.status < 300;
  switch (result.end) {
    case FetchEnd::kStopped:
      return "";
    case FetchEnd::kSizeLimit:
      return kReasonSizeLimit;
    case FetchEnd::kRefused:
      return kReasonRefused;
    case FetchEnd::kFinished:
      return answered ? kReasonStreamEnded : kReasonHostError;
    case FetchEnd::kFailed:
      // An error or a redirect as the last answer: nothing of the stream arrived.
      return result.status >= 300 ? kReasonHostError : kReasonNetworkError;
    case FetchEnd::kNotStarted:
    case FetchEnd::kTimeLimit:
      break;
  }
  return kReasonNetworkError;
}

// Two recordings of one station started within the same second would share a name;
// the later one gets a numbered name so it never truncates the earlier file.
std::string UnusedName(const std::string& folder, const std::string& name) {
  if (!platform::FileExists(folder + name)) return name;
  std::size_t dot = name.rfind('.');
  std::string stem = name.substr(0, dot);
  std::string ext = name.substr(dot);
  for (int n = 2;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (!platform::FileExists(folder + candidate)) return candidate;
  }
}

}  // namespace

// One recording's tool run: FetchWithTool on its own thread, into the recording's file.
// What an error answer or a refused hop left in the file is removed at once, so the
// file that stays is the stream's.
class TSharedMediaManager::RecordingRun {
 public:
  RecordingRun(const TSharedMediaManager& media, FetchRequest request) {
    request.stop = [this] { return stopAsked_.load(); };
    thread_ = std::thread([this, &media, request = std::move(request)] {
      FetchResult result = media.FetchWithTool(request);
      std::string_view reason = ReasonFor(result);
      if (reason == kReasonHostError || reason == kReasonRefused) {
        platform::RemoveFile(request.outputPath);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reason_ = reason;
        endedTick_ = platform::TickMs();
      }
      finished_ = true;
    });
  }
  ~RecordingRun() { Stop(); }
  RecordingRun(const RecordingRun&) = delete;
  RecordingRun& operator=(const RecordingRun&) = delete;

  // True until the tool has ended for good (all its hops included).
  bool Running() const { return !finished_.load(); }
  // Ends the tool and waits for the run; its file is complete afterwards.
  void Stop() {
    stopAsked_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Why the run ended by itself; "" while it runs or when it was stopped.
  std::string StoppedReason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
  }
  // The tick at which the tool ended; 0 while it runs.
  std::uint64_t EndedTick() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return endedTick_;
  }

 private:
  std::atomic<bool> stopAsked_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::string reason_;           // guarded by mutex_
  std::uint64_t endedTick_ = 0;  // guarded by mutex_
  std::thread thread_;
};

TSharedMediaManager::FinishedRecording TSharedMediaManager::FinishRecording() {
  FinishedRecording done;
  done.fileName = recordFileName_;
  done.station = recordStation_;
  if (recordStartTick_ != 0) {
    done.durationSecs = std::max<std::uint64_t>(1, (platform::TickMs() - recordStartTick_) / 1000);
  }
  if (recordRun_) {
    recordRun_->Stop();
    done.stoppedReason = recordRun_->StoppedReason();
    recordRun_.reset();
  }
  if (!recordPath_.empty() && platform::FileExists(recordPath_)) {
    done.sizeBytes = platform::FileSize(recordPath_).value_or(0);
    if (done.sizeBytes < kSmallestKept) {
      platform::RemoveFile(recordPath_);
      done.sizeBytes = 0;
    }
  }
  recordFileName_.clear();
  recordPath_.clear();
  recordStation_.clear();
  recordStartTick_ = 0;
  return done;
}

void TSharedMediaManager::StopRecording() { FinishRecording(); }

void TSharedMediaManager::HandleRecordStart(const HttpRequest& request, const Json& body,
                                            HttpResponse& response) {
  std::string url = JsonTrimmedStr(body, "url");
  std::string station = Trim(JsonStr(body, "station", "Live Radio"));
  std::string ext = Trim(JsonStr(body, "ext", "mp3"));
  const std::string refused =
      R"({"ok":false,"error":"Start playing a live station first before recording."})";
  if (!IsHttpUrl(url)) {
    SendJson(refused, 400, response);
    return;
  }
  // The station's own address is judged before anything runs (later hops are judged
  // as the run reaches them); no lock is held while its name resolves.
  const OutboundPolicy policy = PolicyFor(request);
  if (CheckHop(url, policy).refused) {
    SendJson(refused, 400, response);
    return;
  }
  if (!platform::FileExists(CurlPath())) {
    throw std::runtime_error("The download tool could not be started.");
  }

  std::string name;
  {
    std::lock_guard<std::mutex> lock(mediaLock_);
    // A running recording is finalised first; its file stays when it holds audio.
    if (recordRun_) StopRecording();

    name = SafeMediaFileName("rec_" + station + "_" + FormatNow("yyyymmdd_hhnnss"), ext);
    name = UnusedName(mediaDir_, name);
    std::string path = mediaDir_ + name;

    // No time limit; the file grows as the stream arrives, up to the size limit.
    FetchRequest fetch;
    fetch.url = url;
    fetch.limits = limits_.recording;
    fetch.userAgent = kBrowserUserAgent;
    fetch.pollMs = kRecordPollMs;
    fetch.outputPath = path;
    fetch.unbuffered = true;
    fetch.policy = policy;
    recordRun_ = std::make_shared<RecordingRun>(*this, std::move(fetch));
    recordFileName_ = name;
    recordPath_ = path;
    recordStation_ = station;
    recordStartTick_ = std::max<std::uint64_t>(1, platform::TickMs());
  }

  Json reply = Json::object();
  reply["ok"] = true;
  reply["recording"] = true;
  reply["fileName"] = name;
  reply["station"] = station;
  SendJson(DumpJson(reply), 200, response);
}

void TSharedMediaManager::HandleRecordStop(HttpResponse& response) {
  FinishedRecording done;
  {
    std::lock_guard<std::mutex> lock(mediaLock_);
    done = FinishRecording();
  }
  bool kept = done.sizeBytes >= kSmallestKept;
  Json reply = Json::object();
  reply["ok"] = kept;
  reply["recording"] = false;
  reply["fileName"] = done.fileName;
  reply["station"] = done.station;
  reply["sizeBytes"] = done.sizeBytes;
  reply["durationSecs"] = done.durationSecs;
  if (kept) {
    reply["localUrl"] = "/api/media/file/" + done.fileName;
  } else {
    reply["error"] =
        "Recording stopped before audio data arrived. Try recording for a few seconds.";
  }
  if (!done.stoppedReason.empty()) reply["stoppedReason"] = done.stoppedReason;
  SendJson(DumpJson(reply), 200, response);
}

void TSharedMediaManager::HandleRecordStatus(HttpResponse& response) {
  std::lock_guard<std::mutex> lock(mediaLock_);
  bool recording = recordRun_ && recordRun_->Running();
  std::uint64_t size = 0;
  std::uint64_t seconds = 0;
  // A recording that ended by itself (its limit reached, the stream closed) still
  // holds its file until it is finalised: the status tells what is in it and how long
  // it ran.
  if (recordRun_ && !recordPath_.empty() && platform::FileExists(recordPath_)) {
    size = platform::FileSize(recordPath_).value_or(0);
    if (recordStartTick_ != 0) {
      std::uint64_t end = recording ? platform::TickMs() : recordRun_->EndedTick();
      seconds = (std::max(end, recordStartTick_) - recordStartTick_) / 1000;
    }
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["recording"] = recording;
  reply["fileName"] = recordFileName_;
  reply["station"] = recordStation_;
  reply["sizeBytes"] = size;
  reply["durationSecs"] = seconds;
  // A recording that ended by itself says why until it is finalised.
  if (!recording && recordRun_) {
    std::string reason = recordRun_->StoppedReason();
    if (!reason.empty()) reply["stoppedReason"] = reason;
  }
  SendJson(DumpJson(reply), 200, response);
}

}  // namespace quarlo
