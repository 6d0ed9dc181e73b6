// Merchant payments through the recording curl stand-in: amounts in minor units with
// halves to the even neighbour, the requests sent to Paystack and PayPal, refusals
// before any provider call, and the verify replies.
#include <regex>

#include "common/crypto.h"
#include "common/text.h"
#include "suite/integrations/integrations.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

// Merchant Paystack settings as the suite reads them from quarlo_integrations.json; the lowercase
// currency is sent as "KES" in the charge body, so the code upper-cases it.
const char* kPaystackRecord =
    R"({"paystackSecretKey":"sk_test_secret_0123","paystackCurrency":"kes"})";
// PayPal settings whose mode " SandBox " has spaces and mixed case and still selects the sandbox
// host, so the mode is trimmed and compared without case.
const char* kPaypalRecord =
    R"({"paypalClientId":"client-1","paypalClientSecret":"pp-secret","paypalMode":" SandBox "})";
// One reply that serves every PayPal call of a start: the token and the order.
const char* kPaypalReply =
    R"({"access_token":"A21-token","id":"5O190127TN364715T","status":"CREATED","links":[{"rel":"self","href":"https://x/self"},{"rel":"approve","href":"https://www.sandbox.paypal.com/checkoutnow?token=5O190127TN364715T"}]})";

// Fixture for the merchant payment routes; a test can switch the stored record between two calls
// and the second call uses the new keys, so the routes read the integrations file on each call.
class SuitePaymentsTest : public SuiteTest {
 protected:
  // Overwrites the whole file, so storing one provider's record leaves the other provider
  // unconfigured.
  void Store(const std::string& record) { WriteText(DataFile("quarlo_integrations.json"), record); }
  // Returns the argument that follows flag in a recorded curl command line, or an empty string
  // when the flag is absent or is the last argument, so a missing --url shows as a mismatch
  // instead of reading past the end.
  static std::string After(const std::vector<std::string>& args, const std::string& flag) {
    auto at = std::find(args.begin(), args.end(), flag);
    return at == args.end() || at + 1 == args.end() ? "" : at[1];
  }
  // The body file's JSON of the latest call (the header file is copy 1).
  Json LastBody() const { return ParsedJson(CurlFileCopy(2)); }
};

// Checks the conversion to minor units and back to text on its own, outside any route.
TEST(SuiteAmountTest, MinorUnitsRoundHalvesToTheEvenNeighbour) {
  struct Case {
    double amount;
    std::int64_t units;
    const char* text;
  } cases[] = {
      {0.125, 12, "0.12"},    {0.375, 38, "0.38"},
      {12.5, 1250, "12.50"},  {0.005, 0, "0.00"},
      {0.015, 2, "0.02"},     {2.5, 250, "2.50"},
      {1.0, 100, "1.00"},     {1234.567, 123457, "1234.57"},
      {-0.125, -12, "-0.12"}, {0.045, 4, "0.04"},
      {0.625, 62, "0.62"},    {1.005, 100, "1.00"},
  };
  // The expectations follow the written decimal with halves going to the even neighbour: 0.125 is
  // 12.5 units and goes down to 12, 0.375 is 37.5 and goes up to 38, 0.015 is 1.5 and goes up to
  // 2, 0.045 is 4.5 and goes down to 4, and -0.125 goes to -12.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    std::optional<std::int64_t> units = integrations::MinorUnits(c.amount);
    ASSERT_TRUE(units.has_value());
    EXPECT_EQ(*units, c.units);
    // TwoDecimals writes exactly two digits after the point and keeps the sign, so 1250 gives
    // "12.50" and -12 gives "-0.12".
    EXPECT_EQ(integrations::TwoDecimals(*units), c.text);
  }
  // An amount whose unit count cannot fit a 64-bit integer yields no value instead of a wrapped
  // count.
  EXPECT_FALSE(integrations::MinorUnits(1e300).has_value());
}

