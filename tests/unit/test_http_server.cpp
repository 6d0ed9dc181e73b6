// The HTTP server on loopback, driven with raw sockets: normal requests, truncated,
// oversized and malformed ones, silent clients, streamed files, handler failures, and
// the API thread's move to the next port when one is taken.
#include <utility>  // before Asio, whose coroutine header needs std::exchange
#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "http/server.h"
#include "test_api_fixture.h"

namespace quarlo::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends the bytes, then reads until the server closes (or the deadline passes).
struct Exchange {
  std::string reply;
  bool closed = false;  // the server ended the connection before the deadline
};

Exchange Talk(std::uint16_t port, const std::string& bytes, bool closeAfterSend = false,
              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
  if (closeAfterSend) return {};
  Exchange result;
  std::array<char, 65536> buffer;
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      result.reply.append(buffer.data(), n);
      if (ec) {
        result.closed = true;
        return;
      }
      readMore();
    });
  };
  readMore();
  context.run_for(deadline);
  return result;
}

int StatusOf(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}
std::string BodyAfterHead(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// A server on a free 19xxx port, serving on its own thread.
class RunningServer {
 public:
  RunningServer(HttpServer::Handler handler, HttpServerLimits limits = {})
      : server_(std::make_unique<HttpServer>(std::move(handler), limits)) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      std::uint16_t port = static_cast<std::uint16_t>(19100 + random() % 800);
      std::promise<bool> listening;
      auto ready = listening.get_future();
      thread_ = std::thread([&, port] {
        try {
          server_->Serve(port, [&] { listening.set_value(true); });
        } catch (const std::exception&) {
          listening.set_value(false);
        }
      });
      if (ready.get()) {
        port_ = port;
      } else {
        thread_.join();
      }
    }
  }
  ~RunningServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  HttpServer& Server() { return *server_; }
  void Release() {
    server_->Stop();
    thread_.join();
    server_.reset();
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

TEST(HttpServerTest, ServesOneRequestPerConnection) {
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
  EXPECT_TRUE(post.closed);
  EXPECT_EQ(StatusOf(post.reply), 201);
  EXPECT_EQ(BodyAfterHead(post.reply), "hello world");
  for (const char* line : {"Content-Type: text/plain\r\n", "Content-Length: 11\r\n",
                           "Connection: close\r\n", "X-Content-Type-Options: nosniff\r\n",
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
  EXPECT_EQ(BodyAfterHead(boom.reply), R"({"ok":false,"error":"disk \"gone\""})");
  std::filesystem::remove(path);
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
