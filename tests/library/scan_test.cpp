// The scan of a music folder: the walk's rules, problems with the folder and its drive, what a
// rescan reuses, overlapping scans, and the lookups of what was found.
#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "base/platform/folders.hpp"
#include "base/platform/process.hpp"
#include "library/library_impl.hpp"
#include "scan_support.hpp"

namespace lumaro {
namespace {

using namespace test;

// The system's codes of the errors that the tests cause, whose texts the messages carry.
#ifdef _WIN32
constexpr int kAccessDenied = ERROR_ACCESS_DENIED;
// The tests that use this code look for a missing file in a folder that exists. Windows has a
// different code for a missing parent folder, so a new case with one wouldn't match this text.
constexpr int kNoSuchFile = ERROR_FILE_NOT_FOUND;
#else
constexpr int kAccessDenied = EACCES;
constexpr int kNoSuchFile = ENOENT;
#endif

/** A path as a JSON string: in quotes, with its backslashes (Windows' separators) escaped. */
std::string jsonString(const std::string& path) {
  std::string quoted = "\"";
  // Backslashes are the one character escaped here, so C:\a becomes "C:\\a". A path with a quote
  // or a control character would need more.
  for (const char c : path)
    quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return quoted + "\"";
}

TEST(Scan, WalksTheFolderAsTheRulesSay) {
  MusicSetup s;
  // The rule that skips folders beginning with "." must apply below the root alone, or this scan
  // would find nothing.
  s.music = s.temp.path() / ".music";  // a music folder whose own name begins with "."
  // Five of these seven are songs. A leading "." hides a folder with all it holds (.cache,
  // Sub/.hidden) but not a file (.intro.mp3), and the case of the extension doesn't matter
  // (SONG.MP3).
  for (const char* rel : {".intro.mp3", "SONG.MP3", "Sub/a.flac", "B/x.mp3", "a/x.mp3",
                          ".cache/hidden.mp3", "Sub/.hidden/deep.mp3"}) {
    s.song(rel);
  }
  test::writeFile(s.music / "notes.txt", "x");
#ifndef _WIN32
  // Links and pipes are never songs.
  fs::create_symlink(s.music / "Sub" / "a.flac", s.music / "link.mp3");
  // If this link were followed, LinkedDir/a.flac would be a sixth song. The pipe below it has a
  // song's extension, but opening a pipe to read can block until a writer comes.
  fs::create_directory_symlink(s.music / "Sub", s.music / "LinkedDir");
  ::mkfifo((s.music / "pipe.mp3").c_str(), 0600);
#endif

  Library library(s.cache);
  const LibraryStats before = library.Stats();
  // Before the first scan both are empty strings, which sets "never scanned" apart from a scan
  // that found nothing: that one has a time and kEmptyListVersion.
  EXPECT_EQ(before.ScannedAt, "");
  EXPECT_EQ(before.Version, "");
  scanAndWait(library, s.music);

  // Sorted by the bytes of the relative path: "B" before "S" before "a".
  EXPECT_EQ(rels(library), (std::vector<std::string>{".intro.mp3", "B/x.mp3", "SONG.MP3",
                                                     "Sub/a.flac", "a/x.mp3"}));
  const LibrarySnapshot snap = library.Snapshot();
  // Entry 2 is SONG.MP3, so the extension is given in lower case while Rel keeps the spelling on
  // disk.
  EXPECT_EQ((*snap.tracks)[2].ext(), ".mp3");
  const LibraryStats stats = library.Stats();
  EXPECT_EQ(stats.Root, s.music.string());
  EXPECT_EQ(stats.Files, 5);
  EXPECT_EQ(stats.Scanned, 5);
  EXPECT_FALSE(stats.Scanning);
  EXPECT_FALSE(stats.Waiting);
  EXPECT_EQ(stats.Error, "");
  EXPECT_NE(stats.ScannedAt, "");
  EXPECT_EQ(stats.Version, listVersion(*snap.tracks));
  // 16 hex digits are the first 8 of the digest's 32 bytes.
  EXPECT_EQ(stats.Version.size(), 16u);
}

TEST(ListVersion, IsTheStartOfSha256OverIdsSizesAndTimes) {
  // Expected values from Python's hashlib over the same bytes.
  // Paths sort like the identities, so the list keeps the order given.
  const auto record = [](std::string id, std::int64_t size, std::int64_t mtime) {
    TrackInfo t;
    // Rel must be built before the next line moves `id` away.
    t.Rel = id + ".mp3";
    t.ID = std::move(id);
    t.Size = size;
    t.ModTime = mtime;
    return t;
  };
  // This lambda hides the function of the same name, hence the lumaro:: in its body. It builds the
  // table as a scan's result is built, from records added in path order.
  const auto listVersion = [](const std::vector<TrackInfo>& records) {
    TrackTableBuilder builder;
    for (const TrackInfo& t : records)
      builder.add(t);
    return lumaro::listVersion(builder.finish());
  };
  EXPECT_EQ(listVersion({}), kEmptyListVersion);
  // The second record takes the edge values: the highest identity, a size of 0 and a time before
  // 1970, which must go into the digest as a signed number.
  EXPECT_EQ(listVersion({record("0123456789abcdef01234567", 417, 1700000000),
                         record("ffffffffffffffffffffffff", 0, -1)}),
            "688e4b822f3a3df4");
  // Long enough to reach the digest in several batches.
  std::vector<TrackInfo> many;
  for (int i = 0; i < 5000; ++i) {
    // 24 hex digits and the closing NUL. The zero padding makes the text sort as the numbers do:
    // 255 becomes 22 zeros and "ff", which comes before 256.
    char id[25];
    std::snprintf(id, sizeof id, "%024x", i);
    many.push_back(record(id, i * 3, 1600000000 + i));
  }
  EXPECT_EQ(listVersion(many), "72a6dfc32eb859c6");
}

TEST(Scan, EmptyFolderPublishesNoListWithTheEmptyVersion) {
  MusicSetup s;
  fs::create_directories(s.music);
  Library library(s.cache);
  test::LogCapture log;
  scanAndWait(library, s.music);
  // A list without songs is a null pointer, not an empty list, so readers must test it before use,
  // as rels() does.
  EXPECT_EQ(library.Snapshot().tracks, nullptr);
  EXPECT_EQ(library.Stats().Version, kEmptyListVersion);
  // No songs is an error only when the same root had some before: compare SameRootWithNoSongsLeft.
  EXPECT_EQ(library.Stats().Error, "");
  EXPECT_TRUE(log.lines().empty());
  // Published without songs is still published: the cache file is written.
  EXPECT_EQ(test::readFile(s.cache),
            R"({"root":)" + jsonString(s.music.string()) + R"(,"tracks":null})");
}

TEST(Scan, ProblemsWithoutKnownSongs) {
  MusicSetup s;
  const struct {
    std::string dir;
    std::string problem;
  } cases[] = {
      {"", "no music folder chosen"},
      {(s.temp.path() / "missing").string(), kNotFound},
      {(s.cache).string(), kNotFound},  // a file, not a folder
  };
  for (const auto& c : cases) {
    // A new library for each case, without loadCache(), so no songs are known and the message has
    // no "Keeping the ... songs" part.
    Library library(s.cache);
    test::LogCapture log;
    library.Scan(c.dir);
    ASSERT_TRUE(library.waitIdle(60s));
    const LibraryStats stats = library.Stats();
    EXPECT_EQ(stats.Error, c.problem);
    EXPECT_TRUE(stats.Waiting);
    EXPECT_FALSE(stats.Scanning);
    // A scan that fails still sets the time.
    EXPECT_NE(stats.ScannedAt, "");
    // The whole log is compared, so a second line would fail the test too. For the empty folder
    // name the line begins "Music folder : no music folder chosen".
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Music folder " + c.dir + ": " + c.problem +
                                                    ". Checking again every 20 s."});
  }
}

