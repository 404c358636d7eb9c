// The WebRTC wrapper against real peers on loopback: python3-aiortc as the offering side, and
// two connections of our own stack talking to each other.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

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
  // Bound to the loopback address: the only one sure to work on a test machine, and the only
  // one test traffic may use.
  auto pc = factory.value()->createPeerConnection({.iceServers = {}, .bindAddress = "127.0.0.1"});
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
  Context gathered = pc.gatheringComplete();
  Status set = pc.setLocalDescription();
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

TEST(Loopback, TellsLoopbackAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"0000::0001", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:127.1.2.3", true},
      {"0:0:0:0:0:ffff:127.0.0.1", true},
      {"::127.0.0.1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"::1%lo", true},
      {"128.0.0.1", false},
      {"10.127.0.1", false},
      {"192.0.2.2", false},
      {"1::", false},
      {"::", false},
      {"::2", false},
      {"1::1", false},
      {"fe80::1", false},
      {"::ffff:192.0.2.1", false},
      {"1::ffff:127.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"abcd.local", false},
      {"", false},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(isLoopbackAddress(address), want) << address;
  }
}

TEST(Loopback, DropsLoopbackCandidatesFromADescription) {
  const std::string kept =
      "a=candidate:1 1 UDP 2122252543 192.0.2.7 40000 typ host\r\n"
      "a=candidate:2 1 UDP 1686052607 203.0.113.9 50000 typ srflx raddr 0.0.0.0 rport 0\r\n"
      "a=candidate:3 1 UDP 2122252543 1f2e.local 40002 typ host\r\n";
  struct Case {
    std::string sdp, want;
  };
  const Case cases[] = {
      {"v=0\r\n" + kept + "a=end-of-candidates\r\n", "v=0\r\n" + kept + "a=end-of-candidates\r\n"},
      {"v=0\r\na=candidate:4 1 UDP 2122252543 127.0.0.1 40001 typ host\r\n" + kept,
       "v=0\r\n" + kept},
      {kept + "a=candidate:5 1 UDP 2122252543 ::1 40003 typ host\r\n", kept},
      {"a=candidate:6 1 udp 1 localhost 9 typ host\na=mid:0\n", "a=mid:0\n"},
      // A line too short to name an address is dropped as well.
      {"a=candidate:7 1 UDP\r\na=mid:0\r\n", "a=mid:0\r\n"},
      // Only candidate lines are looked at; a last line without an end of line is kept whole.
      {"c=IN IP4 127.0.0.1\r\na=ice-ufrag:x", "c=IN IP4 127.0.0.1\r\na=ice-ufrag:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutLoopbackCandidates(c.sdp), c.want) << c.sdp;
  }
}

TEST(WebRtcStack, OffersNoLoopbackCandidateUnlessBoundToLoopback) {
  auto factory = Factory::shared();
  ASSERT_TRUE(factory.ok()) << factory.error().message;
  struct Case {
    std::string bindAddress;
    bool wantLoopback;
  };
  for (const Case& c : {Case{"", false}, Case{"127.0.0.1", true}}) {
    auto pc =
        factory.value()->createPeerConnection({.iceServers = {}, .bindAddress = c.bindAddress});
    ASSERT_TRUE(pc.ok()) << pc.error().message;
    ASSERT_TRUE(pc.value()->createDataChannel("lm").ok());
    Context gathered = pc.value()->gatheringComplete();
    ASSERT_TRUE(pc.value()->setLocalDescription().ok());
    EXPECT_TRUE(gathered.sleepFor(10s) || gathered.done());
    auto sdp = pc.value()->localDescription();
    ASSERT_TRUE(sdp.ok());
    bool loopback = false;
    std::size_t at = 0;
    while ((at = sdp.value().find("a=candidate:", at)) != std::string::npos) {
      const std::string line = sdp.value().substr(at, sdp.value().find('\n', at) - at);
      if (withoutLoopbackCandidates(line + "\n").empty()) loopback = true;
      ++at;
    }
    EXPECT_EQ(loopback, c.wantLoopback) << "bound to \"" << c.bindAddress << "\"\n" << sdp.value();
    pc.value()->close();
  }
}

TEST(WebRtcStack, RefusesBrokenRemoteDescriptions) {
  auto factory = Factory::shared();
  ASSERT_TRUE(factory.ok()) << factory.error().message;
  const std::string valid =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\na=sctp-port:5000\r\na=setup:actpass\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
      "a=fingerprint:sha-256 "
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
      "DD:EE:FF\r\n";
  auto without = [&](const std::string& prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < valid.size()) {
      const std::size_t end = valid.find('\n', at) + 1;
      const std::string line = valid.substr(at, end - at);
      if (line.rfind(prefix, 0) != 0) out += line;
      at = end;
    }
    return out;
  };
  struct Case {
    std::string name;
    SessionDescription description;
  };
  const Case cases[] = {
      {"unknown type", {"pranswer", valid}},
      {"empty", {"offer", ""}},
      {"not SDP", {"offer", "\x01\x02 hello\r\n"}},
      {"no ICE user fragment", {"offer", without("a=ice-ufrag")}},
      {"no ICE password", {"offer", without("a=ice-pwd")}},
      {"no fingerprint", {"offer", without("a=fingerprint")}},
      {"no media section", {"offer", without("m=")}},
      {"an answer with no offer", {"answer", valid}},
  };
  for (const Case& c : cases) {
    auto pc = factory.value()->createPeerConnection({.iceServers = {}, .bindAddress = "127.0.0.1"});
    ASSERT_TRUE(pc.ok());
    EXPECT_FALSE(pc.value()->setRemoteDescription(c.description).ok()) << c.name;
    pc.value()->close();
  }
  // The same description, whole, is taken: the cases above fail for what they lack.
  auto pc = factory.value()->createPeerConnection({.iceServers = {}, .bindAddress = "127.0.0.1"});
  ASSERT_TRUE(pc.ok());
  Status applied = pc.value()->setRemoteDescription({"offer", valid});
  EXPECT_TRUE(applied.ok()) << applied.message();
  pc.value()->close();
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

  Context gathered = offerer->gatheringComplete();
  ASSERT_TRUE(offerer->setLocalDescription().ok());
  gathered.sleepFor(5s);
  auto offerSdp = offerer->localDescription();
  ASSERT_TRUE(offerSdp.ok());
  // Our own stack speaks the newer dialect, as browsers do.
  EXPECT_NE(offerSdp.value().find("UDP/DTLS/SCTP"), std::string::npos);
  const std::string answer = answerOffer(*answerer, offerSdp.value());
  ASSERT_TRUE(offerer->setRemoteDescription({"answer", answer}).ok());
  ASSERT_TRUE(offerSide.waitUntil([&] { return offerSide.opens == 1; }));
  // A message over the size the other side accepts is refused, not thrown or cut.
  EXPECT_FALSE(dc->sendBinary(std::string(size_t{1} << 20, 'x')).ok());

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
  // The stack closes the channel on its own threads: the far side may hear of it first, so a
  // send right then may still be taken. Once closed, sends are refused, never thrown.
  bool refused = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !refused && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    refused = !dc->sendBinary("late").ok();
  }
  EXPECT_TRUE(refused);
  answerer->close();
}

}  // namespace
}  // namespace lumaro::webrtc
