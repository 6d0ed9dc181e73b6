// Messaging providers through the recording curl stand-in: every provider's request
// (method, address, header lines, content type, body bytes) against a table, the
// refusals and failure replies as another, and the provider request filed as a ticket.
#include "common/crypto.h"
#include "common/text.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {

// What one recorded curl run would have sent.
struct SentRequest {
  std::string method;
  std::string url;
  std::string accept;
  std::string contentType;
  std::string headerLines;  // the header file's text
  std::string body;         // the body file's text
};

// Adds two helpers over the suite fixture: Store sets the integrations settings a send will use,
// and LastRequest rebuilds what the last recorded curl call carried from its argument list and
// file copies.
class SuiteMessagingTest : public SuiteTest {
 protected:
  // Writes the JSON text as the integrations data file, and each test row calls it before sending
  // so the provider settings come from that row's record.
  void Store(const std::string& record) { WriteText(DataFile("quarlo_integrations.json"), record); }

  // Reads CurlCalls().back(), so callers check the call count before using it.
  SentRequest LastRequest() const {
    SentRequest sent;
    std::vector<std::string> args = CurlCalls().back();
    // Counts file arguments in the order they appear, so the first "@file" or "--data-binary" seen
    // maps to recorded copy 1 and the next to copy 2; a call with a header file and a body reads
    // headers from copy 1 and body from copy 2.
    int copy = 0;
    // Starts at 1 to skip the program path and stops one short of the end so args[i + 1] stays in
    // range; a flag in the last slot has no value and is ignored.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      const std::string& next = args[i + 1];
      if (args[i] == "-X") sent.method = next;
      if (args[i] == "--url") sent.url = next;
      // 8 is the length of "Accept: ", so "Accept: application/json" yields "application/json";
      // likewise 14 on the next line is the length of "Content-Type: ".
      if (args[i] == "-H" && StartsWith(next, "Accept: ")) sent.accept = next.substr(8);
      if (args[i] == "-H" && StartsWith(next, "Content-Type: ")) sent.contentType = next.substr(14);
      // A header value starting with @ names a file of header lines rather than a single header,
      // and that file's copied text lands in headerLines.
      if (args[i] == "-H" && StartsWith(next, "@")) sent.headerLines = CurlFileCopy(++copy);
      if (args[i] == "--data-binary") sent.body = CurlFileCopy(++copy);
    }
    return sent;
  }
};

