// Live recording of a radio stream into the media folder. mediaLock_ guards the
// recording process and the record* fields.
#include "common/json.h"
#include "media/umedia.h"
#include "platform/platform.h"

namespace quarlo {

void TSharedMediaManager::StopRecording() {}

void TSharedMediaManager::HandleRecordStart(const Json& body, HttpResponse& response) {}

void TSharedMediaManager::HandleRecordStop(HttpResponse& response) {}

void TSharedMediaManager::HandleRecordStatus(HttpResponse& response) {}

}  // namespace quarlo
