// Messaging through the business's own provider accounts: one SMS, e-mail or WhatsApp
// message to one recipient, each provider one fixed HTTPS request whose success is
// judged on the HTTP status alone; and the request to add a provider, filed as a
// support ticket. The integrations record is read under the suite lock, which is
// released before any request leaves. Credentials go only into the provider's own
// header lines and body, never into a reply.
#include <mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "suite/integrations/integrations.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using integrations::DigitsOnly;
using integrations::PercentEncode;

// Used as the ticket's e-mail whenever the contact text holds no '@', so the ticket always carries
// an e-mail address.
constexpr std::string_view kProviderRequestEmail = "providers@quarlocode.com";

// One provider request: always a POST whose reply is asked for as JSON.
struct ProviderRequest {
  std::string url;
  std::string body;
  // JSON unless a builder overrides it; the form-encoded providers set it together with a body of
  // key=value pairs.
  std::string contentType = "application/json";
  std::vector<std::string> headers;
};

// Returns a whole header line, not just the value, so it can go straight into
// ProviderRequest::headers.
std::string BasicCredentials(const std::string& user, const std::string& secret) {
  return "Authorization: Basic " + Base64Encode(user + ":" + secret);
}

// Wraps escaped text in double quotes so the hand-built JSON bodies can splice a value in as a
// string literal.
std::string Quoted(std::string_view text) {
  std::string quoted(1, '"');
  quoted += JsonEscape(text);
  quoted += '"';
  return quoted;
}

// The error body shared by refusals and failed sends: {"ok":false,"error":...}.
std::string ErrorReply(std::string_view message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = message;
  return DumpJson(out);
}

// 422 marks input or settings the caller must change; a provider that answered badly gets 502
// instead, from the send path.
void Refuse(SuiteReply& reply, std::string_view message) {
  reply.status = 422;
  reply.body = ErrorReply(message);
}

// The provider id: the request's choice, else the stored one, else the default.
std::string ProviderId(const Json& request, const Json& record, const char* storedKey,
                       const char* fallback) {
  // Trimmed, so a blank request value falls through to the stored one. For example, an empty
  // request provider with a stored "Twilio" gives "twilio". The lowercasing makes the later id
  // comparisons case-insensitive.
  std::string id = JsonTrimmedStr(request, "provider");
  if (id.empty()) id = JsonTrimmedStr(record, storedKey);
  if (id.empty()) id = fallback;
  return LowerAscii(id);
}

ProviderRequest TwilioRequest(const std::string& accountSid, const std::string& authToken,
                              const std::string& from, const std::string& to,
                              const std::string& message) {
  ProviderRequest out;
  // The account id appears both in the path and as the Basic user, so the same value must match in
  // both places.
  out.url = std::string(integrations::kTwilioHost) + "/2010-04-01/Accounts/" + accountSid +
            "/Messages.json";
  out.headers = {BasicCredentials(accountSid, authToken)};
  out.contentType = "application/x-www-form-urlencoded";
  // Form-encoded, so each value is percent-encoded on its own; the '&' and '=' separators stay
  // literal.
  out.body = "To=" + PercentEncode(to) + "&From=" + PercentEncode(from) +
             "&Body=" + PercentEncode(message);
  return out;
}

// One entry per supported SMS gateway. SendProviderMessage matches the request's id against `id`,
// checks `required` against the stored config, and refuses with `missingMessage` when a member is
// blank.
struct SmsProvider {
  const char* id;
  const char* label;  // the name the replies give
  // Config member names that must be non-blank after trimming before a request is built.
  std::vector<const char*> required;
  const char* missingMessage;
};

// The order does not matter because ids are compared exactly. An id found here must also have a
// branch in SmsRequest.
const SmsProvider kSmsProviders[] = {
    {"africastalking",
     "Africa's Talking",
     {"username", "apiKey"},
     "Save your Africa's Talking Username & Secret Key first."},
    {"twilio",
     "Twilio",
     {"accountSid", "authToken", "fromNumber"},
     "Save your Twilio Account ID, Secret Key & From Number first."},
    {"vonage", "Vonage", {"apiKey", "apiSecret"}, "Save your Vonage Key & Secret first."},
    {"clicksend",
     "ClickSend",
     {"username", "apiKey"},
     "Save your ClickSend Username & Secret Key first."},
};

