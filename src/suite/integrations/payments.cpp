// Merchant payments with the business's own Paystack (M-Pesa prompt, hosted checkout)
// and PayPal (checkout order, capture) accounts. Nothing is stored here: the
// reference or order id links a start to its verifies, and the provider is asked
// afresh each time. Settings are read under the suite lock, released before any
// provider call; secrets travel only in the authorization header lines.
#include <cstdio>
#include <mutex>

#include "common/crypto.h"
#include "common/json.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "suite/integrations/integrations.h"
#include "suite/suite.h"
#include "suite/suite_util.h"

namespace quarlo {
namespace {

using integrations::PercentEncode;

// The merchant's PayPal settings from the integrations record.
struct PaypalCredentials {
  // All three are trimmed copies. A blank mode later selects the live PayPal host.
  std::string clientId;
  std::string clientSecret;
  std::string mode;
};

PaypalCredentials PaypalCredentialsOf(const Json& record) {
  return {JsonTrimmedStr(record, "paypalClientId"), JsonTrimmedStr(record, "paypalClientSecret"),
          JsonTrimmedStr(record, "paypalMode")};
}

// Sent as the customer e-mail when the request has none with an '@', because both Paystack calls
// require an e-mail.
constexpr std::string_view kPlaceholderReceiptEmail = "customer-receipts@example.com";
// The answer whenever the provider's state cannot be read. It keeps ok true so a polling client
// simply asks again.
constexpr std::string_view kPendingReply = R"({"ok":true,"paid":false,"status":"pending"})";

// Missing or non-numeric members give 0.0, which the callers then refuse as "not greater than
// zero".
double NumberMember(const Json& object, std::string_view name) {
  const Json* value = suite::Member(object, name);
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

std::string Bool(bool value) { return value ? "true" : "false"; }

// The reply as a JSON object, or nullptr when it is not one.
std::optional<Json> ObjectReply(const HttpCallResult& sent) {
  // A transport failure, unparsable text and a non-object JSON value all collapse to the same
  // empty result.
  Json parsed;
  if (!sent.ok || !ParseJson(sent.body, parsed) || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// "MERCH_" + local time + "_" + a number from 100 to 998.
std::string PaystackReference() {
  // The four random bytes are packed big-endian into one integer. Bytes 01 02 03 04 give 16909060,
  // and 16909060 % 899 = 668, so the suffix is 768.
  std::string bytes = RandomBytes(4);
  std::uint32_t random = 0;
  for (char c : bytes) random = (random << 8) | static_cast<unsigned char>(c);
  return "MERCH_" + FormatNow("yyyymmddhhnnss") + "_" + std::to_string(100 + random % 899);
}

// Minor units of a provider's amount member as two-decimal text of the major unit.
std::string ProviderAmount(const Json& data) {
  // A missing or non-numeric amount reads as zero rather than failing the verify.
  const Json* amount = suite::Member(data, "amount");
  if (amount == nullptr || !amount->is_number()) return "0.00";
  // Integer amounts go through TwoDecimals as minor units.
  if (amount->is_number_integer()) return integrations::TwoDecimals(amount->get<std::int64_t>());
  char text[64];
  // Fractional amounts are divided by 100 here. For example, 1234.0 becomes "12.34".
  std::snprintf(text, sizeof text, "%.2f", amount->get<double>() / 100.0);
  return text;
}

}  // namespace

// Tries an M-Pesa prompt first when a phone is given. If that is not accepted, it falls back to a
// hosted checkout link under the same reference, so one verify call covers either path.
void TQuarloManager::StartPaystackPayment(const SuiteCall& call, SuiteReply& reply) {
  const Json& request = call.body;
  std::string secretKey;
  std::string currency;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    Json record = LoadIntegrations();
    secretKey = JsonTrimmedStr(record, "paystackSecretKey");
    currency = UpperAscii(JsonTrimmedStr(record, "paystackCurrency"));
  }
  // The currency defaults only after the lock is released; the stored value is uppercased, so
  // "kes" is sent as "KES".
  if (currency.empty()) currency = "KES";
  if (secretKey.empty()) {
    reply.status = 422;
    reply.body =
        R"({"ok":false,"error":"Configure your Merchant Paystack Secret Key (sk_live_... or sk_test_...) in Paystack & Bulk SMS settings first."})";
    return;
  }
  const double amount = NumberMember(request, "amount");
  const std::string phone = integrations::KenyanPhone(JsonTrimmedStr(request, "phone"));
  std::string email = JsonTrimmedStr(request, "email");
  // Any e-mail without '@' is replaced, including an empty one.
  if (email.find('@') == std::string::npos) email = kPlaceholderReceiptEmail;
  std::string description = JsonTrimmedStr(request, "description");
  if (description.empty()) description = appName_ + " Customer Payment";
  // Generated before validation, so a refused request still consumes one reference. The same
  // reference is reused by both the charge and the checkout attempt.
  const std::string reference = PaystackReference();
  // An amount too large to count in minor units is no payment either.
  std::optional<std::int64_t> minorUnits = integrations::MinorUnits(amount);
  // Written as !(amount > 0) so a NaN amount is refused along with zero and negatives.
  if (!(amount > 0) || !minorUnits) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Enter a payment amount greater than zero."})";
    return;
  }
  const std::string amountText = integrations::TwoDecimals(*minorUnits);
  // The secret goes only into this header, never into the request bodies or the reply.
  const std::vector<std::string> headers = {"Authorization: Bearer " + secretKey};
  const std::string host(integrations::kPaystackHost);

  // hostedOnly, or a phone that normalises to empty, skips straight to the checkout link.
  if (!suite::IsTrue(request, "hostedOnly") && !phone.empty()) {
    Json charge = Json::object();
    charge["email"] = email;
    charge["amount"] = *minorUnits;
    charge["currency"] = currency;
    charge["reference"] = reference;
    // Paystack takes the amount in minor units; amountText is only for the reply.
    charge["mobile_money"] = {{"phone", phone}, {"provider", "mpesa"}};
    charge["metadata"] = {{"description", description}, {"app_slug", appSlug_}};
    std::optional<Json> answer =
        ObjectReply(HttpCall("POST", host + "/charge", DumpJson(charge), "application/json",
                             "application/json", headers));
    // Success here depends on the provider's "status" flag, not on the HTTP status. A false or
    // missing flag falls through to the hosted checkout.
    if (answer && suite::BoolMember(*answer, "status", false)) {
      reply.body = R"({"ok":true,"reference":")" + JsonEscape(reference) + R"(","phone":")" +
                   JsonEscape(phone) + R"(","amount":)" + amountText +
                   R"(,"message":"M-Pesa STK prompt sent to customer ()" + JsonEscape(phone) +
                   R"(). Watching for confirmation..."})";
      return;
    }
  }

  // Reached after a refused prompt or when no prompt was wanted; it carries no metadata or phone.
  Json checkout = Json::object();
  checkout["email"] = email;
  checkout["amount"] = *minorUnits;
  checkout["currency"] = currency;
  checkout["reference"] = reference;
  std::optional<Json> answer =
      ObjectReply(HttpCall("POST", host + "/transaction/initialize", DumpJson(checkout),
                           "application/json", "application/json", headers));
  // Both the provider's status flag and a non-empty authorization_url are needed before the link
  // is returned.
  if (answer && suite::BoolMember(*answer, "status", false)) {
    const Json* data = suite::Member(*answer, "data");
    std::string link = data != nullptr ? JsonStr(*data, "authorization_url") : "";
    if (!link.empty()) {
      reply.body =
          R"({"ok":true,"fallback_checkout":true,"reference":")" + JsonEscape(reference) +
          R"(","authorization_url":")" + JsonEscape(link) +
          R"(","message":"Paystack checkout link ready. Watching live for customer payment confirmation..."})";
      return;
    }
  }
  // Both attempts failed or returned no usable link.
  reply.status = 502;
  reply.body =
      R"({"ok":false,"error":"Paystack rejected customer charge initiation. Check your Merchant Paystack Secret Key and currency."})";
}

