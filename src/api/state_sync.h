// Routes that keep several devices in step: per-item changes to one section. The
// long poll for changes is TPodcastApiThread::StateChanges. Internal to the API.
#pragma once

#include "http/http.h"

namespace quarlo {

class TPodcastDB;

// POST /api/state/change with {"section":S,"ops":[...]}: the caller holds apiLock_.
void PostStateChange(TPodcastDB& db, const HttpRequest& request, HttpResponse& response);

}  // namespace quarlo
