// Bulk SMS: the MSpace gateway's three request styles and its replies through the
// recording curl stand-in, the SMS log, the Kenyan number rule, and the GSM modem
// against a fake modem on a pseudo-terminal (confirmed, refused, silent).
#include <mutex>
#include <thread>

#include "common/text.h"
#include "suite/integrations/integrations.h"
#include "test_suite_devices.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

// Stored integration record whose key, user name and sender ID hold a space, a slash and an
// ampersand, so each request style shows how it escapes them: percent-encoding in the GET address,
// XML entities in the XML body, and the values as they are in the JSON body.
const char* kMspaceRecord =
    R"({"mspaceApiKey":"ms secret/key","mspaceUsername":"shop user","mspaceSenderId":"SHOP&CO"})";

class SuiteSmsTest : public SuiteTest {
 protected:
  // Replaces the whole integrations record in the data folder; the send handler reads its gateway
  // credentials and defaults from it on every call.
  void Store(const std::string& record) { WriteText(DataFile("quarlo_integrations.json"), record); }
  Json SmsLog() const { return FileJson("quarlo_sms_log.json"); }
  // Arguments of the most recent recorded curl call, so it expects at least one call to have been
  // made.
  std::vector<std::string> LastArgs() const { return CurlCalls().back(); }
  // Returns the value that follows `flag`, or "" when the flag is absent or is the last argument,
  // so a missing option compares equal to an empty expectation.
  static std::string After(const std::vector<std::string>& args, const std::string& flag) {
    auto at = std::find(args.begin(), args.end(), flag);
    return at == args.end() || at + 1 == args.end() ? "" : at[1];
  }
};

// Traced rules: a leading 0 becomes +254 after spaces and dashes are dropped; nine digits starting
// with 7 or 1 gain +254; any other digit run just gains '+', so "812345678" gives "+812345678" and
// the eleven-digit "07123456789" keeps its 0; text with no digits gives "".
TEST(SuiteKenyanPhoneTest, NumbersTakeTheirInternationalForm) {
  struct Case {
    const char* text;
    const char* phone;
  } cases[] = {
      {"0712345678", "+254712345678"},
      {" 0712 345 678 ", "+254712345678"},
      {"254712345678", "+254712345678"},
      {"+254-712-345-678", "+254712345678"},
      {"712345678", "+254712345678"},
      {"110345678", "+254110345678"},
      {"812345678", "+812345678"},
      {"07123456789", "+07123456789"},
      {"+1 (415) 555-0100", "+14155550100"},
      {"call me", ""},
      {"", ""},
  };
  // Streams the input so a failing case names the text it came from.
  for (const Case& c : cases) EXPECT_EQ(integrations::KenyanPhone(c.text), c.phone) << c.text;
}