TEST(Scan, SameRootKeepsKnownSongsWhileTheDriveIsAway) {
  MusicSetup s;
  for (const char* rel : {"a.mp3", "b.mp3", "c/d.mp3"})
    s.song(rel);
  Library library(s.cache);
  scanAndWait(library, s.music);
  const std::string version = library.Stats().Version;
  // Renaming takes the folder away as unplugging does, and lets the test bring it back with the
  // same files.
  fs::rename(s.music, s.temp.path() / "unplugged");
  // The first scan wrote this file. With it gone, its presence after a later scan shows that this
  // scan wrote it.
  fs::remove(s.cache);

  test::LogCapture log;
  scanAndWait(library, s.music);
  EXPECT_EQ(rels(library).size(), 3u);
  const LibraryStats stats = library.Stats();
  EXPECT_EQ(stats.Error, kNotFound);
  EXPECT_TRUE(stats.Waiting);
  // The count falls back to the songs kept, not to the 0 files this scan could reach.
  EXPECT_EQ(stats.Scanned, 3);
  EXPECT_EQ(stats.Version, version);
  EXPECT_FALSE(fs::exists(s.cache));  // a failed scan that keeps the songs doesn't write it
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "Music folder " + s.music.string() + ": " + kNotFound +
                             ". Keeping the 3 songs already known and checking again every 20 s."});

  // Back again: the next scan publishes and says so.
  fs::rename(s.temp.path() / "unplugged", s.music);
  scanAndWait(library, s.music);
  EXPECT_FALSE(library.Stats().Waiting);
  EXPECT_EQ(library.Stats().Error, "");
  EXPECT_EQ(log.count("Music folder " + s.music.string() + " is back: 3 songs"), 1);
  EXPECT_TRUE(fs::exists(s.cache));
}

