// The local music library: the folder picker, the default music folder, the folder
// scan and local-track playback. mediaLock_ guards localTracks_ and nextLocalId_.
#include "common/json.h"
#include "media/umedia.h"

namespace quarlo {

std::string TSharedMediaManager::DefaultMusicFolder() const { return ""; }

void TSharedMediaManager::HandlePickFolder(HttpResponse& response) {}

void TSharedMediaManager::HandleScanFolder(const Json& body, HttpResponse& response) {}

void TSharedMediaManager::ScanFolder(const std::string& dir, int level, Json& tracks, int& count) {}

void TSharedMediaManager::HandleLocalGet(const HttpRequest& request, HttpResponse& response) {}

}  // namespace quarlo
