// The cross-site guard: Host names, ports, Origins and fetch sites that are refused or
// let through.
#include <gtest/gtest.h>

#include "http/origin_guard.h"

namespace quarlo::testing {
namespace {

// The port the guard is told it serves; Hosts or Origins naming 19030 in the table are therefore
// the wrong port.
constexpr std::uint16_t kServed = 19031;
// The machine name given to the guard; the table accepts it in any letter case, with or without
// ".local", and refuses it with any other suffix.
constexpr const char* kMachine = "Quarlo-PC";
// A refusal body must match one of these two texts byte for byte.
constexpr const char* kUnknownHost = R"({"ok":false,"error":"Unknown host name."})";
constexpr const char* kCrossSite = R"({"ok":false,"error":"Cross-site requests are not allowed."})";

// One row of the table; a header left nullptr is not added at all, which differs from an empty
// value.
struct Case {
  const char* method;
  const char* host;    // nullptr: no Host header at all; "a|b": two Host headers
  const char* origin;  // nullptr: no Origin header
  // nullptr: no Sec-Fetch-Site header. The table lets "same-origin" and "none" through, with
  // letter case and surrounding blanks ignored, and refuses every other value, the empty one
  // included.
  const char* fetchSite;
  const char* refusal;  // nullptr: allowed
};

TEST(ApiOriginGuardTest, HostAndOriginTable) {
  // The table shows that a bad Host is reported before a bad Origin: Host evil.example with a good
  // or a bad Origin gets the unknown-host text, not the cross-site one.
  const Case cases[] = {
      // The interface, curl and LAN phones.
      {"GET", "127.0.0.1:19031", nullptr, nullptr, nullptr},
      {"POST", "127.0.0.1:19031", "http://127.0.0.1:19031", "same-origin", nullptr},
      {"POST", "localhost:19031", "http://localhost:19031", nullptr, nullptr},
      {"GET", "LocalHost:19031", "http://localhost:19031", nullptr, nullptr},
      {"POST", "192.168.1.20:19031", "http://192.168.1.20:19031", nullptr, nullptr},
      {"GET", "[::1]:19031", nullptr, nullptr, nullptr},
      {"POST", "[::1]:19031", "http://[::1]:19031", nullptr, nullptr},
      {"GET", "quarlo-pc:19031", nullptr, nullptr, nullptr},
      {"POST", "QUARLO-PC.local:19031", "http://quarlo-pc.local:19031", nullptr, nullptr},
      {"GET", nullptr, nullptr, nullptr, nullptr},  // an HTTP/1.0 tool
      {"GET", "127.0.0.1:19031", nullptr, "none", nullptr},
      // Names that only look local (DNS rebinding), wrong ports, malformed hosts.
      {"GET", "evil.example:19031", nullptr, nullptr, kUnknownHost},
      {"GET", "127.0.0.1.nip.io:19031", nullptr, nullptr, kUnknownHost},
      {"POST", "localhost.evil:19031", "http://localhost.evil:19031", nullptr, kUnknownHost},
      {"GET", "quarlo-pc.evil:19031", nullptr, nullptr, kUnknownHost},
      {"GET", "127.0.0.1:19030", nullptr, nullptr, kUnknownHost},
      {"GET", "127.0.0.1", nullptr, nullptr, kUnknownHost},
      {"GET", "127.0.0.1:", nullptr, nullptr, kUnknownHost},
      {"GET", "127.0.0.1:0019031x", nullptr, nullptr, kUnknownHost},
      {"GET", "", nullptr, nullptr, kUnknownHost},
      {"GET", "256.1.1.1:19031", nullptr, nullptr, kUnknownHost},
      {"GET", "::1:19031", nullptr, nullptr, kUnknownHost},
      {"GET", "[evil.example]:19031", nullptr, nullptr, kUnknownHost},
      {"GET", "[::1]x:19031", nullptr, nullptr, kUnknownHost},
      {"POST", "evil.example:19031", "http://evil.example:19031", nullptr, kUnknownHost},
      // Two Host fields: whichever comes first, the name is ambiguous.
      {"GET", "127.0.0.1:19031|127.0.0.1:19031", nullptr, nullptr, kUnknownHost},
      {"GET", "127.0.0.1:19031|evil.example:19031", nullptr, nullptr, kUnknownHost},
      {"POST", "evil.example:19031|127.0.0.1:19031", "http://127.0.0.1:19031", nullptr,
       kUnknownHost},
      // Pages of other sites, even when they reach the engine by a good name.
      {"POST", "127.0.0.1:19031", "http://evil.example", nullptr, kCrossSite},
      {"GET", "127.0.0.1:19031", "http://localhost:19031", nullptr, kCrossSite},
      {"POST", "127.0.0.1:19031", "https://127.0.0.1:19031", nullptr, kCrossSite},
      {"POST", "127.0.0.1:19031", "http://127.0.0.1:19030", nullptr, kCrossSite},
      {"POST", "127.0.0.1:19031", "null", nullptr, kCrossSite},
      {"POST", "127.0.0.1:19031", "", nullptr, kCrossSite},
      {"GET", "127.0.0.1:19031", nullptr, "cross-site", kCrossSite},
      {"POST", "127.0.0.1:19031", "http://127.0.0.1:19031", "Cross-Site", kCrossSite},
      {"POST", nullptr, "http://127.0.0.1:19031", nullptr, kCrossSite},
      // A page of the same host on another port (or a sibling name) is "same-site".
      {"GET", "127.0.0.1:19031", nullptr, "same-site", kCrossSite},
      {"POST", "127.0.0.1:19031", nullptr, "Same-Site", kCrossSite},
      {"GET", "127.0.0.1:19031", nullptr, "", kCrossSite},
      {"GET", "127.0.0.1:19031", nullptr, "sideways", kCrossSite},
      {"GET", "127.0.0.1:19031", nullptr, "same-origin", nullptr},
      {"GET", "127.0.0.1:19031", nullptr, " None ", nullptr},
  };
  for (const Case& c : cases) {
    // Labels each failure with the row's method, host and origin, since the loop alone would not
    // say which row failed.
    SCOPED_TRACE(std::string(c.method) + " host=" + (c.host ? c.host : "(none)") +
                 " origin=" + (c.origin ? c.origin : "(none)"));
    HttpRequest request;
    request.method = c.method;
    request.path = "/api/state";
    if (c.host) {
      std::string hosts = c.host;
      std::size_t bar = hosts.find('|');
      request.headers.emplace_back("Host", hosts.substr(0, bar));
      // The second copy is spelled "host", so the guard has to match header names in any case to
      // notice two Host fields.
      if (bar != std::string::npos) request.headers.emplace_back("host", hosts.substr(bar + 1));
    }
    if (c.origin) request.headers.emplace_back("Origin", c.origin);
    if (c.fetchSite) request.headers.emplace_back("Sec-Fetch-Site", c.fetchSite);

    HttpResponse response;
    // Returns whether the request is refused and, when it is, fills the response with status and
    // body.
    bool refused = RefuseForeignRequest(request, kServed, kMachine, response);
    EXPECT_EQ(refused, c.refusal != nullptr);
    if (c.refusal) {
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(response.body, c.refusal);
    } else {
      // A request that is let through leaves the response body empty.
      EXPECT_EQ(response.body, "");
    }
    // No reply, refused or let through, may carry an Access-Control- header.
    for (const auto& [name, value] : response.headers) {
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    }
  }
}

// With an empty machine name, ".local" alone would be that name plus the suffix; it must still be
// refused, while localhost keeps working.
TEST(ApiOriginGuardTest, UnknownMachineNameAcceptsOnlyAddressesAndLocalhost) {
  HttpRequest request;
  request.headers = {{"Host", ".local:19031"}};
  // CheckOrigin gives the verdict alone, without a response to fill.
  EXPECT_EQ(CheckOrigin(request, kServed, ""), OriginVerdict::kUnknownHost);
  request.headers = {{"Host", "localhost:19031"}};
  EXPECT_EQ(CheckOrigin(request, kServed, ""), OriginVerdict::kAllowed);
}

}  // namespace
}  // namespace quarlo::testing