TEST(Scan, AnotherRootThatIsMissingDropsTheOldSongs) {
  MusicSetup s;
  for (const char* rel : {"a.mp3", "b.mp3"})
    s.song(rel);
  Library library(s.cache);
  scanAndWait(library, s.music);
  const std::string other = (s.temp.path() / "Elsewhere").string();
  test::LogCapture log;
  scanAndWait(library, other);
  // Songs are kept for the same root only. For another root they would be the wrong songs, so the
  // list is emptied although the scan failed, and the cache file is written with the new root.
  EXPECT_EQ(library.Snapshot().tracks, nullptr);
  EXPECT_EQ(library.Stats().Files, 0);
  EXPECT_TRUE(library.Stats().Waiting);
  EXPECT_EQ(library.Stats().Version, kEmptyListVersion);
  EXPECT_EQ(test::readFile(s.cache), R"({"root":)" + jsonString(other) + R"(,"tracks":null})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Music folder " + other + ": " + kNotFound +
                                                  ". Checking again every 20 s."});
}

TEST(Scan, SameRootWithNoSongsLeft) {
  MusicSetup s;
  s.song("a.mp3");
  Library library(s.cache);
  scanAndWait(library, s.music);
  // The folder itself can still be listed. An empty folder where songs were known is what a mount
  // point without its drive looks like, so the song is kept.
  fs::remove(s.music / "a.mp3");
  scanAndWait(library, s.music);
  EXPECT_EQ(library.Stats().Error,
            "no songs found in the music folder right now (is the drive connected and mounted?)");
  EXPECT_EQ(rels(library), std::vector<std::string>{"a.mp3"});
}

