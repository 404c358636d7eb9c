// Tag reading on real files made by the encoders and tag tools, plus hand-made tags for the
// versions the tools no longer write.
#include "library/tags.hpp"

#include <random>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "library/duration.hpp"
#include "library/file_reads.hpp"

namespace lumaro {
namespace {

using test::shellQuote;

struct Expected {
  std::string title, artist, album, albumArtist, genre;
  std::int64_t year = 0, track = 0, disc = 0;
  std::string picture;  // empty: none expected
};

class TagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    // The folder as the tools see it (the test reads it the same way).
    const std::string d = testing::hostPath(dir_->path()) + "/";
    const std::string wav = shellQuote(testing::hostPath(test::toneWav()));
    test::writeFile(d + "front.jpg", test::smallJpeg());
    test::writeFile(d + "other.jpg", test::otherJpeg());
    const std::string meta =
        " -metadata title='Song Ü' -metadata artist='Artist' -metadata album='Album'"
        " -metadata album_artist='Band' -metadata genre='Rock' -metadata date=2001"
        " -metadata track=3/12 -metadata disc=2/3 ";
    // MP3 with ID3v2.3 and ID3v2.4, each with a front cover.
    for (const char* version : {"3", "4"}) {
      test::run("ffmpeg -v error -y -i " + wav + " -i " + d + "front.jpg -map 0 -map 1 -c:a " +
                "libmp3lame -b:a 32k -c:v copy -disposition:v attached_pic -id3v2_version " +
                version + meta + d + "v2" + version + ".mp3");
    }
    // FLAC with two pictures: "other" first, then the front cover.
    test::run("flac -s -f -o " + d + "song.flac " + wav);
    test::run(
        "metaflac --set-tag='TITLE=Song Ü' --set-tag=ARTIST=Artist --set-tag=ALBUM=Album"
        " --set-tag=ALBUMARTIST=Band --set-tag=GENRE=Rock --set-tag=DATE=2001-05-04"
        " --set-tag=TRACKNUMBER=3/12 --set-tag=DISCNUMBER=2 --import-picture-from='0||||" +
        d + "other.jpg' --import-picture-from='3||||" + d + "front.jpg' " + d + "song.flac");
    // Ogg Vorbis with a METADATA_BLOCK_PICTURE comment.
    test::run("oggenc -Q -o " + d +
              "song.ogg -t 'Song Ü' -a Artist -l Album -G Rock -d 2001"
              " -N 3 -c ALBUMARTIST=Band -c DISCNUMBER=2/3 " +
              wav);
    test::run("vorbiscomment -a -t METADATA_BLOCK_PICTURE=" +
              test::base64(test::flacPictureBlock(3, "image/jpeg", test::smallJpeg())) + " " + d +
              "song.ogg");
    // Opus with the picture option of the encoder.
    test::run(
        "opusenc --quiet --title 'Song Ü' --artist Artist --album Album --genre Rock"
        " --date 2001 --comment TRACKNUMBER=3 --comment ALBUMARTIST=Band"
        " --comment DISCNUMBER=2 --picture '3||||" +
        d + "front.jpg' " + wav + " " + d + "song.opus");
    // MP4 (AAC) with a cover atom.
    test::run("ffmpeg -v error -y -i " + wav + " -i " + d + "front.jpg -map 0 -map 1 -c:a aac" +
              " -b:a 32k -c:v copy -disposition:v attached_pic" + meta + d + "song.m4a");
    // ADTS (raw AAC) with an ID3v2 tag in front.
    test::run("ffmpeg -v error -y -i " + wav + " -c:a aac -b:a 32k -f adts -write_id3v2 1" +
              " -metadata title='Song Ü' -metadata artist=Artist -metadata album=Album " + d +
              "song.aac");
    // WAV with a RIFF INFO list.
    test::run("ffmpeg -v error -y -i " + wav +
              " -metadata title='Song Ü' -metadata artist=Artist"
              " -metadata album=Album " +
              d + "song.wav");
    // ID3v2.2, which no current tool writes, with a PIC frame of type "other".
    test::writeFile(d + "v22.mp3", test::id3v2Tag(2,
                                                  {{"TT2", "Old Song"},
                                                   {"TP1", "Old Artist"},
                                                   {"TAL", "Old"},
                                                   {"TRK", "7/9"},
                                                   {"TPA", "1/2"},
                                                   {"TP2", "Old Band"}},
                                                  test::otherJpeg(), 0) +
                                       test::mp3Frame() + test::mp3Frame());
    // Two pictures: "other" first, then the front cover; an empty front cover does not count.
    test::writeFile(d + "two.mp3", test::id3v2TagWithPictures(
                                       3, {{"TIT2", "Two"}},
                                       {{3, ""}, {0, test::otherJpeg()}, {3, test::smallJpeg()}}) +
                                       test::mp3Frame());
    // A bare ID3v1 tag at the end of MPEG frames.
    test::writeFile(d + "v1.mp3", test::mp3Frame() + test::mp3Frame() +
                                      test::id3v1Tag("One", "Two", "Three", "1999", 4));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::optional<TagData> tagsOf(const std::string& name, const std::string& ext,
                                       bool pictures = true) {
    const auto file = AudioFile::open(dir_->str() + "/" + name);
    if (!file) return std::nullopt;
    return readTags(*file, ext, pictures);
  }

