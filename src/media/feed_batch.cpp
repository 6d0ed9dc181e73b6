// POST /api/media/feeds/check: the refresh's check of many subscriptions at once. One
// run of the download tool asks every host of the batch (several transfers at a time),
// conditionally on the kept copies' validators and compressed; new answers become the
// kept copies, 304s renew them. The reply tells per feed its route validator (what
// GET /api/media/feed would answer now), so the interface fetches only feeds that
// changed, and what went wrong for the others. Every address is judged as the single
// fetch judges it and the tool pinned to the judged addresses; the size limit is
// watched on each body file while the bytes arrive (a body past it ends the run; the
// feeds not done are left to the single fetch), the time limit holds per transfer and
// for the run. A redirect is left to the single fetch too, which judges every hop.
// Temporary files live in the copies folder with a ".tmp" ending (start-up clears any
// left behind). No lock of its own: FeedCopies guards its folder.
#include <cctype>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "http/http.h"
#include "media/media.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr std::size_t kMostPerCheck = 100;
constexpr int kTransfersAtOnce = 25;
constexpr int kCheckPollMs = 25;
constexpr std::string_view kDoneMarker = "__QRL_DONE__:";
// The tool's exit codes: no such host, no connection, its own time limit.
constexpr int kToolNoHost = 6;
constexpr int kToolNoConnection = 7;
constexpr int kToolTimedOut = 28;

constexpr std::string_view kFeedFailed =
    "Could not load that online feed right now. Check your connection and try again.";
constexpr std::string_view kFeedMissing =
    "The podcast's host answered that this feed is not there. Check the address; the podcast "
    "may have moved or ended.";

// One feed of the batch and what became of it.
struct CheckItem {
  std::string url;
  std::optional<FeedCopies::Copy> copy;
  bool asked = false;  // part of the tool's run
  std::string bodyPath;
  std::string headerPath;
  bool done = false;
  int status = 0;
  int exitCode = -1;
  std::string redirect;
  // The reply: "ok", "offline", "missing", "unreachable", "failed" or "retry" (left to
  // the single fetch).
  std::string state;
  std::string tag;
};

// The last header block of a file the tool wrote with -D.
std::string LastHeaderBlock(const std::string& text) {
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (std::string_view(text).substr(at, 5) == "HTTP/") start = at;
    std::size_t next = text.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return text.substr(start);
}

// Reads the tool's "__QRL_DONE__:<index>:<code>:<exit>:<redirect>" lines.
void ReadDoneLines(std::string& pending, std::vector<CheckItem>& items) {
  std::size_t at = 0;
  for (;;) {
    std::size_t end = pending.find('\n', at);
    if (end == std::string::npos) break;
    std::string_view line = std::string_view(pending).substr(at, end - at);
    at = end + 1;
    if (line.substr(0, kDoneMarker.size()) != kDoneMarker) continue;
    line.remove_prefix(kDoneMarker.size());
    std::vector<std::string_view> parts;
    for (int i = 0; i < 3; ++i) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      parts.push_back(line.substr(0, colon));
      line.remove_prefix(colon + 1);
    }
    if (parts.size() != 3) continue;
    std::optional<std::int64_t> index = ParseInt64(parts[0]);
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= items.size()) continue;
    CheckItem& item = items[static_cast<std::size_t>(*index)];
    if (!item.asked || item.done) continue;
    item.done = true;
    item.status = static_cast<int>(ParseInt64(parts[1]).value_or(0));
    item.exitCode = static_cast<int>(ParseInt64(parts[2]).value_or(-1));
    item.redirect = std::string(line);
  }
  pending.erase(0, at);
}

}  // namespace