// Compares each provider's outgoing request with a table row, and the rows also pin how the
// provider is chosen: with no channel the send is SMS, a request "provider" overrides the stored
// one (the SendGrid row stores resend), and an email record with no provider gets the Resend
// request shape.
TEST_F(SuiteMessagingTest, EachProviderSendsItsOwnRequest) {
  // Expected Basic credential for both Twilio rows, built from the same account id and token pair
  // their records store.
  const std::string basicTwilio = "Authorization: Basic " + Base64Encode("AC77:tw-secret-token");
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  // One provider send: the stored settings, the request posted to the send route, and the URL,
  // header file text, content type and body the curl call must carry.
  struct Case {
    const char* name;
    std::string record;
    std::string request;
    std::string url;
    std::string headerLines;
    std::string contentType;
    // Expected body without the CRLF line ending that the body file adds.
    std::string body;
  } cases[] = {
      {"africastalking sandbox, no sender",
       R"({"smsProvider":"africastalking","smsProviderConfig":{"username":" SandBox ","apiKey":"at-secret-key"}})",
       R"({"recipient":"+254712345678","message":"Hi & bye"})",
       "https://api.sandbox.africastalking.com/version1/messaging", "apiKey: at-secret-key\n", form,
       "username=SandBox&to=%2B254712345678&message=Hi%20%26%20bye"},
      {"africastalking live with sender",
       R"({"smsProvider":"africastalking","smsProviderConfig":{"username":"shop","apiKey":"at-secret-key","senderId":"SHOP CO"}})",
       R"({"channel":"SMS","recipient":"+254712345678","message":"ok"})",
       "https://api.africastalking.com/version1/messaging", "apiKey: at-secret-key\n", form,
       "username=shop&to=%2B254712345678&message=ok&from=SHOP%20CO"},
      {"twilio",
       R"({"smsProviderConfig":{"accountSid":"AC77","authToken":"tw-secret-token","fromNumber":"+15005550006"}})",
       R"({"provider":"TWILIO","recipient":"+254700000001","message":"Zoë ~ 5€"})",
       "https://api.twilio.com/2010-04-01/Accounts/AC77/Messages.json", basicTwilio + "\n", form,
       "To=%2B254700000001&From=%2B15005550006&Body=Zo%C3%AB%20~%205%E2%82%AC"},
      {"vonage, sender defaults to the app name",
       R"({"smsProvider":"vonage","smsProviderConfig":{"apiKey":"vk1","apiSecret":"vonage-secret"}})",
       R"({"recipient":"+254 700-000-001","message":"Hi"})", "https://rest.nexmo.com/sms/json", "",
       json,
       R"({"api_key":"vk1","api_secret":"vonage-secret","from":"Quarlo Pod: Podcasts & Audio","to":"254700000001","text":"Hi"})"},
      {"clicksend",
       R"({"smsProvider":"clicksend","smsProviderConfig":{"username":"cs","apiKey":"cs-secret"}})",
       R"({"recipient":"+254700000001","message":"Say \"hi\"\nbye"})",
       "https://rest.clicksend.com/v3/sms/send",
       "Authorization: Basic " + Base64Encode("cs:cs-secret") + "\n", json,
       R"({"messages":[{"source":"quarlo","body":"Say \"hi\"\nbye","to":"+254700000001"}]})"},
      {"resend, default subject",
       R"({"emailProviderConfig":{"apiKey":"re-secret","fromEmail":"shop@example.com","fromName":"Shop"}})",
       R"({"channel":"Email","recipient":"a@example.org","message":"Hi"})",
       "https://api.resend.com/emails", "Authorization: Bearer re-secret\n", json,
       R"({"from":"Shop <shop@example.com>","to":["a@example.org"],"subject":"Quarlo Pod: Podcasts & Audio Notification","text":"Hi"})"},
      {"sendgrid chosen by the request, default sender name",
       R"({"emailProvider":"resend","emailProviderConfig":{"apiKey":"sg-secret","fromEmail":"shop@example.com"}})",
       R"({"channel":"email","provider":"SendGrid","recipient":"a@example.org","subject":"Receipt","message":"Paid"})",
       "https://api.sendgrid.com/v3/mail/send", "Authorization: Bearer sg-secret\n", json,
       R"({"personalizations":[{"to":[{"email":"a@example.org"}]}],"from":{"email":"shop@example.com","name":"Quarlo Pod: Podcasts & Audio"},"subject":"Receipt","content":[{"type":"text/plain","value":"Paid"}]})"},
      {"brevo",
       R"({"emailProvider":"brevo","emailProviderConfig":{"apiKey":"bv-secret","fromEmail":"shop@example.com","fromName":"Shop"}})",
       R"({"channel":"email","recipient":"a@example.org","subject":"S","message":"M"})",
       "https://api.brevo.com/v3/smtp/email", "api-key: bv-secret\n", json,
       R"({"sender":{"email":"shop@example.com","name":"Shop"},"to":[{"email":"a@example.org"}],"subject":"S","textContent":"M"})"},
      {"mailgun",
       R"({"emailProvider":"mailgun","emailProviderConfig":{"apiKey":"mg-secret","fromEmail":"shop@example.com","fromName":"Shop","domain":"mg.example.com"}})",
       R"({"channel":"email","recipient":"a@example.org","subject":"S 1","message":"M"})",
       "https://api.mailgun.net/v3/mg.example.com/messages",
       "Authorization: Basic " + Base64Encode("api:mg-secret") + "\n", form,
       "from=Shop%20%3Cshop%40example.com%3E&to=a%40example.org&subject=S%201&text=M"},
      {"postmark",
       R"({"emailProvider":"postmark","emailProviderConfig":{"apiKey":"pm-secret","fromEmail":"shop@example.com","fromName":"Shop"}})",
       R"({"channel":"email","recipient":"a@example.org","subject":"S","message":"M"})",
       "https://api.postmarkapp.com/email", "X-Postmark-Server-Token: pm-secret\n", json,
       R"({"From":"shop@example.com","To":"a@example.org","Subject":"S","TextBody":"M"})"},
      {"meta cloud",
       R"({"waProvider":"meta_cloud","waProviderConfig":{"phoneNumberId":"1055","accessToken":"EAAG-secret"}})",
       R"({"channel":"whatsapp","recipient":"+254 712 345 678","message":"Tab\there"})",
       "https://graph.facebook.com/v21.0/1055/messages", "Authorization: Bearer EAAG-secret\n",
       json,
       R"({"messaging_product":"whatsapp","to":"254712345678","type":"text","text":{"body":"Tab\there"}})"},
      {"twilio whatsapp, local number",
       R"({"waProvider":"twilio_wa","waProviderConfig":{"accountSid":"AC77","authToken":"tw-secret-token","fromNumber":"+15005550006"}})",
       R"({"channel":"whatsapp","recipient":"0712 345 678","message":"Hi"})",
       "https://api.twilio.com/2010-04-01/Accounts/AC77/Messages.json", basicTwilio + "\n", form,
       "To=whatsapp%3A%2B0712345678&From=whatsapp%3A%2B15005550006&Body=Hi"},
      {"twilio whatsapp, prefixed numbers unchanged",
       R"({"waProvider":"twilio_wa","waProviderConfig":{"accountSid":"AC77","authToken":"tw-secret-token","fromNumber":"whatsapp:+15005550006"}})",
       R"({"channel":"whatsapp","recipient":"whatsapp:+254 712","message":"Hi"})",
       "https://api.twilio.com/2010-04-01/Accounts/AC77/Messages.json", basicTwilio + "\n", form,
       "To=whatsapp%3A%2B254%20712&From=whatsapp%3A%2B15005550006&Body=Hi"},
      {"ultramsg",
       R"({"waProvider":"ultramsg","waProviderConfig":{"instanceUrl":"https://api.ultramsg.com/instance9/messages/chat","accessToken":"um-secret"}})",
       R"({"channel":"whatsapp","recipient":"+254712345678","message":"Hi"})",
       "https://api.ultramsg.com/instance9/messages/chat", "Authorization: Bearer um-secret\n",
       json, R"({"token":"um-secret","to":"+254712345678","body":"Hi"})"},
  };
  // Rows worth reading closely: the sandbox username is trimmed and picks the sandbox host; Vonage
  // and Meta strip the plus, spaces and dashes from the number; the Twilio WhatsApp row turns
  // "0712 345 678" into "+0712345678" while the already-prefixed row keeps its space as %20; form
  // bodies encode a space as %20 and leave "~" as it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.record);
    // Taken before the send so the assertion below proves this row made exactly one curl call.
    std::size_t before = CurlCalls().size();
    Json reply = CallJson("POST", "/api/quarlo/messaging/send", c.request);
    // On failure the whole reply is printed, showing the server's error text.
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    // Stops this row before LastRequest reads a call that may belong to an earlier row.
    ASSERT_EQ(CurlCalls().size(), before + 1);
    SentRequest sent = LastRequest();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, c.url);
    // A provider that takes its key in the body, as the Vonage row does, sends no header file and
    // expects an empty string here.
    EXPECT_EQ(sent.headerLines, c.headerLines);
    EXPECT_EQ(sent.contentType, c.contentType);
    // Every provider request asks for JSON back, whatever content type it sends.
    EXPECT_EQ(sent.accept, "application/json");
    // The body file is written as CRLF lines, so even a one-line body ends in "\r\n".
    EXPECT_EQ(sent.body, c.body + "\r\n");
    // Each credential in the table contains the word "secret", so any argument holding that word
    // means a key went on the command line instead of through the header or body file.
    const std::vector<std::string> args = CurlCalls().back();
    for (const std::string& arg : args) {
      EXPECT_EQ(arg.find("secret"), std::string::npos)
          << "a credential on the command line: " << arg;
    }
  }
}

