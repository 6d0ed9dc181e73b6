// SuiteRoute: the first router every request meets. In a fixed order: the shared
// shell assets, the staff access gate for every "/api/" path, then the "/api/quarlo/"
// route table. Routes of services that are not built yet stay in the table without a
// handler and answer like an unknown route. The router keeps no state; only the
// information reply takes the suite lock (to read the suite files and update fields).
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
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

constexpr std::string_view kNotAvailableReply =
    R"({"ok":false,"error":"Requested action is not available."})";
constexpr std::string_view kTicketsFileName = "quarlo_tickets.json";
// The reply of restart-update needs a moment to leave before the process ends.
constexpr std::uint32_t kExitDelayMs = 500;

using Handler = void (TQuarloManager::*)(const SuiteCall&, SuiteReply&);

struct SuiteRouteRow {
  const char* method;
  const char* path;
  Handler handler;  // nullptr: the service is not available in this build
  bool readsBody;   // the operation receives the request body object
};

// One row per route; the first row whose method and path are equal wins.
constexpr SuiteRouteRow kSuiteRoutes[] = {
    {"GET", "/api/quarlo/rbac/config", &TQuarloManager::RbacConfigRequest, false},
    {"GET", "/api/quarlo/info", nullptr, false},  // answered by the router itself
    {"GET", "/api/quarlo/customer-paystack/verify", &TQuarloManager::VerifyPaystackPayment, false},
    {"GET", "/api/quarlo/customer-paypal/verify", &TQuarloManager::VerifyPaypalPayment, false},
    {"GET", "/api/quarlo/hardware/scan", &TQuarloManager::ScanHardware, false},
    {"POST", "/api/quarlo/hardware/scan", &TQuarloManager::ScanHardware, false},
    {"GET", "/api/quarlo/sync/ping", &TQuarloManager::SyncPing, false},
    {"GET", "/api/quarlo/sync/export", &TQuarloManager::ExportSyncState, false},
    {"GET", "/api/quarlo/backup/status", &TQuarloManager::BackupStatusRequest, false},
    {"GET", "/api/quarlo/backup/download", &TQuarloManager::BackupDownload, false},
    {"GET", "/api/quarlo/business-profile", &TQuarloManager::BusinessProfileGet, false},
    {"GET", "/api/quarlo/customers", &TQuarloManager::CustomersGet, false},
    {"DELETE", "/api/quarlo/customers", &TQuarloManager::CustomersDelete, false},
    {"POST", "/api/quarlo/check-update", &TQuarloManager::CheckUpdateRequest, false},
    {"POST", "/api/quarlo/restart-update", &TQuarloManager::RestartUpdateRequest, false},
    {"POST", "/api/quarlo/open-url", &TQuarloManager::OpenUrlRequest, true},
    {"POST", "/api/quarlo/support-ticket", &TQuarloManager::CreateSupportTicket, true},
    {"POST", "/api/quarlo/integrations", &TQuarloManager::SaveIntegrationSettings, true},
    {"POST", "/api/quarlo/hardware/print", &TQuarloManager::PrintText, true},
    {"POST", "/api/quarlo/sms/send", &TQuarloManager::SendSms, true},
    {"POST", "/api/quarlo/customer-paystack/charge", &TQuarloManager::StartPaystackPayment, true},
    {"POST", "/api/quarlo/customer-paypal/create", &TQuarloManager::StartPaypalPayment, true},
    {"POST", "/api/quarlo/sync/import", &TQuarloManager::ImportSyncActions, true},
    {"POST", "/api/quarlo/sync/cloud-now", &TQuarloManager::CloudSyncRequest, true},
    {"POST", "/api/quarlo/notify", &TQuarloManager::NotifyRequest, true},
    {"POST", "/api/quarlo/backup/config", &TQuarloManager::BackupConfigSave, true},
    {"POST", "/api/quarlo/backup/pick-folder", &TQuarloManager::BackupPickFolder, true},
    {"POST", "/api/quarlo/backup/run-now", &TQuarloManager::BackupRunNow, true},
    {"POST", "/api/quarlo/backup/restore", &TQuarloManager::BackupRestoreRequest, true},
    {"POST", "/api/quarlo/backup/cloud/status", &TQuarloManager::CloudStatusRequest, true},
    {"POST", "/api/quarlo/backup/cloud/restore", &TQuarloManager::CloudRestoreRequest, true},
    {"POST", "/api/quarlo/backup/cloud/delete", &TQuarloManager::CloudDeleteRequest, true},
    {"POST", "/api/quarlo/business-profile", &TQuarloManager::BusinessProfileSave, true},
    {"POST", "/api/quarlo/customers", &TQuarloManager::CustomersSave, true},
    {"POST", "/api/quarlo/messaging/send", &TQuarloManager::SendProviderMessage, true},
    {"POST", "/api/quarlo/provider-request", &TQuarloManager::SubmitProviderRequest, true},
    {"POST", "/api/quarlo/hardware/cash-drawer", &TQuarloManager::OpenCashDrawer, true},
    {"POST", "/api/quarlo/error-report", &TQuarloManager::SendErrorReport, true},
    {"POST", "/api/quarlo/rbac/login", &TQuarloManager::RbacLogin, true},
    {"POST", "/api/quarlo/rbac/logout", &TQuarloManager::RbacLogout, true},
    {"POST", "/api/quarlo/rbac/save", &TQuarloManager::RbacSave, true},
    {"POST", "/api/quarlo/rbac/audit", &TQuarloManager::RbacAudit, true},
};

