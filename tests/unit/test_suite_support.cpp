// Support tickets with the vendor answering in every way, the sync pass (a ticket
// filed while it runs is kept), error reports and opening web addresses.
#include <regex>
#include <thread>

#include "common/text.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// The name has surrounding spaces and the subject is empty, so the tests can see trimming and the
// default subject.
const char* kTicket =
    R"({"name":" Amina ","email":"amina@example.test","subject":"","message":"Feeds stopped"})";

class SuiteSupportTest : public SuiteTest {};

// Refusals answer 200 with ok false, not an error status; the numeric phone 7 does not count as a
// way to reply.
TEST_F(SuiteSupportTest, TicketNeedsANameAMessageAndAWayToReply) {
  struct Case {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"message":"x","email":"a@b"})",
       R"({"ok":false,"error":"Please enter your name and describe how we can help."})"},
      {R"({"name":"A","message":"  ","email":"a@b"})",
       R"({"ok":false,"error":"Please enter your name and describe how we can help."})"},
      {R"({"name":"A","message":"x","email":" ","phone":7})",
       R"({"ok":false,"error":"Please include your email or WhatsApp phone so we can reply."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SuiteReply reply = Call("POST", "/api/quarlo/support-ticket", c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.reply);
  }
  // Refused tickets reach neither the vendor nor the ticket store.
  EXPECT_TRUE(CurlCalls().empty());
  EXPECT_FALSE(fs::exists(DataFile("quarlo_tickets.json")));
  // A phone alone is enough.
  Json accepted = CallJson("POST", "/api/quarlo/support-ticket",
                           R"({"name":"A","message":"x","phone":"0712345678"})");
  EXPECT_TRUE(accepted["ok"].get<bool>());
}

