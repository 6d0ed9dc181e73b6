// Outbound calls through the recording curl stand-in: the argument lists, the request
// body and header files, reading the status marker, and the command runner.
#include <chrono>

#include "common/text.h"
#include "test_suite_fixture.h"

namespace quarlo::testing {
namespace {

namespace fs = std::filesystem;

// "-g" in every expected argument list turns off curl's URL globbing, which would otherwise read
// "[2]" as a range, so this address must pass through unchanged.
const std::string kUrl = "http://127.0.0.1:9/api/suite/x?a=1&b=[2]";

class SuiteOutboundTest : public SuiteTest {
 protected:
  // Path of the recording curl, which every expected argument list starts with.
  std::string Curl() const { return (kSuiteShimDir / "suite-curl" / "curl").string(); }

  // The arguments every call starts and ends with, around `middle`.
  std::vector<std::string> Expected(const std::string& method, std::vector<std::string> middle) {
    // Fixed prefix: silent but showing errors, following redirects, no globbing, a time limit of
    // 16 and an explicit method.
    std::vector<std::string> args = {Curl(), "-sS", "-L", "-g", "--max-time", "16", "-X", method};
    args.insert(args.end(), middle.begin(), middle.end());
    // The -w marker prints the status code on its own line after the body, which is how reply and
    // status are split apart; the address always comes last.
    args.insert(args.end(), {"-w", "\n__QRL_HTTP__:%{http_code}", "--url", kUrl});
    return args;
  }

  // Request files left in the updates folder.
  std::size_t LeftoverCallFiles() const {
    std::size_t count = 0;
    // Counts every entry in the updates folder, not just request files, so anything left behind
    // fails the check; directory_iterator throws if the folder doesn't exist.
    for (const auto& entry : fs::directory_iterator(appDir_ / "updates")) {
      (void)entry;
      ++count;
    }
    return count;
  }

  // Every call carries this header, after any Accept header and before any header file.
  const std::string kUserAgent = "User-Agent: QuarloSuite/1.2.0 (linux64)";
};

// The method is uppercased; a GET drops the given body and so sends no Content-Type, and an empty
// Accept argument leaves out the Accept header, so the POST carries only the User-Agent.
TEST_F(SuiteOutboundTest, GetSendsNoBodyAndPostWithoutBodySendsNoContentType) {
  Manager().HttpCall("get", kUrl, R"({"ignored":true})", "application/json", "application/json");
  Manager().HttpCall("POST", kUrl, "", "application/json", "");
  auto calls = CurlCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], Expected("GET", {"-H", "Accept: application/json", "-H", kUserAgent}));
  EXPECT_EQ(calls[1], Expected("POST", {"-H", kUserAgent}));
  EXPECT_EQ(LeftoverCallFiles(), 0u);
}

