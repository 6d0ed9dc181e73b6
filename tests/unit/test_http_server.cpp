// The HTTP server on loopback, driven with raw sockets: normal requests, truncated,
// oversized and malformed ones, silent and trickling clients, connection caps, running
// out of descriptors, shutdown with handlers still running, streamed files, handler
// failures, and the API thread's move to the next port when one is taken.
#include <utility>  // before Asio, whose coroutine header needs std::exchange
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "http/reply.h"
#include "http/server.h"
#include "test_api_fixture.h"
#include "test_http_client.h"

namespace quarlo::testing {
namespace {

TEST(HttpServerTest, ServesRequestsWithTheServersOwnFields) {
  std::mutex seenMutex;
  HttpRequest seen;
  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    {
      std::lock_guard<std::mutex> lock(seenMutex);
      seen = request;
    }
    response.status = 201;
    response.contentType = "text/plain";
    response.SetHeader("X-Extra", "yes\r\nInjected: no");
    response.body = "hello " + request.body;
  });
  ASSERT_NE(server.Port(), 0);
  EXPECT_TRUE(server.Server().Active());

  Exchange post = Talk(server.Port(),
                       "POST /api/x?y=%20z HTTP/1.1\r\nHost: h\r\nX-Case: V\r\n"
                       "Content-Length: 5\r\n\r\nworld");
  EXPECT_EQ(StatusOf(post.reply), 201);
  EXPECT_EQ(BodyAfterHead(post.reply), "hello world");
  for (const char* line : {"Content-Type: text/plain\r\n", "Content-Length: 11\r\n",
                           "Connection: keep-alive\r\n", "X-Content-Type-Options: nosniff\r\n",
                           "X-Frame-Options: SAMEORIGIN\r\n", "X-Extra: yesInjected: no\r\n"}) {
    EXPECT_NE(post.reply.find(line), std::string::npos) << line;
  }
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/x");
    EXPECT_EQ(seen.query, "y=%20z");
    EXPECT_EQ(seen.Header("x-case"), "V");
    EXPECT_EQ(seen.remoteAddress, "127.0.0.1");
  }

  // The root arrives as an empty path; a lower-case method arrives as sent; chunked
  // bodies are read whole.
  Exchange root = Talk(server.Port(),
                       "get /?a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(BodyAfterHead(root.reply), "hello abcde");
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(seen.method, "get");
  EXPECT_EQ(seen.path, "");
  EXPECT_EQ(seen.query, "a");
}

TEST(HttpServerTest, RefusesBadRequestsAndKeepsServing) {
  std::atomic<int> calls{0};
  HttpServerLimits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 1000;
  RunningServer server(
      [&](const HttpRequest&, HttpResponse& response) {
        ++calls;
        response.body = "ok";
      },
      limits);
  ASSERT_NE(server.Port(), 0);
  const std::uint16_t port = server.Port();

  // A client that goes away in the middle of its head, or before sending anything.
  Talk(port, "GET /index.html HTTP/1.1\r\nHost: 12", true);
  Talk(port, "", true);

  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
           std::string(2000, 'b') + "\r\n0\r\n\r\n",
       413},
      {"\x01\x02 garbage\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Exchange exchange = Talk(port, c.bytes);
    EXPECT_EQ(StatusOf(exchange.reply), c.status);
    EXPECT_TRUE(exchange.closed);
  }
  EXPECT_EQ(calls.load(), 0);

  Exchange fine = Talk(port, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" +
                                 std::string(1000, 'c'));
  EXPECT_EQ(StatusOf(fine.reply), 200);
  EXPECT_EQ(calls.load(), 1);
}

// Long handlers learn that their client has gone, and only then.
TEST(HttpServerTest, HandlerSeesItsClientGoAway) {
  std::promise<bool> goneSeen;
  std::atomic<bool> goneWhileConnected{true};
  std::atomic<int> calls{0};
  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    if (++calls == 1) {
      goneWhileConnected = request.ClientGone();
      response.body = "ok";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!request.ClientGone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    goneSeen.set_value(request.ClientGone());
  });
  ASSERT_NE(server.Port(), 0);
  Exchange present = Talk(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusOf(present.reply), 200);
  EXPECT_FALSE(goneWhileConnected.load());

  Talk(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n", /*closeAfterSend=*/true);
  auto gone = goneSeen.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
  EXPECT_FALSE(HttpRequest().ClientGone());  // no socket behind it: never gone
}

