// The data-channel transport: frames, splitting, flow control, cancelling and closing.
#include <gtest/gtest.h>

#include <algorithm>

#include "peers/frame.hpp"
#include "tests/peers/fakes.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::ChannelFixture;
using testing::eventually;
using testing::Frame;

TEST(Frame, CarriesTheIdBigEndianAndTheKind) {
  struct Case {
    std::uint32_t id;
    std::uint8_t kind;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {258, kFrameLast, "", std::string("\x00\x00\x01\x02\x01", 5)},
      {0xA1B2C3D4, kFramePart, "ab",
       std::string("\xA1\xB2\xC3\xD4\x00"
                   "ab",
                   7)},
      {7, kFrameError, "boom",
       std::string("\x00\x00\x00\x07\x03"
                   "boom",
                   9)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encodeFrame(c.id, c.kind, c.payload), c.want) << c.id;
}

TEST(Channel, SplitsAnswersIntoFramesOf16384Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<int, std::size_t>> want;  // kind, payload size
  };
  const Case cases[] = {
      {0, {{1, 0}}},
      {1, {{1, 1}}},
      {16384, {{1, 16384}}},
      {16385, {{0, 16384}, {1, 1}}},
      {32768, {{0, 16384}, {1, 16384}}},
  };
  for (const Case& c : cases) {
    ChannelFixture f;
    std::string answer(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i)
      answer[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(f.channel->sendAll(Context(), 9, answer).ok());
    std::vector<std::pair<int, std::size_t>> got;
    std::string joined;
    for (const Frame& fr : f.dc->frames()) {
      EXPECT_EQ(fr.id, 9u);
      got.emplace_back(fr.kind, fr.payload.size());
      joined += fr.payload;
    }
    EXPECT_EQ(got, c.want) << c.size;
    EXPECT_EQ(joined, answer) << c.size;
  }
}

TEST(Channel, SetsTheLowThresholdAndLogsOpenAndCloseWithTheNameQuoted) {
  // The app's name is whatever the phone told the relay: a line break or a quote in it must not
  // forge a line of its own, and a long one is cut short.
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"Pixel", R"("Pixel")"},
      {"Pix\n2026/01/01 00:00:00 Paired with \"Eve\"",
       R"("Pix\n2026/01/01 00:00:00 Paired with \"Eve\"")"},
      {std::string(100, 'n'), '"' + std::string(64, 'n') + "\"..."},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto dc = std::make_shared<testing::FakeDataChannel>();
    auto channel = Channel::open(std::make_shared<testing::FakeSource>(), c.name, dc);
    EXPECT_EQ(dc->threshold, 524288u);
    dc->open();
    dc->deliver(R"({"id":1,"op":"hello"})");
    ASSERT_TRUE(eventually([&] { return dc->answered(1); }));
    ASSERT_TRUE(eventually([&] { return channel->runningRequests() == 0; }));
    dc->closeFromPeer();
    EXPECT_TRUE(log.has(c.shown + ": data channel open")) << c.shown;
    EXPECT_TRUE(log.has(c.shown + " asked for: hello")) << c.shown;
    EXPECT_TRUE(log.has(c.shown + ": data channel closed")) << c.shown;
    for (const std::string& line : log.lines())
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

TEST(Channel, IgnoresMessagesThatAreNotRequests) {
  ChannelFixture f;
  const char* ignored[] = {
      "not json",
      R"({"id":"1","op":"hello"})",
      R"({"id":-1,"op":"hello"})",
      R"({"id":1.5,"op":"hello"})",
      R"({"id":4294967296,"op":"hello"})",
      R"({"id":1,"op":"read","start":"0"})",
      R"([1,2])",
  };
  for (const char* text : ignored)
    f.dc->deliver(text);
  f.dc->deliver(R"({"id":1,"op":"hello"})", /*binary=*/true);
  // A request after them is answered, and is the only one.
  f.dc->deliver(R"({"ID":2,"OP":"hello"})");
  ASSERT_TRUE(eventually([&] { return f.dc->answered(2); }));
  ASSERT_TRUE(f.idle());
  for (const Frame& fr : f.dc->frames())
    EXPECT_EQ(fr.id, 2u);
}

TEST(Channel, CancelOfAnIdThatIsNotRunningDoesNothing) {
  ChannelFixture f;
  f.dc->deliver(R"({"op":"cancel","cancel":5})");
  f.dc->deliver(R"({"id":6,"op":"hello"})");
  ASSERT_TRUE(eventually([&] { return f.dc->answered(6); }));
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.dc->framesFor(5).empty());
  EXPECT_EQ(f.dc->frames().size(), 1u);
}

