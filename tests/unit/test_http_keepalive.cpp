// Persistent connections on loopback: requests in turn and pipelined on one
// connection, who decides to close, the idle limit, a slow reader, the head check
// and the client-gone probe afresh for every request, and the caps with kept-alive
// clients.
#include <utility>  // before Asio, whose coroutine header needs std::exchange

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/reply.h"
#include "http/server.h"
#include "test_http_client.h"

namespace quarlo::testing {
namespace {

using std::chrono::milliseconds;

// Echoes what it got; "/close" asks the server to close after it, "/helper" replies
// through the JSON helper (which names "Connection: close" itself).
void Echo(const HttpRequest& request, HttpResponse& response) {
  if (request.path == "/helper") return SendJson(R"({"ok":true})", 200, response);
  response.contentType = "text/plain";
  response.body = request.method + " " + request.path + " [" + request.body + "]";
  if (request.path == "/close") response.closeConnection = true;
}

TEST(HttpKeepAliveTest, RequestsInTurnAndPipelinedShareOneConnection) {
  std::atomic<int> calls{0};
  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    ++calls;
    Echo(request, response);
  });
  ASSERT_NE(server.Port(), 0);

  KeptClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string first = client.NextReply();
  EXPECT_EQ(BodyAfterHead(first), "GET /a []");
  EXPECT_TRUE(KeepsAlive(first));
  EXPECT_NE(first.find("\r\nKeep-Alive: timeout=5\r\n"), std::string::npos);
  // The helper's own "Connection: close" does not decide: the server does.
  ASSERT_TRUE(client.Send("GET /helper HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string helper = client.NextReply();
  EXPECT_TRUE(KeepsAlive(helper));
  EXPECT_EQ(helper.find("Connection: close"), std::string::npos);

  // Three requests in one write, a body and a chunked body among them, and the first
  // half of a fourth: each answered in order, the fourth once it is whole.
  ASSERT_TRUE(client.Send(
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /e HTTP/1.1\r\nHo"));
  for (const char* body : {"POST /b [hello]", "GET /c []", "POST /d [abc]"}) {
    std::string reply = client.NextReply();
    EXPECT_EQ(BodyAfterHead(reply), body);
    EXPECT_TRUE(KeepsAlive(reply));
  }
  ASSERT_TRUE(client.Send("st: h\r\n\r\n"));
  EXPECT_EQ(BodyAfterHead(client.NextReply()), "GET /e []");
  EXPECT_EQ(calls.load(), 6);
}

// The connection closes after a reply when the client asks for it (or, on HTTP/1.0,
// does not ask to keep it) or the handler needs it; later pipelined requests are
// never served.
TEST(HttpKeepAliveTest, ClientOrHandlerDecidesToClose) {
  std::atomic<int> calls{0};
  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    ++calls;
    Echo(request, response);
  });
  ASSERT_NE(server.Port(), 0);
  const std::string next = "GET /never HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* request;
    bool keeps;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET /x HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /close HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    calls = 0;
    KeptClient client(server.Port());
    ASSERT_TRUE(client.Send(std::string(c.request) + next));
    std::string reply = client.NextReply();
    EXPECT_EQ(StatusOf(reply), 200);
    EXPECT_EQ(KeepsAlive(reply), c.keeps);
    if (c.keeps) {
      EXPECT_EQ(BodyAfterHead(client.NextReply()), "GET /never []");
    } else {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
      EXPECT_TRUE(client.ClosedWithin(milliseconds(5000)));
      EXPECT_EQ(calls.load(), 1);
    }
  }
}

// Between requests a connection waits only the idle limit; once the next request
// has begun, its head has the head deadline. A request sent after the limit finds
// the connection closed and is never served.
TEST(HttpKeepAliveTest, IdleLimitAndHeadDeadlineBetweenRequests) {
  std::atomic<int> calls{0};
  HttpServerLimits limits;
  limits.idleTimeoutMs = 300;
  limits.headTimeoutMs = 1500;
  RunningServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        ++calls;
        Echo(request, response);
      },
      limits);
  ASSERT_NE(server.Port(), 0);
  const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

  KeptClient late(server.Port());
  ASSERT_TRUE(late.Send(request));
  EXPECT_EQ(StatusOf(late.NextReply()), 200);
  // Within the limit the connection is still there.
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(late.Send(request));
  EXPECT_EQ(StatusOf(late.NextReply()), 200);
  EXPECT_TRUE(late.ClosedWithin(milliseconds(3000)));
  late.Send(request);  // may fail already: the server has gone from this connection
  EXPECT_EQ(late.NextReply(milliseconds(500)), "");
  EXPECT_EQ(calls.load(), 2);

  // The next head begun within the idle limit but never finished is dropped at the
  // head deadline, not the idle limit, and not served.
  KeptClient slow(server.Port());
  ASSERT_TRUE(slow.Send(request));
  EXPECT_EQ(StatusOf(slow.NextReply()), 200);
  ASSERT_TRUE(slow.Send("GET /b HTTP/1.1\r\n"));
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(milliseconds(600));  // past the idle limit, within the deadline
  ASSERT_TRUE(slow.Send("Host: h\r\n\r\n"));
  EXPECT_EQ(BodyAfterHead(slow.NextReply()), "GET /b []");
  ASSERT_TRUE(slow.Send("GET /c HTTP/1.1\r\n"));
  EXPECT_TRUE(slow.ClosedWithin(milliseconds(5000)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(1400));
  EXPECT_EQ(calls.load(), 4);

  // Shutdown does not wait for a connection idling between requests.
  KeptClient idle(server.Port());
  ASSERT_TRUE(idle.Send(request));
  EXPECT_EQ(StatusOf(idle.NextReply()), 200);
  started = std::chrono::steady_clock::now();
  server.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// A client that pipelines requests for large replies and reads them slowly gets
// every reply whole and in order.
TEST(HttpKeepAliveTest, SlowReaderGetsEveryPipelinedReplyWhole) {
  const std::size_t size = 4 * 1024 * 1024;
  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    response.contentType = "application/octet-stream";
    response.body.assign(size, request.path.back());
  });
  ASSERT_NE(server.Port(), 0);
  KeptClient client(server.Port());
  ASSERT_TRUE(
      client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(500));  // nothing read while the server writes
  for (char c : {'a', 'b', 'c'}) {
    std::string reply = client.NextReply();
    EXPECT_EQ(StatusOf(reply), 200);
    EXPECT_TRUE(BodyAfterHead(reply) == std::string(size, c)) << c;
  }
}