TEST_F(SuiteSmsTest, EachGatewayStyleSendsItsRequest) {
  Store(kMspaceRecord);
  const std::string gateway = "https://api.mspace.co.ke/smsapi/v2/sendtext";
  // GET: the whole address, key included, goes to curl through its config file.
  CallJson("POST", "/api/quarlo/sms/send",
           R"({"recipients":"0712345678,0722000000","message":"Hi there!","mspaceMethod":"get"})");
  // Two comma-separated recipients travel as one list; the commas stay unescaped in the address
  // below.
  std::vector<std::string> args = LastArgs();
  EXPECT_EQ(After(args, "-X"), "GET");
  // The GET style puts no address on the command line. The first config file holds the whole
  // address, with %20 for spaces, %2F for the slash, %26 for the ampersand and %21 for the
  // exclamation mark.
  EXPECT_EQ(After(args, "--url"), "");
  EXPECT_EQ(CurlFileCopy(1), "url = \"" + gateway +
                                 "/apikey=ms%20secret%2Fkey/username=shop%20user/senderId=SHOP%26CO"
                                 "/recipient=0712345678,0722000000/message=Hi%20there%21\"\n");
  EXPECT_EQ(After(args, "--data-binary"), "");
  // Walks every argument, so the secret key may appear only inside the config files and never on
  // the command line.
  for (const std::string& arg : args) EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;

  // A line break in the address would add a line, that is an option, to curl's config.
  std::size_t before = CurlCalls().size();
  // Expects a 502 and no new curl call: the line break in the recipient is refused before any
  // config file is written.
  CallJson("POST", "/api/quarlo/sms/send",
           R"({"recipient":"1\noutput = /tmp/x","message":"m","mspaceMethod":"GET"})", 502);
  EXPECT_EQ(CurlCalls().size(), before);

  // XML style: the body goes to the second config file and ends in CRLF, with &, <, > and ' turned
  // into entities; the key travels only as a header line in the first file.
  CallJson("POST", "/api/quarlo/sms/send",
           R"({"recipient":"0712345678","message":"<a & 'b'>","mspaceMethod":"POST_XML"})");
  args = LastArgs();
  EXPECT_EQ(After(args, "-X"), "POST");
  EXPECT_EQ(After(args, "--url"), gateway);
  EXPECT_NE(std::find(args.begin(), args.end(), "Content-Type: application/xml"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "Accept: application/xml"), args.end());
  EXPECT_EQ(CurlFileCopy(1), "apikey: ms secret/key\n");
  EXPECT_EQ(CurlFileCopy(2),
            "<sms><username>shop user</username><senderId>SHOP&amp;CO</senderId><recipient>"
            "0712345678</recipient><message>&lt;a &amp; &apos;b&apos;&gt;</message></sms>\r\n");

  // Style names are compared in upper case; anything else is the JSON style.
  for (const char* style : {"post_json", "POST", ""}) {
    SCOPED_TRACE(style);
    // Built as a JSON object so the empty style is sent as a present, empty member and still takes
    // the JSON style.
    Json request = {{"recipient", "0712345678"}, {"message", "Hi"}, {"mspaceMethod", style}};
    CallJson("POST", "/api/quarlo/sms/send", request.dump());
    args = LastArgs();
    EXPECT_EQ(After(args, "--url"), gateway);
    EXPECT_NE(std::find(args.begin(), args.end(), "Content-Type: application/json"), args.end());
    EXPECT_EQ(CurlFileCopy(1), "apikey: ms secret/key\n");
    // In the JSON body the ampersand stays raw, and the key appears only in the header file, never
    // in the body.
    EXPECT_EQ(
        CurlFileCopy(2),
        R"({"username":"shop user","senderId":"SHOP&CO","recipient":"0712345678","message":"Hi"})"
        "\r\n");
  }
}