// Requests that wait for buffer space, and what ends the wait.
class WaitingSender : public ::testing::Test {
 protected:
  void SetUp() override {
    f.source->covers["t1"] = std::string(100, 'c');
    f.dc->buffered = kBufferedHighWater + 1;
  }
  /** Starts an "art" request and returns once it waits for buffer space. */
  void startWaiting(std::uint32_t id) {
    const auto checks = f.dc->bufferedChecks.load();
    f.dc->deliver(R"({"op":"art","track":"t1","id":)" + std::to_string(id) + "}");
    ASSERT_TRUE(eventually([&] { return f.dc->bufferedChecks.load() > checks; }));
  }
  ChannelFixture f;
};

TEST_F(WaitingSender, ResumesOnTheLowEventOrTheRecheck) {
  for (bool withLowEvent : {true, false}) {
    const std::uint32_t id = withLowEvent ? 1 : 2;
    startWaiting(id);
    f.dc->buffered = kBufferedHighWater;  // at most the high-water mark: may proceed
    if (withLowEvent) f.dc->low();
    ASSERT_TRUE(eventually([&] { return f.dc->answered(id); }));
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.dc->framesFor(id), (std::vector<Frame>{{id, 1, std::string(100, 'c')}}));
    f.dc->buffered = kBufferedHighWater + 1;
  }
}

TEST_F(WaitingSender, CancelStopsAWaitingRequestWithoutAnErrorFrame) {
  startWaiting(4);
  f.dc->deliver(R"({"op":"cancel","cancel":4})");
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.dc->frames().empty());
}

TEST_F(WaitingSender, CancelOfAReusedIdReachesEveryRequestWithThatId) {
  startWaiting(4);
  startWaiting(4);
  ASSERT_TRUE(eventually([&] { return f.channel->runningRequests() == 2; }));
  f.dc->deliver(R"({"op":"cancel","cancel":4})");
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.dc->frames().empty());
}

TEST_F(WaitingSender, ClosingStopsEveryWaitingRequest) {
  startWaiting(1);
  startWaiting(2);
  startWaiting(2);
  f.dc->closeFromPeer();
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.dc->frames().empty());
  EXPECT_EQ(f.channel->send(Context(), 3, kFrameLast, "x").message(), "closed");
}

TEST_F(WaitingSender, ARequestThatNeverWaitsRunsToItsEndDespiteACancel) {
  f.dc->buffered = 0;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool entered = false, released = false;
  f.source->gate = [&] {
    std::unique_lock lock(gateMu);
    entered = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return released; });
  };
  f.dc->deliver(R"({"id":8,"op":"art","track":"t1"})");
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 20s, [&] { return entered; }));
  }
  f.dc->deliver(R"({"op":"cancel","cancel":8})");
  {
    std::lock_guard lock(gateMu);
    released = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.dc->framesFor(8), (std::vector<Frame>{{8, 1, std::string(100, 'c')}}));
}

TEST_F(WaitingSender, FailWaitsLikeSendButOnlyClosingStopsIt) {
  std::thread failing([&] { EXPECT_EQ(f.channel->fail(3, "gone").message(), "closed"); });
  ASSERT_TRUE(eventually([&] { return f.dc->bufferedChecks.load() > 0; }));
  f.dc->closeFromPeer();
  failing.join();
  EXPECT_TRUE(f.dc->frames().empty());
}

/** Holds "art" requests inside the source until released, counting and ordering them. */
class Gate {
 public:
  explicit Gate(testing::FakeSource& source) {
    source.gate = [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || passes_ > 0; });
      if (!released_) --passes_;
    };
  }
  ~Gate() { release(); }
  bool waitForEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  /** Lets one request through. */
  void releaseOne() {
    {
      std::lock_guard lock(mu_);
      ++passes_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int passes_ = 0;
  bool released_ = false;
};

std::string artRequest(std::uint32_t id) {
  return R"({"id":)" + std::to_string(id) + R"(,"op":"art","track":"t)" + std::to_string(id) +
         R"("})";
}

void addCovers(testing::FakeSource& source, std::uint32_t count) {
  // Each request asks for another cover, so that every request reads (and waits) on its own.
  for (std::uint32_t id = 1; id <= count; ++id) {
    std::string track = "t";
    track += std::to_string(id);
    std::string cover = "cover ";
    cover += std::to_string(id);
    source.covers[track] = cover;
  }
}

