// Crafted song files: structures nested far deeper than any real file, tag blocks made of a great
// many tiny atoms, frames, chunks or fields, and tag blocks larger than any real one. The tag
// reader must refuse them before TagLib sees them (TagLib recurses without bound and needs tens
// of times a tag block's size in memory), and such a song is still listed under the names its
// file and folders give.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "library/library.hpp"
#include "library/tags.hpp"
#include "library/track.hpp"

namespace lumaro {
namespace {

using test::shellQuote;

std::string be32(std::uint64_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  return out;
}

std::string le32(std::uint64_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

std::string syncSafe(std::uint64_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (21 - 7 * i)) & 0x7F);
  return out;
}

std::string atom(const std::string& name, const std::string& body) {
  return be32(8 + body.size()) + name + body;
}

const std::string kFtyp = atom("ftyp", "M4A " + be32(0) + "M4A isom");

/** An MP4 item of data type `type` (1: UTF-8 text, 0: binary). */
std::string mp4Item(const std::string& name, int type, const std::string& value) {
  return atom(name, atom("data", be32(type) + be32(0) + value));
}

/** An MP4 file whose "moov" holds `items`, followed by `extraAtoms` empty "free" atoms at the
 *  top level. */
std::string mp4With(const std::string& items, int extraAtoms) {
  const std::string meta = atom("meta", be32(0) + atom("ilst", items));
  std::string out = kFtyp + atom("moov", atom("udta", meta));
  for (int i = 0; i < extraAtoms; ++i)
    out += atom("free", "");
  return out;
}

std::string mp4WithTitle(int extraAtoms) {
  return mp4With(mp4Item("\xA9nam", 1, "Flood"), extraAtoms);
}

/** An MP4 file of `depth` "moov" atoms, each inside the one before. */
std::string nestedMoov(int depth) {
  std::string out = kFtyp;
  out.reserve(out.size() + 8 * static_cast<std::size_t>(depth));
  for (int level = 0; level < depth; ++level)
    out += be32(8 * static_cast<std::uint64_t>(depth - level)) + "moov";
  return out;
}

/** An ID3v2.3 tag around frame bytes `frames`. */
std::string id3v23(const std::string& frames) {
  return std::string("ID3\x03\x00\x00", 6) + syncSafe(frames.size()) + frames;
}

std::string frame23(const std::string& id, const std::string& body) {
  return id + be32(body.size()) + std::string(2, '\0') + body;
}

/** An ID3v2.3 tag holding a title, then `depth` chapter frames, each embedded in the one before
 *  (a chapter frame embeds sub-frames after its element name and four times). */
std::string nestedChapters(int depth) {
  const std::string title = frame23("TIT2", std::string(1, '\0') + "Flood");
  const std::string head = std::string("c\0", 2) + std::string(16, '\0');
  const std::string innermost = frame23("TIT2", std::string(1, '\0') + "Inner");
  std::string frames = title;
  frames.reserve(title.size() + innermost.size() + (10 + head.size()) * depth);
  for (int level = 0; level < depth; ++level) {
    const std::uint64_t body = (depth - level) * (10 + head.size()) - 10 + innermost.size();
    frames += "CHAP" + be32(body) + std::string(2, '\0') + head;
  }
  frames += innermost;
  return id3v23(frames);
}

/** An ID3v2.3 tag holding a title and `count` frames with no text. */
std::string manyFrames(int count) {
  std::string frames = frame23("TIT2", std::string(1, '\0') + "Flood");
  const std::string empty = frame23("TIT3", std::string(1, '\0'));
  frames.reserve(frames.size() + empty.size() * count);
  for (int i = 0; i < count; ++i)
    frames += empty;
  return id3v23(frames);
}

/** An ID3v2.3 tag holding a title, a cover of `pictureBytes` and a comment of `textBytes`. */
std::string coverAndText(std::size_t pictureBytes, std::size_t textBytes) {
  const std::string apic = std::string(1, '\0') + "image/jpeg" + '\0' + '\x03' + '\0' +
                           std::string(pictureBytes, '\x5A');
  return id3v23(frame23("TIT2", std::string(1, '\0') + "Flood") + frame23("APIC", apic) +
                frame23("TXXX", std::string(1, '\0') + "C" + '\0' + std::string(textBytes, 'x'))) +
         test::mp3Frame();
}

/** An APE tag (as at the end of an MP3 file) with a title and a comment of `textBytes`. */
std::string apeTag(std::size_t textBytes) {
  auto item = [](const std::string& key, const std::string& value) {
    return le32(value.size()) + le32(0) + key + '\0' + value;
  };
  const std::string items = item("Title", "Flood") + item("Comment", std::string(textBytes, 'x'));
  const std::string footer =
      "APETAGEX" + le32(2000) + le32(items.size() + 32) + le32(2) + le32(0) + std::string(8, '\0');
  return items + footer;
}

/** A FLAC file: STREAMINFO, a Vorbis comment with `comments` and `fields` more fields, and
 *  `blocks` small application blocks. */
std::string flacWith(int fields, int blocks,
                     const std::vector<std::string>& comments = {"TITLE=Flood"}) {
  std::string streamInfo(34, '\0');
  streamInfo[10] = '\x0A';  // 44100 Hz, stereo, 16 bits, in the packed fields
  streamInfo[11] = '\xC4';
  streamInfo[12] = '\x42';
  streamInfo[13] = '\xF0';
  std::string comment = le32(6) + "vendor" + le32(comments.size() + fields);
  for (const std::string& c : comments)
    comment += le32(c.size()) + c;
  for (int i = 0; i < fields; ++i)
    comment += le32(3) + "A=b";
  std::string out = "fLaC";
  auto block = [&out](int type, const std::string& body, bool last) {
    out.push_back(static_cast<char>(type | (last ? 0x80 : 0)));
    out += be32(body.size()).substr(1);
  };
  block(0, streamInfo, false);
  out += streamInfo;
  block(4, comment, blocks == 0);
  out += comment;
  for (int i = 0; i < blocks; ++i) {
    block(2, "appl", i + 1 == blocks);
    out += "appl";
  }
  return out;
}

/** A WAV file: a format chunk, `chunks` empty chunks, and an "id3 " chunk with a title. */
std::string wavWith(int chunks) {
  std::string body = "WAVE";
  body += "fmt " + le32(16) +
          std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16);
  for (int i = 0; i < chunks; ++i)
    body += "junk" + le32(0);
  const std::string tag = id3v23(frame23("TIT2", std::string(1, '\0') + "Flood"));
  body += "id3 " + le32(tag.size()) + tag;
  body += "data" + le32(0);
  return "RIFF" + le32(body.size()) + body;
}

