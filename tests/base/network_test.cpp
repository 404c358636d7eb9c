// Who holds the far end of a loopback connection: a socket of this test program is this user's,
// one of a program run as the user nobody is another user's, one that nobody holds any longer
// or that does not exist is unknown.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "base/platform/network.hpp"
#include "tests/support/child_process.hpp"

namespace lumaro {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using platform::PeerOwner;

platform::LoopbackConnection endsOf(const tcp::socket& accepted) {
  platform::LoopbackConnection ends;
  ends.localAddress = accepted.local_endpoint().address().to_v4().to_bytes();
  ends.localPort = accepted.local_endpoint().port();
  ends.remoteAddress = accepted.remote_endpoint().address().to_v4().to_bytes();
  ends.remotePort = accepted.remote_endpoint().port();
  return ends;
}

/** A listener on a free loopback port. */
struct Loopback {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

TEST(LoopbackPeerOwner, ASocketOfThisProgramIsThisUsers) {
  Loopback loopback;
  tcp::socket client(loopback.ioc);
  client.connect(loopback.acceptor.local_endpoint());
  tcp::socket accepted = loopback.acceptor.accept();
  const auto ends = endsOf(accepted);
  if (testing::underWine()) {
    // Wine finds a socket's process by the descriptors the process holds, and a Windows socket's
    // descriptor lives in wine's server until the program first uses it: the owner may then go
    // unnamed, never misnamed.
    EXPECT_NE(platform::loopbackPeerOwner(ends), PeerOwner::kOtherUser);
  } else {
    EXPECT_EQ(platform::loopbackPeerOwner(ends), PeerOwner::kThisUser);
  }

  // A far end on a port that no socket uses is nobody's.
  platform::LoopbackConnection nowhere = ends;
  nowhere.remotePort = static_cast<std::uint16_t>(ends.remotePort == 1 ? 2 : 1);
  EXPECT_EQ(platform::loopbackPeerOwner(nowhere), PeerOwner::kUnknown);
}

TEST(LoopbackPeerOwner, AClosedFarEndHasNoOwnerToGoBy) {
  if (testing::underWine()) GTEST_SKIP() << "wine keeps no table entry of a closed socket";
  Loopback loopback;
  tcp::socket client(loopback.ioc);
  client.connect(loopback.acceptor.local_endpoint());
  tcp::socket accepted = loopback.acceptor.accept();
  client.close();
  // Linux reports a socket that its program let go of with uid 0 (root's): that must not pass
  // for root's socket.
  EXPECT_EQ(platform::loopbackPeerOwner(endsOf(accepted)), PeerOwner::kUnknown);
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

/** A Python client that connects to `port`, says "connected" and holds the connection until its
 *  input ends; as the user nobody when `asNobody`. */
testing::ChildOptions holdingClient(unsigned short port, bool asNobody) {
  const std::string script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "print('connected', flush=True)\n"
      "sys.stdin.read()\n";
  testing::ChildOptions options;
  if (asNobody) {
    options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& arg : {std::string("/usr/bin/python3"), std::string("-I"),
                                 std::string("-c"), script, std::to_string(port)})
    options.argv.push_back(arg);
  options.pipes = true;
  return options;
}

TEST(LoopbackPeerOwner, AProgramOfAnotherUserIsSomeoneElses) {
  if (auto why = whyNoOtherUser()) GTEST_SKIP() << *why;
  const struct {
    bool asNobody;
    PeerOwner owner;
  } cases[] = {{true, PeerOwner::kOtherUser}, {false, PeerOwner::kThisUser}};
  for (const auto& c : cases) {
    Loopback loopback;
    testing::ChildProcess client(holdingClient(loopback.port(), c.asNobody));
    ASSERT_TRUE(client.started());
    ASSERT_EQ(client.readLine(20s), "connected") << "as nobody: " << c.asNobody;
    tcp::socket accepted = loopback.acceptor.accept();
    EXPECT_EQ(platform::loopbackPeerOwner(endsOf(accepted)), c.owner)
        << "as nobody: " << c.asNobody;
    client.signal(SIGTERM);
    client.wait();
  }
}

TEST(LoopbackPeerOwner, AProgramWineDoesNotRunIsUnknownThere) {
  if (!testing::underWine()) GTEST_SKIP() << "under wine only";
  // Wine's table names no process for a socket of a Linux program; that is no proof of anything.
  Loopback loopback;
  testing::ChildProcess client(holdingClient(loopback.port(), false));
  ASSERT_TRUE(client.started());
  ASSERT_EQ(client.readLine(60s), "connected");
  tcp::socket accepted = loopback.acceptor.accept();
  EXPECT_EQ(platform::loopbackPeerOwner(endsOf(accepted)), PeerOwner::kUnknown);
  client.signal(SIGTERM);
  client.wait();
}

}  // namespace
}  // namespace lumaro
