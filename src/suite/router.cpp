// SuiteRoute: the first router every request meets. In a fixed order: the shared
// shell assets, the staff access gate for every "/api/" path, then the "/api/quarlo/"
// route table, whose rows also say what the gate asks of the caller. Routes of services
// that are not built yet stay in the table without a handler and answer like an
// unknown route. The router keeps no state; only the information reply takes the suite
// lock (to read the suite files and update fields).
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/rbac_internal.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using rbac::Access;

// The reply for a route the table names without a handler, and for one it does not name at all.
constexpr std::string_view kNotAvailableReply =
    R"({"ok":false,"error":"Requested action is not available."})";
// What an unexpected failure answers: its own text may name files or internals.
constexpr std::string_view kUnexpectedFailureReply =
    R"({"ok":false,"error":"Something went wrong. Please try again."})";
// The support tickets file, sent in the information reply only when personal data may be read.
constexpr std::string_view kTicketsFileName = "quarlo_tickets.json";
// The reply of restart-update needs a moment to leave before the process ends.
constexpr std::uint32_t kExitDelayMs = 500;

using Handler = void (TQuarloManager::*)(const SuiteCall&, SuiteReply&);

// Each row joins a route to its handler and tells both the gate and the router what the route
// needs.
struct SuiteRouteRow {
  const char* method;
  const char* path;
  Handler handler;  // nullptr: the service is not available in this build
  bool readsBody;   // the operation receives the request body object
  Access access;    // what the staff access gate asks of the caller
};