// Asks Paystack for the reference's current state on every call and keeps nothing locally.
void TQuarloManager::VerifyPaystackPayment(const SuiteCall& call, SuiteReply& reply) {
  const std::string reference = Trim(SuiteQueryParam(call.request.query, "reference"));
  if (reference.empty()) {
    reply.status = 422;
    reply.body = R"({"ok":false,"paid":false,"error":"Missing reference."})";
    return;
  }
  std::string secretKey;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    // Only the secret is read here; currency plays no part in verifying.
    secretKey = JsonTrimmedStr(LoadIntegrations(), "paystackSecretKey");
  }
  if (secretKey.empty()) {
    reply.status = 422;
    reply.body =
        R"({"ok":false,"paid":false,"error":"Merchant Paystack Secret Key not configured."})";
    return;
  }
  // The reference is percent-encoded because it comes straight from the query string into the
  // path.
  HttpCallResult sent = HttpCall(
      "GET",
      std::string(integrations::kPaystackHost) + "/transaction/verify/" + PercentEncode(reference),
      "", "", "application/json", {"Authorization: Bearer " + secretKey});
  std::optional<Json> answer = ObjectReply(sent);
  const Json* data = answer ? suite::Member(*answer, "data") : nullptr;
  // Unreachable, unparsable or data-less replies read as pending rather than as an error, so the
  // client keeps polling.
  if (data == nullptr || !data->is_object()) {
    reply.body = kPendingReply;
    return;
  }
  // A missing status reads as "pending". Only "success" counts as paid, so "failed" or "abandoned"
  // report paid false with that status.
  const std::string status = LowerAscii(JsonStr(*data, "status", "pending"));
  reply.body = R"({"ok":true,"paid":)" + Bool(status == "success") + R"(,"status":")" +
               JsonEscape(status) + R"(","reference":")" + JsonEscape(reference) +
               R"(","amount":)" + ProviderAmount(*data) + R"(,"gateway_response":")" +
               JsonEscape(JsonStr(*data, "gateway_response")) + "\"}";
}

