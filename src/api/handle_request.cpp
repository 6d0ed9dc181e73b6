// HandleRequest: the one callback every HTTP request enters. Security checks come
// first (a foreign Host or Origin, then pairing), then the routers in a fixed order:
// application icon, pairing routes, suite router, media router, interface files, the
// podcast API (under apiLock_; the state document is read beside it) and finally 404.
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "api/api.h"
#include "api/idle_memory.h"
#include "api/player_presence.h"
#include "api/request_limits.h"
#include "api/state_sync.h"
#include "api/state_writes.h"
#include "common/json.h"
#include "common/text.h"
#include "media/media.h"
#include "platform/platform.h"
#include "store/store.h"

namespace quarlo {
namespace {

constexpr const char* kDefaultPreset = "kenya_faith_pod";
constexpr int kDefaultSearchLimit = 24;

struct UiFile {
  const char* path;
  const char* fileName;
  const char* contentType;
};

// The interface's fixed files; the icon font sits directly in the interface folder.
constexpr UiFile kUiFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/fonts/fontawesome.ttf", "fontawesome.ttf", "font/ttf"},
    {"/app-icon.png", "app-icon.png", "image/png"},
    {"/podcasts_seed.json", "podcasts_seed.json", "application/json; charset=utf-8"},
    {"/library.css", "library.css", "text/css; charset=utf-8"},
    {"/suite.css", "suite.css", "text/css; charset=utf-8"},
    {"/pairing.css", "pairing.css", "text/css; charset=utf-8"},
    {"/pairing.js", "pairing.js", "text/javascript; charset=utf-8"},
};

constexpr std::string_view kUiModulePrefix = "/js/";
constexpr std::string_view kUiModuleSuffix = ".js";

// The interface's script modules live in the "js" folder and in folders by area inside it
// ("/js/player/player.js"); only names of lower-case letters, digits and "-" are served,
// at most kUiModuleDepth folders deep, so no request can leave it. The name comes back
// with the platform's separators.
constexpr int kUiModuleDepth = 2;

std::string UiModuleName(std::string_view path) {
  if (!StartsWith(path, kUiModulePrefix) || !EndsWith(path, kUiModuleSuffix)) return "";
  std::string_view stem = path.substr(kUiModulePrefix.size(),
                                      path.size() - kUiModulePrefix.size() - kUiModuleSuffix.size());
  std::string name;
  int folders = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = stem.find('/', start);
    std::string_view segment = stem.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty()) return "";
    for (char c : segment) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) return "";
    }
    if (slash == std::string_view::npos) {
      name = name.empty() ? std::string(segment) : platform::JoinPath(name, std::string(segment));
      break;
    }
    if (++folders > kUiModuleDepth) return "";
    name = name.empty() ? std::string(segment) : platform::JoinPath(name, std::string(segment));
    start = slash + 1;
  }
  return name + std::string(kUiModuleSuffix);
}

int SearchLimit(const std::string& text) {
  std::optional<std::int64_t> value = ParseInt64(text);
  if (!value || *value < INT_MIN || *value > INT_MAX) return kDefaultSearchLimit;
  return static_cast<int>(*value);
}

// The settings and presets replies share one shape.
void ReplySettings(TPodcastDB& db, HttpResponse& response) {
  std::string settings = db.GetSection("settings");
  if (Trim(settings).empty()) settings = "{}";
  ReplyWithState(R"("ok":true,"success":true,"settings":)" + settings + R"(,"state":)",
                 response);
}

void SearchCatalog(TPodcastDB& db, const HttpRequest& request, HttpResponse& response) {
  int limit = SearchLimit(QueryParam(request.query, "limit"));
  SendOwnedJson(db.SearchPodcasts(QueryParam(request.query, "q"), limit), 200, response);
}

void PostSettings(TPodcastDB& db, const HttpRequest& request, HttpResponse& response) {
  Json body;
  if (!ParseBodyObject(request.body, body)) {
    SendJson(R"({"ok":false,"error":"Please check your preferences and try again."})", 400,
             response);
    return;
  }
  if (!db.MergeSettings(&body)) {
    SendJson(R"({"ok":false,"error":"Could not save preferences right now."})", 500, response);
    return;
  }
  ReplySettings(db, response);
}

// A missing or unreadable body is not an error: it applies the default preset.
void PostPreset(TPodcastDB& db, const HttpRequest& request, HttpResponse& response) {
  Json body;
  std::string preset = kDefaultPreset;
  if (ParseBodyObject(request.body, body)) {
    auto named = body.find("preset");
    auto typed = body.find("preset_type");
    if (named != body.end() && named->is_string()) {
      preset = Trim(named->get<std::string>());
    } else if (typed != body.end() && typed->is_string()) {
      preset = Trim(typed->get<std::string>());
    }
  }
  if (!db.ApplyPreset(preset)) {
    SendJson(R"({"ok":false,"error":"Could not apply listening preset."})", 500, response);
    return;
  }
  ReplySettings(db, response);
}

struct PodcastRoute {
  const char* method;
  const char* path;
  void (*handler)(TPodcastDB&, const HttpRequest&, HttpResponse&);
  bool withState;  // a 200 reply ends with the state document (ReplyWithState)
};