// Traced: the environment value is trimmed and loses its trailing slash; a blank environment value
// falls back to the record's endpoint, which loses a trailing backslash; the third case passes
// nullptr and an empty endpoint, and gets the built-in default address.
TEST_F(SuiteSmsTest, GatewayAddressComesFromTheEnvironmentThenTheRecord) {
  struct Case {
    const char* environment;
    std::string endpoint;
    std::string url;
  } cases[] = {
      {"  https://gw.example.com/send/ ", "https://stored.example.com/x",
       "https://gw.example.com/send"},
      {"   ", "https://stored.example.com/x\\", "https://stored.example.com/x"},
      {nullptr, "", "https://api.mspace.co.ke/smsapi/v2/sendtext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EnvOverride gateway("QUARLO_MSPACE_URL", c.environment);
    Json record = ParsedJson(kMspaceRecord);
    record["mspaceEndpoint"] = c.endpoint;
    Store(record.dump());
    // The one-digit recipient is still sent, so the gateway path does not check number length.
    CallJson("POST", "/api/quarlo/sms/send", R"({"recipient":"1","message":"m"})");
    EXPECT_EQ(After(LastArgs(), "--url"), c.url);
  }
  // An address that is not on the web is never handed to curl.
  Json record = ParsedJson(kMspaceRecord);
  record["mspaceEndpoint"] = "file:///etc/passwd";
  Store(record.dump());
  std::size_t before = CurlCalls().size();
  // A non-web scheme answers 502, and the unchanged call count shows curl never ran.
  CallJson("POST", "/api/quarlo/sms/send", R"({"recipient":"1","message":"m"})", 502);
  EXPECT_EQ(CurlCalls().size(), before);
}

// Each case sets curl's reply body, HTTP status and exit code, then checks the reply members
// listed and the newest log entry.
TEST_F(SuiteSmsTest, GatewayRepliesAreCountedAndLogged) {
  Store(kMspaceRecord);
  struct Case {
    const char* name;
    const char* body;
    const char* status;
    const char* exitCode;
    int replyStatus;
    Json reply;   // members checked
    Json logged;  // status, summary, recipients
  } cases[] = {
      {"one of two accepted",
       R"({"message":[{"status":111},{"status":112},"x"]})",
       "200",
       "0",
       200,
       {{"ok", true},
        {"channel", "mspace"},
        {"sentCount", 1},
        {"totalCount", 3},
        {"message", "MSpace Bulk SMS v2 dispatched: 1/3 recipient(s) confirmed (status 111)."}},
       {{"status", "Sent (111)"},
        {"summary", "1/3 message(s) accepted by MSpace v2"},
        {"recipients", 3}}},
      {"none accepted, a status as text does not count",
       R"({"message":[{"status":"111"},{"status":401}]})",
       "200",
       "0",
       200,
       {{"ok", false}, {"sentCount", 0}, {"totalCount", 2}},
       {{"status", "Rejected"},
        {"summary", "0/2 message(s) accepted by MSpace v2"},
        {"recipients", 2}}},
      {"plain text",
       "Accepted for delivery",
       "200",
       "0",
       200,
       {{"ok", true},
        {"channel", "mspace"},
        {"message", "Message sent via MSpace."},
        {"raw", "Accepted for delivery"}},
       {{"status", "Dispatched"}, {"summary", "MSpace response received"}, {"recipients", 1}}},
      {"gateway refuses",
       R"({"error":"bad key"})",
       "401",
       "0",
       502,
       {{"ok", false},
        {"httpStatus", 401},
        {"error",
         "Could not send via MSpace (error 401). Check your Username, Secret Key, and Sender ID."}},
       {{"status", "Failed (HTTP 401)"},
        {"summary", "Check endpoint URL, lowercase apikey header, username & senderId."},
        {"recipients", 1}}},
      {"gateway unreachable",
       "",
       "000",
       "7",
       502,
       {{"ok", false}, {"httpStatus", 0}},
       {{"status", "Failed (HTTP 0)"}, {"recipients", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride body("QUARLO_CURL_BODY", c.body);
    EnvOverride status("QUARLO_CURL_STATUS", c.status);
    EnvOverride exitCode("QUARLO_CURL_EXIT", c.exitCode);
    // Three recipients are sent, yet the logged count follows the gateway's reply: the length of
    // its message array (3 or 2) when there is one, otherwise 1.
    Json reply = CallJson("POST", "/api/quarlo/sms/send",
                          R"({"recipient":"0712345678,0722000000,0733000000","message":"m"})",
                          c.replyStatus);
    // Only the listed members are compared, so the reply may carry more.
    for (const auto& [key, value] : c.reply.items()) EXPECT_EQ(reply[key], value) << key;
    // The newest entry sits at index 0.
    Json entry = SmsLog()[0];
    EXPECT_EQ(entry["channel"], "MSpace Bulk SMS v2");
    for (const auto& [key, value] : c.logged.items()) EXPECT_EQ(entry[key], value) << key;
  }
  // Every case adds an entry, failures included, unlike the refusals before sending in the next
  // test.
  EXPECT_EQ(SmsLog().size(), 5u);

  // The raw reply is cut at 240 characters, not bytes.
  EnvOverride body("QUARLO_CURL_BODY", std::string(300, 'x').insert(0, "é").c_str());
  Json reply = CallJson("POST", "/api/quarlo/sms/send", R"({"recipient":"1","message":"m"})");
  EXPECT_EQ(reply["raw"], "é" + std::string(239, 'x'));
}

TEST_F(SuiteSmsTest, MissingCredentialsAreRefusedBeforeAnythingIsSentOrLogged) {
  Store(kMspaceRecord);
  const std::string credentials =
      R"({"ok":false,"error":"Enter your MSpace Username, Secret Key, and Sender ID first."})";
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {R"({"recipient":"  ","message":"m"})",
       R"({"ok":false,"error":"Recipient phone number(s) and SMS message text are required."})"},
      {R"({"recipient":"1","message":""})",
       R"({"ok":false,"error":"Recipient phone number(s) and SMS message text are required."})"},
      // A string in the request overrides the stored value, even an empty one.
      {R"({"recipient":"1","message":"m","mspaceApiKey":" "})", credentials},
      {R"({"recipient":"1","message":"m","mspaceSenderId":""})", credentials},
  };
  for (const Case& c : cases) {
    // Each refusal answers 422 with the exact body text.
    SuiteReply reply = Call("POST", "/api/quarlo/sms/send", c.request);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_TRUE(CurlCalls().empty());
  // No log file is written at all, so reading it gives null rather than an empty array.
  EXPECT_TRUE(SmsLog().is_null());
}

TEST_F(SuiteSmsTest, LogKeepsTheFiftyNewestEntries) {
  // Channel, status, summary and recipient count; the summary and the count both carry i, so the
  // order of entries can be read back.
  for (int i = 1; i <= 51; ++i)
    Manager().AppendSmsLog("GSM Modem (x)", "Sent", std::to_string(i), i);
  Json log = SmsLog();
  ASSERT_EQ(log.size(), 50u);
  // Newest first: 51 at the front and 2 at the back, so entry 1, the oldest, was dropped.
  EXPECT_EQ(log[0]["summary"], "51");
  EXPECT_EQ(log[49]["summary"], "2");
  EXPECT_EQ(log[0]["recipients"], 51);
  std::vector<std::string> keys;
  for (const auto& item : log[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"createdAt", "channel", "recipients", "status", "summary"}));
  // The timestamp always has a fixed 19 characters.
  EXPECT_EQ(log[0]["createdAt"].get<std::string>().size(), 19u);
  // The information reply shows the same log.
  EXPECT_EQ(CallJson("GET", "/api/quarlo/info")["smsLogs"], log);
}

class SuiteModemTest : public SuiteSmsTest {
 protected:
  void SetUp() override {
    SuiteSmsTest::SetUp();
    // Runs after the base setup so every modem test has a 2500 ms modem limit; the silent-modem
    // test relies on the send ending rather than waiting forever.
    options_.modemLimitMs = 2500;
  }
  std::filesystem::path ModemLog() const { return root_ / "modem.log"; }

  // The channel is given as "Modem", so the channel name is matched regardless of case; `status`
  // is the HTTP status the call must answer.
  Json Send(const std::string& port, const std::string& recipients, const std::string& message,
            int status) {
    Json request = {
        {"channel", "Modem"}, {"modemPort", port}, {"recipient", recipients}, {"message", message}};
    return CallJson("POST", "/api/quarlo/sms/send", request.dump(), status);
  }
};

TEST_F(SuiteModemTest, NumbersAreNormalisedAndEachConfirmedOneCounts) {
  // With no options the fake modem confirms every message and writes what it got to the log under
  // the test root.
  FakeModem modem({}, ModemLog());
  // An empty port means the pseudo-terminal could not be opened, and the test stops here.
  ASSERT_FALSE(modem.Port().empty());
  // "call me" has no digits and is not sent, but it still counts in totalCount, giving 2 of 3.
  Json reply = Send(modem.Port(), "0712345678, 254712345679 ,call me", "It's ready: 5€", 200);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["channel"], "modem");
  EXPECT_EQ(reply["sentCount"], 2);
  EXPECT_EQ(reply["totalCount"], 3);
  EXPECT_EQ(reply["message"], "Sent 2/3 SMS via GSM Modem (" + modem.Port() + ").");
  std::vector<Json> messages = modem.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["number"], "+254712345678");
  EXPECT_EQ(messages[1]["number"], "+254712345679");
  // One apostrophe, and the text's own UTF-8 bytes (read back here as latin-1).
  EXPECT_EQ(messages[0]["text"], "It's ready: 5\u00e2\u0082\u00ac");

  Json entry = SmsLog()[0];
  EXPECT_EQ(entry["channel"], "GSM Modem (" + modem.Port() + ")");
  EXPECT_EQ(entry["status"], "Sent");
  EXPECT_TRUE(StartsWith(entry["summary"].get<std::string>(), "Dispatched 2/3 SMS via"));
  EXPECT_EQ(entry["recipients"], 3);
}

TEST_F(SuiteModemTest, RefusedNumbersAreNotCountedAndAllRefusedIsAnError) {
  // The fake modem answers with an error for this one number and confirms the others.
  FakeModem modem({"--error-number", "+254712345679"}, ModemLog());
  ASSERT_FALSE(modem.Port().empty());
  Json partial = Send(modem.Port(), "0712345678,0712345679", "Hi", 200);
  EXPECT_EQ(partial["sentCount"], 1);
  EXPECT_EQ(partial["totalCount"], 2);

  // When no number is confirmed the answer is 422, with the same wording a silent modem produces,
  // and nothing is logged.
  Json refused = Send(modem.Port(), "0712345679", "Hi", 422);
  EXPECT_EQ(refused,
            Json({{"ok", false},
                  {"error", "GSM Modem on " + modem.Port() +
                                " did not respond to AT+CMGS. Check SIM card & signal."}}));
  EXPECT_EQ(SmsLog().size(), 1u);  // only the partial send
}

// In AT text mode Ctrl-Z (0x1a) submits the text and ESC (0x1b) cancels it. Both are stripped, so
// the message arrives whole as one SMS, with the dial command left as plain text.
TEST_F(SuiteModemTest, TextCannotEndEarlyAndRunCommandsOnTheModem) {
  FakeModem modem({}, ModemLog());
  ASSERT_FALSE(modem.Port().empty());
  Send(modem.Port(), "0712345678",
       "pay\x1a"
       "ATD+254700000000;\x1b!",
       200);
  std::vector<Json> messages = modem.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["text"], "payATD+254700000000;!");
}

