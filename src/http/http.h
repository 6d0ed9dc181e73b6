// The HTTP transport every service builds on: the plain request and response values,
// the reply and request helpers, the cross-site guard and the server itself.
// Boost.Beast stays inside server.cpp; nothing here pulls in a heavy header.
#pragma once

#include "http/origin_guard.h"
#include "http/reply.h"
#include "http/server.h"
#include "http/types.h"