// Every request on a kept-alive connection passes the head check afresh. A refusal of
// a request without a body keeps the connection; a refused body is never read, so
// the connection closes and those bytes are never taken for a request.
TEST(HttpKeepAliveTest, HeadCheckHoldsForEveryRequest) {
  std::atomic<int> calls{0};
  std::atomic<int> checks{0};
  HttpServerLimits limits;
  limits.maxBodyBytes = 100;
  RunningServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        ++calls;
        Echo(request, response);
      },
      limits,
      [&](const HttpRequest& head, HttpResponse& refusal, std::size_t&) {
        ++checks;
        if (head.path != "/refuse") return true;
        SendJsonError("Not you.", 401, refusal);
        return false;
      });
  ASSERT_NE(server.Port(), 0);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string body =
      "POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) +
      "\r\n\r\n" + smuggled;

  KeptClient client(server.Port());
  ASSERT_TRUE(
      client.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /refuse HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /b HTTP/1.1\r\nHost: h\r\n\r\n" +
                  body));
  EXPECT_EQ(BodyAfterHead(client.NextReply()), "GET /a []");
  std::string refused = client.NextReply();
  EXPECT_EQ(StatusOf(refused), 401);
  EXPECT_TRUE(KeepsAlive(refused));
  EXPECT_EQ(BodyAfterHead(client.NextReply()), "GET /b []");
  refused = client.NextReply();
  EXPECT_EQ(StatusOf(refused), 401);
  EXPECT_FALSE(KeepsAlive(refused));
  EXPECT_TRUE(client.ClosedWithin(milliseconds(5000)));
  EXPECT_EQ(checks.load(), 4);
  EXPECT_EQ(calls.load(), 2);

  // Requests refused by the server itself end the connection too.
  for (const std::string& bad :
       {std::string("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n") + smuggled,
        std::string("GET /x HTTP/1.1\r\nBad Header\r\n\r\n") + smuggled}) {
    SCOPED_TRACE(bad.substr(0, 40));
    KeptClient other(server.Port());
    ASSERT_TRUE(other.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n" + bad));
    EXPECT_EQ(StatusOf(other.NextReply()), 200);
    std::string reply = other.NextReply();
    EXPECT_GE(StatusOf(reply), 400);
    EXPECT_FALSE(KeepsAlive(reply));
    EXPECT_TRUE(other.ClosedWithin(milliseconds(5000)));
  }
  EXPECT_EQ(calls.load(), 4);
}

// A handler on a kept-alive connection learns its client has gone, while a request
// the client pipelined behind it does not look like a client gone.
TEST(HttpKeepAliveTest, ClientGoneProbeOnKeptConnections) {
  std::mutex seenMutex;
  std::vector<std::string> seen;
  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool gone = false;
    while (request.path == "/wait" && !gone && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      gone = request.ClientGone();
    }
    if (request.path == "/wait-briefly") {
      std::this_thread::sleep_for(milliseconds(300));
      gone = request.ClientGone();
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(request.path + (gone ? " gone" : " here"));
    response.body = "ok";
  });
  ASSERT_NE(server.Port(), 0);
  {
    KeptClient client(server.Port());
    ASSERT_TRUE(
        client.Send("GET /wait-briefly HTTP/1.1\r\nHost: h\r\n\r\n"
                    "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(StatusOf(client.NextReply()), 200);
    EXPECT_EQ(StatusOf(client.NextReply()), 200);
    ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(milliseconds(100));
  }  // the client goes away while its third request is handled
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      if (seen.size() == 3) break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"/wait-briefly here", "/next here", "/wait gone"}));
}

// Kept-alive connections count against the caps while they idle, and their places
// come back when the idle limit closes them.
TEST(HttpKeepAliveTest, IdleKeptConnectionsCountAgainstTheCaps) {
  HttpServerLimits limits;
  limits.maxConnectionsPerAddress = 2;
  limits.idleTimeoutMs = 500;
  RunningServer server(Echo, limits);
  ASSERT_NE(server.Port(), 0);
  const std::string request = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<KeptClient>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<KeptClient>(server.Port(), "127.0.0.2"));
    ASSERT_TRUE(kept.back()->Send(request));
    EXPECT_TRUE(KeepsAlive(kept.back()->NextReply()));
  }
  Exchange third = Talk(server.Port(), request, false, std::chrono::seconds(5), "127.0.0.2");
  EXPECT_EQ(StatusOf(third.reply), 503);
  EXPECT_TRUE(third.closed);
  for (auto& client : kept) EXPECT_TRUE(client->ClosedWithin(milliseconds(5000)));
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    status =
        StatusOf(Talk(server.Port(), request, false, std::chrono::seconds(5), "127.0.0.2").reply);
    if (status != 200) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace quarlo::testing
