// HandleRequest: the route table every request walks through.
#include "api/uapi.h"

namespace quarlo {

void TPodcastApiThread::HandleRequest(const HttpRequest& request, HttpResponse& response) {
  response.status = 404;
}

bool TPodcastApiThread::HandlePodcastApi(const std::string& method, const HttpRequest& request,
                                         HttpResponse& response) {
  return false;
}

}  // namespace quarlo