/** `ogg` with the checksum of every page computed again (after bytes of it were changed). */
std::string withOggChecksums(std::string ogg) {
  auto crc = [](std::string_view page) {
    std::uint32_t sum = 0;
    for (const char c : page) {
      sum ^= std::uint32_t{static_cast<unsigned char>(c)} << 24;
      for (int bit = 0; bit < 8; ++bit)
        sum = (sum & 0x80000000u) != 0 ? (sum << 1) ^ 0x04C11DB7u : sum << 1;
    }
    return sum;
  };
  for (std::size_t pos = 0; pos + 27 <= ogg.size() && ogg.compare(pos, 4, "OggS") == 0;) {
    const int segments = static_cast<unsigned char>(ogg[pos + 26]);
    std::size_t length = 27 + segments;
    for (int i = 0; i < segments; ++i)
      length += static_cast<unsigned char>(ogg[pos + 27 + i]);
    ogg.replace(pos + 22, 4, 4, '\0');
    ogg.replace(pos + 22, 4, le32(crc(std::string_view(ogg).substr(pos, length))));
    pos += length;
  }
  return ogg;
}

class HostileFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new test::TempDir; }
  static void TearDownTestSuite() { delete dir_; }

  static std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_->str() + "/" + name;
    test::writeFile(path, bytes);
    return path;
  }

  static test::TempDir* dir_;
};

