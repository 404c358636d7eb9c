// The reads the tag check and TagLib share: what either has read once comes from memory after,
// long reads take what memory holds and only the rest from the file, and the budget of tag bytes
// is never waited for while kept blocks hold a share of it.
#include "library/file_reads.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "library/tags.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

constexpr auto kWindow = static_cast<std::int64_t>(FileReads::kWindow);

class FileReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(7);
    content_.resize(200000);
    for (char& c : content_)
      c = static_cast<char>(random());
    test::writeFile(temp_.path() / "song", content_);
    file_ = AudioFile::open((temp_.path() / "song").string());
    ASSERT_TRUE(file_.has_value());
  }

  std::string read(FileReads& reads, std::int64_t offset, std::size_t length) {
    std::string out(length, '\0');
    out.resize(reads.readAt(out.data(), out.size(), offset));
    return out;
  }

  std::string expected(std::int64_t offset, std::size_t length) const {
    if (offset >= static_cast<std::int64_t>(content_.size())) return {};
    return content_.substr(static_cast<std::size_t>(offset), length);
  }

  test::TempDir temp_;
  std::string content_;
  std::optional<AudioFile> file_;
};

TEST_F(FileReadsTest, KeptBlocksAndWindowsAreReadFromTheFileOnce) {
  FileReads reads(*file_);
  const std::string_view block = reads.keep(1000, 50000);
  EXPECT_EQ(block, expected(1000, 50000));
  EXPECT_EQ(file_->bytesRead(), 50000);
  EXPECT_EQ(reads.keptBytes(), 50000);

  // Headers inside the block, then the whole block, as TagLib reads a tag: from memory. A block
  // taken whole is let go.
  EXPECT_EQ(read(reads, 1000, 10), expected(1000, 10));
  EXPECT_EQ(read(reads, 1000, 50000), expected(1000, 50000));
  EXPECT_EQ(file_->bytesRead(), 50000);
  EXPECT_EQ(reads.keptBytes(), 0);

  // Small reads near each other share one window.
  const std::int64_t before = file_->bytesRead();
  EXPECT_EQ(read(reads, 100000, 4), expected(100000, 4));
  EXPECT_EQ(read(reads, 100100, 200), expected(100100, 200));
  EXPECT_EQ(read(reads, 100004, 27), expected(100004, 27));
  EXPECT_EQ(file_->bytesRead() - before, kWindow);
}

TEST_F(FileReadsTest, ALongReadTakesWhatMemoryHoldsAndTheRestFromTheFile) {
  FileReads reads(*file_);
  ASSERT_EQ(read(reads, 40960, 8), expected(40960, 8));  // a window at 40960
  const std::int64_t windowRead = file_->bytesRead();
  ASSERT_EQ(windowRead, kWindow);
  reads.keep(70000, 20000);  // a block, read whole from the file
  ASSERT_EQ(file_->bytesRead() - windowRead, 20000);
  const std::int64_t before = file_->bytesRead();
  // From 30000 to 90000: the window and the block come from memory.
  EXPECT_EQ(read(reads, 30000, 60000), expected(30000, 60000));
  EXPECT_EQ(file_->bytesRead() - before, 60000 - kWindow - 20000);
}

TEST_F(FileReadsTest, EveryReadGivesTheFilesBytes) {
  // Reads of every kind in one FileReads: inside and across windows and blocks, at the end of
  // the file and past it, and before the start.
  FileReads reads(*file_);
  reads.keep(5000, 30000);
  reads.keep(190000, 20000);  // cut off by the end of the file
  const struct {
    std::int64_t offset;
    std::size_t length;
  } cases[] = {{0, 1},          {4990, 20},      {5000, 30000}, {34990, 100}, {0, 200000},
               {199990, 100},   {199999, 1},     {200000, 10},  {250000, 10}, {-5, 10},
               {16380, 8},      {12000, 70000},  {100, 16383},  {100, 16384}, {190000, 10000},
               {123457, 40000}, {189990, 30000}, {4096, 4},     {4100, 16380}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(read(reads, c.offset, c.length), c.offset < 0 ? "" : expected(c.offset, c.length))
          << c.offset << " + " << c.length;
    }
  }
}

TEST_F(FileReadsTest, AShareIsNeverAwaitedWhileKeptBlocksHoldOne) {
  // Another reader holds all of the budget but what this one's block holds, and waits for a
  // little more; this one then needs more than is free. Were it to wait holding its block, both
  // would wait for ever. It lets the block go (its reader reads those bytes again) and waits.
  FileReads reads(*file_);
  constexpr std::int64_t kBlock = 100000;
  std::optional<TagBytesShare> rest;
  rest.emplace(kTagBytesInFlight - kBlock);
  reads.keep(0, kBlock);
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    const TagBytesShare more(kBlock);  // free once the block is let go
    rest.reset();
  });
  test::finishesWithin(20s, "a share while a kept block holds one", [&] {
    const TagBytesShare share = reads.share(kBlock * 2);
    EXPECT_EQ(reads.keptBytes(), 0);
  });
  other.join();
  // The block's bytes are read again, from the file.
  EXPECT_EQ(read(reads, 0, kBlock), expected(0, kBlock));
}

}  // namespace
}  // namespace lumaro