TEST(HttpServerTest, SilentClientIsDropped) {
  HttpServerLimits limits;
  limits.headTimeoutMs = 200;
  RunningServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; },
                       limits);
  ASSERT_NE(server.Port(), 0);
  Exchange silent = Talk(server.Port(), "", false, std::chrono::seconds(5));
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(silent.reply, "");
  Exchange slow = Talk(server.Port(), "GET / HTTP/1.1\r\n", false, std::chrono::seconds(5));
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(StatusOf(Talk(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").reply), 200);
}

// Bytes sent on a schedule, as a slow or hostile client would.
struct Step {
  std::chrono::milliseconds wait;
  std::string bytes;
};
struct Paced {
  bool cutShort = false;  // the server closed the connection before every step was sent
  Exchange exchange;
};

Paced SendPaced(std::uint16_t port, const std::vector<Step>& steps) {
  asio::io_context context;
  tcp::socket socket = Connect(context, port);
  Paced result;
  for (const Step& step : steps) {
    std::this_thread::sleep_for(step.wait);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(step.bytes), ec);
    if (ec) {
      result.cutShort = true;
      break;
    }
  }
  boost::system::error_code ec;
  std::array<char, 65536> buffer;
  while (true) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    result.exchange.reply.append(buffer.data(), n);
    if (ec) break;
  }
  result.exchange.closed = true;
  return result;
}

// A slow head or body cannot hold a connection: the head has one deadline, and the
// body must keep a minimum pace in every window, however well it started.
TEST(HttpServerTest, TrickledRequestsAreDropped) {
  std::atomic<int> calls{0};
  std::mutex bodyMutex;
  std::string lastBody;
  HttpServerLimits limits;
  limits.headTimeoutMs = 600;
  limits.bodyWindowMs = 500;
  limits.bodyMinBytes = 1000;
  RunningServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        ++calls;
        std::lock_guard<std::mutex> lock(bodyMutex);
        lastBody = request.body;
        response.body = "ok";
      },
      limits);
  ASSERT_NE(server.Port(), 0);

  auto trickle = [](const std::string& bytes, std::chrono::milliseconds every) {
    std::vector<Step> steps;
    for (char c : bytes) steps.push_back({every, std::string(1, c)});
    return steps;
  };
  auto head = [](std::size_t length) {
    return "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  const auto tick = std::chrono::milliseconds(50);
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> dropped = {
      {"head a byte at a time", trickle("GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " +
                                            std::string(40, 'p') + "\r\n\r\n",
                                        tick)},
      {"body a byte at a time", [&] {
         std::vector<Step> steps{{tick, head(100000)}};
         for (const Step& step : trickle(std::string(100, 'b'), tick)) steps.push_back(step);
         return steps;
       }()},
      {"fast start, then a trickle", [&] {
         std::vector<Step> steps{{tick, head(100000) + std::string(50000, 'b')}};
         for (const Step& step : trickle(std::string(100, 'b'), tick)) steps.push_back(step);
         return steps;
       }()},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.name);
    Paced paced = SendPaced(server.Port(), c.steps);
    EXPECT_TRUE(paced.cutShort);
    EXPECT_EQ(StatusOf(paced.exchange.reply), 0) << paced.exchange.reply;
  }
  EXPECT_EQ(calls.load(), 0);

  // A body that keeps its pace arrives whole, however long it takes in total.
  std::vector<Step> steady{{tick, head(12000)}};
  for (int i = 0; i < 12; ++i) {
    steady.push_back({std::chrono::milliseconds(100), std::string(1000, 'a' + i)});
  }
  Paced paced = SendPaced(server.Port(), steady);
  EXPECT_FALSE(paced.cutShort);
  EXPECT_EQ(StatusOf(paced.exchange.reply), 200);
  std::lock_guard<std::mutex> lock(bodyMutex);
  EXPECT_EQ(lastBody.size(), 12000u);
  EXPECT_EQ(lastBody.substr(11000), std::string(1000, 'l'));
}

