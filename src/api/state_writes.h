// Whole writes of the state (POST /api/state/put, with or without a base revision)
// and the reply helpers the state routes share. The handlers run under apiLock_.
// Internal to the API.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace quarlo {

class TPodcastDB;

// SendJson for a large reply text built here: the text moves into the reply instead
// of being copied.
void SendOwnedJson(std::string text, int status, HttpResponse& response);
// A reply {<prefix><state document>}: the handler, under apiLock_, leaves "{<prefix>"
// with status 200 and the document is added once the lock is released (see
// kPodcastRoutes in handle_request.cpp), so a write holds the lock only for the write.
void ReplyWithState(std::string_view prefix, HttpResponse& response);

// POST /api/state/put.
void PutState(TPodcastDB& db, const HttpRequest& request, HttpResponse& response);

}  // namespace quarlo
