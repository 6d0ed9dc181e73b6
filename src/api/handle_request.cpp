// HandleRequest: the one callback every HTTP request enters. Security checks come
// first (a foreign Host or Origin, then pairing), then the routers in a fixed order:
// application icon, pairing routes, suite router, media router, interface files, the
// podcast API (under apiLock_; the state document is read beside it) and finally 404.
#include <climits>
#include <cstdint>
#include <optional>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "api/api.h"
#include "api/idle_memory.h"
#include "api/request_limits.h"
#include "api/state_sync.h"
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

// SendJson for a large reply text built here: the text moves into the reply instead
// of being copied (the state document is about 100 KB on every poll).
void SendOwnedJson(std::string text, int status, HttpResponse& response) {
  SendJson("", status, response);
  response.body = std::move(text);
}

// A reply {<prefix><state document>}: the handler, under apiLock_, leaves "{<prefix>"
// with status 200 and the document is added once the lock is released (see
// kPodcastRoutes), so a write holds the lock only for the write.
void ReplyWithState(std::string_view prefix, HttpResponse& response) {
  std::string text;
  text.reserve(prefix.size() + 1);
  text += '{';
  text += prefix;
  SendOwnedJson(std::move(text), 200, response);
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

// "baseRev" of a whole write: a number is the base of every section the write names, an
// object gives the bases of the sections it names (by trimmed name; the others are
// written without one). Absent or null: no base, the write happens whatever another
// device did. False for anything else.
struct BaseSpec {
  std::optional<std::uint64_t> all;
  TPodcastDB::BaseRevisions named;
  bool Any() const { return all.has_value() || !named.empty(); }
};

std::optional<std::uint64_t> RevisionValue(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool ReadBaseSpec(const Json* value, BaseSpec& spec) {
  if (value == nullptr || value->is_null()) return true;
  if (auto all = RevisionValue(*value)) {
    spec.all = all;
    return true;
  }
  if (!value->is_object()) return false;
  for (const auto& [name, rev] : value->items()) {
    auto revision = RevisionValue(rev);
    if (!revision) return false;
    spec.named[Trim(name)] = *revision;
  }
  return true;
}

// The bases of the sections a write names.
TPodcastDB::BaseRevisions BasesFor(const BaseSpec& spec,
                                   const std::vector<std::string>& sectionNames) {
  TPodcastDB::BaseRevisions bases;
  for (const std::string& name : sectionNames) {
    auto named = spec.named.find(name);
    if (named != spec.named.end()) {
      bases[name] = named->second;
    } else if (spec.all) {
      bases[name] = *spec.all;
    }
  }
  return bases;
}

// 409 for a whole write refused because a section it names was written after its base:
// {"ok":false,"error":..,"conflict":true,"section":S,"value":V,"rev":R} for the first
// such section, and for a write of several sections also "sections":{S:{"value":V,
// "rev":R},...} for every one of them. "rev" is the base to write again with once the
// edit is applied to the value.
void SendConflict(const std::vector<TPodcastDB::Conflict>& conflicts, bool several,
                  HttpResponse& response) {
  const TPodcastDB::Conflict& first = conflicts.front();
  std::string reply =
      R"({"ok":false,"error":"This was changed on another device meanwhile, so your change was not saved. Try it again on the current version.","conflict":true,"section":)";
  reply += DumpJson(Json(first.section));
  if (several) {
    reply += ",\"sections\":{";
    bool comma = false;
    for (const auto& conflict : conflicts) {
      if (comma) reply += ',';
      comma = true;
      reply += DumpJson(Json(conflict.section));
      reply += ":{\"value\":";
      reply += conflict.valueText;
      reply += ",\"rev\":" + std::to_string(conflict.revision) + "}";
    }
    reply += '}';
  } else {
    reply += ",\"value\":";
    reply += first.valueText;
    reply += ",\"rev\":" + std::to_string(first.revision);
  }
  reply += '}';
  SendOwnedJson(std::move(reply), 409, response);
}

// PutState for a body already in normalised form (as JSON.stringify writes it): the
// sections are stored as they came, without building the document. The rules are
// PutState's; false when the body names the section "ok".
bool NormalisedStateWrites(const std::vector<TPodcastDB::NormalisedMember>& members,
                           std::vector<std::pair<std::string, std::string>>& sections,
                           BaseSpec& spec, bool& several) {
  using Member = TPodcastDB::NormalisedMember;
  auto find = [&members](std::string_view name) -> const Member* {
    for (const Member& member : members) {
      if (member.name == name) return &member;
    }
    return nullptr;
  };
  auto readBase = [&spec](const Member* member) {
    if (member == nullptr) return true;
    Json value;
    return ParseJson(member->value, value) && ReadBaseSpec(&value, spec);
  };
  const Member* base = find("baseRev");
  if (!readBase(base)) return false;
  several = true;
  auto addMembers = [&sections, base](const std::vector<Member>& patch) {
    for (const Member& member : patch) {
      if (&member == base) continue;  // the bare form's base is not a section
      std::string name = Trim(member.name);
      if (name.empty() || TPodcastDB::IsReservedSectionName(name)) continue;
      sections.emplace_back(std::move(name), std::string(member.value));
    }
  };
  const Member* patch = find("patch");
  std::vector<Member> inner;
  if (patch != nullptr && TPodcastDB::NormalisedMembers(patch->value, inner)) {
    addMembers(inner);
    return true;
  }
  const Member* section = find("section");
  const Member* data = find("data");
  std::string name;
  std::vector<Member> quoted;
  if (section != nullptr && section->value.front() == '"' &&
      TPodcastDB::NormalisedMembers("{" + std::string(section->value) + ":0}", quoted)) {
    name = Trim(quoted.front().name);
  }
  if (name.empty() || data == nullptr) {
    addMembers(members);
    return true;
  }
  if (TPodcastDB::IsReservedSectionName(name)) return false;
  sections.emplace_back(std::move(name), std::string(data->value));
  several = false;
  return true;
}

// {"patch":{...}} writes several sections; {"section":..,"data":..} writes one; any
// other object is itself a patch. Each form takes "baseRev" beside its sections (see
// BaseSpec; in the bare form the member of that name is the base, not a section) and
// answers 409 (SendConflict) when a section moved after its base.
void PutState(TPodcastDB& db, const HttpRequest& request, HttpResponse& response) {
  auto unreadable = [&] {
    SendJson(R"({"ok":false,"error":"Could not read saved changes."})", 400, response);
  };
  auto failed = [&] {
    SendJson(R"({"ok":false,"error":"Could not save changes right now."})", 500, response);
  };
  std::vector<TPodcastDB::Conflict> conflicts;
  std::vector<TPodcastDB::NormalisedMember> members;
  // A body written with spacing (an indented file, another language's writer) is the
  // same text once the blanks between its tokens are gone.
  std::string compact;
  bool normalised = TPodcastDB::NormalisedMembers(request.body, members) ||
                    (TPodcastDB::WithoutBlanks(request.body, compact) &&
                     TPodcastDB::NormalisedMembers(compact, members));
  if (normalised) {
    std::vector<std::pair<std::string, std::string>> sections;
    BaseSpec spec;
    bool several = true;
    if (!NormalisedStateWrites(members, sections, spec, several)) return unreadable();
    std::vector<std::string> names;
    for (const auto& section : sections) names.push_back(section.first);
    TPodcastDB::BaseRevisions bases = BasesFor(spec, names);
    if (!sections.empty() &&
        !db.PutNormalisedSections(std::move(sections), &bases, &conflicts)) {
      return conflicts.empty() ? failed() : SendConflict(conflicts, several, response);
    }
    ReplyWithState(R"("ok":true,"state":)", response);
    return;
  }
  // Any other form builds the whole document, which costs many times its text.
  if (request.body.size() > kStateDocumentLimit) {
    SendJson(R"({"ok":false,"error":"These changes are too large to save at once."})", 413,
             response);
    return;
  }
  Json body;
  if (!ParseBodyObject(request.body, body)) return unreadable();
  BaseSpec spec;
  auto base = body.find("baseRev");
  if (!ReadBaseSpec(base != body.end() ? &*base : nullptr, spec)) return unreadable();
  auto patchBases = [&spec](const Json& patch) {
    std::vector<std::string> names;
    for (const auto& member : patch.items()) names.push_back(Trim(member.key()));
    return BasesFor(spec, names);
  };
  bool ok = false;
  bool several = true;
  auto patch = body.find("patch");
  if (patch != body.end() && patch->is_object()) {
    TPodcastDB::BaseRevisions bases = patchBases(*patch);
    ok = db.ApplyPatch(&*patch, &bases, &conflicts);
  } else {
    std::string section = JsonTrimmedStr(body, "section");
    auto data = body.find("data");
    if (!section.empty() && data != body.end()) {
      // "ok" leads the state document; storing it would poison every later read.
      if (TPodcastDB::IsReservedSectionName(section)) return unreadable();
      TPodcastDB::BaseRevisions bases = BasesFor(spec, {section});
      std::optional<std::uint64_t> baseRev;
      if (auto found = bases.find(section); found != bases.end()) baseRev = found->second;
      several = false;
      ok = db.PutSectionValue(section, *data, baseRev, &conflicts);
    } else {
      if (base != body.end()) body.erase(base);  // the bare form's base is not a section
      TPodcastDB::BaseRevisions bases = patchBases(body);
      ok = db.ApplyPatch(&body, &bases, &conflicts);
    }
  }
  if (!ok) return conflicts.empty() ? failed() : SendConflict(conflicts, several, response);
  ReplyWithState(R"("ok":true,"state":)", response);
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