TEST(Scan, UnreadableFolders) {
  const struct {
    // How many of the folders d0 to d8 fail: with 6, d0 to d5 fail and d6 to d8 still give their 3
    // songs.
    int unreadable;
    std::string problem;  // empty: the songs found are published
    // Either the 9 songs of the first scan, kept, or the 4 that the second scan found, published
    // without an error although 5 folders failed.
    std::size_t songsAfter;
  } cases[] = {
      {6, "6 folders couldn't be read (the drive may not be ready)", 9},  // 3 of 9 found
      {5, "", 4},                                                         // 4 of 9 is enough
  };
  for (const auto& c : cases) {
    MusicSetup s;
    for (int i = 0; i < 9; ++i)
      s.song("d" + std::to_string(i) + "/s.mp3");
    Library library(s.cache);
    scanAndWait(library, s.music);
    // The hook outlives this scope unless it is reset, and the lambda refers to `c`. It must be
    // taken out before the next case and before other tests walk folders.
    platform::setWalkFolderFailureForTests([&](const std::string& path) {
      const std::string name = fs::path(path).filename().string();
      // The length test comes first, so name[1] is never read from a shorter name, and it lets the
      // root, "Music", through.
      return name.size() == 2 && name[0] == 'd' && name[1] - '0' < c.unreadable;
    });
    scanAndWait(library, s.music);
    platform::setWalkFolderFailureForTests(nullptr);
    EXPECT_EQ(library.Stats().Error, c.problem);
    EXPECT_EQ(library.Stats().Waiting, !c.problem.empty());
    EXPECT_EQ(rels(library).size(), c.songsAfter);
  }
}

TEST(Scan, RootThatCannotBeListed) {
  MusicSetup s;
  s.song("a.mp3");
  Library library(s.cache);
  platform::setWalkFolderFailureForTests(
      [&](const std::string& path) { return path == s.music.string(); });
  scanAndWait(library, s.music);
  platform::setWalkFolderFailureForTests(nullptr);
  // A folder that the hook fails is reported as access denied. The text comes from the system and
  // differs between platforms, so it is looked up rather than written out.
  EXPECT_EQ(library.Stats().Error, "the music folder can't be read right now: open " +
                                       s.music.string() + ": " +
                                       platform::systemErrorText(kAccessDenied));
  EXPECT_TRUE(library.Stats().Waiting);
}

TEST(Scan, UnchangedFilesAreNotOpenedAgain) {
  MusicSetup s;
  s.song("same.mp3", "Same");
  s.song("grown.mp3", "Grown");
  s.song("rewritten.mp3", "Before");
  // A fixed time in whole seconds, which can be set again after a rewrite to make a file look
  // untouched.
  for (const char* name : {"same.mp3", "grown.mp3", "rewritten.mp3"}) {
    test::setModTime(s.music / name, 1600000000);
  }
  {
    // This library is gone before the files change, so the cache file is all that the second one
    // can know of them.
    Library library(s.cache);
    scanAndWait(library, s.music);
  }

  // Changes: one file grows, one is rewritten with the same size in the same second, one is
  // new. A restart reuses the records of the cache file.
  s.song("grown.mp3", "Grown longer");
  // "After!" has six letters like "Before", so the tag and the file keep their size.
  s.song("rewritten.mp3", "After!");
  test::setModTime(s.music / "rewritten.mp3", 1600000000);
  s.song("new.mp3", "New");
  Library library(s.cache);
  library.loadCache();
  OpenRecorder recorder;
  scanAndWait(library, s.music);
  // A file counts as unchanged when its size and its time in seconds are the same. So
  // rewritten.mp3 isn't opened, and below it still has its old title, "Before".
  EXPECT_EQ(recorder.opened(), (std::set<std::string>{"grown.mp3", "new.mp3"}));
  std::map<std::string, std::string> titles;
  for (const TrackInfo& t : *library.Snapshot().tracks)
    titles[t.Rel] = t.Title;
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"grown.mp3", "Grown longer"},
                                                        {"new.mp3", "New"},
                                                        {"rewritten.mp3", "Before"},
                                                        {"same.mp3", "Same"}}));
}

TEST(Scan, AnotherRootReusesNothing) {
  MusicSetup s;
  s.song("a.mp3");
  {
    Library library(s.cache);
    scanAndWait(library, s.music);
  }
  const fs::path copy = s.temp.path() / "Copy";
  fs::copy(s.music, copy);
  Library library(s.cache);
  // The records loaded here belong to the first folder. The copy's a.mp3 has the same relative
  // path, yet it must be read anew.
  library.loadCache();
  OpenRecorder recorder;
  scanAndWait(library, copy);
  EXPECT_EQ(recorder.opened(), std::set<std::string>{"a.mp3"});
}