/** The frames of one request, with its cover as the one expected last frame. */
std::vector<Frame> coverAnswer(std::uint32_t id) {
  return {{id, 1, "cover " + std::to_string(id)}};
}

TEST(ChannelLimits, RequestsBeyondTheRunningOnesWaitInOrderAndBeyondTheQueueAreRefused) {
  ChannelFixture f;
  const auto running = static_cast<std::uint32_t>(kMaxRunningRequests);
  const auto held = static_cast<std::uint32_t>(kMaxRunningRequests + kMaxQueuedRequests);
  addCovers(*f.source, held + 1);
  Gate gate(*f.source);
  for (std::uint32_t id = 1; id <= running; ++id)
    f.dc->deliver(artRequest(id));
  ASSERT_TRUE(gate.waitForEntered(static_cast<int>(running)));
  for (std::uint32_t id = running + 1; id <= held + 1; ++id)
    f.dc->deliver(artRequest(id));
  // The running ones and the queue are full: the last one alone is refused, at once.
  EXPECT_EQ(f.channel->runningRequests(), kMaxRunningRequests);
  EXPECT_EQ(f.channel->queuedRequests(), kMaxQueuedRequests);
  EXPECT_EQ(f.dc->framesFor(held + 1),
            (std::vector<Frame>{{held + 1, 3, "too many requests at once"}}));
  EXPECT_EQ(gate.entered(), static_cast<int>(running));
  // A queued request that is cancelled never runs and, as a cancelled running one, gets nothing.
  f.dc->deliver(R"({"op":"cancel","cancel":)" + std::to_string(running + 5) + "}");
  EXPECT_EQ(f.channel->queuedRequests(), kMaxQueuedRequests - 1);
  // Each request that ends lets the first queued one start: in the order they came.
  std::vector<std::string> want;
  for (std::uint32_t id = running + 1; id <= held; ++id) {
    if (id == running + 5) continue;
    want.push_back("cover of t" + std::to_string(id));
    gate.releaseOne();
    ASSERT_TRUE(
        eventually([&] { return gate.entered() == static_cast<int>(running + want.size()); }));
  }
  const std::vector<std::string> reads = f.source->picturesRead();
  EXPECT_EQ(std::vector<std::string>(reads.begin() + running, reads.end()), want);
  gate.release();
  ASSERT_TRUE(f.idle());
  for (std::uint32_t id = 1; id <= held; ++id) {
    if (id == running + 5) {
      EXPECT_TRUE(f.dc->framesFor(id).empty());
    } else {
      EXPECT_EQ(f.dc->framesFor(id), coverAnswer(id)) << id;
    }
  }
  // With room again, the next request runs.
  f.source->gate = nullptr;
  addCovers(*f.source, held + 2);
  f.dc->deliver(artRequest(held + 2));
  ASSERT_TRUE(eventually([&] { return f.dc->answered(held + 2); }));
  EXPECT_EQ(f.dc->framesFor(held + 2), coverAnswer(held + 2));
}

TEST(ChannelLimits, ARefusalWaitsForRoomInsteadOfBeingDropped) {
  ChannelFixture f;
  const auto held = static_cast<std::uint32_t>(kMaxRunningRequests + kMaxQueuedRequests);
  addCovers(*f.source, held + 3);
  Gate gate(*f.source);
  for (std::uint32_t id = 1; id <= held; ++id)
    f.dc->deliver(artRequest(id));
  ASSERT_TRUE(gate.waitForEntered(static_cast<int>(kMaxRunningRequests)));
  // The phone has left more unread than the room kept for refusals.
  f.dc->buffered = kBufferedHighWater + kRefusalRoom + 1;
  for (std::uint32_t id = held + 1; id <= held + 3; ++id)
    f.dc->deliver(artRequest(id));
  EXPECT_TRUE(f.dc->frames().empty());
  // Once the phone reads, every refusal goes out, in order, exactly once.
  f.dc->buffered = 0;
  f.dc->low();
  std::vector<Frame> refusals;
  for (std::uint32_t id = held + 1; id <= held + 3; ++id)
    refusals.push_back({id, 3, "too many requests at once"});
  EXPECT_EQ(f.dc->frames(), refusals);
  gate.release();
  ASSERT_TRUE(f.idle());
  for (std::uint32_t id = 1; id <= held; ++id)
    EXPECT_EQ(f.dc->framesFor(id), coverAnswer(id)) << id;
}

