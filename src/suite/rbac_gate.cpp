// The staff access gate in front of every "/api/" path. Suite routes need what the
// route table says (a route it does not name needs settings rights); the podcast and
// media API follow the rules for reads, writes, deletes, settings and exports. Bodies
// are scanned, never built, to find the token and the sections a state write touches.
// The gate reads the configuration without the suite lock (files are replaced whole)
// and takes it only to look up a session.
#include <algorithm>
#include <optional>

#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"
#include "suite/rbac_internal.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using rbac::Access;

// Paths outside the suite that the gate never looks at.
constexpr std::string_view kPodcastOpen[] = {"/api/state"};

// Writes that only read or probe, open to every signed-in user.
constexpr std::string_view kOpenWriteMarks[] = {"-view",
                                                "preview",
                                                "status",
                                                "scan",
                                                "check-update",
                                                "verify",
                                                "/api/quarlo/open-url",
                                                "/api/quarlo/notify",
                                                // which device plays, and the remote's commands
                                                "/api/player/",
                                                // asks hosts whether feeds changed; keeps nothing
                                                "/api/media/feeds/check"};

constexpr std::string_view kPodcastSettingsPaths[] = {"/api/settings", "/api/preset",
                                                       "/api/media/directory/key"};
constexpr std::string_view kPodcastExportPaths[] = {"/api/export-reports"};
// State writes whose body may name the settings section.
constexpr std::string_view kStateWritePaths[] = {"/api/state/put", "/api/state/change"};

// A session token is 32 characters; anything much longer is no token.
constexpr std::size_t kMaxTokenBytes = 64;

template <std::size_t N>
bool OneOf(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// The trimmed text of a JSON string value (raw, with its quotes), when it is at most
// `limit` bytes after trimming; "" for a value that is not a string, nothing for one
// that is longer. Needs no more memory than the limit, however long the value.
std::optional<std::string> ShortTrimmedString(std::string_view raw, std::size_t limit) {
  if (raw.empty() || raw.front() != '"') return std::string();
  std::string core;    // from the first to the last character above 32
  std::string blanks;  // characters of 32 or below after `core`, up to the limit
  std::size_t blankCount = 0;
  bool tooLong = false;
  UnescapeJsonString(raw, [&](std::string_view piece) {
    for (char c : piece) {
      if (tooLong) return;
      if (static_cast<unsigned char>(c) <= 32) {
        if (core.empty()) continue;
        if (blanks.size() < limit) blanks += c;
        ++blankCount;
        continue;
      }
      if (core.size() + blankCount + 1 > limit) {
        tooLong = true;
        return;
      }
      core += blanks;
      blanks.clear();
      blankCount = 0;
      core += c;
    }
  });
  if (tooLong) return std::nullopt;
  return core;
}

// Whether a state write may change the settings section: a "section" naming it, a
// member of that name (the body as a patch, or inside "patch"), under any of its
// duplicate names. A body the scanner cannot read counts as such a write, so no parser
// of the state routes can find a section that this one missed.
bool StateWriteTouchesSettings(std::string_view body) {
  constexpr std::string_view kSettings = "settings";
  // An empty body writes nothing.
  if (std::all_of(body.begin(), body.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 32; })) {
    return false;
  }
  bool touches = false;
  auto named = [&](const std::string& name) { return Trim(name) == kSettings; };
  bool readable = ScanJsonObject(body, [&](const std::string& name, std::string_view raw) {
    if (named(name)) touches = true;
    std::string key = Trim(name);
    if (key == "section") {
      std::optional<std::string> section = ShortTrimmedString(raw, kSettings.size());
      if (section && *section == kSettings) touches = true;
    } else if (key == "patch" && !raw.empty() && raw.front() == '{') {
      ScanJsonObject(raw, [&](const std::string& inner, std::string_view) {
        if (named(inner)) touches = true;
      });
    }
  });
  return touches || !readable;
}

