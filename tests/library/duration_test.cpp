/*
 * Checks the durations worked out from MP3 and FLAC headers against bytes built by hand, so every
 * expected value follows from numbers put into the header. Small builders make headers and blocks,
 * and each test walks a table of named cases. The first two tests pass bytes in memory to
 * mp3Duration and flacDuration; the last writes whole files and goes through AudioFile and
 * fileDuration. Results are milliseconds rounded down by integer division, and 0 means that no
 * length was found.
 */
#include "library/duration.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace lumaro {
namespace {

using test::TempDir;

std::string header(unsigned char b1, unsigned char b2, unsigned char b3) {
  // The braces pick the character-list constructor, so zero bytes count and the result is four
  // bytes long even when b3 is 0.
  return std::string{'\xFF', static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
}

std::string be32(std::uint32_t v) {
  // Each cast keeps the low 8 bits of its shift: 10000 (0x2710) gives 00 00 27 10.
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

/** `block` with `text` written at `pos` (growing it as needed). */
std::string put(std::string block, std::size_t pos, const std::string& text) {
  // Growing first makes replace overwrite in place, and avoids its exception for a position past
  // the end. Twelve bytes put at 36 in a 4-byte header give 48 bytes.
  if (block.size() < pos + text.size()) block.resize(pos + text.size(), '\0');
  block.replace(pos, text.size(), text);
  return block;
}

std::string pad(std::string block, std::size_t size = 2000) {
  // The max keeps a block that is already longer than `size` whole.
  block.resize(std::max(block.size(), size), '\0');
  return block;
}

// Header bytes: 0xFB MPEG-1, 0xF3 MPEG-2, 0xE3 MPEG-2.5 (all Layer III, no CRC); third byte
// bit-rate index << 4 | sample-rate index << 2; fourth byte channel mode << 6 (3 = mono).
struct Mp3Case {
  const char* name;
  std::string block;
  // Counted from the start of `block`, so bytes before the first usable header are taken off:
  // 1000002 with 2 skipped leaves 1000000, and * 8 / 128 gives 62500 ms.
  std::int64_t audioBytes;
  std::int64_t expected;
};

// A frame count wins over the size: the 999 in those cases would give only 62 ms. Xing and Info
// follow the 4 header bytes and the side information, at 36 for MPEG-1 stereo and 21 for MPEG-1
// mono or MPEG-2.5 stereo; VBRI is at 36 here too. Bit 0 of the number after "Xing" says that a
// frame count follows. MPEG-1 frames hold 1152 samples, the others 576, so 100 frames at 8000 Hz
// last 7200 ms.
TEST(Mp3Duration, HeaderCases) {
  const std::string mpeg1 = header(0xFB, 0x90, 0x00);  // 128 kbit/s, 44100 Hz, stereo
  const std::string mpeg1Mono = header(0xFB, 0x90, 0xC0);
  const std::string mpeg2 = header(0xF3, 0x80, 0x00);   // 64 kbit/s, 22050 Hz, stereo
  const std::string mpeg25 = header(0xE3, 0x88, 0x00);  // 64 kbit/s, 8000 Hz, stereo
  const Mp3Case cases[] = {
      {"constant bit rate from the size", pad(mpeg1), 4000000, 250000},
      {"Info header with a frame count", pad(put(mpeg1, 36, "Info" + be32(1) + be32(10000))), 999,
       1152LL * 10000 * 1000 / 44100},
      {"Xing header after mono side information",
       pad(put(mpeg1Mono, 21, "Xing" + be32(3) + be32(500))), 999, 1152LL * 500 * 1000 / 44100},
      {"Xing header without a frame count falls back to the size",
       pad(put(mpeg1, 36, "Xing" + be32(0) + be32(10000))), 400000, 25000},
      {"VBRI header of an MPEG-2 file",
       pad(put(mpeg2, 36, "VBRI" + std::string(10, '\0') + be32(5000))), 999,
       576LL * 5000 * 1000 / 22050},
      {"MPEG-2.5 at 8000 Hz with a Xing header", pad(put(mpeg25, 21, "Xing" + be32(1) + be32(100))),
       999, 576LL * 100 * 1000 / 8000},
      {"false sync (Layer II) skipped", pad("\xFF\xFD" + mpeg1), 1000002, 62500},
      {"reserved version skipped", pad(header(0xEB, 0x90, 0x00) + mpeg1), 1000004, 62500},
      {"free format skipped", pad(header(0xFB, 0x00, 0x00)), 1000000, 0},
      {"reserved sample rate skipped", pad(header(0xFB, 0x9C, 0x00)), 1000000, 0},
      {"no audio after the header", pad(std::string(10, '\0') + mpeg1), 10, 0},
      {"no header at all", std::string(5000, '\x55'), 1000000, 0},
      {"a header must have a byte after it", mpeg1, 1000000, 0},
      {"empty block", "", 1000000, 0},
  };
  for (const Mp3Case& c : cases) {
    EXPECT_EQ(mp3Duration(c.block, c.audioBytes), c.expected) << c.name;
  }
}

// The 20-bit rate starts at byte 18 and is split 8, 8 and 4 bits: 44100 (0xAC44) becomes 0A C4 4-,
// the last half byte shared with the channels.
std::string flacHead(std::uint32_t rate, std::uint64_t samples, int firstType = 0) {
  std::string head = "fLaC";
  head.push_back(static_cast<char>(0x80 | firstType));  // last-block flag and type
  head += std::string("\x00\x00\x22", 3);               // 34 bytes
  head += std::string(10, '\0');                        // block and frame sizes
  head.push_back(static_cast<char>(rate >> 12));
  head.push_back(static_cast<char>(rate >> 4));
  head.push_back(static_cast<char>(((rate & 0x0F) << 4) | 0x02));  // + channels
  // The upper half belongs to the sample size; the lower half holds bits 32 to 35 of the sample
  // count, so 0x123456789 puts 1 here and 23456789 in the next four bytes.
  head.push_back(static_cast<char>(0xF0 | ((samples >> 32) & 0x0F)));
  head += be32(static_cast<std::uint32_t>(samples));
  // Marker 4, block header 4 and STREAMINFO 34 make 42 bytes, which is why the case cut to 41
  // expects 0.
  head.resize(42, '\0');
  return head;
}

TEST(FlacDuration, StreamInfoCases) {
  const struct {
    const char* name;
    std::string head;
    std::int64_t expected;
  } cases[] = {
      {"44100 Hz, ten million samples", flacHead(44100, 10000000), 10000000LL * 1000 / 44100},
      {"36-bit sample count", flacHead(96000, 0x123456789ULL), 0x123456789LL * 1000 / 96000},
      {"length not recorded", flacHead(44100, 0), 0},
      {"first block is not STREAMINFO", flacHead(44100, 10000000, 4), 0},
      {"short", flacHead(44100, 10000000).substr(0, 41), 0},
      {"no marker", "fLaX" + flacHead(44100, 10000000).substr(4), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flacDuration(c.head), c.expected) << c.name;
}

TEST(FileDuration, ReadsByExtensionAndPosition) {
  TempDir dir;
  // 4 + 413 bytes make one whole 417-byte frame. The zeros in `audio` hold no header, so the
  // length comes from the size: 100417 * 8 / 128 = 6276 ms.
  const std::string frame = header(0xFB, 0x90, 0x00) + std::string(413, '\0');
  const std::string tag24 = test::id3v2Tag(4, {{"TIT2", "x"}}, {}, 3, /*footer=*/true);
  const std::string tag23 = test::id3v2Tag(3, {{"TIT2", "x"}});
  const std::string audio(100000, '\0');
  const struct {
    const char* name;
    std::string bytes;
    const char* ext;
    std::int64_t expected;
  } cases[] = {
      // The footer moves the audio start 10 bytes further than the header's size says.
      {"ID3v2.4 tag with a footer", tag24 + frame + audio, ".mp3",
       static_cast<std::int64_t>(frame.size() + audio.size()) * 8 / 128},
      {"ID3v2.3 tag", tag23 + frame + audio, ".mp3",
       static_cast<std::int64_t>(frame.size() + audio.size()) * 8 / 128},
      {"tag size beyond the end of the file",
       std::string("ID3\x03\x00\x00\x7F\x7F\x7F\x7F", 10) + frame + audio, ".mp3", 0},
      {"first frame behind the probe window",
       tag23 + std::string(kMp3ProbeBytes, '\0') + frame + audio, ".mp3", 0},
      {"FLAC", flacHead(48000, 480000) + audio, ".flac", 10000},
      {"FLAC bytes named .ogg are not measured", flacHead(48000, 480000), ".ogg", 0},
      {"MP3 bytes named .wav are not measured", frame + audio, ".wav", 0},
      {"empty file", "", ".mp3", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The files get no extension on disk; only the `ext` argument tells fileDuration how to read
    // them.
    const auto path = dir.path() / ("f" + std::to_string(n++));
    test::writeFile(path, c.bytes);
    const auto file = AudioFile::open(path.string());
    ASSERT_TRUE(file.has_value()) << c.name;
    EXPECT_EQ(fileDuration(*file, c.ext, static_cast<std::int64_t>(c.bytes.size())), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace lumaro
