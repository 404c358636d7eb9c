// The HTTP server against what a hostile local program may send: fields too large for the
// parser, contradictory framing, slow bodies, idle connections, floods of requests whose
// handlers block, handlers that throw and threads that can't be started.
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "web/request_reader.hpp"

namespace lumaro {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::eventually;

struct Answer {
  int status = 0;  // 0: the server closed the connection without an answer
  std::string head;
  std::string body;
  bool timedOut = false;  // the server neither answered nor closed within 20 s
};

/** One client connection, blocking, with a guard on every read so that a server that never
 *  answers fails the test instead of hanging it. */
class Client {
 public:
  explicit Client(unsigned short port) : socket_(ioc_) {
    socket_.connect({net::ip::make_address_v4("127.0.0.1"), port});
  }

  void send(const std::string& bytes) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
  }

  /** Reads until the server closes the connection, for at most 20 s. */
  Answer readAll() {
    std::string raw;
    Answer a;
    a.timedOut = !readUntilClosed(raw, 20s);
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.size() >= 12 && end != std::string::npos) {
      a.status = std::stoi(raw.substr(9, 3));
      a.head = raw.substr(0, end);
      a.body = raw.substr(end + 4);
    }
    return a;
  }

  /** Reads one answer with a Content-Length body, for at most 20 s; status 0 when none came
   *  whole (closed or too slow). Bytes past the answer are kept for the next one. */
  Answer readOne() {
    Answer a;
    bool whole = false;
    char buffer[16384];
    std::function<void()> readMore = [&] {
      if ((whole = takeAnswer(a))) return;
      socket_.async_read_some(net::buffer(buffer),
                              [&](boost::system::error_code ec, std::size_t n) {
                                pending_.append(buffer, n);
                                if (!ec) readMore();
                              });
    };
    readMore();
    ioc_.restart();
    ioc_.run_for(20s);
    if (!whole) {
      a = {};
      a.timedOut = true;
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
    }
    return a;
  }

  /** Whether the server has closed this connection (reading ends within a moment). */
  bool closedByServer() {
    std::string ignored;
    return readUntilClosed(ignored, 200ms);
  }

 private:
  /** Whether the connection ended (closed or reset) within `limit`. */
  bool readUntilClosed(std::string& raw, std::chrono::milliseconds limit) {
    bool ended = false;
    char buffer[16384];
    std::function<void()> readMore = [&] {
      socket_.async_read_some(net::buffer(buffer),
                              [&](boost::system::error_code ec, std::size_t n) {
                                raw.append(buffer, n);
                                if (ec) {
                                  ended = true;
                                  return;
                                }
                                readMore();
                              });
    };
    readMore();
    ioc_.restart();
    ioc_.run_for(limit);
    const bool endedInTime = ended;
    if (!ended) {
      // Cancel the pending read and let its handler run before `buffer` goes away.
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
    }
    return endedInTime;
  }

  bool takeAnswer(Answer& a) {
    const std::size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = pending_.substr(0, end);
    const std::size_t length = head.find("Content-Length: ");
    if (length == std::string::npos) return false;
    const std::size_t size = std::stoul(head.substr(length + 16));
    if (pending_.size() < end + 4 + size) return false;
    a.status = std::stoi(head.substr(9, 3));
    a.head = head;
    a.body = pending_.substr(end + 4, size);
    pending_.erase(0, end + 4 + size);
    return true;
  }

  net::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;  // bytes read past the last answer taken
};

std::string request(const std::string& method, const std::string& extraHeaders = "",
                    const std::string& body = "") {
  std::string r = method + " /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "Connection: close\r\n\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits = {}, PeerCheck peerCheck = platform::loopbackPeerOwner) {
    auto listener = std::move(LoopbackListener::bind("0")).value();
    port_ = listener->port();
    server_ = std::make_unique<HttpServer>(
        std::move(listener),
        [this](const HttpRequest& r, const Context& ctx) {
          ++calls_;
          return handler_ ? handler_(r, ctx) : HttpResponse{200, {}, "hello"};
        },
        std::move(limits), std::move(peerCheck));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }

  void TearDown() override {
    if (server_) server_->shutdown(2s);
    if (serving_.joinable()) serving_.join();
  }

  Answer ask(const std::string& bytes) {
    Client c(port_);
    c.send(bytes);
    return c.readAll();
  }

  std::function<HttpResponse(const HttpRequest&, const Context&)> handler_;
  std::atomic<int> calls_{0};
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  unsigned short port_ = 0;
};

