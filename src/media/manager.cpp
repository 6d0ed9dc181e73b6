// The media manager: its folders, the "/api/media/" dispatch table and the shared
// name, type and image tools.
#include "media/umedia.h"

#include "common/json.h"
#include "platform/platform.h"

namespace quarlo {

bool IsHttpUrl(std::string_view text) { return false; }
std::string SafeMediaFileName(std::string_view text, std::string_view fallbackExt) {
  return "media.mp3";
}
bool IsAudioExtension(std::string_view lowerExtWithDot) { return false; }
std::string AudioContentType(std::string_view fileName) { return "audio/mpeg"; }
std::string SniffImage(std::string_view bytes) { return ""; }

TSharedMediaManager::TSharedMediaManager(const std::string& appDir) : appDir_(appDir) {}
TSharedMediaManager::~TSharedMediaManager() = default;

bool TSharedMediaManager::MediaRoute(const HttpRequest& request, HttpResponse& response) {
  return false;
}

}  // namespace quarlo