// Both providers must charge the same amounts: Paystack receives an integer count of minor units
// and PayPal a two-decimal string.
TEST_F(SuitePaymentsTest, ChargedAmountsAreMinorUnitsRoundedToEven) {
  Store(kPaystackRecord);
  // A successful initialize reply, so each hostedOnly charge goes straight to the hosted checkout
  // in one call.
  EnvOverride body(
      "QUARLO_CURL_BODY",
      R"({"status":true,"data":{"authorization_url":"https://checkout.paystack.com/x"}})");
  struct Case {
    double amount;
    std::int64_t paystack;
    const char* paypal;
  } cases[] = {{0.125, 12, "0.12"},
               {0.375, 38, "0.38"},
               {12.5, 1250, "12.50"},
               {0.625, 62, "0.62"},
               {99.995, 10000, "100.00"}};
  // 99.995 is 9999.5 units, which rounds to the even 10000 and is sent to PayPal as "100.00".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    // Stored again on every pass because the PayPal half of the previous pass replaced the
    // Paystack record.
    Store(kPaystackRecord);
    Json request = {{"amount", c.amount}, {"hostedOnly", true}};
    CallJson("POST", "/api/quarlo/customer-paystack/charge", request.dump());
    EXPECT_EQ(LastBody()["amount"], c.paystack);

    Store(kPaypalRecord);
    // Scoped to one pass, so the next pass's Paystack charge runs under the outer reply again.
    EnvOverride paypal("QUARLO_CURL_BODY", kPaypalReply);
    Json started = CallJson("POST", "/api/quarlo/customer-paypal/create",
                            Json({{"amountUsd", c.amount}}).dump());
    EXPECT_EQ(LastBody()["purchase_units"][0]["amount"]["value"], c.paypal);
    // Read unparsed because the JSON reader turns 12.50 into 12.5; only the raw text shows that
    // amountUsd is written with exactly two decimals.
    SuiteReply raw =
        Call("POST", "/api/quarlo/customer-paypal/create", Json({{"amountUsd", c.amount}}).dump());
    EXPECT_NE(raw.body.find(std::string("\"amountUsd\":") + c.paypal + ","), std::string::npos)
        << raw.body;
    // The message quotes the same rounded text, so 0.125 USD is announced as $0.12.
    EXPECT_EQ(started["message"], std::string("PayPal checkout opened ($") + c.paypal +
                                      " USD). Watching live for confirmation...");
  }
}

// Every case must be turned away by the route's own checks; the closing check that no curl call
// was recorded shows that none of them reached a provider.
TEST_F(SuitePaymentsTest, RefusalsComeBeforeAnyProviderCall) {
  struct Case {
    const char* name;
    std::string record;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"paystack without a key", "{}", "POST", "/api/quarlo/customer-paystack/charge",
       R"({"amount":10})", 422,
       R"({"ok":false,"error":"Configure your Merchant Paystack Secret Key (sk_live_... or sk_test_...) in Paystack & Bulk SMS settings first."})"},
      {"zero amount", kPaystackRecord, "POST", "/api/quarlo/customer-paystack/charge",
       R"({"amount":0,"phone":"0712345678"})", 422,
       R"({"ok":false,"error":"Enter a payment amount greater than zero."})"},
      {"negative amount", kPaystackRecord, "POST", "/api/quarlo/customer-paystack/charge",
       R"({"amount":-5})", 422,
       R"({"ok":false,"error":"Enter a payment amount greater than zero."})"},
      {"no amount", kPaystackRecord, "POST", "/api/quarlo/customer-paystack/charge", "{}", 422,
       R"({"ok":false,"error":"Enter a payment amount greater than zero."})"},
      {"amount as text", kPaystackRecord, "POST", "/api/quarlo/customer-paystack/charge",
       R"({"amount":"10"})", 422,
       R"({"ok":false,"error":"Enter a payment amount greater than zero."})"},
      {"amount beyond counting", kPaystackRecord, "POST", "/api/quarlo/customer-paystack/charge",
       R"({"amount":1e300})", 422,
       R"({"ok":false,"error":"Enter a payment amount greater than zero."})"},
      {"paypal zero amount", kPaypalRecord, "POST", "/api/quarlo/customer-paypal/create",
       R"({"amountUsd":0})", 422,
       R"({"ok":false,"error":"Enter a valid USD amount greater than 0."})"},
      {"paypal without a secret", R"({"paypalClientId":"c"})", "POST",
       "/api/quarlo/customer-paypal/create", R"({"amountUsd":5})", 422,
       R"({"ok":false,"error":"Save your Merchant PayPal Client ID and Secret Key above first."})"},
      {"paystack verify without reference", kPaystackRecord, "GET",
       "/api/quarlo/customer-paystack/verify?other=1&reference=", "", 422,
       R"({"ok":false,"paid":false,"error":"Missing reference."})"},
      {"paystack verify without a key", "{}", "GET",
       "/api/quarlo/customer-paystack/verify?reference=MERCH_1", "", 422,
       R"({"ok":false,"paid":false,"error":"Merchant Paystack Secret Key not configured."})"},
      {"paypal verify without order", kPaypalRecord, "GET", "/api/quarlo/customer-paypal/verify",
       "", 422, R"({"ok":false,"paid":false,"error":"Missing orderId."})"},
      {"paypal verify without credentials", "{}", "GET",
       "/api/quarlo/customer-paypal/verify?orderId=5O1", "", 200,
       R"({"ok":false,"paid":false,"error":"Merchant PayPal credentials not configured."})"},
  };
  // Each case stores its own record, so a case that needs an unconfigured provider writes "{}"
  // over the previous one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.record);
    SuiteReply reply = Call(c.method, c.target, c.body);
    // Only the PayPal verify without credentials answers 200; every other refusal is 422, and
    // bodies are compared as exact text, key order included. A missing, zero, negative, text or
    // overflowing amount all get the same message, and an empty reference counts as missing.
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_TRUE(CurlCalls().empty());
}