// Open connections are capped per client address and in total; the newest beyond a
// cap gets a 503 at once, and this machine's own address keeps a share of its own.
TEST(HttpServerTest, ConnectionCapsRefuseTheNewest) {
  HttpServerLimits limits;
  limits.maxConnections = 6;
  limits.maxConnectionsPerAddress = 2;
  limits.loopbackReserve = 2;
  RunningServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; },
                       limits);
  ASSERT_NE(server.Port(), 0);
  const std::uint16_t port = server.Port();
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string busy = R"({"ok":false,"error":"Too many connections; try again shortly."})";

  asio::io_context context;
  std::vector<tcp::socket> idle;  // connections that never send a request
  // True when the server keeps the new connection open (it was not refused).
  auto hold = [&](const char* from) {
    idle.push_back(Connect(context, port, from));
    return ReadWithin(idle.back(), std::chrono::milliseconds(200)).empty();
  };
  EXPECT_TRUE(hold("127.0.0.2"));
  EXPECT_TRUE(hold("127.0.0.2"));
  Exchange third = Talk(port, "", false, std::chrono::seconds(5), "127.0.0.2");
  EXPECT_EQ(StatusOf(third.reply), 503);
  EXPECT_EQ(BodyAfterHead(third.reply), busy);
  EXPECT_NE(third.reply.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(third.closed);

  // Other devices fill what is not kept for this machine (6 - 2).
  EXPECT_TRUE(hold("127.0.0.3"));
  EXPECT_TRUE(hold("127.0.0.3"));
  EXPECT_EQ(StatusOf(Talk(port, request, false, std::chrono::seconds(5), "127.0.0.4").reply), 503);
  // The engine's own window still gets through.
  EXPECT_EQ(StatusOf(Talk(port, request).reply), 200);
  // The total holds for this machine too (the connection just answered may still
  // count for a moment, so one or two more fit).
  int accepted = 0;
  bool refused = false;
  for (int i = 0; i < 3 && !refused; ++i) {
    if (hold("127.0.0.1")) {
      ++accepted;
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(accepted, 1);

  // Places come back as connections close.
  idle.clear();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    status = StatusOf(Talk(port, request, false, std::chrono::seconds(5), "127.0.0.2").reply);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

#if !defined(_WIN32)
// Lowers this process's descriptor limit so only about `spare` more can be opened.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    struct rlimit scarce = saved_;
    scarce.rlim_cur = static_cast<rlim_t>(lowestFree) + spare;
    ::setrlimit(RLIMIT_NOFILE, &scarce);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ = {};
};

// Running out of descriptors while accepting and starting connection threads refuses
// connections; the process lives on and serves again once descriptors are free.
TEST(HttpServerTest, KeepsServingWhenDescriptorsRunOut) {
  HttpServerLimits limits;
  limits.maxConnections = 1000;  // no cap to hide behind
  limits.maxConnectionsPerAddress = 1000;
  RunningServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; },
                       limits);
  ASSERT_NE(server.Port(), 0);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.Port());
  asio::io_context context;
  tcp::socket first(context);  // Asio's own descriptors for the clients, made in time
  std::vector<tcp::socket> clients;
  {
    ScopedDescriptorLimit scarce(24);
    for (int i = 0; i < 40; ++i) {
      tcp::socket client(context);
      boost::system::error_code ec;
      client.open(tcp::v4(), ec);
      if (!ec) client.connect(endpoint, ec);
      if (ec) break;
      clients.push_back(std::move(client));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(clients.size(), 3u);
  clients.clear();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    status = StatusOf(Talk(server.Port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").reply);
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
}

// A file that exists but cannot be opened is a 500 whose message names no path.
TEST(HttpServerTest, UnreadableFileErrorNamesNoPath) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("quarlo-secret-" + std::to_string(std::random_device{}()) + ".html"))
                         .string();
  std::ofstream(path) << "<!doctype html>";
  HttpResponse response;
  std::string message;
  {
    ScopedDescriptorLimit none(0);
    try {
      ServeFile(path, "text/html; charset=utf-8", response);
    } catch (const std::exception& error) {
      message = error.what();
    }
  }
  std::filesystem::remove(path);
  EXPECT_EQ(message, "Could not read the requested file.");
}
#endif

TEST(HttpServerTest, ShutdownDoesNotWaitForIdleClients) {
  RunningServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; });
  ASSERT_NE(server.Port(), 0);
  asio::io_context context;
  tcp::socket idle(context);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = std::chrono::steady_clock::now();
  server.Release();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// The server goes away only once no handler runs: a long handler is waited for,