  static test::TempDir* dir_;
};

test::TempDir* TagsTest::dir_ = nullptr;

// The tag check walks a file's tag blocks before TagLib reads them; the two share what the check
// read, so that each block (here each holds a 260 KB picture) comes from the file once and not
// once for each of them.
TEST_F(TagsTest, TagBlocksAreReadFromTheFileOnce) {
  const std::string d = testing::hostPath(dir_->path()) + "/";
  const std::string wav = shellQuote(testing::hostPath(test::toneWav()));
  ASSERT_TRUE(
      test::run("ffmpeg -v error -y -f lavfi -i color=c=gray:s=512x512,noise=alls=100:allf=t"
                " -frames:v 1 -q:v 2 " +
                d + "big.jpg"));
  const std::string picture = test::readFile(d + "big.jpg");
  ASSERT_GT(picture.size(), 200000u);
  ASSERT_TRUE(test::run("ffmpeg -v error -y -i " + wav + " -i " + d +
                        "big.jpg -map 0 -map 1 -c:a libmp3lame -b:a 32k -c:v copy"
                        " -disposition:v attached_pic -id3v2_version 3 -metadata title=Big " +
                        d + "big.mp3"));
  // The comment of the Ogg file spans many pages; the tool reads it from a file, as it is
  // longer than one argument may be.
  ASSERT_TRUE(test::run("oggenc -Q -t Big -o " + d + "big.ogg " + wav));
  test::writeFile(d + "comment.txt",
                  "METADATA_BLOCK_PICTURE=" +
                      test::base64(test::flacPictureBlock(3, "image/jpeg", picture)) + "\n");
  ASSERT_TRUE(test::run("vorbiscomment -a -c " + d + "comment.txt " + d + "big.ogg"));
  ASSERT_TRUE(test::run("opusenc --quiet --title Big --picture '3||||" + d + "big.jpg' " + wav +
                        " " + d + "big.opus"));
  ASSERT_TRUE(test::run("flac -s -f -T TITLE=Big --picture='3||||" + d + "big.jpg' -o " + d +
                        "big.flac " + wav));
  ASSERT_TRUE(test::run("ffmpeg -v error -y -i " + wav + " -i " + d +
                        "big.jpg -map 0 -map 1 -c:a aac -b:a 32k -c:v copy"
                        " -disposition:v attached_pic -metadata title=Big " +
                        d + "big.m4a"));
  for (const char* ext : {".mp3", ".ogg", ".opus", ".flac", ".m4a"}) {
    SCOPED_TRACE(ext);
    const auto file = AudioFile::open(d + "big" + ext);
    ASSERT_TRUE(file.has_value());
    for (const bool pictures : {false, true}) {
      const std::int64_t before = file->bytesRead();
      FileReads reads(*file);
      const auto tags = readTags(reads, ext, pictures);
      ASSERT_TRUE(tags.has_value());
      EXPECT_EQ(tags->title, "Big");
      EXPECT_TRUE(tags->hasPicture);
      if (pictures) {
        EXPECT_EQ(tags->picture, picture);
      }
      // The duration probe reads next, as a scan reads a song.
      const std::int64_t duration = fileDuration(reads, ext, file->size());
      if (std::string_view(ext) == ".mp3" || std::string_view(ext) == ".flac") {
        EXPECT_NEAR(duration, 1000, 150);
      }
      // The whole file at most, and the windows of small reads around the tags.
      EXPECT_LE(file->bytesRead() - before,
                file->size() + 2 * static_cast<std::int64_t>(FileReads::kWindow));
    }
  }
}

TEST_F(TagsTest, EachFormat) {
  const std::string front = test::smallJpeg();
  const Expected full{"Song Ü", "Artist", "Album", "Band", "Rock", 2001, 3, 2, front};
  const struct {
    const char* file;
    const char* ext;
    Expected expected;
  } cases[] = {
      {"v23.mp3", ".mp3", full},
      {"v24.mp3", ".mp3", full},
      {"song.flac", ".flac", full},  // the front cover wins over the "other" picture before it
      {"song.ogg", ".ogg", full},
      {"song.opus", ".opus", full},
      {"song.m4a", ".m4a", full},
      {"song.wav", ".wav", {"Song Ü", "Artist", "Album", "", "", 0, 0, 0, ""}},
      {"song.aac", ".aac", {"Song Ü", "Artist", "Album", "", "", 0, 0, 0, ""}},
      {"v22.mp3",
       ".mp3",
       {"Old Song", "Old Artist", "Old", "Old Band", "", 0, 7, 1, test::otherJpeg()}},
      {"v1.mp3", ".mp3", {"One", "Two", "Three", "", "", 1999, 4, 0, ""}},
      {"two.mp3", ".mp3", {"Two", "", "", "", "", 0, 0, 0, test::smallJpeg()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto tags = tagsOf(c.file, c.ext);
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(tags->title, c.expected.title);
    EXPECT_EQ(tags->artist, c.expected.artist);
    EXPECT_EQ(tags->album, c.expected.album);
    EXPECT_EQ(tags->albumArtist, c.expected.albumArtist);
    EXPECT_EQ(tags->genre, c.expected.genre);
    EXPECT_EQ(tags->year, c.expected.year);
    EXPECT_EQ(tags->track, c.expected.track);
    EXPECT_EQ(tags->disc, c.expected.disc);
    EXPECT_EQ(tags->hasPicture, !c.expected.picture.empty());
    EXPECT_TRUE(tags->picture == c.expected.picture);
  }
}

TEST_F(TagsTest, KindComesFromTheContentNotTheName) {
  const std::string d = dir_->str() + "/";
  std::filesystem::copy_file(d + "song.flac", d + "flac-named.mp3");
  std::filesystem::copy_file(d + "song.opus", d + "opus-named.m4a");
  std::filesystem::copy_file(d + "v24.mp3", d + "mp3-named.ogg");
  for (const auto& [name, ext] :
       {std::pair{"flac-named.mp3", ".mp3"}, std::pair{"opus-named.m4a", ".m4a"},
        std::pair{"mp3-named.ogg", ".ogg"}}) {
    const auto tags = tagsOf(name, ext);
    ASSERT_TRUE(tags.has_value()) << name;
    EXPECT_EQ(tags->title, "Song Ü") << name;
  }
  const auto file = AudioFile::open(d + "song.m4a");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(detectTagFormat(*file, ".mp3"), TagFormat::kMp4);
}

TEST_F(TagsTest, PictureBytesOnlyWhenAsked) {
  const auto tags = tagsOf("song.flac", ".flac", false);
  ASSERT_TRUE(tags.has_value());
  EXPECT_TRUE(tags->hasPicture);
  EXPECT_TRUE(tags->picture.empty());
}

TEST_F(TagsTest, DamagedFilesNeverThrowOrCrash) {
  const std::string d = dir_->str() + "/";
  const std::string flac = test::readFile(d + "song.flac");
  const std::string mp3 = test::readFile(d + "v24.mp3");
  const std::string m4a = test::readFile(d + "song.m4a");
  const std::string ogg = test::readFile(d + "song.ogg");
  // An ID3v2 frame that claims far more bytes than the file holds.
  std::string hugeFrame = test::id3v2Tag(3, {{"TIT2", "x"}});
  hugeFrame.replace(14, 4, "\x7F\xFF\xFF\xFF");
  const struct {
    const char* name;
    std::string bytes;
    const char* ext;
  } cases[] = {
      {"truncated FLAC", flac.substr(0, 60), ".flac"},
      {"truncated MP3 tag", mp3.substr(0, 200), ".mp3"},
      {"truncated MP4", m4a.substr(0, m4a.size() / 3), ".m4a"},
      {"truncated Ogg", ogg.substr(0, 100), ".ogg"},
      {"garbage", std::string(3000, '\x5A'), ".mp3"},
      {"empty", "", ".flac"},
      {"huge ID3v2 frame", hugeFrame + test::mp3Frame(), ".mp3"},
  };
  for (const auto& c : cases) {
    test::writeFile(d + "damaged", c.bytes);
    const auto file = AudioFile::open(d + "damaged");
    ASSERT_TRUE(file.has_value());
    const auto tags = readTags(*file, c.ext, true);
    if (tags) {
      EXPECT_FALSE(tags->hasPicture) << c.name;
    }
  }
}

TEST_F(TagsTest, MutatedFilesNeverThrowOrCrash) {
  // Random damage to real files of each format: flipped bytes in the tag area, and cuts.
  std::mt19937 random(20240607);
  const std::string d = dir_->str() + "/";
  int read = 0;
  for (const char* name : {"v24.mp3", "song.flac", "song.ogg", "song.opus", "song.m4a", "song.wav",
                           "v22.mp3", "song.aac"}) {
    const std::string original = test::readFile(d + name);
    const std::string ext = std::filesystem::path(name).extension().string();
    for (int round = 0; round < 40; ++round) {
      std::string bytes = original;
      const std::size_t span = std::min<std::size_t>(bytes.size(), 4096);
      for (int flip = 0; flip < 8; ++flip) {
        bytes[random() % span] = static_cast<char>(random());
      }
      if (round % 4 == 3) bytes.resize(random() % bytes.size());
      test::writeFile(d + "mutated", bytes);
      const auto file = AudioFile::open(d + "mutated");
      ASSERT_TRUE(file.has_value());
      if (const auto tags = readTags(*file, ext, true)) {
        ++read;
        EXPECT_LE(tags->picture.size(), bytes.size());
      }
    }
  }
  EXPECT_GT(read, 0);
}

/** An ID3v2.4 tag may end with a footer (a copy of its header, "3DI"), and then holds no padding:
 *  its last frame ends where the footer starts. Every frame is read, the last one too, in front
 *  of MPEG audio, in front of FLAC, and in a WAV file's "id3 " chunk. */
TEST_F(TagsTest, Id3v24TagWithAFooterKeepsItsLastFrame) {
  const std::string d = dir_->str() + "/";
  const std::string host = testing::hostPath(dir_->path()) + "/";
  const std::string wav = shellQuote(testing::hostPath(test::toneWav()));
  test::run("lame --quiet -b 32 " + wav + " " + host + "plain.mp3");
  test::run("flac -s -f -o " + host + "plain.flac " + wav);
  const std::string mp3 = test::readFile(d + "plain.mp3");
  const std::string flac = test::readFile(d + "plain.flac");
  const auto inWav = [](const std::string& tag) {
    std::string bytes = test::readFile(test::toneWav());
    std::string chunk = "id3 " + std::string(4, '\0') + tag;
    for (int i = 0; i < 4; ++i)
      chunk[4 + i] = static_cast<char>((tag.size() >> (8 * i)) & 0xFF);
    if (tag.size() % 2 != 0) chunk.push_back('\0');
    bytes += chunk;
    for (int i = 0; i < 4; ++i)
      bytes[4 + i] = static_cast<char>(((bytes.size() - 8) >> (8 * i)) & 0xFF);
    return bytes;
  };
  const std::vector<test::Id3Frame> texts = {
      {"TIT2", "Title"}, {"TPE1", "Artist"}, {"TALB", "Album"}, {"TRCK", "5/9"}};
  const std::string withFooter = test::id3v2Tag(4, texts, {}, 3, /*footer=*/true);
  const std::string pictureLast =
      test::id3v2Tag(4, {{"TIT2", "Title"}, {"TRCK", "5"}}, test::smallJpeg(), 3, true);
  const std::string artistLast =
      test::id3v2Tag(4, {{"TIT2", "Title"}, {"TPE1", "Artist"}}, {}, 3, true);
  const Expected all{"Title", "Artist", "Album", "", "", 0, 5, 0, ""};
  const Expected titleAndTrack{"Title", "", "", "", "", 0, 5, 0, test::smallJpeg()};
  const Expected titleAndArtist{"Title", "Artist", "", "", "", 0, 0, 0, ""};
  const struct {
    const char* name;
    std::string bytes;
    const char* ext;
    Expected expected;
  } cases[] = {
      {"MPEG, the track number last", withFooter + mp3, ".mp3", all},
      {"MPEG, the picture last", pictureLast + mp3, ".mp3", titleAndTrack},
      {"MPEG, the artist last", artistLast + mp3, ".mp3", titleAndArtist},
      {"MPEG, no footer", test::id3v2Tag(4, texts) + mp3, ".mp3", all},
      {"FLAC behind the tag", withFooter + flac, ".flac", all},
      {"WAV with an id3 chunk", inWav(withFooter), ".wav", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(d + "footer" + c.ext, c.bytes);
    const auto file = AudioFile::open(d + "footer" + c.ext);
    ASSERT_TRUE(file.has_value());
    const auto tags = readTags(*file, c.ext, true);
    ASSERT_TRUE(tags.has_value());
    EXPECT_EQ(tags->title, c.expected.title);
    EXPECT_EQ(tags->artist, c.expected.artist);
    EXPECT_EQ(tags->album, c.expected.album);
    EXPECT_EQ(tags->track, c.expected.track);
    EXPECT_EQ(tags->hasPicture, !c.expected.picture.empty());
    EXPECT_TRUE(tags->picture == c.expected.picture);
  }
}

TEST(LeadingNumber, Cases) {
  const std::pair<const char*, std::int64_t> cases[] = {{"3/12", 3},
                                                        {" 07", 7},
                                                        {"2", 2},
                                                        {"", 0},
                                                        {"/5", 0},
                                                        {"x1", 0},
                                                        {"99999999999999999999", 0}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(leadingNumber(text), expected) << text;
}

}  // namespace
}  // namespace lumaro
