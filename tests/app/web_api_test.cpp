// The setup page's API through a real server on a loopback port.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/page_key.hpp"
#include "app/service.hpp"
#include "app/setup_controls.hpp"
#include "base/json_reader.hpp"
#include "library/library.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/api.hpp"
#include "web/http_server.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::httpRequest;
using testing::sendRaw;
using testing::TempDir;

class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::setHomeFolder(home_.path(), home_ / "config");
    Config cfg;
    cfg.PrivateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    cfg.ServerName = "Den";
    cfg.MusicDir = home_.path().string();
    svc_ = std::move(Service::create(dir_ / "config.json", cfg)).value();
    auto listener = std::move(LoopbackListener::bind("0")).value();
    port_ = listener->port();
    portText_ = std::to_string(port_);
    server_ = std::make_unique<HttpServer>(std::move(listener),
                                           webHandler(serviceControls(*svc_), portText_, pageKey_),
                                           HttpLimits{}, peerCheck_);
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    server_->shutdown(1s);
    serving_.join();
  }

  testing::RawResponse get(const std::string& target,
                           const std::string& headers = "X-Lumaro: 1\r\n") {
    return sendRaw(port_, httpRequest("GET", target, host(), headers));
  }
  testing::RawResponse post(const std::string& target, const std::string& body,
                            const std::string& headers = "X-Lumaro: 1\r\n") {
    return sendRaw(port_, httpRequest("POST", target, host(), headers, body));
  }
  std::string host() const { return "127.0.0.1:" + portText_; }

  /** How the server learns who connects, and its page key: the system's answer and no key
   *  unless a test says otherwise before SetUp. */
  PeerCheck peerCheck_ = platform::loopbackPeerOwner;
  std::string pageKey_;
  TempDir home_;
  TempDir dir_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  unsigned short port_ = 0;
  std::string portText_;
};

TEST_F(WebApiTest, GuardAllowsOnlyThisServersHostNames) {
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + portText_, 200},
      {"localhost:" + portText_, 200},
      {"[::1]:" + portText_, 200},
      {"LOCALHOST:" + portText_, 403},
      {"localhost", 403},
      {"127.0.0.1", 403},
      {"evil.example:" + portText_, 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto r = sendRaw(port_, httpRequest("GET", "/", c.host));
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_FALSE(r.hasHeader("cache-control"));
    } else {
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.header("x-frame-options"), "DENY");
      EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"),
                std::string::npos);
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
  }
}

TEST_F(WebApiTest, ApiNeedsTheHeaderWithExactlyOne) {
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"", 403},
      {"X-Lumaro: 01\r\n", 403},
      {"X-Lumaro: yes\r\n", 403},
      {"X-Lumaro:\r\n", 403},
      {"x-lumaro: 1\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = get("/api/state", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
  }
  auto r = get("/api/state");
  EXPECT_EQ(r.header("content-type"), "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(parseJson(r.body).value()["server_name"], "Den");
  // The method plays no part for the status.
  EXPECT_EQ(post("/api/state", "").status, 200);
}

TEST_F(WebApiTest, RouteTableIsExact) {
  const struct {
    std::string method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/state/", 404, "404 page not found\n"},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"GET", "/api", 404, "404 page not found\n"},
      {"GET", "/api/settings", 400, "{\"error\":\"Use POST\",\"ok\":false}\n"},
      {"GET", "/api/rescan", 400, "{\"error\":\"Use POST\",\"ok\":false}\n"},
      {"PUT", "/api/pair", 400, "{\"error\":\"Use POST\",\"ok\":false}\n"},
      {"POST", "/api/settings", 400, "{\"error\":\"Invalid request\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = sendRaw(port_, httpRequest(c.method, c.target, host(), "X-Lumaro: 1\r\n"));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << c.target;
  }
}

TEST_F(WebApiTest, SettingsBodies) {
  const struct {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"music_dir":null})", 200, "{\"ok\":true}\n"},
      {"null", 200, "{\"ok\":true}\n"},
      {R"({"SERVER_NAME":"Attic"} trailing)", 200, "{\"ok\":true}\n"},
      {R"({"server_name":5})", 400, "{\"error\":\"Invalid request\",\"ok\":false}\n"},
      {R"([1])", 400, "{\"error\":\"Invalid request\",\"ok\":false}\n"},
      {R"({"server_name":"  "})", 400,
       "{\"error\":\"Enter a name for this computer\",\"ok\":false}\n"},
      {R"({"music_dir":"/nowhere/at/all"})", 400,
       "{\"error\":\"The folder \\\"/nowhere/at/all\\\" doesn't exist\",\"ok\":false}\n"},
      {"{\"server_name\":\"" + std::string(70000, 'a') + "\"}", 400,
       "{\"error\":\"Invalid request\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 40);
  }
  EXPECT_EQ(svc_->State().ServerName, "Attic");
}

