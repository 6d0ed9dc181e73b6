// Following and stopping offline downloads: POST /api/media/download/cancel marks a
// running download cancelled (its fetch sees the mark, stops the tool and the download
// request answers its failure with no file kept), and the length a host announced,
// read from the headers the tool writes as they arrive. The in-flight list is guarded
// by downloadsLock_.
#include <string>

#include "common/json.h"
#include "common/text.h"
#include "http/http.h"
#include "media/media.h"

namespace quarlo {

std::optional<std::uint64_t> AnnouncedLength(std::string_view headerText) {
  // Only whole lines count: the tool may be writing the block right now.
  std::size_t end = headerText.rfind('\n');
  if (end == std::string_view::npos) return std::nullopt;
  headerText = headerText.substr(0, end + 1);
  // The last response's block begins at its status line.
  std::size_t start = 0;
  for (std::size_t at = 0; at < headerText.size();) {
    std::size_t next = headerText.find('\n', at);
    if (StartsWith(headerText.substr(at), "HTTP/")) start = at;
    at = next + 1;
  }
  std::string_view block = headerText.substr(start);
  std::size_t lineEnd = block.find('\n');
  std::string status = Trim(block.substr(0, lineEnd));
  std::size_t space = status.find(' ');
  if (space == std::string::npos || status.size() < space + 2 || status[space + 1] != '2') {
    return std::nullopt;
  }
  std::optional<std::uint64_t> length;
  for (std::size_t at = lineEnd + 1; at < block.size();) {
    std::size_t next = block.find('\n', at);
    std::string_view line = block.substr(at, next - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        LowerAscii(Trim(line.substr(0, colon))) == "content-length") {
      std::optional<std::int64_t> value = ParseInt64(Trim(line.substr(colon + 1)));
      length = value && *value >= 0 ? std::optional<std::uint64_t>(*value) : std::nullopt;
    }
    at = next + 1;
  }
  return length;
}

void TSharedMediaManager::HandleCancelDownload(const Json& body, HttpResponse& response) {
  const std::string id = JsonTrimmedStr(body, "id");
  if (id.empty()) {
    SendJson(R"({"ok":false,"error":"Say which download to cancel."})", 400, response);
    return;
  }
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(downloadsLock_);
    for (DownloadInFlight& download : downloads_) {
      if (download.id != id) continue;
      download.cancelled->store(true);
      found = true;
    }
  }
  if (!found) {
    SendJson(R"({"ok":false,"error":"That download is not running."})", 404, response);
    return;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = id;
  SendJson(DumpJson(reply), 200, response);
}

}  // namespace quarlo