// GET /api/state is answered apart (TPodcastApiThread::StateDocument).
constexpr PodcastRoute kPodcastRoutes[] = {
    {"GET", "/api/podcasts/search", SearchCatalog, false},
    {"POST", "/api/state/put", PutState, true},
    {"POST", "/api/state/change", PostStateChange, false},
    {"POST", "/api/settings", PostSettings, true},
    {"POST", "/api/preset", PostPreset, true},
};

}  // namespace

void TPodcastApiThread::HandleRequest(const HttpRequest& request, HttpResponse& response) {
  if (RefuseForeignRequest(request, Port(), hostName_, response)) return;
  if (!AdmitDevice(request, response)) return;

  const std::string method = UpperAscii(request.method);
  const std::string& rawPath = request.path;

  if (method == "GET" && (rawPath == "/favicon.ico" || rawPath == "/app-icon.ico")) {
    std::string icoPath = platform::JoinPath(uiDir_, "app-icon.ico");
    if (platform::FileExists(icoPath)) {
      ServeFile(icoPath, "image/x-icon", response);
    } else {
      ServeFile(platform::JoinPath(uiDir_, "app-icon.png"), "image/png", response);
    }
    return;
  }

  if (HandlePairingApi(method, request, response)) return;

  if (suiteRoute_ && suiteRoute_(request, response)) {
    response.SetHeader("Connection", "close");
    response.SetHeader("Cache-Control", "no-cache");
    return;
  }

  if (media_ && media_->MediaRoute(request, response)) return;

  const std::string path = rawPath.empty() ? "/" : rawPath;
  try {
    if (method == "GET") {
      for (const UiFile& file : kUiFiles) {
        if (path == file.path) {
          ServeFile(platform::JoinPath(uiDir_, file.fileName), file.contentType, response);
          return;
        }
      }
      if (std::string module = UiModuleName(path); !module.empty()) {
        ServeFile(platform::JoinPath(platform::JoinPath(uiDir_, "js"), module),
                  "text/javascript; charset=utf-8", response);
        return;
      }
    }
    if (player_ && HandlePlayerApi(*player_, method, request, response)) return;
    if (HandlePodcastApi(method, request, response)) return;
    SendJson(R"({"ok":false,"error":"Requested action is not available."})", 404, response);
  } catch (const std::exception&) {
    // What went wrong inside (a path, a library's words) stays on the PC.
    SendJson(R"({"ok":false,"error":"Something went wrong on the PC running Quarlo Pod. Try again."})",
             500, response);
  }
}

// The state document is read from the store's last committed section texts, without
// apiLock_, so readers never wait for a write and a write never waits for a reader
// assembling megabytes. A restore committed by another connection is noticed first
// when the lock is free (when a write holds it, the reader sees the data as before
// the restore, and the write notices it). Only when the store cannot tell the
// document without reading the table (at start, after a restore) is it built under
// the lock.
void TPodcastApiThread::FollowOtherWritesIfFree() {
  std::optional<std::uint64_t> revision;
  {
    std::unique_lock<std::mutex> lock(apiLock_, std::try_to_lock);
    if (lock.owns_lock()) {
      db_.FollowOtherWrites();
      revision = db_.Revision();
    }
  }
  if (revision) PublishRevision(*revision);
}

std::string TPodcastApiThread::StateDocument() {
  FollowOtherWritesIfFree();
  std::string document;
  if (db_.PublishedStateJson(document)) return document;
  std::uint64_t revision = 0;
  {
    std::lock_guard<std::mutex> lock(apiLock_);
    document = db_.StateJson();
    revision = db_.Revision();
  }
  PublishRevision(revision);
  return document;
}

// Every use of the store's connection happens under apiLock_; the state document in a
// reply is added after it is released. A write wakes the devices waiting for changes
// once the lock is released.
bool TPodcastApiThread::HandlePodcastApi(const std::string& method, const HttpRequest& request,
                                         HttpResponse& response) {
  if (method == "GET" && request.path == "/api/state/changes") {
    StateChanges(request, response);  // takes apiLock_ itself, never while waiting
    return true;
  }
  if (method == "GET" && request.path == "/api/state") {
    SendOwnedJson(StateDocument(), 200, response);
    if (response.body.size() >= IdleMemoryRelease::kLargeRequestBytes) {
      idleMemory_->NoteLargeRequest();
    }
    return true;
  }
  for (const PodcastRoute& route : kPodcastRoutes) {
    if (method == route.method && request.path == route.path) {
      std::uint64_t revision = 0;
      {
        std::lock_guard<std::mutex> lock(apiLock_);
        route.handler(db_, request, response);
        revision = db_.Revision();
      }
      PublishRevision(revision);
      if (route.withState && response.status == 200) {
        std::string document = StateDocument();
        response.body.reserve(response.body.size() + document.size() + 1);
        response.body += document;
        response.body += '}';
      }
      if (request.body.size() + response.body.size() >= IdleMemoryRelease::kLargeRequestBytes) {
        idleMemory_->NoteLargeRequest();
      }
      return true;
    }
  }
  return false;
}

}  // namespace quarlo