TEST(ChannelLimits, APhoneThatReadsNothingButKeepsAskingLosesItsChannel) {
  ChannelFixture f;
  f.dc->buffered = kBufferedHighWater + kRefusalRoom + 1;
  // Unknown requests run at once and end in an error frame that must wait for room; past
  // the running ones and the queue, refusals wait too, up to their own bound.
  const std::size_t asked = kMaxRunningRequests + kMaxQueuedRequests + kMaxPendingRefusals + 1;
  for (std::uint32_t id = 1; id <= asked; ++id)
    f.dc->deliver(R"({"id":)" + std::to_string(id) + R"(,"op":"nothing"})");
  EXPECT_TRUE(f.dc->closedByServer);
  f.dc->closeFromPeer();
  ASSERT_TRUE(f.idle());
}

TEST(ChannelLimits, ChannelsAndRequestsAreBoundedPerConnectionAndPerApp) {
  // Requests held (running or queued) by each channel when every channel is asked for far more
  // than it may hold; channels are grouped by connection, connections by app.
  const struct {
    const char* name;
    std::vector<std::size_t> channelsOfConnections;  // of one app
    std::vector<std::size_t> held;                   // per channel, in opening order
  } cases[] = {
      {"one channel", {1}, {80}},
      {"two channels share a connection's 128", {2}, {80, 48}},
      {"an app's connections share 256", {2, 2, 1}, {80, 48, 80, 48, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<testing::FakeSource>();
    addCovers(*source, 1000);
    Gate gate(*source);
    auto app = std::make_shared<Allowance>(kRequestsPerApp);
    struct Open {
      std::shared_ptr<testing::FakeDataChannel> dc;
      std::shared_ptr<Channel> channel;
    };
    std::vector<Open> open;
    std::uint32_t id = 1;
    for (std::size_t channels : c.channelsOfConnections) {
      const ConnectionAllowance allowance = ConnectionAllowance::within(app);
      for (std::size_t i = 0; i < channels; ++i) {
        auto dc = std::make_shared<testing::FakeDataChannel>();
        auto channel = Channel::open(source, "Pixel", dc, nullptr, nullptr, allowance);
        ASSERT_NE(channel, nullptr);
        for (int n = 0; n < 200; ++n, ++id)
          dc->deliver(artRequest(id));
        open.push_back({dc, channel});
      }
    }
    std::vector<std::size_t> held;
    for (const Open& o : open) {
      held.push_back(o.channel->runningRequests() + o.channel->queuedRequests());
      // Every request not held was refused, once.
      std::size_t refused = 0;
      for (const Frame& fr : o.dc->frames())
        refused += fr.kind == 3 && fr.payload == "too many requests at once" ? 1 : 0;
      EXPECT_EQ(refused, 200 - held.back());
    }
    EXPECT_EQ(held, c.held);
    gate.release();
    for (const Open& o : open) {
      ASSERT_TRUE(eventually(
          [&] { return o.channel->runningRequests() == 0 && o.channel->queuedRequests() == 0; }));
      o.dc->closeFromPeer();
    }
  }
}

TEST(ChannelLimits, AConnectionOpensAtMostFourChannels) {
  auto source = std::make_shared<testing::FakeSource>();
  const ConnectionAllowance allowance = ConnectionAllowance::within(nullptr);
  testing::LogCapture log;
  std::vector<std::shared_ptr<testing::FakeDataChannel>> dcs;
  std::vector<std::shared_ptr<Channel>> channels;
  for (std::size_t i = 0; i < kChannelsPerConnection + 2; ++i) {
    dcs.push_back(std::make_shared<testing::FakeDataChannel>());
    channels.push_back(Channel::open(source, "Pixel", dcs.back(), nullptr, nullptr, allowance));
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const bool taken = i < kChannelsPerConnection;
    EXPECT_EQ(channels[i] != nullptr, taken) << i;
    EXPECT_EQ(dcs[i]->closedByServer.load(), !taken) << i;
  }
  EXPECT_EQ(log.count(R"("Pixel": closed a data channel beyond the 4 one connection may have)"), 2);
  // A channel that closes makes room for another.
  dcs[0]->closeFromPeer();
  channels[0].reset();
  auto again = std::make_shared<testing::FakeDataChannel>();
  auto reopened = Channel::open(source, "Pixel", again, nullptr, nullptr, allowance);
  ASSERT_NE(reopened, nullptr);
  again->deliver(R"({"id":1,"op":"hello"})");
  EXPECT_TRUE(eventually([&] { return again->answered(1); }));
  EXPECT_TRUE(eventually([&] { return reopened->runningRequests() == 0; }));
  for (auto& dc : dcs)
    dc->releaseCallbacks();
  again->releaseCallbacks();
}

}  // namespace
}  // namespace lumaro