test::TempDir* HostileFilesTest::dir_ = nullptr;

/** A structure at the limits is read; one step beyond them the tags are refused. */
TEST_F(HostileFilesTest, TagBlocksWithinTheLimitsAreReadAndBeyondThemRefused) {
  const struct {
    const char* name;
    std::string bytes;
    const char* ext;
    bool read;
  } cases[] = {
      {"few atoms", mp4WithTitle(100), ".m4a", true},
      {"too many atoms", mp4WithTitle(kMaxTagItems), ".m4a", false},
      {"moov nested to the limit", nestedMoov(kMaxTagNesting), ".m4a", true},
      {"moov nested beyond the limit", nestedMoov(kMaxTagNesting + 1), ".m4a", false},
      {"few frames", manyFrames(100), ".mp3", true},
      {"too many frames", manyFrames(kMaxTagItems), ".mp3", false},
      {"one chapter", nestedChapters(1), ".mp3", true},
      {"chapters nested beyond the limit", nestedChapters(kMaxChapterNesting + 1), ".mp3", false},
      // TagLib's MPEG reader finds a tag anywhere before the first audio frame.
      {"one chapter behind other bytes", std::string(3000, '\0') + nestedChapters(1), ".mp3", true},
      {"chapters nested beyond the limit behind other bytes",
       std::string(3000, '\0') + nestedChapters(kMaxChapterNesting + 1), ".mp3", false},
      {"few comment fields", flacWith(100, 0), ".flac", true},
      {"too many comment fields", flacWith(kMaxTagItems, 0), ".flac", false},
      {"few metadata blocks", flacWith(0, 100), ".flac", true},
      {"too many metadata blocks", flacWith(0, kMaxTagItems), ".flac", false},
      {"a large cover", coverAndText(2 << 20, 1000), ".mp3", true},
      {"too much text", coverAndText(1000, kMaxTagTextBytes), ".mp3", false},
      {"long comment text", flacWith(0, 0, {"TITLE=Flood", "C=" + std::string(5000, 'x')}), ".flac",
       true},
      {"too much comment text",
       flacWith(0, 0, {"TITLE=Flood", "C=" + std::string(kMaxTagTextBytes, 'x')}), ".flac", false},
      {"too much MP4 text",
       mp4With(mp4Item("\xA9nam", 1, "Flood") + mp4Item("\xA9"
                                                        "cmt",
                                                        1, std::string(kMaxTagTextBytes, 'x')),
               0),
       ".m4a", false},
      {"APE text", test::mp3Frame() + test::mp3Frame() + apeTag(1000), ".mp3", true},
      {"too much APE text", test::mp3Frame() + test::mp3Frame() + apeTag(kMaxTagTextBytes), ".mp3",
       false},
      {"few chunks", wavWith(100), ".wav", true},
      {"too many chunks", wavWith(kMaxTagItems), ".wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = AudioFile::open(write("case", c.bytes));
    ASSERT_TRUE(file.has_value());
    const auto tags = readTags(*file, c.ext, false);
    EXPECT_EQ(tags.has_value(), c.read);
    // Deeply nested moov atoms hold no title; every other case holds "Flood".
    if (tags && std::string(c.name).find("moov") == std::string::npos) {
      EXPECT_EQ(tags->title, "Flood");
    }
  }
}

/** Hundreds of kilobytes of nesting overflowed TagLib's stack. */
TEST_F(HostileFilesTest, DeeplyNestedFilesBecomeSongsNamedByTheirFiles) {
  const struct {
    const char* rel;
    std::string bytes;
    const char* ext;
    std::int64_t durationMs;
  } cases[] = {
      {"Band/Record/01 - Deep Atoms.m4a", nestedMoov(60000), ".m4a", 0},
      {"Band/Record/02 - Deep Chapters.mp3", nestedChapters(30000) + test::mp3Frame(), ".mp3",
       417 * 8 / 128},
      {"Band/Record/03 - Deep Behind Zeros.mp3",
       std::string(70000, '\0') + nestedChapters(30000) + test::mp3Frame(), ".mp3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path =
        write(std::string(c.rel).substr(std::string(c.rel).rfind('/') + 1), c.bytes);
    const TrackInfo t = readTrack(path, c.rel, c.ext, static_cast<std::int64_t>(c.bytes.size()), 1);
    EXPECT_FALSE(t.Tagged);
    EXPECT_EQ(t.Artist, "Band");
    EXPECT_EQ(t.Album, "Record");
    EXPECT_EQ(t.Title, std::string(c.rel).substr(
                           std::string(c.rel).rfind(" - ") + 3,
                           std::string(c.rel).rfind('.') - std::string(c.rel).rfind(" - ") - 3));
    // The duration probe does not depend on the tags.
    EXPECT_EQ(t.DurationMs, c.durationMs);
  }
}

/** A scan meets the crafted files among real ones, finishes, and lists every song. */
TEST_F(HostileFilesTest, AScanOfCraftedFilesFinishesAndListsThem) {
  test::TempDir temp;
  const std::filesystem::path music = temp.path() / "Music" / "Band" / "Record";
  test::writeFile(music / "01 - Deep Atoms.m4a", nestedMoov(60000));
  test::writeFile(music / "02 - Deep Chapters.mp3", nestedChapters(30000) + test::mp3Frame());
  test::writeFile(music / "03 - Many Atoms.m4a", mp4WithTitle(kMaxTagItems));
  test::writeFile(music / "04 - Many Frames.mp3", manyFrames(kMaxTagItems) + test::mp3Frame());
  test::writeFile(music / "05.mp3", id3v23(frame23("TIT2", std::string(1, '\0') + "Real") +
                                           frame23("TPE1", std::string(1, '\0') + "Player")) +
                                        test::mp3Frame());
  std::filesystem::create_directories(temp.path() / "settings");
  Library library(temp.path() / "settings" / "library.json");
  library.Scan((temp.path() / "Music").string());
  ASSERT_TRUE(library.waitIdle(std::chrono::seconds(60)));
  const auto tracks = library.Snapshot().tracks;
  ASSERT_NE(tracks, nullptr);
  std::vector<std::string> titles;
  for (const TrackInfo& t : *tracks)
    titles.push_back(t.Title + " / " + t.Artist);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Deep Atoms / Band", "Deep Chapters / Band",
                                      "Many Atoms / Band", "Many Frames / Band", "Real / Player"}));
  EXPECT_EQ(library.Stats().Error, "");
}