TEST_F(SuiteSupportTest, VendorAcceptingGivesItsReferenceAndTheTicketGoesAsSent) {
  // The vendor's ticket_ref comes back to the caller as ticketRef, with synced true.
  EnvOverride vendor("QUARLO_CURL_BODY", R"({"ok":true,"ticket_ref":"QS-2041"})");
  SuiteReply reply = Call("POST", "/api/quarlo/support-ticket", kTicket);
  EXPECT_EQ(reply.body, R"({"ok":true,"synced":true,"ticketRef":"QS-2041"})");

  auto call = CurlCalls().back();
  // The vendor address is the last curl argument; the JSON body goes through the first config
  // file.
  EXPECT_EQ(call.back(), "http://127.0.0.1:9/vendor/api/suite/support-ticket");
  Json sent = ParsedJson(CurlFileCopy(1));
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"app_slug", "app_name", "app_version", "os", "machine_id",
                                      "name", "email", "phone", "subject", "message"}));
  // The name arrives trimmed, and the empty subject is replaced by one built from the app name.
  EXPECT_EQ(sent["name"], "Amina");
  EXPECT_EQ(sent["subject"], "Quarlo Pod: Podcasts & Audio In-App Support Request");
  EXPECT_EQ(sent["os"], "linux64");

  Json store = FileJson("quarlo_tickets.json");
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store[0]["ticketRef"], "QS-2041");
  EXPECT_TRUE(store[0]["synced"].get<bool>());
  // createdAt is kept to the minute.
  EXPECT_TRUE(std::regex_match(std::string(store[0]["createdAt"]),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
}

// Each case files the same ticket under a different vendor failure; every attempt is stored with a
// local reference.
TEST_F(SuiteSupportTest, TicketIsKeptUnsentWhenTheVendorIsDownOrRefuses) {
  struct Case {
    const char* name;
    const char* body;
    const char* exitCode;
    bool synced;
    bool localRef;
  } cases[] = {
      {"unreachable", "", "7", false, true},
      {"ok false", R"({"ok":false,"error":"busy"})", "0", false, true},
      {"ok missing", R"({"ticket_ref":"QS-1"})", "0", false, true},
      {"not json", "<html>Bad gateway</html>", "0", false, true},
      {"not an object", "[1]", "0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride body("QUARLO_CURL_BODY", c.body);
    EnvOverride code("QUARLO_CURL_EXIT", c.exitCode);
    Json reply = CallJson("POST", "/api/quarlo/support-ticket", kTicket);
    EXPECT_EQ(reply["synced"].get<bool>(), c.synced);
    // Local references are TCK-LOCAL followed by six digits.
    EXPECT_TRUE(std::regex_match(std::string(reply["ticketRef"]), std::regex("TCK-LOCAL-\\d{6}")));
    // The ticket just filed is at the front of the store.
    Json first = FileJson("quarlo_tickets.json")[0];
    EXPECT_EQ(first["synced"].get<bool>(), c.synced);
    EXPECT_EQ(first["ticketRef"], reply["ticketRef"]);
  }
  // Nothing is merged or dropped: one stored ticket per case.
  EXPECT_EQ(FileJson("quarlo_tickets.json").size(), std::size(cases));
}

TEST_F(SuiteSupportTest, SyncPassSendsEveryPendingEntryWholeAndMarksItSent) {
  // Pending means an object whose synced is not true: the first and last entries. The synced
  // ticket and the bare number are skipped.
  const char* store = R"([
    {"name":"A","message":"one","ticketRef":"TCK-LOCAL-010101","synced":false,"createdAt":"2026-01-01 01:01"},
    {"name":"B","message":"two","ticketRef":"QS-9","synced":true},
    5,
    {"name":"C","message":"three","ticketRef":"TCK-LOCAL-030303"}])";
  WriteText(DataFile("quarlo_tickets.json"), store);
  {
    EnvOverride down("QUARLO_CURL_EXIT", "7");
    Manager().SyncPendingTickets();
  }
  {
    EnvOverride refused("QUARLO_CURL_BODY", R"({"ok":false,"error":"busy"})");
    Manager().SyncPendingTickets();
  }
  // Two failed passes over two pending tickets make four calls and leave the file byte for byte as
  // written.
  EXPECT_EQ(CurlCalls().size(), 4u);
  EXPECT_EQ(ReadText(DataFile("quarlo_tickets.json")), store);  // untouched

  // The vendor's reference is ignored on this path, so each ticket keeps its local one.
  EnvOverride up("QUARLO_CURL_BODY", R"({"ok":true,"ticket_ref":"ignored"})");
  Manager().SyncPendingTickets();
  auto calls = CurlCalls();
  ASSERT_EQ(calls.size(), 6u);
  Json after = FileJson("quarlo_tickets.json");
  ASSERT_EQ(after.size(), 4u);
  EXPECT_TRUE(after[0]["synced"].get<bool>());
  EXPECT_EQ(after[0]["ticketRef"], "TCK-LOCAL-010101");
  EXPECT_EQ(after[1],
            Json::parse(R"({"name":"B","message":"two","ticketRef":"QS-9","synced":true})"));
  // The non-object entry is written back unchanged.
  EXPECT_EQ(after[2], 5);
  EXPECT_TRUE(after[3]["synced"].get<bool>());
  // The last entry went as stored, its reference and all.
  EXPECT_EQ(ParsedJson(CurlFileCopy(1)),
            Json::parse(R"({"name":"C","message":"three","ticketRef":"TCK-LOCAL-030303"})"));

  // A further pass finds no pending ticket and calls nothing.
  Manager().SyncPendingTickets();
  EXPECT_EQ(CurlCalls().size(), 6u);  // nothing left to send
}

TEST_F(SuiteSupportTest, TicketFiledWhileASyncPassRunsIsKept) {
  WriteText(
      DataFile("quarlo_tickets.json"),
      R"([{"name":"Old","message":"HOLD-ME","ticketRef":"TCK-LOCAL-000000","synced":false}])");
  // Makes the curl call whose body contains HOLD-ME wait until a release file appears in the curl
  // folder.
  EnvOverride hold("QUARLO_CURL_HOLD", "HOLD-ME");
  EnvOverride vendor("QUARLO_CURL_BODY", R"({"ok":true,"ticket_ref":"QS-NEW"})");
  Manager();
  // The sync pass runs on its own thread and blocks inside its held vendor call; the loop below
  // waits for that call to be recorded.
  std::thread pass([this] { Manager().SyncPendingTickets(); });
  while (CurlCalls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Filed while the pass is held; this body lacks HOLD-ME, so its own vendor call is not held.
  Json filed = CallJson("POST", "/api/quarlo/support-ticket", kTicket);
  EXPECT_EQ(filed["ticketRef"], "QS-NEW");
  WriteText(curlDir_ / "release", "");
  // Joined only after the release file lets the held call finish.
  pass.join();

  // Both survive: the pass merges its result into the store as it is now, rather than writing back
  // its earlier read over the new ticket.
  Json store = FileJson("quarlo_tickets.json");
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0]["ticketRef"], "QS-NEW");
  EXPECT_EQ(store[1]["message"], "HOLD-ME");
  EXPECT_TRUE(store[1]["synced"].get<bool>());
}