// Rows cover UTF-8 text, mixed line endings (LF, CRLF and a lone CR all become CRLF) and a final
// LF that isn't doubled; after every call the request file must be gone.
TEST_F(SuiteOutboundTest, BodyGoesAsCrlfLinesInAnOwnerOnlyFileThatIsRemoved) {
  struct Case {
    std::string body;
    std::string sent;
  } cases[] = {
      {R"({"name":"Zoë","price":"€5"})", "{\"name\":\"Zoë\",\"price\":\"€5\"}\r\n"},
      {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
      {"line\n", "line\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Manager().HttpCall("post", kUrl, c.body, "application/json", "");
    auto args = CurlCalls().back();
    // The body follows as @path, so curl reads it from a file, and the Content-Type header sits
    // right before it.
    auto data = std::find(args.begin(), args.end(), "--data-binary");
    ASSERT_NE(data, args.end());
    ASSERT_TRUE(StartsWith(data[1], '@' + (appDir_ / "updates" / "req_").string())) << data[1];
    EXPECT_TRUE(EndsWith(data[1], ".tmp"));
    EXPECT_EQ(data[-2], "-H");
    EXPECT_EQ(data[-1], "Content-Type: application/json");
    EXPECT_EQ(CurlFileCopy(1), c.sent);
    EXPECT_EQ(LeftoverCallFiles(), 0u);
  }
  // The recording curl notes the mode of each first file copy, and every one must be 600, owner
  // read and write only.
  auto modes = RecordedFiles(curlDir_, ".1.mode");
  ASSERT_FALSE(modes.empty());
  for (const auto& mode : modes) EXPECT_EQ(Trim(ReadText(mode)), "600");
}

TEST_F(SuiteOutboundTest, HeaderLinesGoThroughAFileWithoutBlankLines) {
  // Blank and space-only entries are dropped; the rest go verbatim, trailing space included, each
  // ending in a bare LF.
  Manager().HttpCall("GET", kUrl, "", "", "",
                     {"", "   ", "Authorization: Bearer sk_live_1", "X-Two: 2 "});
  auto args = CurlCalls().back();
  // Expected("GET", {}) has 12 arguments (8 before, 4 after), and the User-Agent and header-file
  // pairs add 4, giving 16.
  ASSERT_EQ(args.size(), Expected("GET", {}).size() + 4);
  EXPECT_EQ(args[8], "-H");
  EXPECT_EQ(args[9], kUserAgent);
  EXPECT_EQ(args[10], "-H");
  EXPECT_TRUE(StartsWith(args[11], '@' + (appDir_ / "updates" / "hdr_").string())) << args[11];
  EXPECT_EQ(CurlFileCopy(1), "Authorization: Bearer sk_live_1\nX-Two: 2 \n");
  // The key appears only inside the header file, never in an argument.
  for (const std::string& arg : args) EXPECT_EQ(arg.find("sk_live_1"), std::string::npos) << arg;
  EXPECT_EQ(LeftoverCallFiles(), 0u);

  // Only blank lines: no header file at all.
  Manager().HttpCall("GET", kUrl, "", "", "", {" ", ""});
  EXPECT_EQ(CurlCalls().back(), Expected("GET", {"-H", kUserAgent}));
}

// Each row puts a CR, LF or DEL into the address or a header line; every row must fail with status
// 0 before curl runs, and the last two pass urlHoldsSecret so the address check is also covered on
// that path.
TEST_F(SuiteOutboundTest, LineBreaksInAddressOrHeaderLinesAreRefusedBeforeCurlRuns) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> headers;
    bool urlHoldsSecret;
  } cases[] = {
      {"header line", kUrl, {"Authorization: Bearer k\r\nX-Injected: 1"}, false},
      {"bare line feed", kUrl, {"X-Ok: 1", "X-Key: a\nb"}, false},
      {"address on the command line", kUrl + "\n-o /tmp/x", {}, false},
      {"address in the config file", "http://127.0.0.1:9/a\noutput = \"/tmp/x\"", {}, true},
      {"delete character", "http://127.0.0.1:9/a\x7F", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpCallResult result =
        Manager().HttpCall("GET", c.url, "", "", "", c.headers, c.urlHoldsSecret);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 0);
  }
  // Checked after all rows: not one of them reached curl.
  EXPECT_TRUE(CurlCalls().empty());

  // A tab is part of a header value and goes as it is.
  Manager().HttpCall("GET", kUrl, "", "", "", {"X-Tab: a\tb"});
  EXPECT_EQ(CurlFileCopy(1), "X-Tab: a\tb\n");
}

// Sets the recording curl's body, status, exit code and stderr per row; ok means an exchange
// happened rather than a 2xx (the 404 page is ok), "000" means none did and gives status 0, and on
// a failed exchange the body is curl's stderr text.
TEST_F(SuiteOutboundTest, ReplyAndStatusAreReadFromTheMarker) {
  struct Case {
    const char* name;
    const char* body;
    const char* status;
    const char* exitCode;
    const char* stderrText;
    bool ok;
    std::string reply;
    int code;
    bool jsonOk;
  } cases[] = {
      {"plain", "OK", "200", "0", "", true, "OK", 200, true},
      {"trimmed", "  text  \n\n \r\n", "200", "0", "", true, "text", 200, true},
      {"error page", "<html>gone</html>", "404", "0", "", true, "<html>gone</html>", 404, true},
      {"no content", "", "204", "0", "", true, "", 204, false},
      {"no exchange", "", "000", "0", "", false, "", 0, false},
      {"unreachable", "", "000", "7", "curl: (7) Failed to connect", false,
       "curl: (7) Failed to connect", 0, false},
      {"marker in body", "x\n__QRL_HTTP__:200", "500", "0", "", true, "x\n__QRL_HTTP__:200", 500,
       true},
      {"odd status", "body", "2x0", "0", "", true, "body", 0, true},
  };
  // Only the final marker counts: the body's own marker stays in the reply and the status is 500;
  // a status that isn't a number reads as 0 while ok stays true; HttpCallJson fails only in the
  // rows whose reply body is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride body("QUARLO_CURL_BODY", c.body);
    EnvOverride status("QUARLO_CURL_STATUS", c.status);
    EnvOverride code("QUARLO_CURL_EXIT", c.exitCode);
    EnvOverride error("QUARLO_CURL_STDERR", c.stderrText);
    HttpCallResult result = Manager().HttpCall("GET", kUrl, "", "", "");
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.body, c.reply);
    EXPECT_EQ(result.status, c.code);
    EXPECT_EQ(Manager().HttpCallJson("GET", kUrl, "").ok, c.jsonOk);
  }
}