// The access a request outside the suite needs of a signed-in user (a GET passes
// without one).
Access PodcastAccess(const std::string& method, const std::string& path) {
  if (OneOf(path, kPodcastOpen)) return Access::kOpen;
  if (method == "DELETE") return Access::kDelete;
  if (OneOf(path, kPodcastSettingsPaths)) return Access::kSettings;
  if (OneOf(path, kPodcastExportPaths)) return Access::kExport;
  if (method == "POST" || method == "PUT") {
    for (std::string_view mark : kOpenWriteMarks) {
      if (path.find(mark) != std::string::npos) return Access::kSignedIn;
    }
    return Access::kCreateOrEdit;
  }
  return method == "GET" ? Access::kAnyone : Access::kSignedIn;
}

}  // namespace

std::string TQuarloManager::RequestToken(const HttpRequest& request) {
  std::string token = Trim(SuiteQueryParam(request.query, "_qrl_tok"));
  if (!token.empty() || request.body.empty()) return token;
  // The last member of the name counts, as it does for the JSON reader; a body that is
  // not a JSON object carries no token.
  std::string found;
  bool readable = ScanJsonObject(request.body, [&](const std::string& name, std::string_view raw) {
    if (name != "_qrlToken") return;
    found = ShortTrimmedString(raw, kMaxTokenBytes).value_or("");
  });
  return readable ? found : std::string();
}

bool TQuarloManager::MayReadPersonalData(const HttpRequest& request) {
  Json config = LoadRbacConfig();
  if (!suite::BoolMember(config, "enabled", false)) return true;
  return UserFromToken(config, RequestToken(request)) != nullptr;
}

bool TQuarloManager::RbacGate(const HttpRequest& request, SuiteReply& refusal) {
  const std::string method = UpperAscii(Trim(request.method));
  const std::string& path = request.path;
  if (!StartsWith(path, "/api/") || method == "OPTIONS") return true;
  const bool suitePath = StartsWith(path, "/api/quarlo/");
  const Access access =
      suitePath ? rbac::SuiteRouteAccess(request.method, path) : PodcastAccess(method, path);
  if (access == Access::kOpen) return true;

  // Read without the suite lock: saves replace the file whole, so this sees the old or
  // the new configuration, and no request waits behind a long suite operation. The
  // built-in configuration is never switched on, so it is not built for each request.
  Json config = LoadRbacConfig(/*builtInWhenMissing=*/false);
  if (!suite::BoolMember(config, "enabled", false)) return true;

  const Json* user = UserFromToken(config, RequestToken(request));
  auto refuse = [&refusal](int status, std::string_view body) {
    refusal.status = status;
    refusal.body.assign(body);
    return false;
  };
  if (user == nullptr) {
    // Outside the suite every read passes without a sign-in.
    return access == Access::kAnyone || (!suitePath && method == "GET") ||
           refuse(401, rbac::kSignInRequiredReply);
  }
  auto may = [&](std::string_view flag) { return HasPermission(config, user, flag); };
  switch (access) {
    case Access::kOpen:
    case Access::kAnyone:
    case Access::kSignedIn:
      return true;
    case Access::kDelete:
      return may("canDelete") || refuse(403, rbac::kRestrictedReply);
    case Access::kSettings:
      return may("canManageSettings") || refuse(403, rbac::kRestrictedReply);
    case Access::kExport:
      return may("canExport") || may("canManageSettings") || refuse(403, rbac::kExportDeniedReply);
    case Access::kCreateOrEdit:
      if (!may("canCreate") && !may("canEdit")) return refuse(403, rbac::kReadOnlyReply);
      // Changing the settings through the state store needs what changing them
      // through the settings route needs.
      if (OneOf(path, kStateWritePaths) && !may("canManageSettings") &&
          StateWriteTouchesSettings(request.body)) {
        return refuse(403, rbac::kRestrictedReply);
      }
      return true;
  }
  return refuse(403, rbac::kRestrictedReply);
}

}  // namespace quarlo