// Built-in icon for a missing "app-icon.png": the product's first letter on green.
constexpr std::string_view kBuiltInIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
    R"(<rect width="64" height="64" rx="16" fill="#047857"/>)"
    R"(<text x="32" y="42" text-anchor="middle" font-family="sans-serif" font-weight="900" )"
    R"(font-size="28" fill="#fff">Q</text></svg>)";

}  // namespace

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

bool TQuarloManager::Route(const HttpRequest& request, HttpResponse& response) {
  SuiteReply reply = SuiteRoute(request);
  if (!reply.handled) return false;
  response.status = reply.status;
  response.contentType = std::move(reply.contentType);
  response.body = std::move(reply.body);
  response.bodyFile.reset();
  return true;
}

SuiteReply TQuarloManager::SuiteRoute(const HttpRequest& request) {
  SuiteReply reply;
  try {
    // ---- shared shell assets ----
    if (request.method == "GET") {
      const std::string& path = request.path;
      const std::string shared = platform::JoinPath(platform::JoinPath(appDir_, ".."), "common");
      auto textAsset = [&](const char* fileName, const char* contentType, const char* missing) {
        std::optional<std::string> text = ReadFileBytes(platform::JoinPath(UiDir(), fileName));
        if (!text) text = ReadFileBytes(platform::JoinPath(shared, fileName));
        reply.handled = true;
        reply.contentType = contentType;
        reply.body = text ? suite::CrlfLines(*text) : std::string(missing);
      };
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
    if (!RbacGate(request, refusal)) {
      refusal.handled = true;
      return refusal;
    }
    if (!StartsWith(request.path, "/api/quarlo/")) return reply;

    // ---- the suite's routes ----
    reply.handled = true;
    if (request.method == "GET" && request.path == "/api/quarlo/info") {
      reply.body = BuildSuiteInfo();
      return reply;
    }
    for (const SuiteRouteRow& route : kSuiteRoutes) {
      if (request.method != route.method || request.path != route.path) continue;
      if (route.handler == nullptr) break;
      const Json body = route.readsBody ? suite::BodyObject(request.body) : Json::object();
      (this->*route.handler)(SuiteCall{request, body}, reply);
      return reply;
    }
    reply.status = 404;
    reply.body = kNotAvailableReply;
    return reply;
  } catch (const std::exception& error) {
    SuiteReply failure;
    failure.handled = true;
    failure.status = 500;
    failure.body = "{\"ok\":false,\"error\":\"" + JsonEscape(error.what()) + "\"}";
    return failure;
  }
}

std::string TQuarloManager::BuildSuiteInfo() {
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
  update["readyToRestart"] = updateStatus_ == "ready_to_restart" && !pendingUpdateScript_.empty();
  info["update"] = std::move(update);

  info["integrations"] = IntegrationsView(LoadIntegrations());
  info["businessProfile"] = LoadBusinessProfile();
  info["notifications"] = LoadNotifications();
  Json hardware;
  if (ParseJson(lastHardwareScan_, hardware) && hardware.is_object()) {
    info["hardware"] = std::move(hardware);
  }
  info["smsLogs"] = LoadSmsLog();
  Json tickets;
  if (!LoadJsonFile(DataFile(kTicketsFileName), JsonKind::kArray, tickets)) {
    tickets = Json::array();
  }
  info["tickets"] = std::move(tickets);
  return DumpJson(info);
}

void TQuarloManager::CheckUpdateRequest(const SuiteCall&, SuiteReply& reply) {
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
  LaunchPendingUpdate();
  reply.body = R"({"ok":true,"restarting":true})";
  std::function<void(int)> exitProcess = options_.exitProcess;
  std::thread([exitProcess] {
    platform::SleepMs(kExitDelayMs);
    if (exitProcess) {
      exitProcess(0);
    } else {
      std::_Exit(0);
    }
  }).detach();
}

}  // namespace quarlo