/** A "free" atom whose end (position plus 64-bit length) wraps past the largest offset sent
 *  TagLib back to the start of the file, to read the same atoms for ever with growing memory:
 *  the scan never finished, and a cover request for the song never answered. */
class WrappingAtomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(record_);
    const std::string d = testing::hostPath(record_) + "/";
    const std::string wav = shellQuote(testing::hostPath(test::toneWav()));
    test::run("ffmpeg -v error -y -i " + wav + " -c:a aac -b:a 32k -metadata title=Before " +
              shellQuote(d + "01 - First.m4a"));
    test::run("ffmpeg -v error -y -i " + wav + " -c:a libmp3lame -b:a 32k -metadata title=After " +
              shellQuote(d + "03 - Third.mp3"));
  }

  void scan() {
    test::finishesWithin(std::chrono::seconds(10), "the scan", [this] {
      library_.Scan((temp_.path() / "Music").string());
      library_.waitIdle(std::chrono::hours(1));
    });
  }

  test::TempDir temp_;
  const std::filesystem::path record_ = temp_.path() / "Music" / "Band" / "Record";
  Library library_{temp_.path() / "library.json"};
};

TEST_F(WrappingAtomTest, AScanFinishesAndListsTheOtherSongs) {
  test::writeFile(record_ / "02 - Wrap.m4a", test::wrappingAtomFile());
  scan();
  const auto tracks = library_.Snapshot().tracks;
  ASSERT_NE(tracks, nullptr);
  std::vector<std::string> titles;
  for (const TrackInfo& t : *tracks)
    titles.push_back(t.Title + " / " + t.Artist);
  EXPECT_EQ(titles, (std::vector<std::string>{"Before / Band", "Wrap / Band", "After / Band"}));
}

