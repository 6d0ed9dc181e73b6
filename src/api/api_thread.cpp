// TPodcastApiThread: owns the HTTP server and the media manager.
#include "api/http_server.h"
#include "api/uapi.h"
#include "media/umedia.h"

namespace quarlo {

TPodcastApiThread::TPodcastApiThread(TPodcastDB& db, const std::string& appDir,
                                     std::uint16_t port)
    : db_(db), appDir_(appDir), port_(port) {}

TPodcastApiThread::~TPodcastApiThread() = default;

void TPodcastApiThread::Start() {}
void TPodcastApiThread::StopServer() {}
void TPodcastApiThread::Join() {}
bool TPodcastApiThread::WaitUntilListening(int timeoutMs) { return false; }
void TPodcastApiThread::Execute() {}

}  // namespace quarlo
