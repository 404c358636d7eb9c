/*
 * Checks how a song's path and bytes become a TrackInfo, and how that record is written as JSON.
 * The first tests cover the pieces alone: the identity hashed from the relative path, text
 * cleaning, extension handling and the list form. The later ones write small files into a
 * temporary folder and run readTrack over them, so tags, names, folders, duration and folder
 * pictures are checked together. Expected values are written out by hand, so a change of rule in
 * the library shows up here as a changed row.
 */
#include "library/track.hpp"

#include "library/audio_file.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace lumaro {
namespace {

using test::Id3Frame;
using test::TempDir;

TEST(TrackID, FirstTwelveBytesOfTheDigest) {
  // Twelve bytes written as lower-case hex give the 24 characters checked below.
  EXPECT_EQ(trackID("a"), "ca978112ca1bbdcafac231b3");  // SHA-256("a") begins so
  EXPECT_EQ(trackID("Rock/Song.mp3").size(), 24u);
  // The path is hashed with its case kept, so renaming a folder from "Rock" to "rock" gives its
  // songs new identities.
  EXPECT_NE(trackID("Rock/Song.mp3"), trackID("rock/Song.mp3"));
  EXPECT_EQ(trackID("Rock/Song.mp3"), trackID("Rock/Song.mp3"));
}

// NULs and outer spaces have to go together: in the first case the spaces lie inside the NULs, so
// trimming spaces alone would leave them. Spaces within the text stay, even doubled ones.
TEST(Clean, RemovesNulAndUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0 Title \0", 9), "Title"},
      {"\u00A0\u2003Title\u3000", "Title"},
      {std::string("\0\0\0", 3), ""},
      {"Inner  space", "Inner  space"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(withoutNulsAndOuterSpace(in), out);
}

TEST(Extensions, AudioTable) {
  for (const char* ext : {".mp3", ".flac", ".m4a", ".aac", ".ogg", ".oga", ".opus", ".wav"}) {
    EXPECT_TRUE(isAudioExt(ext)) << ext;
  }
  // The lookup wants the leading dot and lower case, so a name goes through lowerExtension first.
  for (const char* ext : {".MP3", "mp3", ".txt", "", ".wma", ".jpg"}) {
    EXPECT_FALSE(isAudioExt(ext)) << ext;
  }
  EXPECT_EQ(lowerExtension("SONG.MP3"), ".mp3");
  EXPECT_EQ(lowerExtension("a.b.FLAC"), ".flac");
  EXPECT_EQ(lowerExtension("noext"), "");
}

// Members at their empty, zero or false value are left out, as the first record shows; the second
// fills them in and fixes their order. ModTime is set but appears in neither text.
TEST(TrackJson, SongListForm) {
  TrackInfo t;
  t.ID = "0123456789abcdef01234567";
  t.Rel = "A/B/c.mp3";
  t.Title = "Tom & <Jerry>";
  t.Artist = "A";
  t.Album = "B";
  t.Size = 1234;
  t.Ext = ".mp3";
  t.Folder = "A/B";
  t.ModTime = 99;
  {
    JsonWriter w;
    writeJson(w, t);
    EXPECT_EQ(w.text(),
              R"({"id":"0123456789abcdef01234567","t":"Tom \u0026 \u003cJerry\u003e","ar":"A",)"
              R"("al":"B","sz":1234,"ext":".mp3","f":"A/B"})");
  }
  t.AlbumArtist = "AA";
  t.Genre = "G";
  t.Track = 3;
  t.Disc = 1;
  t.Year = 2001;
  t.DurationMs = 1000;
  t.Art = true;
  t.Tagged = true;
  JsonWriter w;
  writeJson(w, t);
  EXPECT_EQ(w.text(),
            R"({"id":"0123456789abcdef01234567","t":"Tom \u0026 \u003cJerry\u003e","ar":"A",)"
            R"("al":"B","aa":"AA","g":"G","n":3,"d":1,"y":2001,"ms":1000,"sz":1234,)"
            R"("ext":".mp3","art":true,"f":"A/B","tg":true})");
}

// One row of the table below: a file to create and what readTrack should make of it. Size, time
// and identity are the same rule for each row, so they are checked in the loop instead.
struct FallbackCase {
  std::string rel;
  std::string bytes;  // "-" for a file that doesn't exist
  std::string title, artist, album;
  std::int64_t track;
  bool tagged;
};

TEST(ReadTrack, NameAndFolderFallbacks) {
  TempDir dir;
  const std::string frames = test::mp3Frame() + test::mp3Frame();
  auto tagged = [&](std::vector<Id3Frame> f) { return test::id3v2Tag(3, f) + frames; };
  // Tags win over the name, and the name over nothing. Leading digits become the track number, but
  // "2001 - A Space Odyssey" keeps 2001 as the artist. One parent folder is taken as the album;
  // with more, the nearest two are artist and album. When the artist is tagged, "Artist - Song"
  // isn't split and stays whole as the title. Tagged needs both a title and TPE1: TPE2 fills the
  // artist but leaves it false, as does a title of NULs only.
  const FallbackCase cases[] = {
      {"05_Song_Name.mp3", frames, "Song Name", "", "", 5, false},
      {"01 - Artist - Song.mp3", frames, "Song", "Artist", "", 1, false},
      {"2001 - A Space Odyssey.flac", "not audio", "A Space Odyssey", "2001", "", 0, false},
      {"1984.mp3", frames, "1984", "", "", 0, false},
      {"Artist/Album/03 Title.mp3", frames, "Title", "Artist", "Album", 3, false},
      {"Artist/Song.mp3", frames, "Song", "", "Artist", 0, false},
      {"A/B/C/x_y.mp3", frames, "x y", "B", "C", 0, false},
      {"Dir/noext", frames, "noext", "", "Dir", 0, false},
      {"Gone/Away/9 - Missing.mp3", "-", "Missing", "Gone", "Away", 9, false},
      {"Both.mp3", tagged({{"TIT2", "T"}, {"TPE1", "P"}}), "T", "P", "", 0, true},
      {"Band/Record/t.mp3", tagged({{"TIT2", "T"}, {"TPE2", "X"}}), "T", "X", "Record", 0, false},
      {"Artist - Song.mp3", tagged({{"TPE1", "Known"}}), "Artist - Song", "Known", "", 0, false},
      {"03 Song.mp3", tagged({{"TRCK", "7"}}), "Song", "", "", 7, false},
      {"Nul Name.mp3", tagged({{"TIT2", std::string("\0\0\0", 3)}, {"TPE1", "P"}}), "Nul Name", "P",
       "", 0, false},
      {"Padded.mp3", tagged({{"TIT2", "  Spaced  "}, {"TPE1", " P "}}), "Spaced", "P", "", 0, true},
      // Names from old rips in Latin-1, which is not UTF-8: matched byte by byte.
      {"07 - K\xF6nig - Caf\xE9.mp3", frames, "Caf\xE9", "K\xF6nig", "", 7, false},
      {"12_\xC9t\xE9.mp3", frames, "\xC9t\xE9", "", "", 12, false},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string full = dir.str() + "/" + c.rel;
    if (c.bytes != "-") test::writeFile(full, c.bytes);
    // For a path without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // used.
    const std::string ext = lowerExtension(c.rel.substr(c.rel.rfind('/') + 1));
    // The size and time are made up, and must come back as passed: readTrack doesn't measure the
    // file, which lets the missing one get a full record too.
    const TrackInfo t = readTrack(full, c.rel, ext, 777, 1700000000);
    EXPECT_EQ(t.Title, c.title);
    EXPECT_EQ(t.Artist, c.artist);
    EXPECT_EQ(t.Album, c.album);
    EXPECT_EQ(t.Track, c.track);
    EXPECT_EQ(t.Tagged, c.tagged);
    EXPECT_EQ(t.ID, trackID(c.rel));
    EXPECT_EQ(t.Rel, c.rel);
    EXPECT_EQ(t.Size, 777);
    EXPECT_EQ(t.ModTime, 1700000000);
    EXPECT_EQ(t.Ext, ext);
    const auto slash = c.rel.rfind('/');
    EXPECT_EQ(t.Folder, slash == std::string::npos ? "" : c.rel.substr(0, slash));
    EXPECT_FALSE(t.Art);
  }
}

// One open must serve both the tags and the duration, so the observer counts the opens.
TEST(ReadTrack, DurationAndTagsFromOneHandle) {
  TempDir dir;
  const std::string bytes = test::id3v2Tag(4, {{"TIT2", "Ä"},
                                               {"TPE1", "B"},
                                               {"TCON", "Jazz"},
                                               {"TDRC", "1999-01-02"},
                                               {"TPOS", "2/2"}}) +
                            test::mp3Frame() + std::string(16000, '\0');
  test::writeFile(dir.path() / "s.mp3", bytes);
  std::vector<std::string> opened;
  setAudioFileOpenObserver([&](const std::string& p) { opened.push_back(p); });
  const TrackInfo t =
      readTrack(dir.str() + "/s.mp3", "s.mp3", ".mp3", static_cast<std::int64_t>(bytes.size()), 1);
  // The observer refers to the local vector, so it is taken off before the vector goes out of
  // scope and before later tests open files.
  setAudioFileOpenObserver(nullptr);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(t.Title, "Ä");
  EXPECT_EQ(t.Genre, "Jazz");
  EXPECT_EQ(t.Year, 1999);
  EXPECT_EQ(t.Disc, 2);
  EXPECT_TRUE(t.Tagged);
  // Bytes times 8 over 128 kbit/s gives milliseconds: 16417 * 8 / 128 = 1026, rounded down. The
  // tag's own bytes are not counted as audio.
  EXPECT_EQ(t.DurationMs, (417 + 16000) * 8 / 128);
}

/** The path of a folder's picture as found, in the system's own form ("/" joins it to its folder,
 *  which Windows reads as "\\"), or "" for none. */
std::string foundArt(const std::filesystem::path& dir) {
  const std::string found = folderArtPath(dir.string());
  return found.empty() ? found : std::filesystem::path(found).lexically_normal().string();
}

TEST(FolderArt, MatchesLowerCasedNamesInPreferenceOrder) {
  TempDir dir;
  const auto d = dir.path();
  test::writeFile(d / "a" / "Cover.JPG", "x");
  test::writeFile(d / "b" / "cover.png", "x");
  // The order of preference decides, not the kind of picture or the case: a folder.jpg in any case
  // goes before cover.png.
  test::writeFile(d / "b" / "FOLDER.jpg", "x");
  std::filesystem::create_directories(d / "c" / "cover.jpg");  // a folder, not a picture
  test::writeFile(d / "e" / "cover.gif", "x");
  EXPECT_EQ(foundArt(d / "a"), (d / "a" / "Cover.JPG").string());
  EXPECT_EQ(foundArt(d / "b"), (d / "b" / "FOLDER.jpg").string());
  EXPECT_EQ(foundArt(d / "c"), "");
  EXPECT_EQ(foundArt(d / "e"), "");
  EXPECT_EQ(foundArt(d / "missing"), "");
#ifndef _WIN32
  // Both lower-case to "cover.jpg"; the later one in name order wins. (On Windows the two names
  // are one file.)
  test::writeFile(d / "d" / "COVER.jpg", "x");
  test::writeFile(d / "d" / "cover.jpg", "x");
  // In byte order "C" (0x43) comes before "c" (0x63), so cover.jpg is the later name.
  EXPECT_EQ(foundArt(d / "d"), (d / "d" / "cover.jpg").string());
#endif

  // The Art flag follows the same lookup: set beside Cover.JPG, and clear in "c", where cover.jpg
  // is a folder. The second call passes a FolderArtCache, the first does without.
  test::writeFile(d / "a" / "song.mp3", test::mp3Frame());
  EXPECT_TRUE(readTrack((d / "a" / "song.mp3").string(), "a/song.mp3", ".mp3", 417, 0).Art);
  test::writeFile(d / "c" / "song.mp3", test::mp3Frame());
  FolderArtCache cache;
  EXPECT_FALSE(
      readTrack((d / "c" / "song.mp3").string(), "c/song.mp3", ".mp3", 417, 0, &cache).Art);
}

}  // namespace
}  // namespace lumaro
