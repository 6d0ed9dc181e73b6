// Bulk SMS: the SMS operation that picks the MSpace gateway or the GSM modem
// (modem.cpp), the MSpace sender in its three request styles, and the SMS log
// ("quarlo_sms_log.json", the 50 newest entries, newest first). The suite lock covers
// reading the integrations record and each read-modify-write of the log, never a
// gateway request. The API key travels only in a header line or, in the GET style,
// in an address handed to curl through an owner-only file.
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "platform/platform.h"
#include "suite/integrations/integrations.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using integrations::PercentEncode;
using integrations::XmlEscape;

constexpr std::string_view kSmsLogFileName = "quarlo_sms_log.json";
constexpr std::size_t kSmsLogEntries = 50;
constexpr std::string_view kMspaceChannel = "MSpace Bulk SMS v2";
constexpr int kMspaceAccepted = 111;  // the gateway's status for an accepted message
// The number of characters of an unparsed gateway reply that the success reply echoes back.
constexpr std::size_t kRawReplyCharacters = 240;

std::string WithoutTrailingSeparator(std::string address) {
  if (!address.empty() && (address.back() == '/' || address.back() == '\\')) address.pop_back();
  return address;
}

// QUARLO_MSPACE_URL when set, else the stored address, else the default; the first
// two without one trailing separator.
std::string GatewayAddress(const Json& record) {
  // Trimming first makes a blank or whitespace-only variable count as unset.
  std::string fromEnvironment = Trim(platform::GetEnv("QUARLO_MSPACE_URL"));
  if (!fromEnvironment.empty()) return WithoutTrailingSeparator(fromEnvironment);
  std::string stored = JsonTrimmedStr(record, "mspaceEndpoint");
  if (!stored.empty()) return WithoutTrailingSeparator(stored);
  return std::string(integrations::kMspaceSendTextUrl);
}

// The request's member when it is a string, else the stored value; trimmed.
std::string Overridden(const Json& request, const Json& record, const char* name) {
  const Json* value = suite::Member(request, name);
  if (value != nullptr && value->is_string()) return Trim(value->get<std::string>());
  return JsonTrimmedStr(record, name);
}

bool IsAcceptedStatus(const Json& entry) {
  const Json* status = suite::Member(entry, "status");
  // Only a JSON number equal to 111 counts; the string "111" does not.
  return status != nullptr && status->is_number() && status->get<double>() == kMspaceAccepted;
}

}  // namespace

Json TQuarloManager::LoadSmsLog() {
  Json log;
  // A missing file, or one that does not hold an array, reads as an empty log.
  if (!LoadJsonFile(DataFile(kSmsLogFileName), JsonKind::kArray, log)) return Json::array();
  return log;
}

// The entry is built before the lock is taken. The load, prepend, trim and save all run under the
// lock, so two appends cannot overwrite each other's entry.
void TQuarloManager::AppendSmsLog(std::string_view channel, std::string_view status,
                                  std::string_view summary, std::int64_t recipients) {
  Json entry = Json::object();
  entry["createdAt"] = FormatNow("yyyy-mm-dd hh:nn:ss");
  entry["channel"] = channel;
  entry["recipients"] = recipients;
  entry["status"] = status;
  entry["summary"] = summary;
  std::lock_guard<std::recursive_mutex> hold(suiteLock_);
  Json log = LoadSmsLog();
  log.insert(log.begin(), std::move(entry));
  while (log.size() > kSmsLogEntries) log.erase(log.end() - 1);
  SaveJsonFile(DataFile(kSmsLogFileName), log);
}

void TQuarloManager::SendSms(const SuiteCall& call, SuiteReply& reply) {
  const Json& request = call.body;
  const Json* recipientMember = suite::Member(request, "recipient");
  // A string "recipient" takes precedence over "recipients". The value is one string passed on as
  // given, whether it holds one number or several.
  const std::string recipients = recipientMember != nullptr && recipientMember->is_string()
                                     ? Trim(recipientMember->get<std::string>())
                                     : JsonTrimmedStr(request, "recipients");
  const std::string message = JsonTrimmedStr(request, "message");
  const std::string modemPort = JsonTrimmedStr(request, "modemPort");
  if (recipients.empty() || message.empty()) {
    reply.status = 422;
    reply.body =
        R"({"ok":false,"error":"Recipient phone number(s) and SMS message text are required."})";
    return;
  }
  Json record;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    record = LoadIntegrations();
  }
  // The request's channel is used first and the stored default second. Only "modem", in any case,
  // picks the modem; anything else, including an empty channel, goes to MSpace.
  std::string channel = JsonTrimmedStr(request, "channel");
  if (channel.empty()) channel = JsonTrimmedStr(record, "defaultSmsChannel");
  if (LowerAscii(channel) == "modem") {
    SendViaModem(record, modemPort, recipients, message, reply);
  } else {
    SendViaMspace(request, record, recipients, message, reply);
  }
}

