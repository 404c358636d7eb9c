// The stream TagLib reads songs through. TagLib computes seek targets from size fields of the
// file without checking them, so the stream must answer a hostile target the way TagLib's own
// file stream does: by staying where it is.
#include "library/audio_file_stream.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <taglib/mp4file.h>

#include "fixtures.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using Position = TagLib::IOStream::Position;

class AudioFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 100; ++i)
      content_.push_back(static_cast<char>(i));
    test::writeFile(temp_.path() / "song", content_);
    file_ = AudioFile::open((temp_.path() / "song").string());
    ASSERT_TRUE(file_.has_value());
  }

  std::string read(AudioFileStream& stream, unsigned long n) {
    const TagLib::ByteVector bytes = stream.readBlock(n);
    return std::string(bytes.data(), bytes.size());
  }

  test::TempDir temp_;
  std::string content_;
  std::optional<AudioFile> file_;
};

constexpr long kMax = std::numeric_limits<long>::max();
constexpr long kMin = std::numeric_limits<long>::min();

TEST_F(AudioFileStreamTest, SeeksWithinAndPastTheFileAreTaken) {
  const struct {
    long offset;
    Position from;
    long expected;
  } cases[] = {
      {10, Position::Beginning, 10}, {0, Position::Beginning, 0},     {-5, Position::Current, 35},
      {7, Position::Current, 47},    {-1, Position::End, 99},         {-100, Position::End, 0},
      {20, Position::End, 120},      {200, Position::Beginning, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " from " << c.from);
    FileReads reads(*file_);
    AudioFileStream stream(reads);
    stream.seek(40);
    stream.seek(c.offset, c.from);
    EXPECT_EQ(stream.tell(), c.expected);
    EXPECT_EQ(read(stream, 4), content_.substr(std::min<std::size_t>(c.expected, 100), 4));
  }
}

/** TagLib's file stream leaves the position where it was when the target lies before the start
 *  of the file or beyond what a long holds; moving to 0 instead made TagLib read the atom list
 *  again and again. */
TEST_F(AudioFileStreamTest, ATargetBeforeTheStartOrBeyondALongLeavesThePosition) {
  const struct {
    long offset;
    Position from;
  } cases[] = {
      {-1, Position::Beginning}, {kMin, Position::Beginning}, {-43, Position::Current},
      {kMin, Position::Current}, {kMax, Position::Current},   {-101, Position::End},
      {kMin, Position::End},     {kMax, Position::End},       {kMax - 50, Position::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " from " << c.from);
    FileReads reads(*file_);
    AudioFileStream stream(reads);
    stream.seek(40);
    ASSERT_EQ(read(stream, 2), content_.substr(40, 2));
    stream.seek(c.offset, c.from);
    EXPECT_EQ(stream.tell(), 42);
    EXPECT_EQ(read(stream, 3), content_.substr(42, 3));
  }
  // From a position far past the end, adding more must not wrap either.
  FileReads reads(*file_);
  AudioFileStream stream(reads);
  stream.seek(kMax - 10);
  ASSERT_EQ(stream.tell(), kMax - 10);
  stream.seek(11, Position::Current);
  EXPECT_EQ(stream.tell(), kMax - 10);
  stream.seek(10, Position::Current);
  EXPECT_EQ(stream.tell(), kMax);
}

/** TagLib itself, reading the file whose "free" atom ends past every offset through this stream,
 *  stops at the end of the file and finds no movie. */
TEST_F(AudioFileStreamTest, TagLibStopsAtAnAtomWhoseEndWraps) {
  test::writeFile(temp_.path() / "wrap.m4a", test::wrappingAtomFile());
  const auto file = AudioFile::open((temp_.path() / "wrap.m4a").string());
  ASSERT_TRUE(file.has_value());
  bool valid = true;
  test::finishesWithin(10s, "reading the atoms with TagLib", [&] {
    FileReads reads(*file);
    AudioFileStream stream(reads);
    TagLib::MP4::File mp4(&stream, false);
    valid = mp4.isValid();
  });
  EXPECT_FALSE(valid);
}

}  // namespace
}  // namespace lumaro