TEST_F(HttpServerTest, HeadersBeyondTheLimitAre431AndTheServerGoesOn) {
  start();
  const struct {
    const char* name;
    std::string headers;
  } cases[] = {
      {"a value of 65,534 bytes", "X-Big: " + std::string(65534, 'v') + "\r\n"},
      {"a name of 65,534 bytes", std::string(65534, 'n') + ": v\r\n"},
      {"a value of 65,536 bytes", "X-Big: " + std::string(65536, 'v') + "\r\n"},
      {"many small fields",
       [] {
         std::string h;
         for (int i = 0; i < 2000; ++i)
           h += "X-F" + std::to_string(i) + ": 0123456789\r\n";
         return h;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(request("GET", c.headers)).status, 431);
  }
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(ask(request("GET")).status, 200);
}

TEST_F(HttpServerTest, ContradictoryFramingAndDuplicateHostAre400) {
  start();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Content-Length, then chunked",
       "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
       "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
      {"chunked, then Content-Length",
       "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 4\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"},
      {"another encoding with Content-Length",
       "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: 4\r\n\r\nabcd"},
      {"an encoding that does not end in chunked",
       "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nabcd"},
      {"two Host fields",
       "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n"},
      {"two different lengths",
       "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
       "Content-Length: 5\r\n\r\nabcde"},
      {"not HTTP", "HELLO\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = ask(c.bytes);
    EXPECT_EQ(a.status, 400);
    EXPECT_FALSE(a.timedOut);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(HttpServerTest, HeadAnswersWithoutABody) {
  start();
  const Answer get = ask(request("GET"));
  const Answer head = ask(request("HEAD"));
  EXPECT_EQ(get.body, "hello");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.head.find("Content-Length: 5"), std::string::npos) << head.head;
}

TEST_F(HttpServerTest, ASlowBodyEndsTheConnection) {
  HttpLimits limits;
  limits.bodyTimeout = 300ms;
  start(limits);
  Client slow(port_);
  slow.send(
      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789");
  const Answer a = slow.readAll();
  EXPECT_FALSE(a.timedOut);
  EXPECT_TRUE(a.status == 0 || a.status == 408) << a.status;
  EXPECT_EQ(calls_, 0);
}

TEST_F(HttpServerTest, IdleConnectionsMakeRoomForNewOnes) {
  HttpLimits limits;
  limits.connections = 4;
  limits.headerTimeout = 60s;  // idle connections are not ended by their time limit here
  start(limits);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    // A partial header: the connection is open and says nothing more.
    idle.back()->send("GET / HTTP/1.1\r\n");
  }
  EXPECT_EQ(ask(request("GET")).status, 200);
  int closed = 0;
  for (auto& c : idle)
    closed += c->closedByServer() ? 1 : 0;
  // At most `connections` stay open, the new request's included.
  EXPECT_GE(closed, 10 + 1 - limits.connections);
}

TEST_F(HttpServerTest, ConnectionsStuckInABodyMakeRoomForTheNewestOne) {
  HttpLimits limits;
  limits.connections = 4;
  // Neither time limit ends the stuck connections here: only making room can.
  limits.headerTimeout = 60s;
  limits.bodyTimeout = 60s;
  start(limits);
  // A header that promises a body, then nothing: every place is taken by a connection that is
  // past its header.
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 10; ++i) {
    stuck.push_back(std::make_unique<Client>(port_));
    stuck.back()->send(
        "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n01");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  const auto asked = std::chrono::steady_clock::now();
  const Answer page = ask(request("GET"));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.timedOut);
  std::printf(
      "the page's request with %zu stuck connections: status %d after %lld ms\n", stuck.size(),
      page.status,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  int closed = 0;
  for (auto& c : stuck)
    closed += c->closedByServer() ? 1 : 0;
  EXPECT_GE(closed, 10 + 1 - static_cast<int>(limits.connections));
  // The oldest went first: the newest stuck connection still has its place.
  EXPECT_FALSE(stuck.back()->closedByServer());
  EXPECT_EQ(calls_, 1);
}

TEST_F(HttpServerTest, ChunkLinesAndTrailersBeyondTheHeaderLimitAreRefused) {
  start();
  const std::string head =
      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  const std::string mib(1 << 20, 'e');
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"an extension of 1 MiB", head + "1;" + mib + "\r\na\r\n0\r\n\r\n", 400},
      {"extensions of 1 MiB on the last chunk", head + "1\r\na\r\n0;" + mib + "\r\n\r\n", 431},
      {"a trailer field of 1 MiB", head + "1\r\na\r\n0\r\nX-T: " + mib + "\r\n\r\n", 431},
      {"many small trailer fields",
       [&] {
         std::string t = head + "1\r\na\r\n0\r\n";
         for (int i = 0; i < 2000; ++i)
           t += "X-F" + std::to_string(i) + ": 0123456789\r\n";
         return t + "\r\n";
       }(),
       431},
      {"a short extension and trailer", head + "1;x=y\r\na\r\n0\r\nX-T: v\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = ask(c.bytes);
    EXPECT_EQ(a.status, c.status);
    EXPECT_FALSE(a.timedOut);
  }
  EXPECT_EQ(calls_, 1);
}

TEST_F(HttpServerTest, BlockingHandlersRunOnABoundedPool) {
  HttpLimits limits;
  limits.handlerThreads = 3;
  limits.queuedRequests = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  handler_ = [&](const HttpRequest&, const Context&) {
    const int now = ++running;
    for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    --running;
    return HttpResponse{200, {}, "done"};
  };
  start(limits);
  constexpr int kRequests = 12;
  std::vector<int> statuses(kRequests, -1);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      statuses[i] = ask(request("GET")).status;
      ++answered;
    });
  }
  // Beyond three running and two waiting, requests are refused at once, not held.
  EXPECT_TRUE(eventually([&] { return answered == kRequests - 5; }));
  EXPECT_EQ(running, 3);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(mostRunning, 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), kRequests - 5);
}