// Compares the whole reply, so an extra field such as directWa would fail it; the three rows show
// the success text each channel answers with.
TEST_F(SuiteMessagingTest, SuccessMessagesNameTheChannel) {
  struct Case {
    std::string record;
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"smsProvider":"vonage","smsProviderConfig":{"apiKey":"k","apiSecret":"s"}})",
       R"({"recipient":"1","message":"m"})", "SMS sent via Vonage!"},
      {R"({"emailProviderConfig":{"apiKey":"k","fromEmail":"f@x.org"}})",
       R"({"channel":"email","recipient":"a@b.org","message":"m"})", "Email sent cleanly!"},
      {R"({"waProvider":"meta_cloud","waProviderConfig":{"phoneNumberId":"1","accessToken":"t"}})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", "WhatsApp message sent!"},
  };
  // A provider that answers 200 with an error inside its JSON still counts as sent.
  EnvOverride body("QUARLO_CURL_BODY", R"({"error":"quota exceeded"})");
  // The body override above stays in force for all three rows, not one at a time.
  for (const Case& c : cases) {
    Store(c.record);
    Json reply = CallJson("POST", "/api/quarlo/messaging/send", c.request);
    EXPECT_EQ(reply, Json({{"ok", true}, {"message", c.message}}));
  }
}