/** The cover is read from the file when asked, not from the scan: the song is listed from a
 *  harmless file that the wrapping one then replaces. */
TEST_F(WrappingAtomTest, ACoverRequestAnswersWithoutAPicture) {
  test::writeFile(record_ / "02 - Wrap.m4a", test::wrappingAtomFile().substr(0, 8));
  scan();
  test::writeFile(record_ / "02 - Wrap.m4a", test::wrappingAtomFile());
  Result<std::string> art = Error("not asked");
  test::finishesWithin(std::chrono::seconds(10), "the cover request",
                       [&] { art = library_.Artwork(trackID("Band/Record/02 - Wrap.m4a")); });
  EXPECT_EQ(art.ok() ? "a picture" : art.error().message, "no cover");
}

/** A tag block larger than any real one is refused whatever it holds. */
TEST_F(HostileFilesTest, OversizedTagBlocksAreRefused) {
  const std::string picture(kMaxTagBytes + 1, '\x5A');
  std::string apic = std::string(1, '\0') + "image/jpeg" + '\0' + '\x03' + '\0' + picture;
  const std::string tag =
      id3v23(frame23("TIT2", std::string(1, '\0') + "Flood") + frame23("APIC", apic));
  const auto file = AudioFile::open(write("big.mp3", tag + test::mp3Frame()));
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(readTags(*file, ".mp3", false).has_value());
}

/** Ogg comment packets are checked too: the tool writes a comment with very many fields. */
TEST_F(HostileFilesTest, OggCommentsWithTooManyFieldsAreRefused) {
  const std::string d = testing::hostPath(dir_->path()) + "/";
  const std::string wav = shellQuote(testing::hostPath(test::toneWav()));
  for (const auto& [name, fields, read] :
       {std::tuple{"few.ogg", 100, true}, std::tuple{"many.ogg", kMaxTagItems, false}}) {
    SCOPED_TRACE(name);
    {
      std::ofstream list(d + "fields.txt", std::ios::binary);
      list << "TITLE=Flood\n";
      for (int i = 0; i < fields; ++i)
        list << "A=b\n";
    }
    test::run("oggenc -Q -o " + d + name + " " + wav);
    test::run("vorbiscomment -w -c " + d + "fields.txt " + d + name);
    const auto file = AudioFile::open(d + name);
    ASSERT_TRUE(file.has_value());
    const auto tags = readTags(*file, ".ogg", false);
    EXPECT_EQ(tags.has_value(), read);
    if (tags) {
      EXPECT_EQ(tags->title, "Flood");
    }
  }
}