TEST_F(SuiteModemTest, SilentModemTimesOutWithoutHoldingTheSuiteLock) {
  FakeModem modem({"--reply", "silent"}, ModemLog());
  ASSERT_FALSE(modem.Port().empty());
  // Builds the manager on this thread before the worker starts, so both threads use one instance
  // that is already set up.
  Manager();
  SuiteReply reply;
  // The send runs on its own thread because it blocks until the modem wait ends.
  std::thread send([&] {
    Json request = {{"channel", "modem"},
                    {"modemPort", modem.Port()},
                    {"recipient", "0712345678"},
                    {"message", "Hi"}};
    reply = Call("POST", "/api/quarlo/sms/send", request.dump());
  });
  // Once the modem has the text, the send waits for an answer that never comes.
  for (int i = 0; i < 500 && modem.Messages().empty(); ++i) platform::SleepMs(10);
  ASSERT_EQ(modem.Messages().size(), 1u);
  // Taken while the send is still waiting for the modem: success shows the wait does not hold the
  // suite lock. The lock is released at once so the send can finish.
  bool lockFree = Manager().SuiteLock().try_lock();
  if (lockFree) Manager().SuiteLock().unlock();
  // Joined before any assertion, so the thread has ended even when a check fails.
  send.join();
  EXPECT_TRUE(lockFree);
  EXPECT_EQ(reply.status, 422);
  EXPECT_NE(reply.body.find("did not respond to AT+CMGS"), std::string::npos);
  EXPECT_TRUE(SmsLog().is_null());
}