// Each row posts one send and expects the exact error reply and status; rows with a null
// curlStatus prove the refusal comes before any provider call, while the others make the recording
// curl answer with that status and exit code.
TEST_F(SuiteMessagingTest, RefusalsAndFailuresAnswerTheirStatusAndMessage) {
  // Complete Twilio SMS settings, shared by the rows whose provider call is made to fail.
  const std::string twilio =
      R"({"smsProvider":"twilio","smsProviderConfig":{"accountSid":"AC1","authToken":"t","fromNumber":"+1"}})";
  // Email settings with no provider named; they pass the checks and reach curl, as the "email
  // provider fails" row needs.
  const std::string email = R"({"emailProviderConfig":{"apiKey":"k","fromEmail":"f@x.org"}})";
  struct Case {
    const char* name;
    std::string record;
    std::string request;
    const char* curlStatus;  // nullptr: no provider call may happen
    // Exit code the recording curl reports; "7" together with status "000" models a call that
    // never reached the host, which the route reports as code 0.
    const char* curlExit;
    // Status the send route must answer: 422 for refusals before sending, 502 when the provider
    // call fails.
    int status;
    std::string error;
  } cases[] = {
      {"blank recipient", twilio, R"({"recipient":"   ","message":"m"})", nullptr, nullptr, 422,
       "Enter recipient and message first."},
      {"blank message on another channel", "{}",
       R"({"channel":"whatsapp","recipient":"1","message":" \t"})", nullptr, nullptr, 422,
       "Enter recipient and message first."},
      {"sms without a configuration", R"({"smsProvider":"twilio"})",
       R"({"recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Save your SMS provider credentials first."},
      {"sms provider not known", R"({"smsProvider":"pigeon","smsProviderConfig":{}})",
       R"({"recipient":"1","message":"m"})", nullptr, nullptr, 422, "Unsupported SMS provider."},
      {"twilio without a sender",
       R"({"smsProvider":"twilio","smsProviderConfig":{"accountSid":"AC1","authToken":"t"}})",
       R"({"recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Save your Twilio Account ID, Secret Key & From Number first."},
      {"africa's talking without a key",
       R"({"smsProvider":"africastalking","smsProviderConfig":{"username":"u","apiKey":" "}})",
       R"({"recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Save your Africa's Talking Username & Secret Key first."},
      {"mspace is the default sms provider, even without a configuration", "{}",
       R"({"recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Enter your MSpace Username, Secret Key, and Sender ID first."},
      {"email provider unknown and no configuration", R"({"emailProvider":"pigeon"})",
       R"({"channel":"email","recipient":"a@b.org","message":"m"})", nullptr, nullptr, 422,
       "Save your Email provider settings first."},
      {"email configuration without a key",
       R"({"emailProvider":"pigeon","emailProviderConfig":{"fromEmail":"f@x.org"}})",
       R"({"channel":"email","recipient":"a@b.org","message":"m"})", nullptr, nullptr, 422,
       "Save your Email Service Key and From Email first."},
      {"email provider unknown",
       R"({"emailProvider":"pigeon","emailProviderConfig":{"apiKey":"k","fromEmail":"f@x.org"}})",
       R"({"channel":"email","recipient":"a@b.org","message":"m"})", nullptr, nullptr, 422,
       "Choose Resend, SendGrid, Brevo, Mailgun, or Postmark."},
      {"mailgun without a domain",
       R"({"emailProvider":"mailgun","emailProviderConfig":{"apiKey":"k","fromEmail":"f@x.org"}})",
       R"({"channel":"email","recipient":"a@b.org","message":"m"})", nullptr, nullptr, 422,
       "Enter your Mailgun domain."},
      {"whatsapp without a configuration", R"({"waProvider":"meta_cloud"})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Save your WhatsApp Business settings first."},
      {"meta without a phone number id",
       R"({"waProvider":"meta_cloud","waProviderConfig":{"accessToken":"t"}})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Save your Meta WhatsApp Phone Number ID & Access Key first."},
      {"ultramsg with a service link that is no web address",
       R"({"waProvider":"ultramsg","waProviderConfig":{"instanceUrl":"file:///etc/passwd","accessToken":"t"}})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Save your WhatsApp Service Link & Access Key first."},
      {"twilio whatsapp without a token",
       R"({"waProvider":"twilio_wa","waProviderConfig":{"accountSid":"AC1","fromNumber":"+1"}})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Save Twilio WhatsApp credentials first."},
      {"whatsapp provider unknown", R"({"waProvider":"pigeon","waProviderConfig":{}})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", nullptr, nullptr, 422,
       "Unsupported WhatsApp provider."},
      {"unknown channel", "{}", R"({"channel":"fax","recipient":"1","message":"m"})", nullptr,
       nullptr, 422, "Unknown messaging channel."},
      {"sms provider refuses", twilio, R"({"recipient":"1","message":"m"})", "401", "0", 502,
       "Could not send via Twilio (code 401). Please check your settings."},
      {"sms provider unreachable", twilio, R"({"recipient":"1","message":"m"})", "000", "7", 502,
       "Could not send via Twilio (code 0). Please check your settings."},
      {"email provider fails", email, R"({"channel":"email","recipient":"a@b.org","message":"m"})",
       "500", "0", 502, "Could not send email (code 500). Please check your email settings."},
      {"a key with a line break would add a header line of its own",
       R"({"waProvider":"meta_cloud","waProviderConfig":{"phoneNumberId":"1","accessToken":"t\nX-Injected: 1"}})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", nullptr, nullptr, 502,
       "Could not send WhatsApp message (code 0). Please check your settings."},
      {"whatsapp provider refuses",
       R"({"waProvider":"meta_cloud","waProviderConfig":{"phoneNumberId":"1","accessToken":"t"}})",
       R"({"channel":"whatsapp","recipient":"1","message":"m"})", "400", "0", 502,
       "Could not send WhatsApp message (code 400). Please check your settings."},
  };
  // The rows show the check order: an unknown email provider with no configuration is told to save
  // settings, while the same provider with a key and sender is told to pick a supported one; an
  // empty record on SMS still asks for MSpace fields because MSpace is the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.record);
    // Declared inside the loop body so each row sets its own status and exit code.
    EnvOverride status("QUARLO_CURL_STATUS", c.curlStatus);
    EnvOverride exitCode("QUARLO_CURL_EXIT", c.curlExit);
    std::size_t before = CurlCalls().size();
    // The last argument is the status the reply must carry.
    Json reply = CallJson("POST", "/api/quarlo/messaging/send", c.request, c.status);
    EXPECT_EQ(reply, Json({{"ok", false}, {"error", c.error}}));
    // One curl call exactly when the row sets a status; the line-break key row sets none, so its
    // 502 with code 0 comes without curl ever running.
    EXPECT_EQ(CurlCalls().size(), before + (c.curlStatus != nullptr ? 1 : 0));
  }
}

// No Store call precedes this send, and with channel "WhatsApp" the reply carries directWa while
// curl never runs; the other tests use "whatsapp", so both spellings reach the WhatsApp path.
TEST_F(SuiteMessagingTest, DirectWhatsAppNeedsNothingAndSendsNothing) {
  Json reply = CallJson("POST", "/api/quarlo/messaging/send",
                        R"({"channel":"WhatsApp","recipient":"+254712345678","message":"Hi"})");
  EXPECT_EQ(reply,
            Json({{"ok", true}, {"directWa", true}, {"message", "Opening WhatsApp directly."}}));
  EXPECT_TRUE(CurlCalls().empty());
}

// The provider-request route files a support ticket through curl, and the rows show its fallbacks:
// without businessName the name is the app name plus " User"; a contact that isn't an email sends
// from a fixed providers address while phone always repeats the contact; the channel defaults to
// SMS; the provider name is trimmed; and a country adds " (Kenya)" to the subject.
TEST_F(SuiteMessagingTest, ProviderRequestIsFiledAsATicket) {
  struct Case {
    std::string request;
    std::string name, email, phone, subject, message;
  } cases[] = {
      {R"({"providerName":" Hormuud ","contact":"+252 61 000","notes":"please"})",
       "Quarlo Pod: Podcasts & Audio User", "providers@quarlocode.com", "+252 61 000",
       "[PROVIDER REQUEST] SMS: Hormuud",
       "Channel: SMS | Provider: Hormuud | Region:  | Contact: +252 61 000 | Notes: please"},
      {R"({"channel":"Email","providerName":"Zoho","country":"Kenya","contact":"me@shop.ke","businessName":"Shop"})",
       "Shop", "me@shop.ke", "me@shop.ke", "[PROVIDER REQUEST] Email: Zoho (Kenya)",
       "Channel: Email | Provider: Zoho | Region: Kenya | Contact: me@shop.ke | Notes:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Json reply = CallJson("POST", "/api/quarlo/provider-request", c.request);
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    ASSERT_FALSE(CurlCalls().empty());
    // "--url" is the last argument, so the last element is the ticket address.
    EXPECT_EQ(CurlCalls().back().back(), "http://127.0.0.1:9/vendor/api/suite/support-ticket");
    // The ticket JSON is the only file this call sends, so it is copy 1.
    Json ticket = ParsedJson(CurlFileCopy(1));
    EXPECT_EQ(ticket["name"], c.name);
    EXPECT_EQ(ticket["email"], c.email);
    EXPECT_EQ(ticket["phone"], c.phone);
    EXPECT_EQ(ticket["subject"], c.subject);
    // An empty Region leaves two spaces before the next bar, while an empty Notes at the end
    // leaves nothing after the colon.
    EXPECT_EQ(ticket["message"], c.message);
  }
  // A provider name of only spaces is refused with 422, and the unchanged call count shows no
  // ticket was sent.
  std::size_t before = CurlCalls().size();
  Json refused = CallJson("POST", "/api/quarlo/provider-request", R"({"providerName":"  "})", 422);
  EXPECT_EQ(refused["error"], "Enter the provider name you would like us to add.");
  EXPECT_EQ(CurlCalls().size(), before);
}

}  // namespace quarlo::testing