// Exchanges the merchant's client id and secret for a bearer token. It also records which API base
// the token belongs to, so callers reuse that base for every later call.
TQuarloManager::PaypalToken TQuarloManager::GetPaypalAccessToken(const std::string& clientId,
                                                                 const std::string& clientSecret,
                                                                 const std::string& mode) {
  PaypalToken out;
  // Only "sandbox", after trimming and in any letter case, selects the sandbox host; anything
  // else, including blank, goes live.
  out.apiBase = LowerAscii(Trim(mode)) == "sandbox" ? integrations::kPaypalSandboxHost
                                                    : integrations::kPaypalLiveHost;
  HttpCallResult sent =
      HttpCall("POST", out.apiBase + "/v1/oauth2/token", "grant_type=client_credentials",
               "application/x-www-form-urlencoded", "application/json",
               {"Authorization: Basic " + Base64Encode(clientId + ":" + clientSecret)});
  // Only a transport failure gets the connection message; the HTTP status itself is not checked.
  if (!sent.ok) {
    out.error = "Could not connect to PayPal OAuth2 server.";
    return out;
  }
  Json answer;
  // A token field in the reply is what decides success. An error reply or an unparsable body
  // leaves the token empty and gets the rejection message.
  if (ParseJson(sent.body, answer)) out.token = JsonStr(answer, "access_token");
  if (out.token.empty()) out.error = "PayPal rejected Merchant Client ID / Secret.";
  return out;
}

// Creates a PayPal order for immediate capture and returns its approval link. VerifyPaypalPayment
// later captures that order by its id.
void TQuarloManager::StartPaypalPayment(const SuiteCall& call, SuiteReply& reply) {
  const Json& request = call.body;
  const double amount = NumberMember(request, "amountUsd");
  std::string description = JsonTrimmedStr(request, "description");
  if (description.empty()) description = appName_ + " Customer Payment";
  std::optional<std::int64_t> cents = integrations::MinorUnits(amount);
  // The amount is checked before the settings are read or PayPal is contacted.
  if (!(amount > 0) || !cents) {
    reply.status = 422;
    reply.body = R"({"ok":false,"error":"Enter a valid USD amount greater than 0."})";
    return;
  }
  // Credentials are copied under the lock so the token request below runs without holding it.
  PaypalCredentials merchant;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    merchant = PaypalCredentialsOf(LoadIntegrations());
  }
  const std::string& clientId = merchant.clientId;
  const std::string& clientSecret = merchant.clientSecret;
  const std::string& mode = merchant.mode;
  if (clientId.empty() || clientSecret.empty()) {
    reply.status = 422;
    reply.body =
        R"({"ok":false,"error":"Save your Merchant PayPal Client ID and Secret Key above first."})";
    return;
  }
  // A failed token is reported with its own message and status 502.
  PaypalToken token = GetPaypalAccessToken(clientId, clientSecret, mode);
  if (token.token.empty()) {
    reply.status = 502;
    reply.body = R"({"ok":false,"error":")" + JsonEscape(token.error) + "\"}";
    return;
  }
  const std::string amountText = integrations::TwoDecimals(*cents);
  // The currency is always USD, and the value is the two-decimal text built from the validated
  // cents.
  const std::string order =
      R"({"intent":"CAPTURE","purchase_units":[{"description":")" + JsonEscape(description) +
      R"(","amount":{"currency_code":"USD","value":")" + amountText +
      R"("}}],"application_context":{"shipping_preference":"NO_SHIPPING","user_action":"PAY_NOW"}})";
  HttpCallResult sent =
      HttpCall("POST", token.apiBase + "/v2/checkout/orders", order, "application/json",
               "application/json", {"Authorization: Bearer " + token.token});
  if (!sent.ok) {
    reply.status = 502;
    reply.body = R"({"ok":false,"error":"Could not create PayPal order."})";
    return;
  }
  std::string orderId;
  std::string approveUrl;
  // The order id and the "approve" link are both taken from the same reply; the first "approve"
  // link found wins.
  if (std::optional<Json> answer = ObjectReply(sent)) {
    orderId = JsonStr(*answer, "id");
    if (const Json* links = suite::Member(*answer, "links");
        links != nullptr && links->is_array()) {
      for (const Json& link : *links) {
        if (JsonStr(link, "rel") == "approve") {
          approveUrl = JsonStr(link, "href");
          break;
        }
      }
    }
  }
  if (orderId.empty() || approveUrl.empty()) {
    reply.status = 502;
    reply.body =
        R"({"ok":false,"error":"PayPal did not return an approval link. Verify your Merchant PayPal credentials."})";
    return;
  }
  // Opening the browser is optional and happens only after the order exists.
  if (suite::IsTrue(request, "openBrowser")) OpenInBrowser(approveUrl);
  reply.body = R"({"ok":true,"orderId":")" + JsonEscape(orderId) + R"(","approve_url":")" +
               JsonEscape(approveUrl) + R"(","amountUsd":)" + amountText +
               R"(,"message":"PayPal checkout opened ($)" + amountText +
               R"( USD). Watching live for confirmation..."})";
}