TEST_F(SuiteModemTest, PortsThatAreNoSerialDeviceAreNeverWritten) {
  // An empty port is refused with a hint to scan for hardware.
  Json noPort = Send("", "0712345678", "Hi", 422);
  EXPECT_TRUE(EndsWith(noPort["error"].get<std::string>(), "Click Scan Connected Hardware Now."));

  std::filesystem::path file = root_ / "notes.txt";
  WriteText(file, "keep me");
  // A regular file and a missing device both answer 422, and the file's unchanged content shows it
  // was never written.
  Send(file.string(), "0712345678", "Hi", 422);
  Send("/dev/ttyUSB-none", "0712345678", "Hi", 422);
  EXPECT_EQ(ReadText(file), "keep me");

  // The stored port serves when the request names none.
  FakeModem modem({}, ModemLog());
  ASSERT_FALSE(modem.Port().empty());
  // The record holds no gateway credentials; its default channel "MODEM" sends a request that
  // names no channel to the modem on the stored port.
  Store(Json({{"modemPort", modem.Port()}, {"defaultSmsChannel", "MODEM"}}).dump());
  Json reply =
      CallJson("POST", "/api/quarlo/sms/send", R"({"recipient":"0712345678","message":"Hi"})");
  EXPECT_EQ(reply["sentCount"], 1);
}

// Traced: the apostrophes are dropped from the port name, giving 'COM5'. In the single-quoted text
// both the straight and the curly apostrophe are doubled, since PowerShell treats both as quotes.
// [char]26 ends the text, and an "ERROR" reply makes the script exit with 2.
TEST(SuiteModemScriptTest, WindowsScriptQuotesItsValues) {
  EXPECT_EQ(
      integrations::ModemScript("C'O\u2019M5", "+254712345678", "It's Bob\u2019s"),
      "$sp = New-Object System.IO.Ports.SerialPort 'COM5',115200,None,8,one; $sp.ReadTimeout = "
      "3000; $sp.WriteTimeout = 3000; $sp.Open(); $sp.Write(\"AT+CMGF=1`r\"); Start-Sleep "
      "-Milliseconds 300; $sp.Write(\"AT+CMGS=`\"+254712345678`\"`r\"); Start-Sleep -Milliseconds "
      "350; $sp.Write('It''s Bob\u2019\u2019s' + [char]26); Start-Sleep -Milliseconds 1500; $resp "
      "= $sp.ReadExisting(); $sp.Close(); if ($resp -match \"ERROR\") { exit 2 } else { "
      "Write-Output \"OK\" }");
}

}  // namespace
}  // namespace quarlo::testing
