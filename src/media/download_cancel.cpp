// Following and stopping offline downloads: POST /api/media/download/cancel marks a
// running download cancelled (its fetch sees the mark, stops the tool and the download
// request answers its failure with no file kept) or takes a finished or failed one off
// the list once an interface has seen it; and what a host's reply head says (the
// length it announced, its range and validators), read from the headers the tool
// writes as they arrive. The download list is guarded by downloadsLock_.
#include <string>

#include "common/json.h"
#include "common/text.h"
#include "http/http.h"
#include "media/download_job.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

// The last response's block of whole lines: the tool may be writing it right now.
std::string_view LastBlock(std::string_view headerText) {
  std::size_t end = headerText.rfind('\n');
  if (end == std::string_view::npos) return {};
  headerText = headerText.substr(0, end + 1);
  std::size_t start = 0;
  for (std::size_t at = 0; at < headerText.size();) {
    std::size_t next = headerText.find('\n', at);
    if (StartsWith(headerText.substr(at), "HTTP/")) start = at;
    at = next + 1;
  }
  return headerText.substr(start);
}

std::optional<std::uint64_t> Unsigned(std::string_view text) {
  std::string digits = Trim(text);
  if (digits.empty() || digits.size() > 19 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(ParseInt64(digits).value_or(0));
}

// A validator goes back to the host in a request header: printable ASCII only.
std::string HeaderSafe(std::string_view value) {
  std::string text = Trim(value);
  if (text.empty() || text.size() > 256) return "";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return "";
  }
  return text;
}

}  // namespace

ReplyHead ParseReplyHead(std::string_view headerText) {
  ReplyHead head;
  std::string_view block = LastBlock(headerText);
  if (block.empty()) return head;
  std::size_t lineEnd = block.find('\n');
  std::string status = Trim(block.substr(0, lineEnd));
  std::size_t space = status.find(' ');
  if (space == std::string::npos) return head;
  head.status = static_cast<int>(ParseInt64(status.substr(space + 1, 3)).value_or(0));
  for (std::size_t at = lineEnd + 1; at < block.size();) {
    std::size_t next = block.find('\n', at);
    std::string_view line = block.substr(at, next - at);
    at = next + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = LowerAscii(Trim(line.substr(0, colon)));
    const std::string_view value = line.substr(colon + 1);
    if (name == "content-length") {
      head.length = Unsigned(value);
    } else if (name == "etag") {
      // A weak validator may not ask for a range.
      std::string tag = HeaderSafe(value);
      head.etag = StartsWith(tag, "W/") ? "" : tag;
    } else if (name == "last-modified") {
      head.lastModified = HeaderSafe(value);
    } else if (name == "content-range") {
      // "bytes a-b/total" (total may be "*").
      std::string text = LowerAscii(Trim(value));
      if (!StartsWith(text, "bytes ")) continue;
      text = Trim(std::string_view(text).substr(6));
      std::size_t dash = text.find('-');
      std::size_t slash = text.find('/');
      if (dash == std::string::npos || slash == std::string::npos || slash < dash) continue;
      std::optional<std::uint64_t> a = Unsigned(std::string_view(text).substr(0, dash));
      std::optional<std::uint64_t> b =
          Unsigned(std::string_view(text).substr(dash + 1, slash - dash - 1));
      if (!a || !b || *b < *a) continue;
      head.rangeStart = a;
      head.rangeEnd = b;
      head.rangeTotal = Unsigned(std::string_view(text).substr(slash + 1));
      if (head.rangeTotal && *head.rangeTotal <= *b) head.rangeTotal.reset();
    }
  }
  return head;
}

std::optional<std::uint64_t> AnnouncedLength(std::string_view headerText) {
  // Only a 2xx answer's length counts.
  ReplyHead head = ParseReplyHead(headerText);
  if (head.status < 200 || head.status >= 300) return std::nullopt;
  return head.length;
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
    // A running one stops (its worker takes it off the list); one that ended while no
    // one waited for it leaves the list now that an interface has seen it.
    const std::size_t before = downloads_.size();
    std::erase_if(downloads_, [&](const std::shared_ptr<DownloadJob>& job) {
      return job->id == id && job->ended;
    });
    found = downloads_.size() != before;
    for (const std::shared_ptr<DownloadJob>& job : downloads_) {
      if (job->id != id) continue;
      job->cancelled.store(true);
      found = true;
    }
    if (found) {
      SaveDownloadList();
      downloadsChanged_.notify_all();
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