// A charge with a phone number goes out as an M-Pesa prompt through Paystack's charge endpoint, in
// a single call.
TEST_F(SuitePaymentsTest, PaystackPromptGoesToTheCustomersPhone) {
  Store(kPaystackRecord);
  EnvOverride body("QUARLO_CURL_BODY", R"({"status":true,"message":"Charge attempted"})");
  // The spaced local number and an email with no at sign are both accepted; the route normalises
  // the first and replaces the second.
  Json reply = CallJson("POST", "/api/quarlo/customer-paystack/charge",
                        R"({"amount":150.5,"phone":"0712 345 678","email":"no-at-sign"})");
  ASSERT_EQ(CurlCalls().size(), 1u);
  std::vector<std::string> args = CurlCalls()[0];
  EXPECT_EQ(After(args, "--url"), "https://api.paystack.co/charge");
  // The secret reaches curl only through the header file; the loop at the end checks that no
  // argument contains it.
  EXPECT_EQ(CurlFileCopy(1), "Authorization: Bearer sk_test_secret_0123\n");
  Json sent = LastBody();
  const std::string reference = sent["reference"];
  // The suffix range 100 to 998 is checked separately because the pattern alone allows any three
  // digits.
  EXPECT_TRUE(std::regex_match(reference, std::regex("MERCH_\\d{14}_\\d{3}"))) << reference;
  int suffix = std::stoi(reference.substr(reference.size() - 3));
  EXPECT_TRUE(suffix >= 100 && suffix <= 998);
  // 150.5 becomes 15050 minor units, "0712 345 678" loses its spaces and its leading 0 for 254 to
  // give "+254712345678", "kes" is upper-cased, and the address without an at sign is replaced by
  // the fixed receipts address.
  EXPECT_EQ(sent, Json({{"email", "customer-receipts@example.com"},
                        {"amount", 15050},
                        {"currency", "KES"},
                        {"reference", reference},
                        {"mobile_money", {{"phone", "+254712345678"}, {"provider", "mpesa"}}},
                        {"metadata",
                         {{"description", "Quarlo Pod: Podcasts & Audio Customer Payment"},
                          {"app_slug", "quarlo-podcasts"}}}}));
  // The reply echoes the amount as the caller sent it, 150.5, not in minor units.
  EXPECT_EQ(reply, Json({{"ok", true},
                         {"reference", reference},
                         {"phone", "+254712345678"},
                         {"amount", 150.5},
                         {"message",
                          "M-Pesa STK prompt sent to customer (+254712345678). Watching for "
                          "confirmation..."}}));
  for (const std::string& arg : args) EXPECT_EQ(arg.find("sk_test"), std::string::npos) << arg;
}