TEST(Scan, OnlyTheNewestOfOverlappingScansPublishes) {
  MusicSetup s;
  s.song("a.mp3");
  Library library(s.cache);
  Gate first;
  Gate second;
  std::atomic<int> opens{0};
  // The first open holds the first scan and the second open holds the second scan; later ones
  // pass. The lambda refers to locals, so it must be taken out before the test ends.
  setAudioFileOpenObserver([&](const std::string&) {
    const int n = ++opens;
    if (n == 1) first.pass();
    if (n == 2) second.pass();
  });
  library.Scan(s.music.string());
  ASSERT_TRUE(first.waitArrivals(1));  // the first scan is reading a.mp3
  s.song("b.mp3");
  library.Scan(s.music.string());
  ASSERT_TRUE(second.waitArrivals(1));  // the second scan is reading too

  first.open();
  // With 1 the wait ends while one scan is still running, here the second one, held at its gate.
  ASSERT_TRUE(library.waitIdle(60s, 1));  // the first scan has ended
  EXPECT_TRUE(library.Stats().Scanning);
  // The first scan read its song to the end, but a newer one had begun, so it published no list
  // and wrote no cache file.
  EXPECT_EQ(library.Snapshot().tracks, nullptr);
  EXPECT_FALSE(fs::exists(s.cache));

  second.open();
  ASSERT_TRUE(library.waitIdle(60s));
  setAudioFileOpenObserver(nullptr);
  EXPECT_FALSE(library.Stats().Scanning);
  EXPECT_EQ(rels(library), (std::vector<std::string>{"a.mp3", "b.mp3"}));
}

TEST(Scan, ProgressEveryFiftyFiles) {
  MusicSetup s;
  for (int i = 0; i < 120; ++i)
    s.song("s" + std::to_string(i) + ".mp3");
  Library library(s.cache);
  Gate gate;
  std::atomic<int> opens{0};
  // The observer runs before a file is read, so a worker held here hasn't counted its file yet.
  setAudioFileOpenObserver([&](const std::string&) {
    if (++opens > 100) gate.pass();
  });
  library.Scan(s.music.string());
  // All six workers wait in front of files 101 to 106, so exactly 100 have been read.
  ASSERT_TRUE(gate.waitArrivals(6));
  EXPECT_EQ(library.Stats().Scanned, 100);
  EXPECT_TRUE(library.Stats().Scanning);
  // The gate stays open from now on, so files 107 to 120 pass without a stop.
  gate.open();
  ASSERT_TRUE(library.waitIdle(60s));
  setAudioFileOpenObserver(nullptr);
  // The end of the scan sets the exact count, although 120 is no multiple of 50.
  EXPECT_EQ(library.Stats().Scanned, 120);
}

TEST(SafeJoin, RefusesEveryWayOut) {
  TempDir temp;
  const fs::path root = temp.path() / "root";
  test::writeFile(root / "a" / "b.mp3", "x");
  // This file exists, so a path that leads to it is refused for leaving the root and not because
  // nothing is there.
  test::writeFile(temp.path() / "outside.mp3", "x");
  // safeJoin returns the path with links resolved, and the temporary folder may itself lie behind
  // one, so the expected path is resolved too.
  const std::string inside = (fs::canonical(root) / "a" / "b.mp3").string();
  // ".." is worked out in the text: "x/../a/b.mp3" is accepted although there is no folder x, and
  // "a/../../x" is refused as it climbs above the root. The two names with a NUL give their
  // length, 26 and 8, because a plain literal would end at the NUL.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid path"},
      {"../x", "invalid path"},
      {"a/../../x", "invalid path"},
      {"..", "invalid path"},
      {"/etc/passwd", "invalid path"},
      {"a/./b.mp3", inside},
      {"a//b.mp3", inside},
      {"x/../a/b.mp3", inside},
      // No file name holds a NUL: the system would read the name only up to it.
      {std::string("a/b.mp3\0/../../outside.mp3", 26), "invalid path"},
      {std::string("a/b.mp3\0", 8), "invalid path"},
  };
