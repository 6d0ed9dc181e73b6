// Stored audio files: stream redirect, byte-range file replies, listing, deleting,
// offline downloads (with progress) and uploads.
#include "media/umedia.h"

namespace quarlo {

void TSharedMediaManager::ServeMediaFile(const std::string& path, const HttpRequest& request,
                                         HttpResponse& response) const {}
void TSharedMediaManager::HandleStreamRedirect(const HttpRequest& request,
                                               HttpResponse& response) {}
void TSharedMediaManager::HandleFileGet(const HttpRequest& request, HttpResponse& response) {}
void TSharedMediaManager::HandleListFiles(HttpResponse& response) {}
void TSharedMediaManager::HandleDeleteFile(const std::string& name, HttpResponse& response) {}
void TSharedMediaManager::HandleDownload(const Json& body, HttpResponse& response) {}
void TSharedMediaManager::HandleUpload(const Json& body, HttpResponse& response) {}
void TSharedMediaManager::HandleListDownloads(HttpResponse& response) {}

}  // namespace quarlo
