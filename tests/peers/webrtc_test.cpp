// The WebRTC wrapper against real peers on loopback: python3-aiortc as the offering side, and
// two connections of our own stack talking to each other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "peers/webrtc.hpp"
#include "tests/support/child_process.hpp"

namespace lumaro::webrtc {
namespace {

using namespace std::chrono_literals;

/** What one side observed, with a way to wait for it. Waits have generous limits only so that
 *  a broken build fails instead of hanging. */
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::string> textMessages;
  std::uint64_t binaryBytes = 0;
  int opens = 0, closes = 0, lows = 0;

  template <typename Pred>
  bool waitUntil(Pred pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
  bool sawState(PeerState s) { return std::find(states.begin(), states.end(), s) != states.end(); }
};

DataChannel::Callbacks recordingCallbacks(Observed& seen, DataChannel* self, bool echo) {
  DataChannel::Callbacks cbs;
  cbs.bufferedAmountLow = [&seen] { seen.update([&] { ++seen.lows; }); };
  cbs.open = [&seen] { seen.update([&] { ++seen.opens; }); };
  cbs.close = [&seen] { seen.update([&] { ++seen.closes; }); };
  cbs.message = [&seen, self, echo](bool binary, std::string_view data) {
    if (binary) {
      seen.update([&] { seen.binaryBytes += data.size(); });
      return;
    }
    std::string text(data);
    if (echo) (void)self->sendBinary("pong:" + text);
    seen.update([&] { seen.textMessages.push_back(text); });
  };
  return cbs;
}

std::shared_ptr<PeerConnection> makeConnection(Observed& seen, bool echo) {
  auto factory = Factory::shared();
  EXPECT_TRUE(factory.ok()) << factory.error().message;
  auto pc = factory.value()->createPeerConnection({});
  EXPECT_TRUE(pc.ok()) << pc.error().message;
  pc.value()->setCallbacks({
      .dataChannel =
          [&seen, echo](std::shared_ptr<DataChannel> dc) {
            dc->setCallbacks(recordingCallbacks(seen, dc.get(), echo));
            seen.update([&] { seen.channels.push_back(dc); });
          },
      .stateChange = [&seen](PeerState s) { seen.update([&] { seen.states.push_back(s); }); },
  });
  return pc.value();
}

/** Answers an offer the way the server does: apply it, answer, wait for the candidates. */
std::string answerOffer(PeerConnection& pc, const std::string& offer) {
  Status applied = pc.setRemoteDescription({"offer", offer});
  EXPECT_TRUE(applied.ok()) << applied.message();
  auto answer = pc.createAnswer();
  EXPECT_TRUE(answer.ok());
  Context gathered = pc.gatheringComplete();
  Status set = pc.setLocalDescription(answer.value());
  EXPECT_TRUE(set.ok()) << set.message();
  gathered.sleepFor(5s);
  auto sdp = pc.localDescription();
  EXPECT_TRUE(sdp.ok());
  return sdp.value();
}

TEST(IceServers, ParsesTheBuildSetting) {
  struct Case {
    std::string setting;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"", {}},
      {"stun:a:19302;stun:b:19302|stun:c:3478",
       {{"stun:a:19302", "stun:b:19302"}, {"stun:c:3478"}}},
      {" stun:a:1 ; |;| stun:c:2", {{"stun:a:1"}, {"stun:c:2"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> got;
    for (const IceServer& s : parseIceServers(c.setting))
      got.push_back(s.urls);
    EXPECT_EQ(got, c.want) << c.setting;
  }
}

TEST(WebRtcStack, AnswersAnAiortcOfferAndCarriesTheChannel) {
  lumaro::testing::ChildProcess peer({
      .argv = {"/usr/bin/python3", LUMARO_SOURCE_DIR "/tests/peers/aiortc_offerer.py"},
      .pipes = true,
  });
  ASSERT_TRUE(peer.started());
  auto offerLine = peer.readLine(60s);
  ASSERT_TRUE(offerLine.has_value());
  const std::string offer = nlohmann::json::parse(*offerLine).at("offer");
  // aiortc speaks the older dialect of data-channel SDP.
  EXPECT_NE(offer.find("DTLS/SCTP"), std::string::npos);

  Observed seen;
  auto pc = makeConnection(seen, /*echo=*/true);
  const std::string answer = answerOffer(*pc, offer);
  EXPECT_NE(answer.find("a=candidate"), std::string::npos);
  ASSERT_TRUE(peer.writeLine(nlohmann::json{{"answer", answer}}.dump()));

  auto result = peer.readLine(60s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(nlohmann::json::parse(*result).at("result"), "ok");
  EXPECT_EQ(peer.wait(30s), 0);

  ASSERT_TRUE(seen.waitUntil([&] { return seen.closes == 1; }));
  {
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.channels.size(), 1u);
    EXPECT_EQ(seen.channels[0]->label(), "lm");
    EXPECT_EQ(seen.opens, 1);
    EXPECT_EQ(seen.textMessages, (std::vector<std::string>{"ping", "bye"}));
    EXPECT_TRUE(seen.sawState(PeerState::kConnected));
  }
  pc->close();  // reports closed through the callback, which takes seen.mu
}

TEST(WebRtcStack, BuffersLargeSendsAndReportsTheLowThreshold) {
  Observed offerSide, answerSide;
  auto offerer = makeConnection(offerSide, false);
  auto answerer = makeConnection(answerSide, false);
  auto made = offerer->createDataChannel("bulk");
  ASSERT_TRUE(made.ok()) << made.error().message;
  std::shared_ptr<DataChannel> dc = made.value();
  dc->setBufferedAmountLowThreshold(512 * 1024);
  dc->setCallbacks(recordingCallbacks(offerSide, dc.get(), false));

  auto offer = offerer->createOffer();
  ASSERT_TRUE(offer.ok());
  Context gathered = offerer->gatheringComplete();
  ASSERT_TRUE(offerer->setLocalDescription(offer.value()).ok());
  gathered.sleepFor(5s);
  auto offerSdp = offerer->localDescription();
  ASSERT_TRUE(offerSdp.ok());
  // Our own stack speaks the newer dialect, as browsers do.
  EXPECT_NE(offerSdp.value().find("UDP/DTLS/SCTP"), std::string::npos);
  const std::string answer = answerOffer(*answerer, offerSdp.value());
  ASSERT_TRUE(offerer->setRemoteDescription({"answer", answer}).ok());
  ASSERT_TRUE(offerSide.waitUntil([&] { return offerSide.opens == 1; }));

  // 12 MiB at once: usually far more than the transport takes, so the channel buffers. How much
  // depends on how fast the transport drains, so the low event is checked whenever the amount
  // rose above the threshold (it stays under the 16 MiB at which the stack gives up on a channel).
  const std::string piece(16384, 'x');
  constexpr int kPieces = 768;
  std::uint64_t highest = 0;
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(dc->sendBinary(piece).ok());
    highest = std::max(highest, dc->bufferedAmount());
  }
  ASSERT_TRUE(answerSide.waitUntil(
      [&] { return answerSide.binaryBytes == std::uint64_t{kPieces} * piece.size(); }));
  if (highest > 512u * 1024) {
    ASSERT_TRUE(offerSide.waitUntil([&] { return offerSide.lows >= 1; }));
  }
  EXPECT_TRUE(offerSide.waitUntil([&] { return dc->bufferedAmount() == 0; }));

  offerer->close();
  ASSERT_TRUE(answerSide.waitUntil([&] { return answerSide.closes == 1; }));
  EXPECT_FALSE(dc->sendBinary("late").ok());
  answerer->close();
}

}  // namespace
}  // namespace lumaro::webrtc