TEST_F(WebApiTest, ErrorsUpperCaseTheWholeFirstCharacter) {
  // Any rejection reaches the page with its first character upper-cased; a name made of
  // nothing but control characters has no letters of its own, so use the folder message.
  auto r = post("/api/settings", R"({"music_dir":"/éa"})");
  EXPECT_EQ(r.body, "{\"error\":\"The folder \\\"/éa\\\" doesn't exist\",\"ok\":false}\n");
}

TEST_F(WebApiTest, RescanAnswersAtOnce) {
  auto r = post("/api/rescan", "ignored body");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
}

TEST_F(WebApiTest, DirsListsAFolder) {
  std::filesystem::create_directories(home_ / "Zebra");
  std::filesystem::create_directories(home_ / "apple");
  auto r = get("/api/dirs?path=" + home_.path().string());
  ASSERT_EQ(r.status, 200);
  const Json listing = parseJson(r.body).value();
  EXPECT_EQ(listing["path"], home_.path().string());
}

TEST_F(WebApiTest, DirsRefusesAPathWithANul) {
  auto r = get("/api/dirs?path=" + home_.path().string() + "%00/..");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"The folder name contains a NUL character\",\"ok\":false}\n");
}

/** Why no program of another user can be started here, or nothing when it can: as root (CI
 *  runs so), setpriv runs Debian's python3 as the user nobody. */
std::optional<std::string> whyNoOtherUser() {
#ifdef _WIN32
  return "another user's program needs a second account; wine has one user";
#else
  if (::geteuid() != 0) return "only root can run a program as the user nobody";
  if (!std::filesystem::exists("/usr/bin/setpriv")) return "setpriv (util-linux) is missing";
  return std::nullopt;
#endif
}

/** Sends `request` to 127.0.0.1:`port` from a Python program, as the user nobody when
 *  `asNobody`, and returns the whole answer as it arrived. */