// Like SmsProvider but without a label, because the WhatsApp replies do not name the provider.
struct WhatsAppProvider {
  const char* id;
  std::vector<const char*> required;
  const char* missingMessage;
};

// Each id here needs a matching branch in WhatsAppRequest.
const WhatsAppProvider kWhatsAppProviders[] = {
    {"meta_cloud",
     {"phoneNumberId", "accessToken"},
     "Save your Meta WhatsApp Phone Number ID & Access Key first."},
    {"twilio_wa",
     {"accountSid", "authToken", "fromNumber"},
     "Save Twilio WhatsApp credentials first."},
    {"ultramsg",
     {"instanceUrl", "accessToken"},
     "Save your WhatsApp Service Link & Access Key first."},
};

// Blank-after-trim counts as missing, so "  " fails. An empty name list returns true.
bool HasAll(const Json& config, const std::vector<const char*>& names) {
  for (const char* name : names) {
    if (JsonTrimmedStr(config, name).empty()) return false;
  }
  return true;
}

// Builds the request for an id already matched in kSmsProviders. Any other id would take the last
// branch as if it were clicksend.
ProviderRequest SmsRequest(std::string_view id, const Json& config, const std::string& recipient,
                           const std::string& message, const std::string& appName) {
  auto member = [&config](const char* name) { return JsonTrimmedStr(config, name); };
  ProviderRequest out;
  if (id == "africastalking") {
    std::string username = member("username");
    // Only the username "sandbox", in any letter case, selects the sandbox host. Every other
    // username goes to the live host.
    std::string host(LowerAscii(username) == "sandbox" ? integrations::kAfricasTalkingSandboxHost
                                                       : integrations::kAfricasTalkingHost);
    out.url = host + "/version1/messaging";
    out.headers = {"apiKey: " + member("apiKey")};
    out.contentType = "application/x-www-form-urlencoded";
    out.body = "username=" + PercentEncode(username) + "&to=" + PercentEncode(recipient) +
               "&message=" + PercentEncode(message);
    // The sender id is optional. When blank, the parameter is left out entirely rather than sent
    // empty.
    if (!member("senderId").empty()) out.body += "&from=" + PercentEncode(member("senderId"));
  } else if (id == "twilio") {
    out = TwilioRequest(member("accountSid"), member("authToken"), member("fromNumber"), recipient,
                        message);
  } else if (id == "vonage") {
    std::string sender = member("senderId");
    Json body = Json::object();
    body["api_key"] = member("apiKey");
    body["api_secret"] = member("apiSecret");
    // A blank sender id falls back to the application name as the "from" value.
    body["from"] = sender.empty() ? appName : sender;
    // Vonage gets the recipient with everything but digits dropped; the other providers get it as
    // typed.
    body["to"] = DigitsOnly(recipient);
    body["text"] = message;
    out.url = std::string(integrations::kVonageHost) + "/sms/json";
    out.body = DumpJson(body);
  } else {  // clicksend
    out.url = std::string(integrations::kClickSendHost) + "/v3/sms/send";
    out.headers = {BasicCredentials(member("username"), member("apiKey"))};
    // The "source" value is fixed. Only the message and recipient come from the caller, each
    // escaped through Quoted.
    out.body = R"({"messages":[{"source":"quarlo","body":)" + Quoted(message) + R"(,"to":)" +
               Quoted(recipient) + "}]}";
  }
  return out;
}

