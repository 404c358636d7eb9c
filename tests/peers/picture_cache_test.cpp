#include "peers/picture_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/fakes.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::ChannelFixture;
using testing::Frame;

TEST(PictureCache, PicturesAliveAtOnceStayWithinTheBudget) {
  PictureCache cache(/*budget=*/100, /*kept=*/50);
  const auto read = [](char c, std::size_t size) {
    return [c, size] { return Result<std::string>(std::string(size, c)); };
  };
  // Too large to keep: alive only while a request holds it.
  Result<PictureCache::Bytes> a = cache.get("a", read('a', 60));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(cache.liveBytes(), 60u);
  // 60 more would pass the budget while "a" is being sent.
  Result<PictureCache::Bytes> b = cache.get("b", read('b', 60));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message, "busy");
  a = Result<PictureCache::Bytes>(Error("released"));
  EXPECT_EQ(cache.liveBytes(), 0u);
  b = cache.get("b", read('b', 60));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b.value(), std::string(60, 'b'));

  // Small pictures are kept for the next request, and give way when room is needed.
  b = Result<PictureCache::Bytes>(Error("released"));
  int reads = 0;
  const auto counted = [&reads] {
    ++reads;
    return Result<std::string>(std::string(40, 'c'));
  };
  ASSERT_TRUE(cache.get("c", counted).ok());
  ASSERT_TRUE(cache.get("c", counted).ok());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(cache.liveBytes(), 40u);
  ASSERT_TRUE(cache.get("d", read('d', 90)).ok());  // "c" makes way for it
  EXPECT_EQ(cache.liveBytes(), 0u);
  // A failed read is not kept.
  EXPECT_EQ(cache.get("e", [] { return Result<std::string>(Error("no cover")); }).error().message,
            "no cover");
}

TEST(PictureCache, ConcurrentRequestsForOnePictureReadItOnce) {
  ChannelFixture f;
  std::atomic<int> reads{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool released = false;
  f.source->covers["t1"] = std::string(50'000, 'x');
  f.source->gate = [&] {
    ++reads;
    std::unique_lock lock(gateMu);
    gateCv.wait(lock, [&] { return released; });
  };
  for (std::uint32_t id = 1; id <= 10; ++id)
    f.dc->deliver(R"({"id":)" + std::to_string(id) + R"(,"op":"art","track":"t1"})");
  ASSERT_TRUE(testing::eventually([&] { return f.channel->runningRequests() == 10; }));
  {
    std::lock_guard lock(gateMu);
    released = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(reads.load(), 1);
  for (std::uint32_t id = 1; id <= 10; ++id) {
    std::string got;
    for (const Frame& frame : f.dc->framesFor(id))
      got += frame.payload;
    EXPECT_EQ(got, f.source->covers["t1"]) << id;
  }
}

}  // namespace
}  // namespace lumaro