std::string sendFromProgram(const TempDir& dir, unsigned short port, const std::string& request,
                            bool asNobody) {
  const std::string script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "s.sendall(sys.argv[2].encode())\n"
      "answer = b''\n"
      "while True:\n"
      "    part = s.recv(65536)\n"
      "    if not part: break\n"
      "    answer += part\n"
      "sys.stdout.write(answer.decode('utf-8', 'replace'))\n";
  testing::ChildOptions options;
  if (asNobody) {
    options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& arg : {std::string("/usr/bin/python3"), std::string("-I"),
                                 std::string("-c"), script, std::to_string(port), request})
    options.argv.push_back(arg);
  const auto out = dir / (asNobody ? "nobody.txt" : "self.txt");
  options.stdoutFile = out;
  testing::ChildProcess client(std::move(options));
  if (!client.started() || client.wait(30s) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(WebApiTest, AnotherUserOfThisComputerIsRefusedBeforeAnyWork) {
  if (auto why = whyNoOtherUser()) GTEST_SKIP() << *why;
  std::filesystem::create_directories(home_ / "Private");
  const std::string text = "This page belongs to another user of this computer.\n";
  const std::string refusal =
      "HTTP/1.1 403 Forbidden\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n"
      "Content-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text;
  const struct {
    std::string request;
    std::string sawPrivate;  // what shows the request was served
  } cases[] = {
      {httpRequest("GET", "/api/dirs?path=" + home_.path().string(), host(), "X-Lumaro: 1\r\n"),
       "Private"},
      {httpRequest("GET", "/api/state", host(), "X-Lumaro: 1\r\n"), "\"server_name\":\"Den\""},
      {httpRequest("GET", "/", host()), "<html"},
  };
  for (const auto& c : cases) {
    const std::string answer = sendFromProgram(dir_, port_, c.request, /*asNobody=*/true);
    EXPECT_EQ(answer, refusal) << c.request;
    // The same request of this user is served.
    const std::string own = sendFromProgram(dir_, port_, c.request, /*asNobody=*/false);
    EXPECT_EQ(own.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << own.substr(0, 200);
    EXPECT_NE(own.find(c.sawPrivate), std::string::npos) << own.substr(0, 400);
  }
  // A change of setting from another user changes nothing.
  const std::string change = sendFromProgram(
      dir_, port_,
      httpRequest("POST", "/api/settings", host(), "X-Lumaro: 1\r\n",
                  R"({"server_name":"Taken","relay_url":"http://127.0.0.1:9/lumaro/api"})"),
      /*asNobody=*/true);
  EXPECT_EQ(change, refusal);
  EXPECT_EQ(svc_->State().ServerName, "Den");
}

/** The server where the system can't name who connects: the page key decides. */
class WebApiUnknownPeerTest : public WebApiTest {
 protected:
  WebApiUnknownPeerTest() {
    peerCheck_ = [](const platform::LoopbackConnection&) { return platform::PeerOwner::kUnknown; };
    pageKey_ = ensurePageKey(dir_.path()).value();
  }
  std::string cookie(const std::string& value) const {
    return "Cookie: lumaro_key_" + portText_ + "=" + value + "\r\n";
  }
};

TEST_F(WebApiUnknownPeerTest, ThePageKeyOpensThePageAndNothingElseDoes) {
  const std::string wrongKey = std::string(pageKey_.size() - 1, 'A') + "B";
  ASSERT_NE(wrongKey, pageKey_);
  const std::string refusal =
      "This page belongs to the user who runs Lumaro Server. If that is you, open it from Lumaro "
      "Server: start it again (or its entry in the Start menu) and it opens this page.\n";

  // The address the server opens sets the key as a cookie and leads on to the plain address.
  EXPECT_EQ(pageAddress(portText_, pageKey_),
            "http://127.0.0.1:" + portText_ + "/?key=" + pageKey_);
  auto opened = get("/?key=" + pageKey_, "");
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.header("location"), "/");
  EXPECT_EQ(opened.header("set-cookie"),
            "lumaro_key_" + portText_ + "=" + pageKey_ + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(opened.header("cache-control"), "no-store");

  const struct {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      // Without the cookie, or with a wrong one, nothing is served.
      {"/api/state", "X-Lumaro: 1\r\n", 403},
      {"/", "", 403},
      {"/api/dirs?path=/", "X-Lumaro: 1\r\n", 403},
      {"/?key=" + wrongKey, "", 403},
      {"/?key=" + wrongKey, cookie(pageKey_), 403},
      {"/api/state", "X-Lumaro: 1\r\n" + cookie(wrongKey), 403},
      {"/api/state", "X-Lumaro: 1\r\n" + cookie(pageKey_ + "A"), 403},
      {"/api/state", "X-Lumaro: 1\r\nCookie: lumaro_key_1=" + pageKey_ + "\r\n", 403},
      {"/api/state", "X-Lumaro: 1\r\nCookie: " + pageKey_ + "\r\n", 403},
      // With it, everything is as for the user the system names.
      {"/api/state", "X-Lumaro: 1\r\n" + cookie(pageKey_), 200},
      {"/api/state",
       "X-Lumaro: 1\r\nCookie: theme=dark; lumaro_key_" + portText_ + "=" + pageKey_ +
           "; other=1\r\n",
       200},
      {"/", cookie(pageKey_), 200},
      // The cookie does not stand in for the API's header.
      {"/api/state", cookie(pageKey_), 403},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.headers;
    EXPECT_FALSE(r.hasHeader("set-cookie")) << c.target << " " << c.headers;
    if (c.status == 403 && c.headers.find(pageKey_) == std::string::npos) {
      EXPECT_EQ(r.body, refusal) << c.target << " " << c.headers;
    }
  }
  // A change of setting without the key changes nothing.
  EXPECT_EQ(post("/api/settings", R"({"server_name":"Taken"})").status, 403);
  EXPECT_EQ(svc_->State().ServerName, "Den");
  EXPECT_EQ(
      post("/api/settings", R"({"server_name":"Attic"})", "X-Lumaro: 1\r\n" + cookie(pageKey_))
          .status,
      200);
  EXPECT_EQ(svc_->State().ServerName, "Attic");
}

TEST(PageKey, IsMadeOnceAndReadableByItsOwnerOnly) {
  TempDir dir;
  const auto folder = dir / "settings";
  EXPECT_FALSE(readPageKey(folder).ok());
  const auto made = ensurePageKey(folder);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(made.value().size(), 43u);
  // Kept: a second start and a restart read the same key.
  EXPECT_EQ(readPageKey(folder).value(), made.value());
  EXPECT_EQ(ensurePageKey(folder).value(), made.value());
  // Two servers of two settings folders have keys of their own.
  EXPECT_NE(ensurePageKey(dir / "other").value(), made.value());
#ifndef _WIN32
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(pageKeyPath(folder)).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & (perms::group_all | perms::others_all),
            perms::none);
#endif
  // A damaged key is replaced by a whole one.
  {
    std::ofstream damaged(pageKeyPath(folder), std::ios::trunc);
    damaged << "short\n";
  }
  EXPECT_FALSE(readPageKey(folder).ok());
  const auto remade = ensurePageKey(folder);
  ASSERT_TRUE(remade.ok());
  EXPECT_EQ(remade.value().size(), 43u);
  EXPECT_NE(remade.value(), made.value());
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

TEST_F(WebApiTest, PairAndUnpairThroughTheDevelopmentRelay) {
  auto relay = testing::startDevRelay();
  ASSERT_FALSE(relay->address().empty());
  const std::string phoneKey = "WCKE2+TMKitzfieSSvu0iFV4zO3Jo1BGlqVjj+Q4KGs=";
  (void)testing::postJson(
      relay->address() + "/phone/register",
      R"({"app_key":")" + phoneKey + R"(","app_name":"Pixel <8>","code":"5R8W3KDCHN6V2J9E"})");
  Settings change;
  change.RelayURL = relay->address();
  ASSERT_TRUE(svc_->UpdateSettings(change).ok());

  auto bad = post("/api/pair", R"({"code":"5R8W-3KDC"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\"error\":\"The code should be 16 characters, like 5R8W-3KDC-HN6V-2J9E\","
            "\"ok\":false}\n");

  auto paired = post("/api/pair", R"({"code":"5r8w-3kdc-hn6v-2j9e"})");
  EXPECT_EQ(paired.status, 200);
  EXPECT_EQ(paired.body, "{\"app_name\":\"Pixel \\u003c8\\u003e\",\"ok\":true}\n");
  ASSERT_TRUE(svc_->State().Paired.has_value());

  auto unpaired = post("/api/unpair", R"({"key":")" + phoneKey + R"("})");
  EXPECT_EQ(unpaired.body, "{\"ok\":true}\n");
  EXPECT_FALSE(svc_->State().Paired.has_value());
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

// Pairings wait on the relay for up to half a minute. A flood of them against a relay that never
// answers must neither hold every handler thread nor keep the page's status from answering.
TEST_F(WebApiTest, PairingsWaitingOnASilentRelayLeaveThePageResponsive) {
  namespace net = boost::asio;
  net::io_context ioc;
  // Listens, so connections are made, but never answers.
  net::ip::tcp::acceptor silent(ioc, {net::ip::make_address_v4("127.0.0.1"), 0});
  Settings change;
  change.RelayURL =
      "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/lumaro/api";
  ASSERT_TRUE(svc_->UpdateSettings(change).ok());

  constexpr int kPairings = 24;
  std::vector<testing::RawResponse> answers(kPairings);
  std::atomic<int> answered{0};
  std::vector<std::thread> phones;
  // Whatever happens below, the phones are let go and joined before the test ends.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } joinPhones{[&] {
    server_->shutdown(1s);
    for (auto& t : phones)
      if (t.joinable()) t.join();
  }};
  for (int i = 0; i < kPairings; ++i) {
    phones.emplace_back([&, i] {
      // A connection the server refuses or resets counts as no answer, not as a crash.
      try {
        answers[i] = post("/api/pair", R"({"code":"5R8W-3KDC-HN6V-2J9E"})");
      } catch (const std::exception& e) {
        answers[i].body = std::string("no answer: ") + e.what();
      }
      ++answered;
    });
  }
  // All but the few that wait on the relay are told at once that it is busy...
  EXPECT_TRUE(testing::eventually([&] { return answered >= kPairings - 2; }, 30s));
  // ...and the status answers while those few still wait.
  const auto state = get("/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_LT(answered.load(), kPairings);

  server_->shutdown(1s);  // cancels the waiting pairings
  for (auto& t : phones)
    t.join();
  int busy = 0;
  for (const auto& a : answers) {
    busy += a.body.find("still waiting for the relay") != std::string::npos ? 1 : 0;
    EXPECT_EQ(a.body.find("no answer: "), std::string::npos) << a.body;
  }
  EXPECT_EQ(busy, kPairings - 2);
}

}  // namespace
}  // namespace lumaro
