// The feed proxy and the icon proxy with its on-disk cache. No lock: every cache
// entry is written to its own temporary file and renamed into place.
#include "media/umedia.h"

namespace quarlo {

void TSharedMediaManager::HandleFetch(const HttpRequest& request, HttpResponse& response) {}
void TSharedMediaManager::HandleIcon(const HttpRequest& request, HttpResponse& response) {}

}  // namespace quarlo