// The e-mail request of a known provider; false for an id outside the list.
bool EmailRequest(std::string_view id, const Json& config, const std::string& recipient,
                  const std::string& subject, const std::string& message,
                  const std::string& appName, ProviderRequest& out) {
  // These are read for every provider. The caller has already refused a blank apiKey or fromEmail
  // before this is called.
  const std::string apiKey = JsonTrimmedStr(config, "apiKey");
  const std::string fromEmail = JsonTrimmedStr(config, "fromEmail");
  std::string fromName = JsonTrimmedStr(config, "fromName");
  // A blank display name falls back to the application name. Postmark's body uses only the address
  // and ignores it.
  if (fromName.empty()) fromName = appName;
  // `out` is only written for a known id, so an unknown id returns false with `out` untouched.
  if (id == "resend") {
    out.url = std::string(integrations::kResendHost) + "/emails";
    out.headers = {"Authorization: Bearer " + apiKey};
    out.body = R"({"from":")" + JsonEscape(fromName) + " <" + JsonEscape(fromEmail) +
               R"(>","to":[)" + Quoted(recipient) + R"(],"subject":)" + Quoted(subject) +
               R"(,"text":)" + Quoted(message) + "}";
  } else if (id == "sendgrid") {
    out.url = std::string(integrations::kSendGridHost) + "/v3/mail/send";
    out.headers = {"Authorization: Bearer " + apiKey};
    out.body = R"({"personalizations":[{"to":[{"email":)" + Quoted(recipient) +
               R"(}]}],"from":{"email":)" + Quoted(fromEmail) + R"(,"name":)" + Quoted(fromName) +
               R"(},"subject":)" + Quoted(subject) +
               R"(,"content":[{"type":"text/plain","value":)" + Quoted(message) + "}]}";
  } else if (id == "brevo") {
    out.url = std::string(integrations::kBrevoHost) + "/v3/smtp/email";
    out.headers = {"api-key: " + apiKey};
    out.body = R"({"sender":{"email":)" + Quoted(fromEmail) + R"(,"name":)" + Quoted(fromName) +
               R"(},"to":[{"email":)" + Quoted(recipient) + R"(}],"subject":)" + Quoted(subject) +
               R"(,"textContent":)" + Quoted(message) + "}";
  } else if (id == "mailgun") {
    // The caller refuses a blank domain for mailgun before this point, so the path never has an
    // empty segment.
    out.url = std::string(integrations::kMailgunHost) + "/v3/" + JsonTrimmedStr(config, "domain") +
              "/messages";
    // Mailgun authenticates with the fixed user "api" and the key as the password.
    out.headers = {BasicCredentials("api", apiKey)};
    out.contentType = "application/x-www-form-urlencoded";
    out.body = "from=" + PercentEncode(fromName + " <" + fromEmail + ">") +
               "&to=" + PercentEncode(recipient) + "&subject=" + PercentEncode(subject) +
               "&text=" + PercentEncode(message);
  } else if (id == "postmark") {
    out.url = std::string(integrations::kPostmarkHost) + "/email";
    // Postmark takes the key in its own header rather than in Authorization.
    out.headers = {"X-Postmark-Server-Token: " + apiKey};
    out.body = R"({"From":)" + Quoted(fromEmail) + R"(,"To":)" + Quoted(recipient) +
               R"(,"Subject":)" + Quoted(subject) + R"(,"TextBody":)" + Quoted(message) + "}";
  } else {
    return false;
  }
  return true;
}

// Like SmsRequest, this relies on the caller having matched the id in kWhatsAppProviders; any
// unknown id is treated as ultramsg.
ProviderRequest WhatsAppRequest(std::string_view id, const Json& config,
                                const std::string& recipient, const std::string& message) {
  auto member = [&config](const char* name) { return JsonTrimmedStr(config, name); };
  ProviderRequest out;
  // Meta receives the recipient as digits only and the message as a text-type body.
  if (id == "meta_cloud") {
    out.url = std::string(integrations::kMetaGraphHost) + "/v21.0/" + member("phoneNumberId") +
              "/messages";
    out.headers = {"Authorization: Bearer " + member("accessToken")};
    out.body = R"({"messaging_product":"whatsapp","to":)" + Quoted(DigitsOnly(recipient)) +
               R"(,"type":"text","text":{"body":)" + Quoted(message) + "}}";
  } else if (id == "twilio_wa") {
    std::string to = recipient;
    // A recipient without the prefix gets "whatsapp:+" before its digits, so "+254 700" and
    // "254700" both become "whatsapp:+254700". A prefixed recipient is passed on unchanged.
    if (!StartsWith(to, "whatsapp:")) to = "whatsapp:+" + DigitsOnly(to);
    std::string from = member("fromNumber");
    // The sender only gets the prefix, with no plus and no digit filtering, so the stored number
    // must already be in the form Twilio expects.
    if (!StartsWith(from, "whatsapp:")) from = "whatsapp:" + from;
    out = TwilioRequest(member("accountSid"), member("authToken"), from, to, message);
  } else {  // ultramsg
    // The stored link is used as the whole endpoint. SendProviderMessage accepts it only when
    // IsWebAddress holds.
    out.url = member("instanceUrl");
    out.headers = {"Authorization: Bearer " + member("accessToken")};
    out.body = R"({"token":)" + Quoted(member("accessToken")) + R"(,"to":)" + Quoted(recipient) +
               R"(,"body":)" + Quoted(message) + "}";
  }
  return out;
}

}  // namespace

