// The download list: GET /api/media/downloads (every listed download with its state and
// bytes), the list file that keeps unfinished downloads across restarts (written
// whole, owner-only, each time a download changes state) and reading it back at
// start-up. Guarded by downloadsLock_.
#include <algorithm>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "media/download_job.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::uint64_t kLargestListFile = 4194304;
constexpr std::size_t kLongestEntry = 16384;

bool IsHexName(std::string_view text) {
  return text.size() == 12 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::uint64_t JsonCount(const nlohmann::ordered_json& object, const char* name) {
  return JsonHas(object, name) && object.at(name).is_number_unsigned()
             ? object.at(name).get<std::uint64_t>()
             : 0;
}

}  // namespace

std::string TSharedMediaManager::DownloadListPath() const {
  return appDir_ + "data" + platform::PathSeparator() + "download_list.json";
}

void TSharedMediaManager::SaveDownloadList() {
  Json list = Json::array();
  for (const std::shared_ptr<DownloadJob>& job : downloads_) {
    if (job->cancelled.load()) continue;
    Json item = Json::object();
    item["id"] = job->id;
    item["fileName"] = job->fileName;
    item["partName"] = job->partName;
    item["url"] = job->url;
    item["title"] = job->title;
    item["startedAt"] = job->startedAt;
    item["chaptersUrl"] = job->chaptersUrl;
    item["transcriptUrl"] = job->transcriptUrl;
    item["entry"] = job->entry;
    item["callerOnLoopback"] = job->callerOnLoopback;
    item["expectedBytes"] = job->expectedBytes;
    item["state"] = job->state;
    item["error"] = job->error;
    item["etag"] = job->etag;
    item["lastModified"] = job->lastModified;
    item["totalBytes"] = job->totalBytes;
    item["sizeBytes"] = job->sizeBytes;
    item["spentMs"] = job->spentMs;
    list.push_back(std::move(item));
  }
  const std::string path = DownloadListPath();
  if (list.empty()) {
    platform::RemoveFile(path);
    return;
  }
  WriteFileAtomic(path, DumpJson(list), true);
}

void TSharedMediaManager::LoadDownloadList() {
  std::optional<std::string> text = ReadFileBytes(DownloadListPath(), kLargestListFile);
  Json list;
  if (!text || !ParseJson(*text, list) || !list.is_array()) return;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    auto job = std::make_shared<DownloadJob>();
    job->id = JsonStr(item, "id");
    job->fileName = JsonStr(item, "fileName");
    job->partName = JsonStr(item, "partName");
    job->url = JsonStr(item, "url");
    // Only names the engine itself forms lead to files.
    const std::string prefix = job->fileName + ".";
    if (job->id.empty() || job->fileName.empty() ||
        SafeMediaFileName(job->fileName, ".mp3") != job->fileName ||
        !StartsWith(job->partName, prefix) || !EndsWith(job->partName, ".tmp") ||
        !IsHexName(std::string_view(job->partName)
                       .substr(prefix.size(), job->partName.size() - prefix.size() - 4)) ||
        !IsHttpUrl(job->url)) {
      continue;
    }
    job->title = JsonStr(item, "title");
    job->startedAt = JsonStr(item, "startedAt");
    job->chaptersUrl = JsonStr(item, "chaptersUrl");
    job->transcriptUrl = JsonStr(item, "transcriptUrl");
    job->entry = JsonStr(item, "entry").substr(0, kLongestEntry);
    job->callerOnLoopback = JsonHas(item, "callerOnLoopback") &&
                            item.at("callerOnLoopback").is_boolean() &&
                            item.at("callerOnLoopback").get<bool>();
    job->expectedBytes = JsonCount(item, "expectedBytes");
    job->state = JsonStr(item, "state");
    job->error = JsonStr(item, "error");
    job->etag = JsonStr(item, "etag");
    job->lastModified = JsonStr(item, "lastModified");
    job->totalBytes = JsonCount(item, "totalBytes");
    job->sizeBytes = JsonCount(item, "sizeBytes");
    job->spentMs = static_cast<std::int64_t>(JsonCount(item, "spentMs"));
    if (job->state == "done" || job->state == "failed") {
      // Kept until an interface has seen how it ended; a finished file that is gone
      // has nothing left to tell.
      if (job->state == "done" && !platform::FileExists(mediaDir_ + job->fileName)) continue;
      job->ended = true;
    } else {
      const std::uint64_t have = platform::FileSize(mediaDir_ + job->partName).value_or(0);
      job->state = have > 0 ? "resuming" : "queued";
    }
    if (std::none_of(downloads_.begin(), downloads_.end(),
                     [&](const std::shared_ptr<DownloadJob>& d) { return d->id == job->id; })) {
      downloads_.push_back(std::move(job));
    }
  }
}

TSharedMediaManager::Json TSharedMediaManager::DownloadListJson() const {
  Json list = Json::array();
  for (const std::shared_ptr<DownloadJob>& job : downloads_) {
    if (job->cancelled.load()) continue;
    Json item = Json::object();
    item["id"] = job->id;
    item["fileName"] = job->fileName;
    const std::string partPath = mediaDir_ + job->partName;
    std::uint64_t bytes = job->state == "done" ? job->sizeBytes : 0;
    std::uint64_t total = job->totalBytes;
    if (!job->ended && job->sizeBytes > 0) {
      // The audio is complete (its chapters and transcript are on their way).
      bytes = total = job->sizeBytes;
    } else if (!job->ended) {
      bytes = platform::FileSize(partPath).value_or(0);
      // The running transfer's reply head tells what its bytes are: the rest of the
      // partial file (206), or the whole file again (200).
      std::optional<std::string> headText = ReadFileBytes(HeadPathOf(partPath), 65536);
      ReplyHead head = ParseReplyHead(headText.value_or(""));
      const std::uint64_t piece =
          job->ranged ? platform::FileSize(PiecePathOf(partPath)).value_or(0) : 0;
      if (job->ranged && head.status == 206) {
        bytes += piece;
        if (head.rangeTotal) total = *head.rangeTotal;
      } else if (job->ranged && head.status == 200) {
        bytes = piece;
        total = head.length.value_or(0);
      } else if (!job->ranged && head.status >= 200 && head.status < 300 && head.length) {
        total = *head.length;
      }
    }
    item["bytes"] = bytes;
    // The host's length when it gave one, else what the caller expected.
    item["totalBytes"] = total > 0 ? total : job->expectedBytes;
    item["startedAt"] = job->startedAt;
    item["title"] = job->title;
    item["state"] = job->state;
    item["error"] = job->error;
    if (job->state == "done") {
      item["sizeBytes"] = job->sizeBytes;
      item["localUrl"] = "/api/media/file/" + job->fileName;
    }
    if (job->ended) {
      // What the caller recorded, so an interface can file the episode or try again.
      Json entry;
      item["entry"] = ParseJson(job->entry, entry) && entry.is_object() ? entry : Json::object();
    }
    list.push_back(std::move(item));
  }
  return list;
}

void TSharedMediaManager::HandleListDownloads(HttpResponse& response) {
  Json reply = Json::object();
  reply["ok"] = true;
  {
    std::lock_guard<std::mutex> lock(downloadsLock_);
    reply["downloads"] = DownloadListJson();
  }
  SendJson(DumpJson(reply), 200, response);
}

}  // namespace quarlo
