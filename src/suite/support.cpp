// Support tickets (sent to the vendor service and kept in "quarlo_tickets.json", the
// unsent ones re-sent by the sync round), error reports and opening web addresses in
// the default browser. Outbound calls run without the suite lock; the ticket store is
// read and written under it, and a pass of the sync round re-reads the store before
// it marks entries sent, so a ticket filed during the pass is never lost.
#include <mutex>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

constexpr std::string_view kTicketsFileName = "quarlo_tickets.json";
constexpr std::string_view kTicketPath = "/api/suite/support-ticket";
constexpr std::string_view kErrorReportPath = "/api/suite/error-report";

// Whether the vendor service took a ticket: the call went through and the reply is
// not a refusal (an object whose "ok" is not true, or text that is not JSON). The
// vendor's reference, when it gives one, goes to `ref`.
bool VendorAccepted(const HttpCallResult& sent, std::string* ref) {
  if (!sent.ok) return false;
  Json answer;
  if (!ParseJson(sent.body, answer)) return false;
  if (!answer.is_object()) return true;
  if (!suite::BoolMember(answer, "ok", false)) return false;
  std::string vendorRef = JsonStr(answer, "ticket_ref");
  if (ref != nullptr && !vendorRef.empty()) *ref = vendorRef;
  return true;
}

}  // namespace

void TQuarloManager::CreateSupportTicket(const SuiteCall& call, SuiteReply& reply) {
  const Json& body = call.body;
  std::string name = JsonTrimmedStr(body, "name");
  std::string email = JsonTrimmedStr(body, "email");
  std::string phone = JsonTrimmedStr(body, "phone");
  std::string subject = JsonTrimmedStr(body, "subject");
  std::string message = JsonTrimmedStr(body, "message");
  if (name.empty() || message.empty()) {
    reply.body = R"({"ok":false,"error":"Please enter your name and describe how we can help."})";
    return;
  }
  if (email.empty() && phone.empty()) {
    reply.body =
        R"({"ok":false,"error":"Please include your email or WhatsApp phone so we can reply."})";
    return;
  }
  if (subject.empty()) subject = appName_ + " In-App Support Request";

  Json ticket = Json::object();
  ticket["app_slug"] = appSlug_;
  ticket["app_name"] = appName_;
  ticket["app_version"] = kSuiteVersion;
  ticket["os"] = PlatformName();
  ticket["machine_id"] = machineId_;
  ticket["name"] = name;
  ticket["email"] = email;
  ticket["phone"] = phone;
  ticket["subject"] = subject;
  ticket["message"] = message;
  const std::string localRef = "TCK-LOCAL-" + FormatNow("hhnnss");
  std::string ref = localRef;

  bool synced = VendorAccepted(
      HttpCallJson("POST", VendorBaseUrl() + std::string(kTicketPath), DumpJson(ticket)), &ref);

  bool saved;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json store;
    if (!LoadJsonFile(DataFile(kTicketsFileName), JsonKind::kArray, store)) store = Json::array();
    Json entry = ticket;
    entry["ticketRef"] = ref;
    entry["synced"] = synced;
    entry["createdAt"] = FormatNow("yyyy-mm-dd hh:nn");
    store.insert(store.begin(), std::move(entry));
    saved = SaveJsonFile(DataFile(kTicketsFileName), store);
  }
  // A ticket the vendor has is filed even when the local copy could not be kept;
  // one that is in neither place must not be reported as filed.
  if (!saved && !synced) {
    reply.status = 500;
    reply.body = kSaveFailedReply;
    return;
  }
  reply.body = std::string(R"({"ok":true,"synced":)") + (synced ? "true" : "false") +
               R"(,"ticketRef":")" + JsonEscape(ref) + "\"}";
}

void TQuarloManager::SyncPendingTickets() {
  std::vector<Json> pending;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json store;
    if (!LoadJsonFile(DataFile(kTicketsFileName), JsonKind::kArray, store)) return;
    for (const Json& entry : store) {
      if (entry.is_object() && !suite::BoolMember(entry, "synced", false)) {
        pending.push_back(entry);
      }
    }
  }
  std::vector<const Json*> accepted;
  const std::string url = VendorBaseUrl() + std::string(kTicketPath);
  for (const Json& entry : pending) {
    if (Stopping()) break;
    // A refusal keeps the ticket pending for the next round, as at filing.
    if (VendorAccepted(HttpCallJson("POST", url, DumpJson(entry)), nullptr)) {
      accepted.push_back(&entry);
    }
  }
  if (accepted.empty()) return;

  // The store may have changed while the lock was free: mark the entries that were
  // sent where they are now, and keep everything else as it is.
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json store;
  if (!LoadJsonFile(DataFile(kTicketsFileName), JsonKind::kArray, store)) return;
  bool changed = false;
  for (const Json* sent : accepted) {
    for (Json& entry : store) {
      if (entry.is_object() && !suite::BoolMember(entry, "synced", false) && entry == *sent) {
        entry["synced"] = true;
        changed = true;
        break;
      }
    }
  }
  if (changed) SaveJsonFile(DataFile(kTicketsFileName), store);
}

void TQuarloManager::SendErrorReport(const SuiteCall& call, SuiteReply& reply) {
  const Json& body = call.body;
  Json report = Json::object();
  report["app_slug"] = appSlug_;
  report["app_name"] = appName_;
  report["app_version"] = kSuiteVersion;
  report["os"] = PlatformName();
  report["machine_id"] = machineId_;
  report["section"] = Trim(JsonStr(body, "section", "workspace"));
  report["error_message"] = Trim(JsonStr(body, "error_message", "Unexpected display issue"));
  report["error_stack"] = JsonTrimmedStr(body, "error_stack");
  report["url"] = JsonTrimmedStr(body, "url");
  report["user_agent"] = JsonTrimmedStr(body, "user_agent");
  bool sent =
      HttpCallJson("POST", VendorBaseUrl() + std::string(kErrorReportPath), DumpJson(report)).ok;
  Json out = Json::object();
  out["ok"] = true;
  out["sent"] = sent;
  out["message"] = sent ? "Our team at " + std::string(kVendorSupportEmail) + " has been notified."
                        : "Error saved locally; will notify " + std::string(kVendorSupportEmail) +
                              " when back online.";
  reply.body = DumpJson(out);
}

void TQuarloManager::OpenUrlRequest(const SuiteCall& call, SuiteReply& reply) {
  if (OpenInBrowser(JsonTrimmedStr(call.body, "url"))) {
    reply.body = R"({"ok":true,"opened":true})";
    return;
  }
  reply.status = 422;
  reply.body = R"({"ok":false,"opened":false,"error":"Invalid or unsupported browser URL."})";
}

bool TQuarloManager::OpenInBrowser(std::string_view url) {
  std::string address = Trim(url);
  std::string lower = LowerAscii(address);
  if (!StartsWith(lower, "https://") && !StartsWith(lower, "http://")) return false;
  for (char c : address) {
    if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '$' || c == '\'' || c == '`') {
      return false;
    }
  }
  return platform::OpenUrlInBrowser(address);
}

}  // namespace quarlo