// however long it takes, while a reply its client never reads is cut after a grace.
TEST(HttpServerTest, ShutdownWaitsForEveryHandler) {
  std::atomic<bool> handlerRunning{false};
  std::promise<void> entered;
  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    if (request.path == "/slow") {
      handlerRunning = true;
      entered.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(8));
      response.body = "done";
      handlerRunning = false;
      return;
    }
    response.body.assign(64 * 1024 * 1024, 'x');
  });
  ASSERT_NE(server.Port(), 0);
  asio::io_context context;
  tcp::socket unread = Connect(context, server.Port());
  asio::write(unread, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: h\r\n\r\n")));
  tcp::socket slow = Connect(context, server.Port());
  asio::write(slow, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto started = std::chrono::steady_clock::now();
  server.Release();
  EXPECT_FALSE(handlerRunning.load());
  // The unread reply did not hold shutdown for its write timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(HttpServerTest, FileBodiesStreamIntactAndErrorsBecome500) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("quarlo-http-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".bin")).string();
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;

  RunningServer server([&](const HttpRequest& request, HttpResponse& response) {
    if (request.path == "/boom") throw std::runtime_error("disk \"gone\"");
    response.contentType = "application/octet-stream";
    response.bodyFile = platform::ReadOnlyFile::Open(path);
  });
  ASSERT_NE(server.Port(), 0);
  Exchange file = Talk(server.Port(), "GET /f HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(file.reply.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(BodyAfterHead(file.reply) == bytes);

  Exchange boom = Talk(server.Port(), "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusOf(boom.reply), 500);
  // What went wrong inside stays inside: the reply names nothing of it.
  EXPECT_EQ(BodyAfterHead(boom.reply).find("disk"), std::string::npos);
  EXPECT_NE(BodyAfterHead(boom.reply).find("Something went wrong"), std::string::npos);
  std::filesystem::remove(path);
}

// The head check sees a request before its body: a refusal goes out without the
// body ever being read, and a lowered limit holds for bodies of known length and for
// chunked ones alike.
TEST(HttpServerTest, HeadCheckRefusesBeforeTheBodyAndLowersItsLimit) {
  std::atomic<int> handled{0};
  RunningServer server(
      [&](const HttpRequest& request, HttpResponse& response) {
        ++handled;
        response.body = "got " + request.body;
      },
      {},
      [](const HttpRequest& head, HttpResponse& refusal, std::size_t& bodyLimit) {
        if (head.path == "/refuse") {
          SendJsonError("Not you.", 401, refusal);
          return false;
        }
        if (head.path == "/small") bodyLimit = 10;
        return true;
      });
  ASSERT_NE(server.Port(), 0);
  // Only the head of a large body is sent: the refusal must not wait for the rest.
  Exchange refused = Talk(server.Port(),
                          "POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n",
                          false, std::chrono::seconds(5));
  EXPECT_EQ(StatusOf(refused.reply), 401);
  EXPECT_NE(refused.reply.find("Not you."), std::string::npos);

  struct Case {
    const char* request;
    int status;
  } cases[] = {
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789", 200},
      {"POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789A", 413},
      {"POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n01234567\r\n8\r\n89ABCDEF\r\n0\r\n\r\n",
       413},
      {"POST /other HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n0123456789A", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(Talk(server.Port(), c.request).reply), c.status) << c.request;
  }
  EXPECT_EQ(handled.load(), 2);
}

// Bodies held in memory at once have one budget over every connection: past it a
// sender is answered 503, and the room comes back when a body is let go.
TEST(HttpServerTest, BodiesHeldAtOnceShareOneBudget) {
  HttpServerLimits limits;
  limits.maxHeldBodyBytes = 1000;
  RunningServer server([](const HttpRequest&, HttpResponse& response) { response.body = "ok"; },
                       limits);
  ASSERT_NE(server.Port(), 0);
  auto post = [](std::size_t length, bool whole) {
    std::string text = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                       std::to_string(length) + "\r\n\r\n";
    return text + std::string(whole ? length : 100, 'b');
  };
  asio::io_context context;
  auto slow = std::make_unique<tcp::socket>(Connect(context, server.Port(), "127.0.0.2"));
  // The slow sender's body is counted once its head is read, before the server asks
  // for the body.
  asio::write(*slow, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: h\r\n"
                                              "Expect: 100-continue\r\nContent-Length: 800\r\n\r\n")));
  ASSERT_EQ(StatusOf(ReadWithin(*slow, std::chrono::seconds(10))), 100);
  asio::write(*slow, asio::buffer(std::string(100, 'b')));
  EXPECT_EQ(StatusOf(Talk(server.Port(), post(300, true)).reply), 503);
  EXPECT_EQ(StatusOf(Talk(server.Port(), post(200, true)).reply), 200);

  slow.reset();  // the slow sender goes away and its body with it
  int again = 0;
  for (int attempt = 0; attempt < 50 && again != 200; ++attempt) {
    again = StatusOf(Talk(server.Port(), post(300, true)).reply);
    if (again != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(again, 200);
}

using HttpApiThreadTest = ApiTest;

// Holds a listening socket on each port so the engine cannot bind it.
std::vector<std::unique_ptr<tcp::acceptor>> HoldPorts(asio::io_context& context,
                                                      std::uint16_t first, int count) {
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  for (int i = 0; i < count; ++i) {
    auto acceptor = std::make_unique<tcp::acceptor>(context);
    boost::system::error_code ec;
    acceptor->open(tcp::v4(), ec);
    acceptor->bind(tcp::endpoint(asio::ip::address_v4::any(), first + i), ec);
    if (ec) return {};
    acceptor->listen(8, ec);
    held.push_back(std::move(acceptor));
  }
  return held;
}

// Holds `count` consecutive ports of a random free run in 19100..19899; `first` is
// the run's first port. Empty when no free run was found.
std::vector<std::unique_ptr<tcp::acceptor>> HoldFreePorts(asio::io_context& context, int count,
                                                          std::uint16_t& first) {
  std::mt19937 random(std::random_device{}());
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  for (int attempt = 0; attempt < 20 && held.empty(); ++attempt) {
    first = static_cast<std::uint16_t>(19100 + random() % 800);
    held = HoldPorts(context, first, count);
  }
  return held;
}

TEST_F(HttpApiThreadTest, TakenPortMovesToTheNextOne) {
  asio::io_context context;
  std::uint16_t first = 0;
  std::vector<std::unique_ptr<tcp::acceptor>> held = HoldFreePorts(context, 1, first);
  ASSERT_FALSE(held.empty());

  TPodcastApiThread& api = Api(first);
  api.Start();
  ASSERT_TRUE(api.WaitUntilListening(5000));
  ASSERT_GT(api.Port(), first);
  std::string port = std::to_string(api.Port());
  Exchange state = Talk(api.Port(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                        "\r\n\r\n");
  EXPECT_EQ(StatusOf(state.reply), 200);
  EXPECT_EQ(BodyAfterHead(state.reply), db_->StateJson());
  // The Host check follows the port actually served.
  Exchange oldPort = Talk(api.Port(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                          std::to_string(first) + "\r\n\r\n");
  EXPECT_EQ(StatusOf(oldPort.reply), 403);
}

TEST_F(HttpApiThreadTest, GivesUpAfterSixteenTakenPorts) {
  asio::io_context context;
  std::uint16_t first = 0;
  std::vector<std::unique_ptr<tcp::acceptor>> held = HoldFreePorts(context, TPodcastApiThread::kPortAttempts, first);
  ASSERT_FALSE(held.empty());
  TPodcastApiThread& api = Api(first);
  api.Start();
  EXPECT_FALSE(api.WaitUntilListening(5000));
  EXPECT_EQ(api.Port(), first + TPodcastApiThread::kPortAttempts);
  api.StopServer();
  api.Join();
}

}  // namespace
}  // namespace quarlo::testing