// One row per route; the first row whose method and path are equal wins. A request no
// row names needs settings rights to pass the gate (and is then not available).
// clang-format off
constexpr SuiteRouteRow kSuiteRoutes[] = {
    {"GET", "/api/quarlo/rbac/config", &TQuarloManager::RbacConfigRequest, false, Access::kOpen},
    {"GET", "/api/quarlo/info", nullptr, false, Access::kOpen},  // answered by the router itself
    {"GET", "/api/quarlo/customer-paystack/verify", &TQuarloManager::VerifyPaystackPayment, false, Access::kAnyone},
    {"GET", "/api/quarlo/customer-paypal/verify", &TQuarloManager::VerifyPaypalPayment, false, Access::kAnyone},
    {"GET", "/api/quarlo/hardware/scan", &TQuarloManager::ScanHardware, false, Access::kAnyone},
    {"POST", "/api/quarlo/hardware/scan", &TQuarloManager::ScanHardware, false, Access::kSignedIn},
    {"GET", "/api/quarlo/sync/ping", &TQuarloManager::SyncPing, false, Access::kOpen},
    {"GET", "/api/quarlo/sync/export", &TQuarloManager::ExportSyncState, false, Access::kExport},
    {"GET", "/api/quarlo/backup/status", &TQuarloManager::BackupStatusRequest, false, Access::kSignedIn},
    {"GET", "/api/quarlo/backup/download", &TQuarloManager::BackupDownload, false, Access::kExport},
    {"GET", "/api/quarlo/business-profile", &TQuarloManager::BusinessProfileGet, false, Access::kSignedIn},
    {"GET", "/api/quarlo/customers", &TQuarloManager::CustomersGet, false, Access::kSignedIn},
    {"DELETE", "/api/quarlo/customers", &TQuarloManager::CustomersDelete, false, Access::kDelete},
    {"POST", "/api/quarlo/check-update", &TQuarloManager::CheckUpdateRequest, false, Access::kSignedIn},
    {"POST", "/api/quarlo/restart-update", &TQuarloManager::RestartUpdateRequest, false, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/open-url", &TQuarloManager::OpenUrlRequest, true, Access::kSignedIn},
    {"POST", "/api/quarlo/support-ticket", &TQuarloManager::CreateSupportTicket, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/integrations", &TQuarloManager::SaveIntegrationSettings, true, Access::kSettings},
    {"POST", "/api/quarlo/hardware/print", &TQuarloManager::PrintText, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/sms/send", &TQuarloManager::SendSms, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/customer-paystack/charge", &TQuarloManager::StartPaystackPayment, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/customer-paypal/create", &TQuarloManager::StartPaypalPayment, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/sync/import", &TQuarloManager::ImportSyncActions, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/sync/cloud-now", &TQuarloManager::CloudSyncRequest, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/notify", &TQuarloManager::NotifyRequest, true, Access::kSignedIn},
    {"POST", "/api/quarlo/backup/config", &TQuarloManager::BackupConfigSave, true, Access::kSettings},
    {"POST", "/api/quarlo/backup/pick-folder", &TQuarloManager::BackupPickFolder, true, Access::kSettings},
    {"POST", "/api/quarlo/backup/run-now", &TQuarloManager::BackupRunNow, true, Access::kSettings},
    {"POST", "/api/quarlo/backup/restore", &TQuarloManager::BackupRestoreRequest, true, Access::kSettings},
    {"POST", "/api/quarlo/backup/cloud/status", &TQuarloManager::CloudStatusRequest, true, Access::kSettings},
    {"POST", "/api/quarlo/backup/cloud/restore", &TQuarloManager::CloudRestoreRequest, true, Access::kSettings},
    {"POST", "/api/quarlo/backup/cloud/delete", &TQuarloManager::CloudDeleteRequest, true, Access::kSettings},
    {"POST", "/api/quarlo/business-profile", &TQuarloManager::BusinessProfileSave, true, Access::kSettings},
    {"POST", "/api/quarlo/customers", &TQuarloManager::CustomersSave, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/messaging/send", &TQuarloManager::SendProviderMessage, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/provider-request", &TQuarloManager::SubmitProviderRequest, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/hardware/cash-drawer", &TQuarloManager::OpenCashDrawer, true, Access::kCreateOrEdit},
    {"POST", "/api/quarlo/error-report", &TQuarloManager::SendErrorReport, true, Access::kOpen},
    {"POST", "/api/quarlo/rbac/login", &TQuarloManager::RbacLogin, true, Access::kOpen},
    {"POST", "/api/quarlo/rbac/logout", &TQuarloManager::RbacLogout, true, Access::kOpen},
    {"POST", "/api/quarlo/rbac/save", &TQuarloManager::RbacSave, true, Access::kOpen},
    {"POST", "/api/quarlo/rbac/audit", &TQuarloManager::RbacAudit, true, Access::kOpen},
};
// clang-format on

// Built-in icon for a missing "app-icon.png": the product's first letter on green.
constexpr std::string_view kBuiltInIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
    R"(<rect width="64" height="64" rx="16" fill="#047857"/>)"
    R"(<text x="32" y="42" text-anchor="middle" font-family="sans-serif" font-weight="900" )"
    R"(font-size="28" fill="#fff">Q</text></svg>)";

}  // namespace

namespace rbac {

// The gate's lookup walks the same rows as the router. Matching is exact and case-sensitive, so
// "get" or "/api/quarlo/customers/" matches no row and needs settings rights.
Access SuiteRouteAccess(std::string_view method, std::string_view path) {
  for (const SuiteRouteRow& route : kSuiteRoutes) {
    if (method == route.method && path == route.path) return route.access;
  }
  return Access::kSettings;
}

// Copies each row in table order, leaving out the handler and readsBody.
std::vector<RouteAccess> SuiteRouteAccessTable() {
  std::vector<RouteAccess> rows;
  for (const SuiteRouteRow& route : kSuiteRoutes) {
    rows.push_back({route.method, route.path, route.access});
  }
  return rows;
}

}  // namespace rbac

// Names are compared without regard to case, values are returned as they stand (not decoded), and
// the first matching pair wins. "a=1&_QRL_TOK=xyz" with "_qrl_tok" gives "xyz"; a pair without
// '=', or no match, gives "".
std::string SuiteQueryParam(std::string_view query, std::string_view name) {
  const std::string wanted = LowerAscii(name);
  for (const std::string& pair : Split(query, '&')) {
    std::size_t eq = pair.find('=');
    std::string_view key = std::string_view(pair).substr(0, eq);
    if (LowerAscii(key) != wanted) continue;
    return eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return "";
}

// An unhandled reply returns false so the request goes on to the next router. Resetting bodyFile
// keeps a file body from an earlier step from being sent instead of this body.
bool TQuarloManager::Route(const HttpRequest& request, HttpResponse& response) {
  SuiteReply reply = SuiteRoute(request);
  if (!reply.handled) return false;
  response.status = reply.status;
  response.contentType = std::move(reply.contentType);
  response.body = std::move(reply.body);
  response.bodyFile.reset();
  return true;
}

// The shell assets are served before the gate runs, so they need no sign-in.
SuiteReply TQuarloManager::SuiteRoute(const HttpRequest& request) {
  SuiteReply reply;
  try {
    // ---- shared shell assets ----
    if (request.method == "GET") {
      const std::string& path = request.path;
      // The fallback folder is "common" beside the parent of the app's folder.
      const std::string shared = platform::JoinPath(platform::JoinPath(appDir_, ".."), "common");
      // Looks in the UI folder first, then the shared folder. When both are missing, the reply is
      // the `missing` text in place of the file.
      auto textAsset = [&](const char* fileName, const char* contentType, const char* missing) {
        std::optional<std::string> text = ReadFileBytes(platform::JoinPath(UiDir(), fileName));
        if (!text) text = ReadFileBytes(platform::JoinPath(shared, fileName));
        reply.handled = true;
        reply.contentType = contentType;
        reply.body = text ? suite::CrlfLines(*text) : std::string(missing);
      };
      // Only the UI folder is searched for the icon. When it is missing, "/favicon.ico" gets a 404
      // with an empty body and "/app-icon.png" gets the built-in SVG.
      if (path == "/favicon.ico" || path == "/app-icon.png") {
        std::optional<std::string> icon =
            ReadFileBytes(platform::JoinPath(UiDir(), "app-icon.png"));
        reply.handled = true;
        if (icon) {
          reply.contentType = "image/png";
          reply.body = std::move(*icon);
        } else if (path == "/favicon.ico") {
          reply.status = 404;
          reply.contentType = "text/plain";
        } else {
          reply.contentType = "image/svg+xml";
          reply.body = kBuiltInIcon;
        }
        return reply;
      }
      if (path == "/quarlo-mobile-first.css") {
        textAsset("quarlo-mobile-first.css", "text/css; charset=utf-8",
                  "/* quarlo-mobile-first.css not found */");
        return reply;
      }
      if (path == "/quarlo-shell.js") {
        textAsset("quarlo-shell.js", "application/javascript; charset=utf-8",
                  "/* quarlo-shell not found */");
        return reply;
      }
    }

    // ---- the staff access gate ----
    SuiteReply refusal;
    // The gate fills in only the status and body of the refusal; marking it handled here keeps
    // later routers from answering the request.
    if (!RbacGate(request, refusal)) {
      refusal.handled = true;
      return refusal;
    }
    // Paths outside the suite that passed the gate, "/api/" or not, go back unhandled for the
    // other routers.
    if (!StartsWith(request.path, "/api/quarlo/")) return reply;

    // ---- the suite's routes ----
    reply.handled = true;
    // Answered before the table because its row has no handler. Personal sections are included
    // when staff access is off or the token belongs to a user.
    if (request.method == "GET" && request.path == "/api/quarlo/info") {
      reply.body = BuildSuiteInfo(MayReadPersonalData(request));
      return reply;
    }
    // The first row with an equal method and path runs. Routes that do not read the body get an
    // empty object, whatever the request carried.
    for (const SuiteRouteRow& route : kSuiteRoutes) {
      if (request.method != route.method || request.path != route.path) continue;
      // A row without a handler falls through to the same 404 as an unknown route.
      if (route.handler == nullptr) break;
      const Json body = route.readsBody ? suite::BodyObject(request.body) : Json::object();
      (this->*route.handler)(SuiteCall{request, body}, reply);
      return reply;
    }
    reply.status = 404;
    reply.body = kNotAvailableReply;
    return reply;
  } catch (const std::exception&) {
    SuiteReply failure;
    failure.handled = true;
    failure.status = 500;
    failure.body = kUnexpectedFailureReply;
    return failure;
  }
}

std::string TQuarloManager::BuildSuiteInfo(bool personalData) {
  // The recursive mutex lets code running under this hold take the suite lock again on the same
  // thread. The update fields below are read together while it is held.
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json info = Json::object();
  info["ok"] = true;
  info["appSlug"] = appSlug_;
  info["appName"] = appName_;
  info["version"] = kSuiteVersion;
  info["platform"] = PlatformName();
  info["machineId"] = machineId_;
  info["lanPhoneURL"] = "http://" + lanAddress_ + ":" + std::to_string(Port()) + "/";
  info["productPageURL"] = VendorBaseUrl() + "/apps/" + appSlug_;

  Json about = Json::object();
  about["company"] = kVendorCompany;
  about["website"] = kVendorWebsite;
  about["email"] = kVendorSupportEmail;
  about["whatsapp"] = kVendorWhatsapp;
  about["whatsappUrl"] = kVendorWhatsappUrl;
  info["about"] = std::move(about);

  Json update = Json::object();
  update["status"] = updateStatus_;
  update["currentVersion"] = kSuiteVersion;
  update["latestVersion"] = latestVersion_;
  update["releaseNotes"] = releaseNotes_;
  // True only when the status says ready and a pending update script is known.
  update["readyToRestart"] = updateStatus_ == "ready_to_restart" && !pendingUpdateScript_.empty();
  info["update"] = std::move(update);

  info["integrations"] = IntegrationsView(LoadIntegrations());
  // Without personal data the business profile, SMS log and tickets are sent empty, and the keys
  // stay present.
  info["businessProfile"] = personalData ? LoadBusinessProfile() : Json::object();
  info["notifications"] = LoadNotifications();
  Json hardware;
  // The hardware key is left out when the last scan text does not parse to a JSON object.
  if (ParseJson(lastHardwareScan_, hardware) && hardware.is_object()) {
    info["hardware"] = std::move(hardware);
  }
  info["smsLogs"] = personalData ? LoadSmsLog() : Json::array();
  Json tickets;
  // A tickets file that is missing, or not a JSON array, also gives an empty list.
  if (!personalData || !LoadJsonFile(DataFile(kTicketsFileName), JsonKind::kArray, tickets)) {
    tickets = Json::array();
  }
  info["tickets"] = std::move(tickets);
  return DumpJson(info);
}

void TQuarloManager::CheckUpdateRequest(const SuiteCall&, SuiteReply& reply) {
  // Returns at once; the reply only says a check was started, not what it found.
  StartBackgroundCheck();
  Json out = Json::object();
  out["ok"] = true;
  out["message"] =
      "Checking " + std::string(kVendorWebsiteHost) + " for latest updates in background...";
  reply.body = DumpJson(out);
}

// Starts a pending update, answers, and ends the process without the shutdown
// sequence once the reply has had time to leave.
void TQuarloManager::RestartUpdateRequest(const SuiteCall&, SuiteReply& reply) {
  // The reply body is set before the exit thread starts, and the router's caller sends it.
  LaunchPendingUpdate();
  reply.body = R"({"ok":true,"restarting":true})";
  // The option is copied so the detached thread does not touch the manager after it is gone.
  std::function<void(int)> exitProcess = options_.exitProcess;
  // Detached so this request returns now, and the reply can leave during the delay.
  std::thread([exitProcess] {
    platform::SleepMs(kExitDelayMs);
    if (exitProcess) {
      exitProcess(0);
    } else {
      // Without an exitProcess option, std::_Exit ends the process without running destructors or
      // atexit handlers.
      std::_Exit(0);
    }
  }).detach();
}

}  // namespace quarlo