// Each answered request leaves the connection waiting for the next one while it watches for
// the client hanging up; a watch of an earlier request must neither hold up nor cancel the
// requests that follow on the same connection.
TEST_F(HttpServerTest, RequestsOnOneConnectionFollowOneAnother) {
  handler_ = [](const HttpRequest& r, const Context& ctx) {
    return HttpResponse{ctx.done() ? 499 : 200, {}, r.target};
  };
  start();
  Client c(port_);
  for (int i = 0; i < 300; ++i) {
    const std::string target = "/api/state?" + std::to_string(i);
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const Answer a = c.readOne();
    ASSERT_FALSE(a.timedOut) << "request " << i << " was never answered";
    ASSERT_EQ(a.status, 200) << "request " << i;
    ASSERT_EQ(a.body, target);
  }
}

// The same watch on connections of one request each, as a browser's or a script's.
TEST_F(HttpServerTest, OneRequestConnectionsAreAllAnswered) {
  start();
  for (int i = 0; i < 300; ++i) {
    const Answer a = ask(request("GET"));
    ASSERT_FALSE(a.timedOut) << "request " << i << " was never answered";
    ASSERT_EQ(a.status, 200) << "request " << i;
  }
}

TEST_F(HttpServerTest, AClientThatHangsUpCancelsItsRequest) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  handler_ = [&](const HttpRequest&, const Context& ctx) {
    started = true;
    ctx.sleepFor(30s);
    cancelled = ctx.done();
    return HttpResponse{200, {}, "late"};
  };
  start();
  {
    Client c(port_);
    c.send(request("GET"));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
}