#ifdef _WIN32
  // A drive or volume name, and a backslash at the start, lead elsewhere on Windows (on POSIX
  // they are plain names: scan_posix_test.cpp).
  cases.insert(cases.end(), {{"C:x", "invalid path"},
                             {"C:\\Windows\\win.ini", "invalid path"},
                             {"\\Windows\\win.ini", "invalid path"},
                             {"\\\\server\\share\\x.mp3", "invalid path"}});
#endif
#ifndef _WIN32
  // Links are followed, but not out of the folder.
  fs::create_directory_symlink(temp.path(), root / "escape");
  fs::create_symlink(temp.path() / "outside.mp3", root / "out.mp3");
  // A link that stays inside is accepted, and the result is its target, a/b.mp3, not the link's
  // own path.
  fs::create_symlink(root / "a" / "b.mp3", root / "in.mp3");
  cases.insert(
      cases.end(),
      {{"escape/outside.mp3", "invalid path"}, {"out.mp3", "invalid path"}, {"in.mp3", inside}});
#endif
  for (const auto& [rel, expected] : cases) {
    const Result<std::string> joined = safeJoin(root.string(), rel);
    EXPECT_EQ(joined.ok() ? joined.value() : joined.error().message, expected) << rel;
  }
  // A missing file inside the root gives the system's error, not "invalid path", so a caller can
  // tell the two apart.
  const Result<std::string> missing = safeJoin(root.string(), "a/gone.mp3");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find(platform::systemErrorText(kNoSuchFile)), std::string::npos)
      << missing.error().message;
}

TEST(Lookup, IdentityToPath) {
  MusicSetup s;
  s.song("Artist/song.mp3", "T");
  s.song("gone.mp3");
  Library library(s.cache);
  // The file is on the disk already, but a lookup goes by the published list, and there is none
  // before the first scan.
  EXPECT_EQ(library.Lookup(trackID("Artist/song.mp3")).error().message,
            "song not found (the library may have changed)");
  scanAndWait(library, s.music);
  const Result<LookupResult> found = library.Lookup(trackID("Artist/song.mp3"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().path, (fs::canonical(s.music) / "Artist" / "song.mp3").string());
  EXPECT_EQ(found.value().track.title(), "T");
  EXPECT_EQ(library.Lookup("000000000000000000000000").error().message,
            "song not found (the library may have changed)");
  // No scan follows, so the song is still in the list. Its identity is found and the lookup fails
  // later, at the path, with the system's error instead of "song not found".
  fs::remove(s.music / "gone.mp3");
  const Result<LookupResult> gone = library.Lookup(trackID("gone.mp3"));
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message.find(platform::systemErrorText(kNoSuchFile)), std::string::npos)
      << gone.error().message;
}

TEST(Scan, UnchangedRescanKeepsThePublishedList) {
  MusicSetup s;
  s.song("a.mp3");
  s.song("b/c.mp3");
  Library library(s.cache);
  scanAndWait(library, s.music);
  const LibrarySnapshot before = library.Snapshot();
  OpenRecorder recorder;
  scanAndWait(library, s.music);
  EXPECT_TRUE(recorder.opened().empty());
  // Pointers are compared here, so an equal list built anew would fail.
  EXPECT_EQ(library.Snapshot().tracks, before.tracks);  // the very same shared list
  EXPECT_EQ(library.Snapshot().version, before.version);
  // Reused files count as scanned although none was opened.
  EXPECT_EQ(library.Stats().Scanned, 2);
}

TEST(Snapshot, PublishedListsStayValidAfterReplacement) {
  MusicSetup s;
  s.song("a.mp3");
  Library library(s.cache);
  scanAndWait(library, s.music);
  const LibrarySnapshot first = library.Snapshot();
  s.song("b.mp3");
  scanAndWait(library, s.music);
  // The snapshot shares ownership of its list. The second scan publishes another list and leaves
  // this one as it was, so a reader can go on with it.
  EXPECT_EQ(first.tracks->size(), 1u);
  EXPECT_EQ(library.Snapshot().tracks->size(), 2u);
  EXPECT_NE(first.version, library.Snapshot().version);
}

}  // namespace
}  // namespace lumaro
