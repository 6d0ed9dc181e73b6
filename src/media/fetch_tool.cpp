// The command-line download tool (curl): where it lives and in-memory fetches that
// carry the HTTP status back through a marker written after the body.
#include "media/umedia.h"

namespace quarlo {

std::string TSharedMediaManager::CurlPath() const { return "curl"; }

FetchResult TSharedMediaManager::FetchWithTool(const std::string& url, int timeLimitSecs,
                                               std::uint64_t sizeLimit,
                                               const std::string& userAgent,
                                               int pollSleepMs) const {
  return {};
}

}  // namespace quarlo
