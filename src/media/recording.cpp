// Live recording of a radio stream into the media folder: the download tool runs
// unawaited until the recording is stopped, replaced or the manager is destroyed.
// mediaLock_ guards recordProcess_ and the record* fields.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "http/http.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::uint64_t kRecordSizeLimit = 134217728;
constexpr std::uint64_t kSmallestKept = 256;
constexpr std::uint32_t kPauseAfterStopMs = 160;
constexpr int kTerminateGraceMs = 1000;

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

TSharedMediaManager::FinishedRecording TSharedMediaManager::FinishRecording() {
  FinishedRecording done;
  done.fileName = recordFileName_;
  done.station = recordStation_;
  if (recordStartTick_ != 0) {
    done.durationSecs = std::max<std::uint64_t>(1, (platform::TickMs() - recordStartTick_) / 1000);
  }
  if (recordProcess_) {
    if (recordProcess_->IsRunning()) {
      recordProcess_->Terminate(kTerminateGraceMs);
      platform::SleepMs(kPauseAfterStopMs);
    }
    recordProcess_.reset();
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

void TSharedMediaManager::HandleRecordStart(const Json& body, HttpResponse& response) {
  std::string url = JsonTrimmedStr(body, "url");
  std::string station = Trim(JsonStr(body, "station", "Live Radio"));
  std::string ext = Trim(JsonStr(body, "ext", "mp3"));
  if (!IsHttpUrl(url)) {
    SendJson(R"({"ok":false,"error":"Start playing a live station first before recording."})", 400,
             response);
    return;
  }

  std::string name;
  {
    std::lock_guard<std::mutex> lock(mediaLock_);
    // A running recording is finalised first; its file stays when it holds audio.
    if (recordProcess_) StopRecording();

    name = SafeMediaFileName("rec_" + station + "_" + FormatNow("yyyymmdd_hhnnss"), ext);
    name = UnusedName(mediaDir_, name);
    std::string path = mediaDir_ + name;

    platform::ProcessOptions options;
    // no time limit, no output buffering: the file grows as the stream arrives
    options.argv = CurlCommand(0, kRecordSizeLimit, kBrowserUserAgent);
    options.argv.insert(options.argv.end(), {"-N", "-o", path, url});
    options.joinStderr = false;
    options.captureOutput = false;
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(options);
    if (!child) throw std::runtime_error("The download tool could not be started.");

    recordProcess_ = std::move(child);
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
  SendJson(DumpJson(reply), 200, response);
}

void TSharedMediaManager::HandleRecordStatus(HttpResponse& response) {
  std::lock_guard<std::mutex> lock(mediaLock_);
  bool recording = recordProcess_ && recordProcess_->IsRunning();
  std::uint64_t size = 0;
  std::uint64_t seconds = 0;
  if (recording && !recordPath_.empty() && platform::FileExists(recordPath_)) {
    size = platform::FileSize(recordPath_).value_or(0);
    if (recordStartTick_ != 0) seconds = (platform::TickMs() - recordStartTick_) / 1000;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["recording"] = recording;
  reply["fileName"] = recordFileName_;
  reply["station"] = recordStation_;
  reply["sizeBytes"] = size;
  reply["durationSecs"] = seconds;
  SendJson(DumpJson(reply), 200, response);
}

}  // namespace quarlo