// Validates the request, reads the saved provider choice and config, then builds and posts exactly
// one provider request. Every outcome is written into `reply`; success leaves the status at its
// default.
void TQuarloManager::SendProviderMessage(const SuiteCall& call, SuiteReply& reply) {
  const Json& request = call.body;
  std::string channel = LowerAscii(JsonTrimmedStr(request, "channel"));
  // A missing channel means SMS, so older callers that send only recipient and message still work.
  if (channel.empty()) channel = "sms";
  const std::string recipient = JsonTrimmedStr(request, "recipient");
  std::string subject = JsonTrimmedStr(request, "subject");
  // The subject is only used by the e-mail channel but gets its default up front.
  if (subject.empty()) subject = appName_ + " Notification";
  const std::string message = JsonTrimmedStr(request, "message");
  // Checked before any settings are read, so a bad request costs no lock and no network call.
  if (recipient.empty() || message.empty()) {
    Refuse(reply, "Enter recipient and message first.");
    return;
  }
  Json record;
  {
    // The lock is scoped to the load alone. The HTTP calls below run on the copied record without
    // holding it.
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    record = LoadIntegrations();
  }
  // Sends the request; the HTTP status (0 when no reply came) when it failed.
  auto send = [this](const ProviderRequest& out, int* status) {
    HttpCallResult sent =
        HttpCall("POST", out.url, out.body, out.contentType, "application/json", out.headers);
    *status = sent.status;
    return sent.ok && sent.status >= 200 && sent.status < 400;
  };
  // 502 tells the caller the provider, not the request, was at fault.
  auto fail = [&reply](const std::string& text) {
    reply.status = 502;
    reply.body = ErrorReply(text);
  };
  // Leaves reply.status as it was, so success relies on the reply's default status.
  auto succeed = [&reply](const std::string& text) {
    Json out = Json::object();
    out["ok"] = true;
    out["message"] = text;
    reply.body = DumpJson(out);
  };

  // The mspace default applies when neither the request nor the record names a provider.
  if (channel == "sms") {
    const std::string id = ProviderId(request, record, "smsProvider", "mspace");
    // mspace is handled elsewhere and needs no smsProviderConfig, so it is delegated before that
    // check.
    if (id == "mspace") {
      SendViaMspace(request, record, recipient, message, reply);
      return;
    }
    // A config that is present but not an object is refused like a missing one, so the providers'
    // member lookups always see an object.
    const Json* config = suite::Member(record, "smsProviderConfig");
    if (config == nullptr || !config->is_object()) {
      Refuse(reply, "Save your SMS provider credentials first.");
      return;
    }
    // Linear search. The first matching entry decides and returns; falling out of the loop means
    // the id is unknown.
    for (const SmsProvider& provider : kSmsProviders) {
      if (id != provider.id) continue;
      if (!HasAll(*config, provider.required)) {
        Refuse(reply, provider.missingMessage);
        return;
      }
      int status = 0;
      if (send(SmsRequest(id, *config, recipient, message, appName_), &status)) {
        succeed(std::string("SMS sent via ") + provider.label + "!");
      } else {
        fail(std::string("Could not send via ") + provider.label + " (code " +
             std::to_string(status) + "). Please check your settings.");
      }
      return;
    }
    // Reached only when no entry's id matched.
    Refuse(reply, "Unsupported SMS provider.");
    return;
  }

  if (channel == "email") {
    // With no stored or requested provider, e-mail goes through resend.
    const std::string id = ProviderId(request, record, "emailProvider", "resend");
    const Json* config = suite::Member(record, "emailProviderConfig");
    if (config == nullptr || !config->is_object()) {
      Refuse(reply, "Save your Email provider settings first.");
      return;
    }
    // Checked for every provider before the id is known. An unknown id with a blank key therefore
    // gets this message rather than the provider-choice one.
    if (JsonTrimmedStr(*config, "apiKey").empty() || JsonTrimmedStr(*config, "fromEmail").empty()) {
      Refuse(reply, "Save your Email Service Key and From Email first.");
      return;
    }
    // Mailgun's URL embeds the domain, so it needs this third setting.
    if (id == "mailgun" && JsonTrimmedStr(*config, "domain").empty()) {
      Refuse(reply, "Enter your Mailgun domain.");
      return;
    }
    ProviderRequest out;
    // A false return here means the id is not one of the five branches in EmailRequest.
    if (!EmailRequest(id, *config, recipient, subject, message, appName_, out)) {
      Refuse(reply, "Choose Resend, SendGrid, Brevo, Mailgun, or Postmark.");
      return;
    }
    int status = 0;
    if (send(out, &status)) {
      succeed("Email sent cleanly!");
    } else {
      fail("Could not send email (code " + std::to_string(status) +
           "). Please check your email settings.");
    }
    return;
  }

  // direct_wa is the default and involves no provider request at all.
  if (channel == "whatsapp") {
    const std::string id = ProviderId(request, record, "waProvider", "direct_wa");
    // The reply tells the client to open WhatsApp itself. No config is needed and nothing is sent
    // from here.
    if (id == "direct_wa") {
      reply.body = R"({"ok":true,"directWa":true,"message":"Opening WhatsApp directly."})";
      return;
    }
    // Missing or non-object config is refused before the id is matched.
    const Json* config = suite::Member(record, "waProviderConfig");
    if (config == nullptr || !config->is_object()) {
      Refuse(reply, "Save your WhatsApp Business settings first.");
      return;
    }
    // Same matching as for SMS. ultramsg adds the web-address check because its stored link
    // becomes the request URL.
    for (const WhatsAppProvider& provider : kWhatsAppProviders) {
      if (id != provider.id) continue;
      // The service link is where the access key goes: only a web address will do.
      if (!HasAll(*config, provider.required) ||
          (id == "ultramsg" &&
           !integrations::IsWebAddress(JsonTrimmedStr(*config, "instanceUrl")))) {
        Refuse(reply, provider.missingMessage);
        return;
      }
      int status = 0;
      if (send(WhatsAppRequest(id, *config, recipient, message), &status)) {
        succeed("WhatsApp message sent!");
      } else {
        fail("Could not send WhatsApp message (code " + std::to_string(status) +
             "). Please check your settings.");
      }
      return;
    }
    Refuse(reply, "Unsupported WhatsApp provider.");
    return;
  }

  // Any channel other than sms, email or whatsapp, after lowercasing, ends here.
  Refuse(reply, "Unknown messaging channel.");
}

