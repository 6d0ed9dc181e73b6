// GET /api/media/feed: the feed proxy for subscriptions read offline. It fetches like
// the proxy (same limits and address rules), keeps each good answer as the feed's
// copy with the host's validators, and asks the host with them next time, so an
// unchanged feed costs the host a 304 and the copy answers. When the host cannot be
// reached it answers with the kept copy and the time it was fetched. Every answer
// carries a validator of its own (ETag), so the interface asking again with it gets a
// 304 and need not read an unchanged feed again. With "fresh" (seconds), a copy fetched
// that recently answers without asking the host; with "kept=offline" the kept copy answers
// as an offline copy (the refresh's check has just found its host unreachable). With
// "summary=1" the answer is cut to the episodes the interface's summary keeps, and says how
// many the feed has ("X-Quarlo-Feed-Items"); its validator is the whole feed's, so the
// interface's copy of either form is asked for again with it. No lock of its own:
// FeedCopies guards its folder.
#include "common/crypto.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "http/http.h"
#include "media/feed_slice.h"
#include "media/media.h"

namespace quarlo {

std::string FeedRouteTag(std::string_view body, std::string_view offlineAt) {
  // The offline time is in the tag too: the interface shows that a copy is one.
  std::string tag = "\"" + Sha256Hex(body).substr(0, 32);
  if (!offlineAt.empty()) tag += "-" + std::string(offlineAt);
  return tag + "\"";
}

namespace {

// What the interface's summary of a feed keeps: its 20 newest episodes and every one of
// the last 30 days, at most 200 (ui/js/podcasts/feed-cache.js).
FeedSummaryShape SummaryShape() {
  FeedSummaryShape shape;
  shape.newest = 20;
  shape.since = UnixSeconds() - 30 * 86400;
  shape.most = 200;
  return shape;
}

// True when the client's If-None-Match names `tag` (a list, weak forms, or "*").
bool ClientHas(const HttpRequest& request, std::string_view tag) {
  std::string asked = request.Header("If-None-Match");
  std::size_t at = 0;
  while (at <= asked.size()) {
    std::size_t end = asked.find(',', at);
    if (end == std::string::npos) end = asked.size();
    std::string one = Trim(std::string_view(asked).substr(at, end - at));
    if (one.rfind("W/", 0) == 0) one.erase(0, 2);
    if (one == tag || one == "*") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

void TSharedMediaManager::HandleFeed(const HttpRequest& request, HttpResponse& response) {
  const std::string url = Trim(QueryParam(request.query, "url"));
  std::optional<FeedCopies::Copy> copy = IsHttpUrl(url) ? feedCopies_.Find(url) : std::nullopt;
  const FeedCopies::Validators* ask =
      copy && !copy->validators.Empty() ? &copy->validators : nullptr;
  // A device that leaves checking the hosts to another (a phone, while the PC keeps the
  // copies current) takes a copy that recent as it is.
  const std::int64_t fresh = ParseInt64(QueryParam(request.query, "fresh")).value_or(0);
  const bool recent = copy && fresh > 0 && UnixSeconds() - copy->fetchedAt < fresh;
  // The batch check just found the host unreachable: the copy answers as an offline copy
  // without waiting for the host a second time.
  const bool keptOnly = QueryParam(request.query, "kept") == "offline";
  FeedOutcome got;
  if (recent) {
    got.notModified = true;
  } else if (keptOnly && copy) {
    got.hostUnreachable = true;
  } else {
    got = FetchFeed(request, url, ask);
  }
  if (got.notModified) {
    // The copy may have been trimmed since it was read; it is still in memory.
    if (!recent && !feedCopies_.Renew(url)) feedCopies_.Keep(url, copy->body, copy->validators);
    got.ok = true;
    got.body = std::move(copy->body);
  }
  std::string offlineAt;
  if (got.ok) {
    // Keeping the copy is best effort: a full disk still lets the reader see the feed.
    if (!got.notModified) feedCopies_.Keep(url, got.body, got.validators);
  } else if (got.hostUnreachable && copy) {
    got.body = std::move(copy->body);
    offlineAt = IsoUtc(copy->fetchedAt);
  } else {
    SendJson(got.errorReply, got.errorStatus, response);
    return;
  }
  const std::string tag = FeedRouteTag(got.body, offlineAt);
  const bool unchanged = ClientHas(request, tag);
  std::optional<FeedSlice> cut;
  if (!unchanged && QueryParam(request.query, "summary") == "1") cut = SliceFeed(got.body, SummaryShape());
  if (cut) got.body = std::move(cut->text);
  SendFeedText(unchanged ? std::string() : std::move(got.body), response);
  response.SetHeader("ETag", tag);
  if (cut) response.SetHeader("X-Quarlo-Feed-Items", std::to_string(cut->total));
  if (!offlineAt.empty()) response.SetHeader("X-Quarlo-Offline-Copy", offlineAt);
  if (unchanged) response.status = 304;
}

}  // namespace quarlo
