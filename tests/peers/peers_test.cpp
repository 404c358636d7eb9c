// The registry of direct connections with real offers from our own stack, all on 127.0.0.1.
#include "peers/peers.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/background_tasks.hpp"
#include "peers/webrtc.hpp"
#include "relay/identity.hpp"
#include "tests/peers/fakes.hpp"
#include "tests/peers/phone_keys.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/log_capture.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

// Direct connections of these tests gather candidates on the loopback address only.
const bool kBoundToLoopback = [] {
  testing::setEnvironment("LUMARO_PEERS_BIND_ADDRESS", "127.0.0.1");
  return true;
}();

using App = testing::AppKeys;
using testing::makeApp;

/** A phone's offer from our own stack, signed by `app` for `session`. */
SignedPayload signedOffer(const App& app, const std::string& session,
                          std::shared_ptr<webrtc::PeerConnection>& keep) {
  auto made = webrtc::Factory::shared().value()->createPeerConnection(
      {.iceServers = {}, .bindAddress = "127.0.0.1"});
  EXPECT_TRUE(made.ok());
  keep = made.value();
  keep->setCallbacks({});
  EXPECT_TRUE(keep->createDataChannel("lm").ok());
  Context gathered = keep->gatheringComplete();
  EXPECT_TRUE(keep->setLocalDescription().ok());
  gathered.sleepFor(5s);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string p = sdpMessage{session, keep->localDescription().value(), now}.toJson();
  return {"offer", p, base64Standard(signDetached(app.privateKey, signalText(p)))};
}

/** Hands an offer to `peers` and waits for its reply; nothing when it was ignored. */
std::optional<OfferReply> offer(Peers& peers, const App& app, const std::string& session,
                                const SignedPayload& envelope, std::uint64_t epoch) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<OfferReply> got;
  const bool handled = peers.HandleOffer(app.publicText, "Pixel", session, envelope, epoch,
                                         [&](const OfferReply& reply) {
                                           std::lock_guard lock(mu);
                                           got = reply;
                                           cv.notify_all();
                                         });
  if (!handled) return std::nullopt;
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return got.has_value(); }));
  return got;
}

class PeersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    peers.CloseApp(phone.publicText);
    peers.CloseApp(other.publicText);
    waitForBackgroundTasks();
  }

  App phone = makeApp(1);
  App other = makeApp(2);
  Peers peers{std::make_shared<testing::FakeSource>(),
              [] { return std::vector<webrtc::IceServer>{}; }};
};

TEST_F(PeersTest, AReplayedOfferIsIgnoredAndLeavesTheConnectionAlone) {
  testing::LogCapture log;
  std::shared_ptr<webrtc::PeerConnection> phoneSide;
  const SignedPayload envelope = signedOffer(phone, "s1", phoneSide);
  const auto first = offer(peers, phone, "s1", envelope, peers.epoch());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "answer");
  EXPECT_EQ(peers.Count(), 1);

  // The same bytes again, as an attacker who saw them on the relay would send them.
  EXPECT_FALSE(offer(peers, phone, "s1", envelope, peers.epoch()).has_value());
  EXPECT_EQ(peers.Count(), 1);
  EXPECT_TRUE(log.has(R"(Ignored a replayed offer from "Pixel")"));
}

TEST_F(PeersTest, TwoAppsMayUseTheSameSession) {
  std::shared_ptr<webrtc::PeerConnection> a, b;
  ASSERT_EQ(offer(peers, phone, "s1", signedOffer(phone, "s1", a), peers.epoch())->type, "answer");
  ASSERT_EQ(offer(peers, other, "s1", signedOffer(other, "s1", b), peers.epoch())->type, "answer");
  EXPECT_EQ(peers.Count(), 2);
  peers.CloseApp(other.publicText);
  EXPECT_EQ(peers.Count(), 1);
}