void TSharedMediaManager::HandleFeedCheck(const HttpRequest& request, const Json& body,
                                          HttpResponse& response) {
  const Json* feeds = body.contains("feeds") ? &body["feeds"] : nullptr;
  if (!feeds || !feeds->is_array() || feeds->size() > kMostPerCheck) {
    SendJson(R"({"ok":false,"error":"Send at most 100 feed addresses to check."})", 400, response);
    return;
  }
  if (!platform::FileExists(CurlPath())) {
    SendJson(R"({"ok":false,"error":"Network helper is unavailable on this computer."})", 500,
             response);
    return;
  }
  const std::int64_t fresh = body.contains("fresh") && body["fresh"].is_number_integer()
                                 ? body["fresh"].get<std::int64_t>()
                                 : 0;
  const OutboundPolicy policy = PolicyFor(request);
  const std::int64_t now = UnixSeconds();
  const std::string stamp =
      std::to_string(platform::TickMs()) + "-" + HexEncode(RandomBytes(6)) + "-";

  std::vector<CheckItem> items;
  for (const Json& entry : *feeds) {
    CheckItem item;
    item.url = Trim(entry.is_object() ? JsonStr(entry, "url") : std::string());
    items.push_back(std::move(item));
  }

  // The tool's command: one section per feed to ask, separated by --next.
  std::vector<std::string> argv;
  const int timeSecs = (limits_.feed.timeLimitMs + 999) / 1000;
  for (std::size_t i = 0; i < items.size(); ++i) {
    CheckItem& item = items[i];
    if (!IsHttpUrl(item.url)) {
      item.state = "failed";
      continue;
    }
    item.copy = feedCopies_.Find(item.url);
    if (item.copy && fresh > 0 && now - item.copy->fetchedAt < fresh) {
      item.state = "ok";
      continue;
    }
    HopCheck check = CheckHop(item.url, policy);
    if (check.refused) {
      item.state = "failed";
      continue;
    }
    if (check.allowed.empty()) {
      item.state = item.copy ? "offline" : "unreachable";  // no such host
      continue;
    }
    std::vector<std::string> section =
        CurlCommand(timeSecs, limits_.feed.sizeLimit, kMediaUserAgent);
    if (argv.empty()) {
      argv = {section[0], "-q", "--parallel", "--parallel-max", std::to_string(kTransfersAtOnce)};
    } else {
      argv.push_back("--next");
    }
    // Everything after the tool's name and "-q" holds for one transfer.
    argv.insert(argv.end(), section.begin() + 2, section.end());
    if (!check.target->ipv6Literal) {
      std::string pin = check.target->host + ":" + std::to_string(check.target->port) + ":";
      for (std::size_t a = 0; a < check.allowed.size(); ++a) {
        if (a > 0) pin += ",";
        pin += check.allowed[a].v6 ? "[" + check.allowed[a].text + "]" : check.allowed[a].text;
      }
      argv.insert(argv.end(), {"--resolve", pin});
    }
    if (item.copy && !item.copy->validators.etag.empty()) {
      argv.insert(argv.end(), {"-H", "If-None-Match: " + item.copy->validators.etag});
    }
    if (item.copy && !item.copy->validators.lastModified.empty()) {
      argv.insert(argv.end(), {"-H", "If-Modified-Since: " + item.copy->validators.lastModified});
    }
    item.bodyPath = feedCopies_.Folder() + stamp + std::to_string(i) + ".body.tmp";
    item.headerPath = feedCopies_.Folder() + stamp + std::to_string(i) + ".head.tmp";
    item.asked = true;
    argv.insert(argv.end(), {"--compressed", "-o", item.bodyPath, "-D", item.headerPath, "-w",
                             std::string(kDoneMarker) + std::to_string(i) +
                                 ":%{http_code}:%{exitcode}:%{redirect_url}\n",
                             item.url});
  }

  if (!argv.empty()) {
    platform::CreateFolders(feedCopies_.Folder());
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.joinStderr = false;
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::Start(options);
    if (!child) {
      SendJson(R"({"ok":false,"error":"Network helper is unavailable on this computer."})", 500,
               response);
      return;
    }
    // The run may take every transfer's time limit in turn when the hosts are slow.
    const std::uint64_t deadline =
        platform::TickMs() + static_cast<std::uint64_t>(limits_.feed.timeLimitMs) *
                                 ((items.size() + kTransfersAtOnce - 1) / kTransfersAtOnce + 1);
    std::string pending;
    bool cut = false;
    while (child->IsRunning()) {
      child->ReadSome(pending, kCheckPollMs);
      ReadDoneLines(pending, items);
      bool tooLarge = false;
      for (CheckItem& item : items) {
        if (!item.asked || item.done) continue;
        if (platform::FileSize(item.bodyPath).value_or(0) > limits_.feed.sizeLimit) {
          item.done = true;
          item.state = "failed";
          tooLarge = true;
        }
      }
      if (tooLarge || platform::TickMs() >= deadline || request.ClientGone()) {
        cut = true;
        child->Terminate(1000);
        break;
      }
    }
    if (!cut) {
      child->Wait();
      while (child->ReadAvailable(pending, 1 << 16) > 0) {
      }
      pending += "\n";
      ReadDoneLines(pending, items);
    }
  }

  Json reply = Json::object();
  reply["ok"] = true;
  Json& out = reply["feeds"] = Json::array();
  for (CheckItem& item : items) {
    std::string body;
    std::string offlineAt;
    if (item.asked && item.state.empty()) {
      const bool connectionFailed = item.exitCode == kToolNoHost ||
                                    item.exitCode == kToolNoConnection ||
                                    item.exitCode == kToolTimedOut;
      if (!item.done) {
        item.state = "retry";  // the run was cut before this one ended
      } else if (item.exitCode == 0 && item.status == 304 && item.copy &&
                 !item.copy->validators.Empty()) {
        if (!feedCopies_.Renew(item.url)) {
          feedCopies_.Keep(item.url, item.copy->body, item.copy->validators);
        }
        item.state = "ok";
      } else if (item.exitCode == 0 && item.status >= 300 && item.status < 400) {
        item.state = "retry";  // a redirect: the single fetch judges every hop
      } else if (item.exitCode == 0 && (item.status == 404 || item.status == 410)) {
        item.state = "missing";
      } else if (item.exitCode == 0 && item.status >= 200 && item.status < 300) {
        std::optional<std::string> got = ReadFileBytes(item.bodyPath, limits_.feed.sizeLimit);
        if (got && !got->empty()) {
          std::string head = LastHeaderBlock(ReadFileBytes(item.headerPath, 1 << 20).value_or(""));
          feedCopies_.Keep(item.url, *got, FeedValidators(head));
          body = std::move(*got);
          item.state = "ok";
        } else {
          item.state = "failed";
        }
      } else if (connectionFailed || (item.exitCode == 0 && item.status >= 500)) {
        item.state = item.copy ? "offline" : "unreachable";
      } else {
        item.state = "failed";
      }
    }
    if (item.asked) {
      platform::RemoveFile(item.bodyPath);
      platform::RemoveFile(item.headerPath);
    }
    if (item.state == "ok" && body.empty() && item.copy) body = std::move(item.copy->body);
    if (item.state == "offline" && item.copy) {
      offlineAt = IsoUtc(item.copy->fetchedAt);
      body = std::move(item.copy->body);
    }
    Json row = Json::object();
    row["url"] = item.url;
    row["state"] = item.state;
    if (!body.empty()) row["tag"] = FeedRouteTag(body, offlineAt);
    if (item.state == "missing") row["error"] = kFeedMissing;
    if (item.state == "unreachable" || item.state == "failed") row["error"] = kFeedFailed;
    out.push_back(std::move(row));
  }
  SendJson(DumpJson(reply), 200, response);
}

}  // namespace quarlo