// When the prompt does not succeed, or is not tried, the charge falls back to Paystack's
// transaction initialize, the hosted checkout.
TEST_F(SuitePaymentsTest, PaystackFallsBackToTheHostedCheckout) {
  Store(kPaystackRecord);
  struct Case {
    const char* name;
    std::string request;
    // How many curl calls one request adds: two when the prompt is tried and then the checkout,
    // one when hostedOnly is set or the phone has no digits, either of which skips the prompt.
    std::size_t calls;
  } cases[] = {
      {"prompt refused", R"({"amount":20,"phone":"0712345678","email":"a@b.ke"})", 2},
      {"hosted only", R"({"amount":20,"phone":"0712345678","hostedOnly":true})", 1},
      {"phone without digits", R"({"amount":20,"phone":"n/a"})", 1},
  };
  // A prompt reply whose status is not true falls through; the checkout's is read alike.
  EnvOverride body(
      "QUARLO_CURL_BODY",
      R"({"status":"true","data":{"authorization_url":"https://checkout.paystack.com/abc"}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = CurlCalls().size();
    SuiteReply refused = Call("POST", "/api/quarlo/customer-paystack/charge", c.request);
    // The initialize reply with the string "true" is refused as well, so every case ends in the
    // same 502.
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(
        refused.body,
        R"({"ok":false,"error":"Paystack rejected customer charge initiation. Check your Merchant Paystack Secret Key and currency."})");
    ASSERT_EQ(CurlCalls().size(), before + c.calls);
    // Whichever path was taken, the last call is the initialize request.
    EXPECT_EQ(After(CurlCalls().back(), "--url"), "https://api.paystack.co/transaction/initialize");
    Json sent = LastBody();
    // Neither mobile_money nor metadata is sent to the checkout.
    EXPECT_EQ(sent.size(), 4u);  // email, amount, currency, reference
    // 20 becomes 2000 minor units.
    EXPECT_EQ(sent["amount"], 2000);
  }
  EnvOverride good(
      "QUARLO_CURL_BODY",
      R"({"status":true,"data":{"authorization_url":"https://checkout.paystack.com/abc"}})");
  Json reply = CallJson("POST", "/api/quarlo/customer-paystack/charge",
                        R"({"amount":20,"hostedOnly":true})");
  // With a boolean true status, the checkout URL is passed back and the reply flags that the
  // hosted checkout was used.
  EXPECT_EQ(reply["fallback_checkout"], true);
  EXPECT_EQ(reply["authorization_url"], "https://checkout.paystack.com/abc");
  // The reply's reference is the one sent to Paystack, so a later verify can look up the same
  // transaction.
  EXPECT_EQ(reply["reference"], LastBody()["reference"]);
}

// Verify answers 200 in every case; a transaction in the reply is reported as found, and anything
// else, a failed curl included, reads as pending.
TEST_F(SuitePaymentsTest, PaystackVerifyAnswersTheTransactionOrPending) {
  Store(kPaystackRecord);
  struct Case {
    const char* name;
    const char* body;
    // QUARLO_CURL_EXIT sets the exit status that the recorded curl reports; a nonzero value with
    // an empty body stands for no reply at all.
    const char* exitCode;
    std::string reply;
  } cases[] = {
      {"paid",
       R"({"status":true,"data":{"status":"Success","amount":15050,"gateway_response":"Approved"}})",
       "0",
       R"({"ok":true,"paid":true,"status":"success","reference":"ref%20x","amount":150.50,"gateway_response":"Approved"})"},
      {"declined",
       R"({"status":true,"data":{"status":"failed","amount":99,"gateway_response":"Declined \"DNH\""}})",
       "0",
       R"({"ok":true,"paid":false,"status":"failed","reference":"ref%20x","amount":0.99,"gateway_response":"Declined \"DNH\""})"},
      {"no data", R"({"status":false,"message":"Transaction reference not found"})", "0",
       R"({"ok":true,"paid":false,"status":"pending"})"},
      {"not JSON", "<html>Bad gateway</html>", "0",
       R"({"ok":true,"paid":false,"status":"pending"})"},
      {"no reply", "", "7", R"({"ok":true,"paid":false,"status":"pending"})"},
  };
  // The provider status "Success" is lower-cased and counts as paid; the amount 15050 comes back
  // as 150.50 and 99 as 0.99, each written with two decimals.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride body("QUARLO_CURL_BODY", c.body);
    EnvOverride exitCode("QUARLO_CURL_EXIT", c.exitCode);
    // The query name Reference is matched without regard to case.
    SuiteReply reply = Call("GET", "/api/quarlo/customer-paystack/verify?Reference=ref%20x");
    EXPECT_EQ(reply.status, 200);
    // The reference is echoed as received, still "ref%20x".
    EXPECT_EQ(reply.body, c.reply);
    // The query value arrives still encoded, and is encoded once more for the path.
    EXPECT_EQ(After(CurlCalls().back(), "--url"),
              "https://api.paystack.co/transaction/verify/ref%2520x");
  }
}