TEST_F(PeersTest, AnOfferOfAnAppUnpairedMeanwhileIsNotKept) {
  std::shared_ptr<webrtc::PeerConnection> phoneSide;
  const SignedPayload envelope = signedOffer(phone, "s1", phoneSide);
  const std::uint64_t seenPaired = peers.epoch();
  peers.CloseApp(phone.publicText);  // the unpairing, between the pairing check and the negotiation
  const auto reply = offer(peers, phone, "s1", envelope, seenPaired);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, "error");
  EXPECT_EQ(peers.Count(), 0);
}

TEST_F(PeersTest, OffersWithABadSignatureStartNothing) {
  std::shared_ptr<webrtc::PeerConnection> phoneSide;
  SignedPayload envelope = signedOffer(phone, "s1", phoneSide);
  // Signed by the other app's key but claimed to come from this one.
  envelope.Sig = base64Standard(signDetached(other.privateKey, signalText(envelope.P)));
  EXPECT_FALSE(offer(peers, phone, "s1", envelope, peers.epoch()).has_value());
  EXPECT_EQ(peers.Count(), 0);
}

}  // namespace
}  // namespace lumaro

namespace lumaro {
namespace {

/** An offer signed by `app` for `session` around any SDP text (the fake stack reads none). */
SignedPayload signedText(const App& app, const std::string& session, const std::string& sdp) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string p = sdpMessage{session, sdp, now}.toJson();
  return {"offer", p, base64Standard(signDetached(app.privateKey, signalText(p)))};
}

/** Only the log lines that say how a phone is connected. */
std::vector<std::string> routeLines(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.find(" connected ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// ICE may first connect over one candidate pair and then settle on another (a browser often
// connects through TURN first and moves to a direct pair a moment later): the status follows
// the pair in use, and each move is logged once.
TEST(PeersRoute, FollowsThePairInUseAfterTheConnectionConnected) {
  struct Case {
    bool firstThroughTurn;
    bool thenThroughTurn;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {true, false, {R"("Pixel" connected through TURN)", R"("Pixel" now connected directly)"}},
      {false, true, {R"("Pixel" connected directly)", R"("Pixel" now connected through TURN)"}},
      {false, false, {R"("Pixel" connected directly)"}},
  };
  const App phone = makeApp(1);
  const auto route = [&](bool turn) {
    return std::map<std::string, std::string>{
        {phone.publicText, turn ? "through TURN" : "directly"}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.firstThroughTurn << " then " << c.thenThroughTurn);
    testing::LogCapture log;
    testing::FakeStack stack;
    Peers peers{std::make_shared<testing::FakeSource>(),
                [] { return std::vector<webrtc::IceServer>{}; }, &stack};
    const auto reply = offer(peers, phone, "s1", signedText(phone, "s1", "v=0\r\n"), peers.epoch());
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->type, "answer");
    const auto pc = stack.last();
    ASSERT_NE(pc, nullptr);
    EXPECT_TRUE(peers.Routes().empty());  // negotiated, not connected

    pc->selectPair(c.firstThroughTurn);
    pc->changeState(webrtc::PeerState::kConnected);
    EXPECT_EQ(peers.Routes(), route(c.firstThroughTurn));

    pc->selectPair(c.thenThroughTurn);
    EXPECT_EQ(peers.Routes(), route(c.thenThroughTurn));
    EXPECT_EQ(peers.Routes(), route(c.thenThroughTurn));
    // While the connection closes the stack has no pair: the last route stays.
    pc->selectPair(std::nullopt);
    EXPECT_EQ(peers.Routes(), route(c.thenThroughTurn));
    EXPECT_EQ(routeLines(log), c.lines);

    peers.CloseApp(phone.publicText);
    EXPECT_TRUE(pc->closed);
    EXPECT_TRUE(peers.Routes().empty());
    waitForBackgroundTasks();
  }
}

}  // namespace
}  // namespace lumaro