TEST_F(HttpServerTest, FailuresInsideARequestBecomeAnswers) {
  std::atomic<bool> noThreads{false};
  HttpLimits limits;
  limits.startThread = [&noThreads](std::function<void()> body) {
    if (noThreads) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  };
  handler_ = [](const HttpRequest& r, const Context&) -> HttpResponse {
    if (r.path == "/throw") throw std::runtime_error("handler failed");
    return HttpResponse{200, {}, "ok"};
  };
  start(limits);
  EXPECT_EQ(ask("GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status, 500);
  EXPECT_EQ(ask(request("GET")).status, 200);

  // A server that can't start a thread for a handler answers 503 and keeps serving.
  server_->shutdown(2s);
  serving_.join();
  noThreads = true;
  start(limits);
  EXPECT_EQ(ask(request("GET")).status, 503);
  noThreads = false;
  EXPECT_EQ(ask(request("GET")).status, 200);
}

TEST_F(HttpServerTest, EachConnectionIsCheckedForItsOwnerOnceAndOtherUsersAreRefused) {
  // What the server asks about each connection, and what the handler then hears.
  std::mutex mu;
  std::vector<platform::LoopbackConnection> asked;
  platform::PeerOwner answer = platform::PeerOwner::kOtherUser;
  std::atomic<int> heardUnknown{0};
  handler_ = [&](const HttpRequest& r, const Context&) {
    if (r.peer == platform::PeerOwner::kUnknown) ++heardUnknown;
    return HttpResponse{200, {}, "hello"};
  };
  start({}, [&](const platform::LoopbackConnection& ends) {
    std::lock_guard lock(mu);
    asked.push_back(ends);
    return answer;
  });

  // Another user's requests never reach the handler, not even the second on a connection.
  Client other(port_);
  other.send(
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const Answer refused = other.readAll();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "This page belongs to another user of this computer.\n");
  EXPECT_EQ(calls_.load(), 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    // The ends as the server sees them: its own port, and the client's port on loopback.
    EXPECT_EQ(asked[0].localPort, port_);
    EXPECT_EQ((asked[0].localAddress), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ((asked[0].remoteAddress), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_NE(asked[0].remotePort, 0);
    EXPECT_NE(asked[0].remotePort, port_);
    answer = platform::PeerOwner::kUnknown;
  }
  // One the system can't name reaches the handler, which hears so.
  EXPECT_EQ(ask(request("GET")).status, 200);
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_EQ(heardUnknown.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(HttpServerTest, TheSystemNamesThisTestAsTheUserWhoRunsTheServer) {
  std::atomic<int> heardThisUser{0};
  handler_ = [&](const HttpRequest& r, const Context&) {
    if (r.peer == platform::PeerOwner::kThisUser) ++heardThisUser;
    return HttpResponse{200, {}, "hello"};
  };
  start();
  EXPECT_EQ(ask(request("GET")).status, 200);
  // Wine may leave the owner of a socket unnamed (see the platform layer's tests), never
  // misnamed.
  if (!testing::underWine()) EXPECT_EQ(heardThisUser.load(), 1);
}

// The fuzzer reads requests from bytes at hand rather than a socket; it must refuse and accept
// exactly what a connection does, or it would fuzz a path the server never takes.
// A connection still open when the server stops (its answer sent, the client silent) must not
// keep the server alive: everything it holds, the handler among it, is let go once serve() ends.
TEST(HttpServerStop, ConnectionsStillOpenLetTheServerGo) {
  auto listener = std::move(LoopbackListener::bind("0")).value();
  const unsigned short port = listener->port();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = token;
  auto server = std::make_unique<HttpServer>(
      std::move(listener), [token = std::move(token)](const HttpRequest&, const Context&) {
        return HttpResponse{200, {}, "hello"};
      });
  std::thread serving([&] { (void)server->serve(); });
  // One client that reads its answer and stays, one that sent half a header and stays.
  Client answered(port);
  answered.send(request("GET"));
  EXPECT_EQ(answered.readOne().status, 200);
  Client halfway(port);
  halfway.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::this_thread::sleep_for(100ms);  // the server has taken both connections
  server->shutdown(100ms);
  serving.join();
  server.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(ReadRequestTest, AgreesWithTheServer) {
  const HttpLimits limits;
  const std::string big(70000, 'b');
  const struct {
    const char* name;
    std::string bytes;
    int refusal;  // -1: read as a request
  } cases[] = {
      {"a plain GET", "GET /api/state?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n", -1},
      {"a chunked POST",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       -1},
      {"a header cut short", "GET / HTTP/1.1\r\nHost: h\r\n", 0},
      {"a body cut short", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", 0},
      {"a value of 65,534 bytes", "GET / HTTP/1.1\r\nX: " + std::string(65534, 'v') + "\r\n\r\n",
       431},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a length beside an encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nabcd\r\n0\r\n\r\n",
       400},
      {"an encoding that is not chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabcd", 400},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"a chunk extension beyond the header limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
           std::string(20000, 'e') + "\r\na\r\n0\r\n\r\n",
       400},
      {"a trailer beyond the header limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: " +
           std::string(20000, 't') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = readRequest(c.bytes, limits);
    if (c.refusal < 0) {
      ASSERT_TRUE(std::holds_alternative<HttpRequest>(read));
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(read));
      EXPECT_EQ(std::get<int>(read), c.refusal);
    }
  }
  const auto get = std::get<HttpRequest>(
      readRequest("GET /api/state?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n", limits));
  EXPECT_EQ(get.path, "/api/state");
  EXPECT_EQ(get.queryParam("x"), "A");
  const auto chunked = std::get<HttpRequest>(readRequest(
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      limits));
  EXPECT_EQ(chunked.body, "abc");
  const auto large = std::get<HttpRequest>(
      readRequest("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n" + big, limits));
  EXPECT_TRUE(large.bodyTooLarge);
}

}  // namespace
}  // namespace lumaro