TEST_F(SuiteSupportTest, ErrorReportDefaultsAndMessages) {
  // The numeric section falls back to "workspace", the missing message to a default text, and the
  // stack is trimmed.
  Json reply = CallJson("POST", "/api/quarlo/error-report",
                        R"({"error_stack":" at x ","url":"/#/queue","section":5})");
  // With no vendor body the report counts as not sent and is kept locally.
  EXPECT_EQ(
      reply,
      Json::parse(
          R"({"ok":true,"sent":false,"message":"Error saved locally; will notify support@quarlocode.com when back online."})"));
  Json sent = ParsedJson(CurlFileCopy(1));
  EXPECT_EQ(sent["section"], "workspace");
  EXPECT_EQ(sent["error_message"], "Unexpected display issue");
  EXPECT_EQ(sent["error_stack"], "at x");
  EXPECT_EQ(sent["machine_id"], Manager().MachineId());
  EXPECT_EQ(CurlCalls().back().back(), "http://127.0.0.1:9/vendor/api/suite/error-report");

  // An empty JSON object from the vendor counts as sent; the blank message is sent as "", not the
  // default.
  EnvOverride vendor("QUARLO_CURL_BODY", "{}");
  reply = CallJson("POST", "/api/quarlo/error-report", R"({"error_message":"   "})");
  EXPECT_EQ(reply["message"], "Our team at support@quarlocode.com has been notified.");
  EXPECT_EQ(ParsedJson(CurlFileCopy(1))["error_message"], "");
}

TEST_F(SuiteSupportTest, OnlyPlainWebAddressesOpenAndTheyOpenIntact) {
  fs::path opened = root_ / "opened";
  fs::create_directories(opened);
  // The desktop shim folder comes first on PATH, so the browser opener records its arguments in
  // QUARLO_OPEN_DIR.
  EnvOverride path("PATH", ((kSuiteShimDir / "desktop").string() + ":/usr/bin:/bin").c_str());
  EnvOverride log("QUARLO_OPEN_DIR", opened.c_str());
  const char* refused =
      R"({"ok":false,"opened":false,"error":"Invalid or unsupported browser URL."})";
  // Refused: non-web schemes; a quote, backtick, dollar sign, apostrophe or tab; an empty address;
  // and one that starts with a dash after trimming.
  for (const char* url : {"ftp://host/file", "javascript:alert(1)", "file:///etc/passwd",
                          "https://a.test/\"x", "https://a.test/`id`", "https://a.test/$HOME",
                          "https://a.test/it's", "https://a.test/\tx", "", "  -https://a.test"}) {
    SCOPED_TRACE(url);
    SuiteReply reply = Call("POST", "/api/quarlo/open-url", DumpJson(Json{{"url", url}}));
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.body, refused);
  }
  // Accepted, with its outer spaces trimmed: an upper-case scheme and &, |, <, >, ^ and % all
  // reach the opener as one argument, unchanged.
  const std::string address = "HTTPS://pay.example.test/checkout?a=1&b=two|three<4>^%20";
  SuiteReply reply =
      Call("POST", "/api/quarlo/open-url", DumpJson(Json{{"url", " " + address + " "}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"opened":true})");
  std::vector<fs::path> runs;
  // The opener runs in the background, so this polls for up to 5 s for its argument file.
  for (int i = 0; i < 500 && (runs = RecordedFiles(opened, ".args")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(RecordedArgs(runs[0]), std::vector<std::string>{address});
}

}  // namespace
}  // namespace quarlo::testing
