// The data-channel transport: frames, splitting, flow control, cancelling and closing.
#include <gtest/gtest.h>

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

TEST(ChannelLimits, RequestsBeyondTheRunningLimitAreRefusedWithAnErrorFrame) {
  ChannelFixture f;
  std::mutex gateMu;
  std::condition_variable gateCv;
  int entered = 0;
  bool released = false;
  f.source->gate = [&] {
    std::unique_lock lock(gateMu);
    ++entered;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return released; });
  };
  const std::uint32_t limit = static_cast<std::uint32_t>(Channel::kMaxRunningRequests);
  // Each asks for another cover, so that every request reads (and waits) on its own.
  for (std::uint32_t id = 1; id <= limit + 2; ++id)
    f.source->covers["t" + std::to_string(id)] = "cover";
  for (std::uint32_t id = 1; id <= limit; ++id) {
    f.dc->deliver(R"({"id":)" + std::to_string(id) + R"(,"op":"art","track":"t)" +
                  std::to_string(id) + R"("})");
  }
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 20s, [&] { return entered == static_cast<int>(limit); }));
  }
  // One more while all of them run: refused at once, and no new task holds it.
  f.dc->deliver(R"({"id":99,"op":"art","track":"t17"})");
  EXPECT_EQ(f.dc->framesFor(99), (std::vector<Frame>{{99, 3, "too many requests at once"}}));
  EXPECT_EQ(f.channel->runningRequests(), limit);
  {
    std::lock_guard lock(gateMu);
    released = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(f.idle());
  for (std::uint32_t id = 1; id <= limit; ++id)
    EXPECT_EQ(f.dc->framesFor(id), (std::vector<Frame>{{id, 1, "cover"}})) << id;
  // With room again, the next request runs.
  f.source->gate = nullptr;
  f.dc->deliver(R"({"id":100,"op":"art","track":"t18"})");
  ASSERT_TRUE(eventually([&] { return f.dc->answered(100); }));
  EXPECT_EQ(f.dc->framesFor(100), (std::vector<Frame>{{100, 1, "cover"}}));
}

}  // namespace
}  // namespace lumaro
