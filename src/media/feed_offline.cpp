// GET /api/media/feed: the feed proxy for subscriptions read offline. It fetches like
// the proxy (same limits and address rules), keeps each good answer as the feed's
// copy, and when the host cannot be reached answers with the kept copy and the time
// it was fetched. No lock of its own: FeedCopies guards its folder.
#include "common/text.h"
#include "http/http.h"
#include "media/media.h"

namespace quarlo {

void TSharedMediaManager::HandleFeed(const HttpRequest& request, HttpResponse& response) {
  const std::string url = Trim(QueryParam(request.query, "url"));
  FeedOutcome got = FetchFeed(request, url);
  if (got.ok) {
    // Keeping the copy is best effort: a full disk still lets the reader see the feed.
    feedCopies_.Keep(url, got.body);
    SendFeedText(std::move(got.body), response);
    return;
  }
  if (got.hostUnreachable) {
    if (std::optional<FeedCopies::Copy> copy = feedCopies_.Find(url)) {
      SendFeedText(std::move(copy->body), response);
      response.SetHeader("X-Quarlo-Offline-Copy", IsoUtc(copy->fetchedAt));
      return;
    }
  }
  SendJson(got.errorReply, got.errorStatus, response);
}

}  // namespace quarlo