TEST_F(SuiteOutboundTest, CurlIsFoundOnPathThenBesideTheAppAndIsOtherwiseMissing) {
  // Turning off the fixture's curl makes the lookup search real paths: PATH first, then the app
  // folder.
  curlShim_ = false;
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::copy_file(kSuiteShimDir / "suite-curl" / "curl", bin / "curl");
  {
    EnvOverride path("PATH", bin.c_str());
    EXPECT_EQ(Manager().CurlPath(), (bin / "curl").string());
  }
  // With neither place holding curl the path is empty, and a call or download then fails without
  // running anything or leaving request files.
  EnvOverride path("PATH", (root_ / "empty").c_str());
  EXPECT_EQ(Manager().CurlPath(), "");
  HttpCallResult missing = Manager().HttpCall("POST", kUrl, "{}", "application/json", "");
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(CurlCalls().empty());
  EXPECT_EQ(LeftoverCallFiles(), 0u);
  EXPECT_FALSE(Manager().DownloadFile(kUrl, (root_ / "x.bin").string(), 1024));

  // PATH still points at the empty folder, so this finds the copy beside the app.
  fs::copy_file(kSuiteShimDir / "suite-curl" / "curl", appDir_ / "curl");
  EXPECT_EQ(Manager().CurlPath(), (appDir_ / "curl").string());
}

TEST_F(SuiteOutboundTest, DownloadSucceedsOnlyWhenCurlSucceedsWithinTheSizeLimit) {
  fs::path target = appDir_ / "updates" / "QuarloPod_1.3.0.bin";
  fs::create_directories(target.parent_path());
  {
    EnvOverride body("QUARLO_CURL_BODY", "program bytes");
    // The limit is inclusive: "program bytes" is 13 bytes, so a limit of 13 passes and 12 below
    // fails.
    EXPECT_TRUE(Manager().DownloadFile(kUrl, target.string(), 13));
    EXPECT_EQ(ReadText(target), "program bytes");
    // Downloads use -f so an HTTP error makes curl fail, a limit of 120, and no method, marker or
    // body flags.
    EXPECT_EQ(CurlCalls().back(), (std::vector<std::string>{Curl(), "-fSL", "-g", "--max-time",
                                                            "120", "--url", kUrl}));
    fs::remove(target);
    // One byte over: nothing is kept, not even a part.
    EXPECT_FALSE(Manager().DownloadFile(kUrl, target.string(), 12));
    EXPECT_TRUE(fs::is_empty(target.parent_path()));
  }
  // A nonzero curl exit alone makes the download fail and leaves the folder empty.
  EnvOverride failed("QUARLO_CURL_EXIT", "22");
  EXPECT_FALSE(Manager().DownloadFile(kUrl, target.string(), 1024));
  EXPECT_TRUE(fs::is_empty(target.parent_path()));
}

TEST_F(SuiteOutboundTest, RunCommandPassesArgumentsUnchangedAndReportsTheExit) {
  // "sh" becomes $0, so "$@" holds exactly the four values, which come back unsplit and
  // unexpanded; the trailing " " line shows the output is trimmed.
  CommandResult echoed = Manager().RunCommand(
      "/bin/sh", {"-c", "printf '%s|' \"$@\"; echo ' '", "sh", "a b", "it's", "$HOME", "é"}, 0);
  EXPECT_TRUE(echoed.ok);
  EXPECT_EQ(echoed.output, "a b|it's|$HOME|é|");

  // Stderr text is captured into the output, and exit status 3 makes ok false.
  CommandResult failed = Manager().RunCommand("/bin/sh", {"-c", "echo bad >&2; exit 3"}, 0);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.output, "bad");

  // A program that can't be started gives ok false and empty output.
  CommandResult missing = Manager().RunCommand((root_ / "no-such-program").string(), {}, 1000);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.output, "");
}

TEST_F(SuiteOutboundTest, RunCommandEndsAProgramAtItsTimeLimitWithItsOutputSoFar) {
  auto start = std::chrono::steady_clock::now();
  // exec makes sleep replace the shell, so ending that one process ends the wait; the 30-second
  // bound below shows it was stopped long before 60 seconds, with "started" kept.
  CommandResult result =
      Manager().RunCommand("/bin/sh", {"-c", "echo started; exec sleep 60"}, 300);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.output, "started");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quarlo::testing