// A PayPal start makes two calls in order: an OAuth2 token request, then an order creation that
// carries the token.
TEST_F(SuitePaymentsTest, PaypalStartGetsATokenThenAnOrder) {
  Store(kPaypalRecord);
  EnvOverride body("QUARLO_CURL_BODY", kPaypalReply);
  Json reply = CallJson("POST", "/api/quarlo/customer-paypal/create",
                        R"({"amountUsd":25,"description":"Order \"7\"","openBrowser":true})");
  auto calls = CurlCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(After(calls[0], "--url"), "https://api-m.sandbox.paypal.com/v1/oauth2/token");
  EXPECT_EQ(After(calls[1], "--url"), "https://api-m.sandbox.paypal.com/v2/checkout/orders");
  // After the second call the header file holds the order call's bearer token, taken from
  // access_token in the first reply.
  EXPECT_EQ(CurlFileCopy(1), "Authorization: Bearer A21-token\n");
  // The order body is compact JSON ending in CRLF; the description's quotes stay escaped, 25 is
  // written "25.00", and shipping is turned off.
  EXPECT_EQ(
      CurlFileCopy(2),
      R"({"intent":"CAPTURE","purchase_units":[{"description":"Order \"7\"","amount":{"currency_code":"USD","value":"25.00"}}],"application_context":{"shipping_preference":"NO_SHIPPING","user_action":"PAY_NOW"}})"
      "\r\n");
  EXPECT_EQ(reply["orderId"], "5O190127TN364715T");
  EXPECT_EQ(reply["approve_url"],
            "https://www.sandbox.paypal.com/checkoutnow?token=5O190127TN364715T");
  // The client secret appears in no argument of either call.
  for (const auto& call : calls) {
    for (const std::string& arg : call) EXPECT_EQ(arg.find("pp-secret"), std::string::npos) << arg;
  }
}

// Each failing step answers 502 with its own message: an unreachable token server, a token reply
// without access_token, and an order reply without an approve link.
TEST_F(SuitePaymentsTest, PaypalTokenAndOrderFailures) {
  struct Case {
    const char* name;
    const char* body;
    const char* exitCode;
    std::string reply;
  } cases[] = {
      {"token server unreachable", "", "7",
       R"({"ok":false,"error":"Could not connect to PayPal OAuth2 server."})"},
      {"credentials refused", R"({"error":"invalid_client"})", "0",
       R"({"ok":false,"error":"PayPal rejected Merchant Client ID / Secret."})"},
      {"no approval link",
       R"({"access_token":"A21","id":"5O1","links":[{"rel":"self","href":"x"}]})", "0",
       R"({"ok":false,"error":"PayPal did not return an approval link. Verify your Merchant PayPal credentials."})"},
  };
  // One record serves every case, so it is stored once.
  Store(kPaypalRecord);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride body("QUARLO_CURL_BODY", c.body);
    EnvOverride exitCode("QUARLO_CURL_EXIT", c.exitCode);
    SuiteReply reply = Call("POST", "/api/quarlo/customer-paypal/create", R"({"amountUsd":5})");
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, c.reply);
  }
}

TEST_F(SuitePaymentsTest, PaypalModeChoosesTheHost) {
  // A single reply serves both the token call and verify's order lookup, and its COMPLETED status
  // makes the order paid.
  EnvOverride body("QUARLO_CURL_BODY", R"({"access_token":"A21","status":"COMPLETED"})");
  struct Case {
    const char* mode;
    const char* host;
  } cases[] = {{"SANDBOX", "https://api-m.sandbox.paypal.com"},
               {"sandbox ", "https://api-m.sandbox.paypal.com"},
               {"", "https://api-m.paypal.com"},
               {"test", "https://api-m.paypal.com"}};
  // Only a mode that reads "sandbox" after trimming, in any case, selects the sandbox host; an
  // empty mode and "test" both go to the live host.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Store(Json({{"paypalClientId", "c"}, {"paypalClientSecret", "s"}, {"paypalMode", c.mode}})
              .dump());
    std::size_t before = CurlCalls().size();
    // The order id arrives still encoded as A%2FB and is echoed that way as the reference.
    Json reply = CallJson("GET", "/api/quarlo/customer-paypal/verify?orderId=A%2FB");
    // An order already completed is paid without a capture.
    EXPECT_EQ(
        reply,
        Json({{"ok", true}, {"paid", true}, {"status", "completed"}, {"reference", "A%2FB"}}));
    auto calls = CurlCalls();
    // Verify makes exactly two calls here: a token, then the order lookup.
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(After(calls[before], "--url"), std::string(c.host) + "/v1/oauth2/token");
    EXPECT_EQ(CurlFileCopy(1), "Authorization: Bearer A21\n");
    // The encoded id is encoded once more for the path, so %2F becomes %252F.
    EXPECT_EQ(After(calls[before + 1], "--url"),
              std::string(c.host) + "/v2/checkout/orders/A%252FB");
  }
}

}  // namespace
}  // namespace quarlo::testing