// Reads the order's status from PayPal on each poll and captures it once the buyer has approved,
// so the capture happens inside a verify call.
void TQuarloManager::VerifyPaypalPayment(const SuiteCall& call, SuiteReply& reply) {
  const std::string orderId = Trim(SuiteQueryParam(call.request.query, "orderId"));
  if (orderId.empty()) {
    reply.status = 422;
    reply.body = R"({"ok":false,"paid":false,"error":"Missing orderId."})";
    return;
  }
  PaypalCredentials merchant;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    merchant = PaypalCredentialsOf(LoadIntegrations());
  }
  const std::string& clientId = merchant.clientId;
  const std::string& clientSecret = merchant.clientSecret;
  const std::string& mode = merchant.mode;
  // Unlike the start call, this keeps the default status and reports ok false in the body.
  if (clientId.empty() || clientSecret.empty()) {
    reply.body =
        R"({"ok":false,"paid":false,"error":"Merchant PayPal credentials not configured."})";
    return;
  }
  PaypalToken token = GetPaypalAccessToken(clientId, clientSecret, mode);
  // Token or lookup failures read as pending, so a polling client simply tries again.
  if (token.token.empty()) {
    reply.body = kPendingReply;
    return;
  }
  const std::string orderUrl = token.apiBase + "/v2/checkout/orders/" + PercentEncode(orderId);
  const std::vector<std::string> headers = {"Authorization: Bearer " + token.token};
  HttpCallResult sent = HttpCall("GET", orderUrl, "", "", "application/json", headers);
  // Only transport failure is treated as pending. An unparsable reply falls through with status
  // "PENDING".
  if (!sent.ok) {
    reply.body = kPendingReply;
    return;
  }
  std::string status = "PENDING";
  if (std::optional<Json> answer = ObjectReply(sent)) {
    // A missing status reads as "PENDING". Statuses are uppercased so the comparisons below ignore
    // letter case.
    status = UpperAscii(JsonStr(*answer, "status", "PENDING"));
  }
  // Only an approved order is captured. The capture's own status then replaces it, normally
  // becoming "COMPLETED".
  if (status == "APPROVED") {
    std::optional<Json> captured = ObjectReply(HttpCall(
        "POST", orderUrl + "/capture", "{}", "application/json", "application/json", headers));
    // A capture reply with no status keeps "APPROVED", and an unreadable capture reply leaves the
    // status unchanged, so the next poll tries the capture again.
    if (captured) status = UpperAscii(JsonStr(*captured, "status", status));
  }
  // Only "COMPLETED" counts as paid, and the status is returned lowercased, for example "approved"
  // or "completed".
  reply.body = R"({"ok":true,"paid":)" + Bool(status == "COMPLETED") + R"(,"status":")" +
               JsonEscape(LowerAscii(status)) + R"(","reference":")" + JsonEscape(orderId) + "\"}";
}

}  // namespace quarlo
