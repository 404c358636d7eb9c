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
  int reads = 0;
  const auto read = [&reads](char c, std::size_t size) {
    return [&reads, c, size] {
      ++reads;
      return Result<std::string>(std::string(size, c));
    };
  };
  // Too large to keep: alive only while a request holds it.
  Result<PictureCache::Bytes> a = cache.get("a", 60, read('a', 60));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(cache.liveBytes(), 60u);
  // 60 more would pass the budget while "a" is being sent: refused before anything is read.
  Result<PictureCache::Bytes> b = cache.get("b", 60, read('b', 60));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message, "busy");
  EXPECT_EQ(reads, 1);
  a = Result<PictureCache::Bytes>(Error("released"));
  EXPECT_EQ(cache.liveBytes(), 0u);
  b = cache.get("b", 60, read('b', 60));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b.value(), std::string(60, 'b'));

  // Small pictures are kept for the next request, and give way when room is needed.
  b = Result<PictureCache::Bytes>(Error("released"));
  reads = 0;
  ASSERT_TRUE(cache.get("c", 40, read('c', 40)).ok());
  ASSERT_TRUE(cache.get("c", 40, read('c', 40)).ok());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(cache.liveBytes(), 40u);
  ASSERT_TRUE(cache.get("d", 90, read('d', 90)).ok());  // "c" makes way for it
  EXPECT_EQ(cache.liveBytes(), 0u);
  // A failed read is not kept, and sets nothing aside.
  EXPECT_EQ(
      cache.get("e", 10, [] { return Result<std::string>(Error("no cover")); }).error().message,
      "no cover");
  EXPECT_EQ(cache.liveBytes(), 0u);
  // A picture that has grown past the size found is refused rather than let past the budget.
  EXPECT_EQ(cache.get("f", 10, read('f', 11)).error().message, "busy");
  EXPECT_EQ(cache.liveBytes(), 0u);
}

TEST(PictureCache, TheBytesOfAReadInProgressCountAgainstTheBudget) {
  PictureCache cache(/*budget=*/100, /*kept=*/50);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, released = false;
  std::thread slow([&] {
    (void)cache.get("slow", 70, [&] {
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return Result<std::string>(std::string(70, 's'));
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inside; }));
  }
  EXPECT_EQ(cache.liveBytes(), 70u);
  bool read = false;
  EXPECT_EQ(cache
                .get("other", 40,
                     [&] {
                       read = true;
                       return Result<std::string>(std::string(40, 'o'));
                     })
                .error()
                .message,
            "busy");
  EXPECT_FALSE(read);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  slow.join();
  EXPECT_EQ(cache.liveBytes(), 0u);
}

TEST(PictureCache, ConcurrentRequestsForOnePictureReadItOnce) {
  // Sixteen songs of one album with one folder picture, or one song asked for ten times: the
  // picture is read once either way.
  const struct {
    const char* name;
    std::vector<std::string> tracks;
  } cases[] = {
      {"one song", std::vector<std::string>(10, "t1")},
      {"an album's songs",
       [] {
         std::vector<std::string> tracks;
         for (int i = 1; i <= 16; ++i)
           tracks.push_back("song" + std::to_string(i));
         return tracks;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f;
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool released = false;
    f.source->covers["t1"] = std::string(50'000, 'x');
    f.source->files["Album/folder.jpg"] = std::string(60'000, 'f');
    for (int i = 1; i <= 20; ++i)
      f.source->coverFiles["song" + std::to_string(i)] = "Album/folder.jpg";
    f.source->gate = [&] {
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return released; });
    };
    std::uint32_t id = 0;
    for (const std::string& track : c.tracks) {
      ++id;
      f.dc->deliver(R"({"id":)" + std::to_string(id) + R"(,"op":"art","track":")" + track +
                    R"("})");
    }
    ASSERT_TRUE(testing::eventually([&] {
      return f.channel->runningRequests() == std::min<std::size_t>(c.tracks.size(), 16);
    }));
    {
      std::lock_guard lock(gateMu);
      released = true;
    }
    gateCv.notify_all();
    ASSERT_TRUE(f.idle());
    EXPECT_EQ(f.source->picturesRead().size(), 1u);
    for (std::uint32_t i = 1; i <= id; ++i) {
      std::string got;
      for (const Frame& frame : f.dc->framesFor(i))
        got += frame.payload;
      const std::string& track = c.tracks[i - 1];
      EXPECT_EQ(got, track == "t1" ? f.source->covers["t1"] : f.source->files["Album/folder.jpg"])
          << i;
    }
  }
}

}  // namespace
}  // namespace lumaro