void TQuarloManager::SendViaMspace(const Json& request, const Json& record,
                                   const std::string& recipients, const std::string& message,
                                   SuiteReply& reply) {
  const std::string apiKey = Overridden(request, record, "mspaceApiKey");
  const std::string username = Overridden(request, record, "mspaceUsername");
  const std::string senderId = Overridden(request, record, "mspaceSenderId");
  // Any style other than GET or POST_XML, such as a lower-case "post_json", falls through to the
  // JSON POST.
  std::string style = UpperAscii(Overridden(request, record, "mspaceMethod"));
  if (style.empty()) style = "POST_JSON";
  if (apiKey.empty() || username.empty() || senderId.empty()) {
    reply.status = 422;
    reply.body =
        R"({"ok":false,"error":"Enter your MSpace Username, Secret Key, and Sender ID first."})";
    return;
  }
  const std::string gateway = GatewayAddress(record);

  HttpCallResult sent;
  // Only a web address is handed to curl: it would speak any other protocol it knows.
  if (integrations::IsWebAddress(gateway)) {
    if (style == "GET") {
      // In the GET style, every field becomes a path segment. All fields except the recipients are
      // percent-encoded, so a key "a b" is sent as "apikey=a%20b". The recipients go in unchanged.
      std::string url = WithoutTrailingSeparator(gateway) + "/apikey=" + PercentEncode(apiKey) +
                        "/username=" + PercentEncode(username) +
                        "/senderId=" + PercentEncode(senderId) + "/recipient=" + recipients +
                        "/message=" + PercentEncode(message);
      // The flag marks this address as carrying the API key, because in this style the key has no
      // header to travel in.
      sent = HttpCall("GET", url, "", "", "application/json", {}, /*urlHoldsSecret=*/true);
    } else if (style == "POST_XML") {
      // The key is left out of the XML body and sent only in the header. Escaping keeps an & or <
      // in the message from breaking the document.
      std::string body = "<sms><username>" + XmlEscape(username) + "</username><senderId>" +
                         XmlEscape(senderId) + "</senderId><recipient>" + XmlEscape(recipients) +
                         "</recipient><message>" + XmlEscape(message) + "</message></sms>";
      sent = HttpCall("POST", gateway, body, "application/xml", "application/xml",
                      {"apikey: " + apiKey});
    } else {
      Json body = Json::object();
      body["username"] = username;
      body["senderId"] = senderId;
      body["recipient"] = recipients;
      body["message"] = message;
      sent = HttpCall("POST", gateway, DumpJson(body), "application/json", "application/json",
                      {"apikey: " + apiKey});
    }
  }

  // A failed call or an HTTP status of 400 or more is logged with a recipient count of 1 and
  // answered with 502. The code is the digits of sent.status, so the reply body stays valid JSON.
  if (!sent.ok || sent.status >= 400) {
    const std::string code = std::to_string(sent.status);
    AppendSmsLog(kMspaceChannel, "Failed (HTTP " + code + ")",
                 "Check endpoint URL, lowercase apikey header, username & senderId.", 1);
    reply.status = 502;
    reply.body = R"({"ok":false,"httpStatus":)" + code +
                 R"(,"error":"Could not send via MSpace (error )" + code +
                 R"(). Check your Username, Secret Key, and Sender ID."})";
    return;
  }

  Json answer;
  const Json* entries = nullptr;
  // The gateway's "message" member is expected to be an array with one entry per recipient. Any
  // other reply, parsed or not, is reported as dispatched without a confirmed count.
  if (ParseJson(sent.body, answer)) entries = suite::Member(answer, "message");
  if (entries == nullptr || !entries->is_array()) {
    AppendSmsLog(kMspaceChannel, "Dispatched", "MSpace response received", 1);
    // The raw reply is cut to 240 characters on a character boundary and then JSON-escaped.
    reply.body = R"({"ok":true,"channel":"mspace","message":"Message sent via MSpace.","raw":")" +
                 JsonEscape(integrations::FirstCharacters(sent.body, kRawReplyCharacters)) + "\"}";
    return;
  }
  const std::int64_t total = static_cast<std::int64_t>(entries->size());
  std::int64_t accepted = 0;
  for (const Json& entry : *entries) {
    if (IsAcceptedStatus(entry)) ++accepted;
  }
  const std::string counts = std::to_string(accepted) + "/" + std::to_string(total);
  Json out = Json::object();
  // Success needs at least one accepted entry: if 2 of 3 entries carry status 111, the reply has
  // ok true, sentCount 2, totalCount 3 and the text "2/3".
  out["ok"] = accepted >= 1;
  out["channel"] = "mspace";
  out["sentCount"] = accepted;
  out["totalCount"] = total;
  out["mspaceResponse"] = answer;
  out["message"] =
      "MSpace Bulk SMS v2 dispatched: " + counts + " recipient(s) confirmed (status 111).";
  // This branch logs the number of gateway entries as the recipient count; the other branches log
  // 1.
  AppendSmsLog(kMspaceChannel, accepted >= 1 ? "Sent (111)" : "Rejected",
               counts + " message(s) accepted by MSpace v2", total);
  reply.body = DumpJson(out);
}

}  // namespace quarlo