// Turns a request for a new provider into a support ticket and lets CreateSupportTicket write the
// whole reply.
void TQuarloManager::SubmitProviderRequest(const SuiteCall& call, SuiteReply& reply) {
  const Json& request = call.body;
  std::string channel = JsonTrimmedStr(request, "channel");
  // Unlike SendProviderMessage, the channel keeps its letter case here because it only appears in
  // the ticket text.
  if (channel.empty()) channel = "SMS";
  const std::string providerName = JsonTrimmedStr(request, "providerName");
  const std::string country = JsonTrimmedStr(request, "country");
  const std::string contact = JsonTrimmedStr(request, "contact");
  const std::string notes = JsonTrimmedStr(request, "notes");
  if (providerName.empty()) {
    Refuse(reply, "Enter the provider name you would like us to add.");
    return;
  }
  std::string name = JsonTrimmedStr(request, "businessName");
  // With no business name, the ticket is filed under the application name followed by " User".
  if (name.empty()) name = appName_ + " User";

  Json ticket = Json::object();
  ticket["name"] = name;
  ticket["phone"] = contact;
  // A contact containing '@' is taken as the sender's e-mail. Otherwise the fixed address is used
  // and the contact appears only as the phone.
  ticket["email"] =
      contact.find('@') != std::string::npos ? contact : std::string(kProviderRequestEmail);
  // The country is added in parentheses only when given. For example, "WhatsApp", "X" and "Kenya"
  // give "[PROVIDER REQUEST] WhatsApp: X (Kenya)".
  ticket["subject"] = "[PROVIDER REQUEST] " + channel + ": " + providerName +
                      (country.empty() ? "" : " (" + country + ")");
  ticket["message"] = "Channel: " + channel + " | Provider: " + providerName +
                      " | Region: " + country + " | Contact: " + contact + " | Notes: " + notes;
  // The original request is kept and only the body is swapped for the ticket, so the ticket
  // handler sees the same call context.
  CreateSupportTicket(SuiteCall{call.request, ticket}, reply);
}

}  // namespace quarlo
