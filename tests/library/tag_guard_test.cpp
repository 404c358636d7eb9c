// The structure check that runs before TagLib, on hand-made files whose size fields point past
// the end of the file, past the structure around them, or past the largest offset. TagLib adds
// such sizes to positions unchecked and seeks to the sum; the check must refuse them itself
// instead of adding them too (a sum that wraps is a negative position and a pass).
#include "library/tag_guard.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace lumaro {
namespace {

std::string be32(std::uint64_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  return out;
}

std::string be64(std::uint64_t value) {
  return be32(value >> 32) + be32(value & 0xFFFFFFFF);
}

std::string le32(std::uint64_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string atom(const std::string& name, const std::string& body) {
  return be32(8 + body.size()) + name + body;
}

/** An atom header with a 64-bit length (32-bit length 1). */
std::string atom64(const std::string& name, std::uint64_t length) {
  return be32(1) + name + be64(length);
}

const std::string kFtyp = atom("ftyp", "M4A " + be32(0));

/** moov/udta/meta/ilst holding a title, as the tag writers lay it out. */
std::string moovWithTitle() {
  const std::string title = atom("\xA9nam", atom("data", be32(1) + be32(0) + "Song"));
  return atom("moov", atom("udta", atom("meta", be32(0) + atom("ilst", title))));
}

std::string id3Frame(const std::string& id, const std::string& body, char format = 0) {
  return id + be32(body.size()) + '\0' + format + body;
}

/** An ID3v2.3 tag with the extended-header flag: `extended` then `frames`. */
std::string id3WithExtendedHeader(const std::string& extended, const std::string& frames) {
  const std::string data = extended + frames + std::string(16, '\0');
  std::string size(4, '\0');
  for (int i = 0; i < 4; ++i)
    size[i] = static_cast<char>((data.size() >> (21 - 7 * i)) & 0x7F);
  return std::string("ID3\x03\x00\x40", 6) + size + data;
}

std::string flacBlock(int type, bool last, std::uint32_t length, const std::string& body) {
  return std::string(1, static_cast<char>(type | (last ? 0x80 : 0))) + be32(length).substr(1) +
         body;
}

const std::string kComment = le32(1) + "v" + le32(1) + le32(6) + "TITLE=";
const std::string kStreamInfo = flacBlock(0, false, 34, std::string(34, '\0'));

/** One Ogg page (checksum left zero: the check reads no checksums) of the given lacing values
 *  and data. */
std::string oggPage(int sequence, const std::string& lacing, const std::string& data) {
  return "OggS" + std::string(1, '\0') + std::string(1, sequence == 0 ? '\x02' : '\0') +
         std::string(8, '\0') + le32(1) + le32(sequence) + le32(0) +
         static_cast<char>(lacing.size()) + lacing + data;
}

const std::string kVorbisIdentification = "\x01vorbis" + std::string(23, '\0');
const std::string kVorbisComment = "\x03vorbis" + kComment + "\x01";

struct Case {
  const char* name;
  TagFormat format;
  std::string bytes;
  bool accepted;
};

void expectCases(const std::vector<Case>& cases) {
  test::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(temp.path() / "case", c.bytes);
    const auto file = AudioFile::open((temp.path() / "case").string());
    ASSERT_TRUE(file.has_value());
    const Result<TagLayout> layout = inspectTagLayout(*file, c.format);
    EXPECT_EQ(layout.ok(), c.accepted) << (layout.ok() ? "" : layout.error().message);
  }
}

TEST(TagGuard, Mp4AtomsThatEndPastTheFileOrTheirParentAreRefused) {
  constexpr std::uint64_t kLongMax = 0x7FFFFFFFFFFFFFFF;
  const std::string free16 = atom64("free", 16);
  expectCases({
      {"the atom list of a real file", TagFormat::kMp4, kFtyp + moovWithTitle() + free16, true},
      {"a last atom of length 0 runs to the end", TagFormat::kMp4,
       kFtyp + moovWithTitle() + be32(0) + "mdat" + "audio", true},
      {"an atom shorter than its 8-byte header ends the list, as in TagLib", TagFormat::kMp4,
       kFtyp + moovWithTitle() + be32(3) + "junk", true},
      {"64-bit length ending exactly at the end", TagFormat::kMp4, kFtyp + free16, true},
      {"64-bit length 2^63-1 wraps position plus length", TagFormat::kMp4, test::wrappingAtomFile(),
       false},
      {"64-bit length ending exactly at 2^63", TagFormat::kMp4,
       kFtyp + atom64("free", kLongMax - kFtyp.size() + 1), false},
      {"64-bit length ending at 2^63-1", TagFormat::kMp4,
       kFtyp + atom64("free", kLongMax - kFtyp.size()), false},
      {"64-bit length beyond a long", TagFormat::kMp4, kFtyp + atom64("free", 1ULL << 63), false},
      {"64-bit length of all ones", TagFormat::kMp4, kFtyp + atom64("free", ~0ULL), false},
      {"64-bit length 8, shorter than its own header", TagFormat::kMp4,
       kFtyp + atom64("free", 8) + free16, false},
      {"64-bit length 15", TagFormat::kMp4, kFtyp + atom64("free", 15) + free16, false},
      {"64-bit length one past the end", TagFormat::kMp4, kFtyp + atom64("free", 17), false},
      {"32-bit length one past the end", TagFormat::kMp4, kFtyp + be32(17) + "free" + "12345678",
       false},
      {"a container whose length wraps", TagFormat::kMp4,
       kFtyp + atom64("moov", kLongMax) + moovWithTitle(), false},
      {"a container longer than the file", TagFormat::kMp4,
       kFtyp + be32(1000) + "moov" + moovWithTitle(), false},
      {"a child longer than its parent", TagFormat::kMp4,
       kFtyp + atom("moov", be32(100) + "udta" + std::string(8, '\0')) + free16 +
           std::string(100, '\0'),
       false},
      {"a child whose 64-bit length wraps", TagFormat::kMp4,
       kFtyp + atom("moov", atom64("free", kLongMax)) + free16, false},
      {"a child of length 0 in a parent that ends before the file", TagFormat::kMp4,
       kFtyp + atom("moov", be32(0) + "free") + free16, false},
  });
}

/** The other walks of the check add sizes to positions too: each case holds a size that points
 *  past the end of what holds it. */
TEST(TagGuard, SizesPastTheirEndInTheOtherFormatsAreRefused) {
  const std::string title = id3Frame("TIT2", std::string(1, '\0') + "Song");
  // Read from the start, the bytes of this extended header are a compressed frame.
  const std::string wrappingExtended = std::string("\xFF\xFF\xFF\xFE\x00\x00\x00\x01\x00\x80x", 11);
  const std::string comment = flacBlock(4, true, kComment.size(), kComment);
  expectCases({
      {"ID3v2 with an extended header", TagFormat::kMpeg,
       id3WithExtendedHeader(be32(6) + std::string(6, '\0'), title) + test::mp3Frame(), true},
      // TagLib skips no extended header larger than the tag and reads its bytes as frames; a
      // 32-bit sum of the size and 4 wrapped to a few bytes in.
      {"ID3v2 with an extended header whose size wraps", TagFormat::kMpeg,
       id3WithExtendedHeader(wrappingExtended, title) + test::mp3Frame(), false},
      {"FLAC", TagFormat::kFlac, "fLaC" + kStreamInfo + comment, true},
      {"FLAC comment block longer than the file", TagFormat::kFlac,
       "fLaC" + kStreamInfo + flacBlock(4, true, 0x1000, kComment), false},
      {"FLAC padding block longer than the file", TagFormat::kFlac,
       "fLaC" + kStreamInfo + flacBlock(4, false, kComment.size(), kComment) +
           flacBlock(1, true, 0x1000, std::string(16, '\0')),
       false},
      {"Ogg", TagFormat::kOggVorbis,
       oggPage(0, "\x1E", kVorbisIdentification) +
           oggPage(1, std::string(1, static_cast<char>(kVorbisComment.size())), kVorbisComment),
       true},
      {"Ogg comment packet longer than the file", TagFormat::kOggVorbis,
       oggPage(0, "\x1E", kVorbisIdentification) + oggPage(1, "\xC8", kVorbisComment), false},
      {"Ogg page whose segment table runs past the file", TagFormat::kOggVorbis,
       oggPage(0, "\x1E", kVorbisIdentification) + oggPage(1, "", "").substr(0, 26) + "\x40" +
           std::string(10, '\xFF'),
       false},
      // TagLib ends the chunk list there, and so does the check (it compares by subtraction).
      {"RIFF chunk longer than the file ends the chunk list", TagFormat::kWav,
       "RIFF" + le32(28) + "WAVE" + "junk" + le32(0xFFFFFFFF) + std::string(12, '\0'), true},
  });
}

/** The bytes of the MP4 item atoms are what TagLib holds of an MP4 file's tags: the check
 *  counts them as the share of the tag memory budget its reader takes, as it counts an ID3v2
 *  tag or the FLAC metadata blocks. */
TEST(TagGuard, Mp4ItemsAreCountedAsTagBytes) {
  const std::string title = atom("\xA9nam", atom("data", be32(1) + be32(0) + "Song"));
  const std::string artist = atom(
      "\xA9"
      "ART",
      atom("data", be32(1) + be32(0) + "Artist"));
  const std::string cover = atom("covr", atom("data", be32(13) + be32(0) + std::string(3000, 'j')));
  const std::string freeform =
      atom("----", atom("mean", be32(0) + "com.apple.iTunes") + atom("name", be32(0) + "MOOD") +
                       atom("data", be32(1) + be32(0) + "calm"));
  const auto moov = [](const std::string& meta) { return atom("moov", atom("udta", meta)); };
  const struct {
    const char* name;
    std::string bytes;
    std::int64_t expected;
  } cases[] = {
      {"one title", kFtyp + moov(atom("meta", be32(0) + atom("ilst", title))),
       static_cast<std::int64_t>(title.size())},
      {"texts, a cover and a free-form item",
       kFtyp + moov(atom("meta", be32(0) + atom("ilst", title + artist + cover + freeform))),
       static_cast<std::int64_t>(title.size() + artist.size() + cover.size() + freeform.size())},
      {"a QuickTime meta atom (no version and flags)",
       kFtyp + moov(atom("meta", atom("ilst", title + cover))),
       static_cast<std::int64_t>(title.size() + cover.size())},
      {"audio after the tags is no tag",
       kFtyp + moov(atom("meta", be32(0) + atom("ilst", title))) +
           atom("mdat", std::string(5000, 'a')),
       static_cast<std::int64_t>(title.size())},
      {"no item list", kFtyp + moov(atom("meta", be32(0))), 0},
  };
  test::TempDir temp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(temp.path() / "case.m4a", c.bytes);
    const auto file = AudioFile::open((temp.path() / "case.m4a").string());
    ASSERT_TRUE(file.has_value());
    const Result<TagLayout> layout = inspectTagLayout(*file, TagFormat::kMp4);
    ASSERT_TRUE(layout.ok()) << layout.error().message;
    EXPECT_EQ(layout.value().tagBytes, c.expected);
  }
}