/** Texts keep everything after a NUL character (the readers' cleaning removes the NUL). */
TEST_F(HostileFilesTest, CommentValuesKeepWhatFollowsANul) {
  const std::string nulTitle("Song\0Tail", 9);
  const std::string nulAlbum("Al\0bum", 6);
  const std::string flac = flacWith(
      0, 0, {"TITLE=" + nulTitle, "ALBUM=" + nulAlbum, std::string("ALBUMARTIST=Band\0X", 18)});
  // Not "nul.flac": NUL, with any extension, is a device on Windows.
  const auto file = AudioFile::open(write("nul-comment.flac", flac));
  ASSERT_TRUE(file.has_value());
  const auto tags = readTags(*file, ".flac", false);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->title, nulTitle);
  EXPECT_EQ(tags->album, nulAlbum);
  EXPECT_EQ(tags->albumArtist, std::string("Band\0X", 6));

  // The same through an Ogg Vorbis file written by the tools: the comment tool can't write a
  // NUL, so a placeholder byte is replaced in the file afterwards.
  const std::string d = testing::hostPath(dir_->path()) + "/";
  test::run("oggenc -Q -o " + d + "nul-comment.ogg " +
            shellQuote(testing::hostPath(test::toneWav())));
  {
    std::ofstream list(d + "nul-comment.txt", std::ios::binary);
    list << "TITLE=Song\x01Tail\nALBUM=Al\x01"
            "bum\n";
  }
  test::run("vorbiscomment -w -c " + d + "nul-comment.txt " + d + "nul-comment.ogg");
  std::string ogg = test::readFile(d + "nul-comment.ogg");
  for (const std::string_view placeholder : {"Song\x01Tail", "Al\x01"}) {
    const std::size_t at = ogg.find(placeholder);
    ASSERT_NE(at, std::string::npos);
    ogg[ogg.find('\x01', at)] = '\0';
  }
  const auto oggFile = AudioFile::open(write("nul2.ogg", withOggChecksums(ogg)));
  ASSERT_TRUE(oggFile.has_value());
  const auto oggTags = readTags(*oggFile, ".ogg", false);
  ASSERT_TRUE(oggTags.has_value());
  EXPECT_EQ(oggTags->title, nulTitle);
  EXPECT_EQ(oggTags->album, nulAlbum);

  const TrackInfo t = readTrack(dir_->str() + "/nul-comment.flac", "A/B/nul-comment.flac", ".flac",
                                static_cast<std::int64_t>(flac.size()), 1);
  EXPECT_EQ(t.Title, "SongTail");
  EXPECT_EQ(t.Album, "Album");
}

/** A negative number is no number: it must not wrap to 4294967295 and the like. */
TEST_F(HostileFilesTest, NegativeNumbersAreAbsent) {
  auto text = [](const std::string& id, const std::string& value) {
    return frame23(id, std::string(1, '\0') + value);
  };
  auto text24 = [](const std::string& id, const std::string& value) {
    return id + syncSafe(1 + value.size()) + std::string(2, '\0') + '\x03' + value;
  };
  const std::string frames =
      text("TIT2", "T") + text("TRCK", "-3") + text("TPOS", "-2") + text("TYER", "-5");
  const std::string v24 =
      text24("TIT2", "T") + text24("TRCK", "-3/-4") + text24("TPOS", "-1") + text24("TDRC", "-1");
  const struct {
    const char* name;
    std::string bytes;
    const char* ext;
  } cases[] = {
      {"ID3v2.3", id3v23(frames) + test::mp3Frame(), ".mp3"},
      {"ID3v2.4", std::string("ID3\x04\x00\x00", 6) + syncSafe(v24.size()) + v24 + test::mp3Frame(),
       ".mp3"},
      {"FLAC", flacWith(0, 0, {"TITLE=T", "TRACKNUMBER=-3", "DISCNUMBER=-2", "DATE=-5"}), ".flac"},
      {"MP4",
       mp4With(mp4Item("\xA9nam", 1, "T") +
                   mp4Item("\xA9"
                           "day",
                           1, "-5") +
                   mp4Item("trkn", 0, std::string("\0\0\xFF\xFD\0\x09\0\0", 8)) +
                   mp4Item("disk", 0, std::string("\0\0\xFF\xFE\0\x02", 6)),
               0),
       ".m4a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = AudioFile::open(write("negative", c.bytes));
    ASSERT_TRUE(file.has_value());
    const auto tags = readTags(*file, c.ext, false);
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(tags->title, "T");
    EXPECT_EQ(tags->track, 0);
    EXPECT_EQ(tags->disc, 0);
    EXPECT_EQ(tags->year, 0);
  }
}

}  // namespace
}  // namespace lumaro