/** The same on a file as an encoder writes it: the items are the item list's body. */
TEST(TagGuard, Mp4ItemsOfAnEncodedFileAreCountedAsTagBytes) {
  test::TempDir temp;
  const std::string d = testing::hostPath(temp.path()) + "/";
  test::writeFile(temp.path() / "front.jpg", test::smallJpeg());
  test::run("ffmpeg -v error -y -i " + test::shellQuote(testing::hostPath(test::toneWav())) +
            " -i " + d + "front.jpg -map 0 -map 1 -c:a aac -b:a 32k -c:v copy" +
            " -disposition:v attached_pic -metadata title=Song -metadata artist=Artist " + d +
            "song.m4a");
  const std::string bytes = test::readFile(temp.path() / "song.m4a");
  const std::size_t ilst = bytes.find("ilst");
  ASSERT_NE(ilst, std::string::npos);
  ASSERT_GE(ilst, 4u);
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + ilst - 4;
  const std::int64_t itemBytes =
      ((std::int64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) - 8;
  ASSERT_GT(itemBytes, static_cast<std::int64_t>(test::smallJpeg().size()));

  const auto file = AudioFile::open((temp.path() / "song.m4a").string());
  ASSERT_TRUE(file.has_value());
  const Result<TagLayout> layout = inspectTagLayout(*file, TagFormat::kMp4);
  ASSERT_TRUE(layout.ok()) << layout.error().message;
  EXPECT_EQ(layout.value().tagBytes, itemBytes);
}

}  // namespace
}  // namespace lumaro
