#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/text.hpp"
#include "fixtures.hpp"
#include "library/audio_file.hpp"
#include "library/library.hpp"
#include "library/library_impl.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TrackInfo sample() {
  TrackInfo t;
  t.ID = "stored-id-is-kept";
  t.Rel = "Ä/b \"q\".mp3";
  t.Title = "Tom & <Jerry>";
  t.Artist = "A";
  t.Album = "B";
  t.Genre = "G";
  t.Track = 2;
  t.DurationMs = 1234;
  t.Size = 99;
  t.Ext = ".mp3";
  t.Art = true;
  t.Folder = "Ä";
  t.ModTime = -5;
  return t;
}

TEST(CacheFile, DocumentForm) {
  const auto list = std::make_shared<const std::vector<TrackInfo>>(std::vector{sample()});
  EXPECT_EQ(
      encodeCache("/m", list),
      R"({"root":"/m","tracks":[{"id":"stored-id-is-kept","t":"Tom \u0026 \u003cJerry\u003e",)"
      R"("ar":"A","al":"B","g":"G","n":2,"ms":1234,"sz":99,"ext":".mp3","art":true,)"
      R"("f":"Ä","rel":"Ä/b \"q\".mp3","mt":-5}]})");
  EXPECT_EQ(encodeCache("/m", nullptr), R"({"root":"/m","tracks":null})");
  EXPECT_EQ(encodeCache("/m", std::make_shared<const std::vector<TrackInfo>>()),
            R"({"root":"/m","tracks":null})");
}

TEST(CacheFile, ParsingRules) {
  const struct {
    const char* name;
    std::string document;
    bool ok;
    std::string root;
    std::size_t tracks;
  } cases[] = {
      {"null tracks", R"({"root":"/m","tracks":null})", true, "/m", 0},
      {"names in any case, unknown names skipped",
       R"({"ROOT":"/m","Tracks":[{"ID":"x","REL":"a.mp3","Mt":3,"extra":{"a":[1]}}],"x":1})", true,
       "/m", 1},
      {"null fields leave them empty", R"({"root":null,"tracks":[{"t":null,"sz":null}]})", true, "",
       1},
      {"a null document", "null", true, "", 0},
      {"not JSON", "not json at all", false, "", 0},
      {"text for a number", R"({"root":"/m","tracks":[{"sz":"12"}]})", false, "", 0},
      {"fraction for an integer", R"({"root":"/m","tracks":[{"sz":1.5}]})", false, "", 0},
      {"number for a text", R"({"root":1})", false, "", 0},
      {"number for a boolean", R"({"tracks":[{"art":1}]})", false, "", 0},
      {"a list of another kind", R"({"tracks":{"a":1}})", false, "", 0},
      {"trailing garbage", R"({"root":"/m"} x)", false, "", 0},
      {"an array document", "[]", false, "", 0},
  };
  for (const auto& c : cases) {
    const Result<CacheContent> parsed = parseCache(c.document);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
    if (parsed.ok() && c.ok) {
      EXPECT_EQ(parsed.value().root, c.root) << c.name;
      EXPECT_EQ(parsed.value().tracks.size(), c.tracks) << c.name;
    }
  }
  const auto mixed = parseCache(R"({"tracks":[{"ID":"x","REL":"a.mp3","Mt":3}]})");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed.value().tracks[0].ID, "x");
  EXPECT_EQ(mixed.value().tracks[0].Rel, "a.mp3");
  EXPECT_EQ(mixed.value().tracks[0].ModTime, 3);
}

TEST(CacheFile, DamagedDocumentsAreRejectedOrReadWhole) {
  std::vector<TrackInfo> list;
  for (int i = 0; i < 20; ++i) {
    TrackInfo t = sample();
    t.Rel = "d/" + std::to_string(i) + ".mp3";
    list.push_back(t);
  }
  const std::string good = encodeCache("/m", std::make_shared<const std::vector<TrackInfo>>(list));
  std::mt19937 random(7);
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string bad = good;
    for (int flip = 0; flip < 1 + round % 3; ++flip) {
      bad[random() % bad.size()] = "{}[]\",:0a\\ \x80n"[random() % 14];
    }
    if (round % 5 == 0) bad.resize(random() % bad.size());
    const Result<CacheContent> parsed = parseCache(bad);
    if (parsed.ok()) {
      ++accepted;
      EXPECT_LE(parsed.value().tracks.size(), 20u);
    }
  }
  EXPECT_GT(accepted, 0);  // some damage (inside a text) still leaves a valid document
}

TEST(CacheFile, RoundTripKeepsEveryField) {
  test::TempDir temp;
  const fs::path path = temp.path() / "library.json";
  TrackInfo second = sample();
  second.Rel = "B/x.mp3";
  second.ID = "other";
  second.AlbumArtist = "AA";
  second.Disc = 1;
  second.Year = 1999;
  second.Tagged = true;
  second.Art = false;
  test::writeFile(path, encodeCache("/music", std::make_shared<const std::vector<TrackInfo>>(
                                                  std::vector{sample(), second})));
  Library library(path);
  library.loadCache();
  const LibrarySnapshot snap = library.Snapshot();
  ASSERT_NE(snap.tracks, nullptr);
  // Sorted again by relative path on loading; the stored identity is used as stored.
  EXPECT_EQ(*snap.tracks, (std::vector<TrackInfo>{second, sample()}));
  EXPECT_EQ(library.Stats().Root, "/music");
  EXPECT_EQ(snap.version, listVersion(*snap.tracks));
  EXPECT_TRUE(library.Lookup("stored-id-is-kept").error().message !=
              "song not found (the library may have changed)");

  // Written back byte for byte.
  fs::remove(path);
  library.saveCache();
  EXPECT_EQ(test::readFile(path), encodeCache("/music", snap.tracks));
}

// While a scan of a newly chosen folder runs, the published songs are still those of the old
// folder: a cache written then must pair them with the old folder, or the next start would show
// (and reuse) the old folder's songs as the new one's.
TEST(CacheFile, SavedRootIsTheFolderOfTheSavedSongs) {
  test::TempDir temp;
  const fs::path first = temp.path() / "First";
  const fs::path second = temp.path() / "Second";
  test::writeFile(first / "a.mp3", test::mp3Frame());
  test::writeFile(second / "b.mp3", test::mp3Frame());
  const fs::path path = temp.path() / "library.json";
  Library library(path);
  library.Scan(first.string());
  ASSERT_TRUE(library.waitIdle(60s));

  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;
  setAudioFileOpenObserver([&](const std::string& opened) {
    if (opened.find("b.mp3") == std::string::npos) return;  // only the second folder's song
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  library.Scan(second.string());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return arrived; }));
  }
  library.saveCache();
  Result<CacheContent> saved = parseCache(test::readFile(path));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(library.waitIdle(60s));
  setAudioFileOpenObserver(nullptr);

  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().root, first.string());
  ASSERT_EQ(saved.value().tracks.size(), 1u);
  EXPECT_EQ(saved.value().tracks.front().Rel, "a.mp3");
  // Once the new folder's scan has published, both go together again.
  Result<CacheContent> after = parseCache(test::readFile(path));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value().root, second.string());
  ASSERT_EQ(after.value().tracks.size(), 1u);
  EXPECT_EQ(after.value().tracks.front().Rel, "b.mp3");
}

// A cache whose texts hold bytes that are not UTF-8 (a file changed by hand, a disk fault) still
// gives its songs: each such byte reads as U+FFFD, everything else as stored, and the next save
// writes UTF-8 again.
TEST(CacheFile, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  test::TempDir temp;
  const fs::path path = temp.path() / "library.json";
  TrackInfo first = sample();
  first.Title = "Caf@";
  TrackInfo second = sample();
  second.Rel = "B/x.mp3";
  second.ID = "other";
  second.Artist = "Art@";
  std::string document = encodeCache(
      "/music", std::make_shared<const std::vector<TrackInfo>>(std::vector{first, second}));
  for (std::size_t at = document.find('@'); at != std::string::npos; at = document.find('@', at))
    document[at] = '\xE9';
  test::writeFile(path, document);

  Library library(path);
  library.loadCache();
  const LibrarySnapshot snap = library.Snapshot();
  ASSERT_NE(snap.tracks, nullptr);
  first.Title = "Caf\uFFFD";
  second.Artist = "Art\uFFFD";
  EXPECT_EQ(*snap.tracks, (std::vector<TrackInfo>{second, first}));
  EXPECT_EQ(library.Stats().Root, "/music");

  fs::remove(path);
  library.saveCache();
  const std::string saved = test::readFile(path);
  EXPECT_TRUE(isValidUtf8(saved));
  EXPECT_EQ(saved, encodeCache("/music", snap.tracks));
}

TEST(CacheFile, EmptyListReadsBackAsPresent) {
  test::TempDir temp;
  const fs::path path = temp.path() / "library.json";
  test::writeFile(path, R"({"root":"/m","tracks":null})");
  Library library(path);
  library.loadCache();
  ASSERT_NE(library.Snapshot().tracks, nullptr);  // present, not absent
  EXPECT_TRUE(library.Snapshot().tracks->empty());
  EXPECT_EQ(library.Stats().Version, kEmptyListVersion);
}

TEST(CacheFile, UnusableFilesAreIgnoredSilently) {
  test::TempDir temp;
  for (const std::string content : {"", "not json", R"({"root":"/m","tracks":[{"sz":"x"}]})"}) {
    const fs::path path = temp.path() / "library.json";
    test::writeFile(path, content);
    test::LogCapture log;
    Library library(path);
    library.loadCache();
    EXPECT_EQ(library.Snapshot().tracks, nullptr) << content;
    EXPECT_EQ(library.Stats().Root, "") << content;
    EXPECT_TRUE(log.lines().empty());
  }
  Library missing(temp.path() / "none" / "library.json");
  missing.loadCache();
  EXPECT_EQ(missing.Snapshot().tracks, nullptr);
}

// The cache is read at start-up before anything else: whatever sits in its place must neither
// hang the start (a FIFO), nor grow memory without end (a link to /dev/zero), nor take memory out
// of proportion to any real library (a huge file). Each is passed over at once, with a line in
// the log, and the start's scan reads the music folder instead.
TEST(CacheFile, WhatIsNoSaneCacheFileIsPassedOverPromptlyWithALogLine) {
#ifdef _WIN32
  GTEST_SKIP() << "its cases are a FIFO and links to devices, which Windows folders don't hold";
#else
  test::TempDir temp;
  const std::string valid =
      encodeCache("/m", std::make_shared<const std::vector<TrackInfo>>(std::vector{sample()}));
  test::writeFile(temp.path() / "elsewhere.json", valid);
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string logged;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, ""},
      {"link", [&](const fs::path& p) { fs::create_symlink(temp.path() / "elsewhere.json", p); },
       ""},
      {"huge",
       [&](const fs::path& p) {
         // A valid document, padded past the limit with spaces that any JSON reader skips.
         test::writeFile(p, valid);
         fs::resize_file(p, static_cast<std::uintmax_t>(kCacheFileLimit));
       },
       "too large"},
  };
  for (const auto& c : cases) {
    const fs::path path = temp.path() / c.name / "library.json";
    fs::create_directories(path.parent_path());
    c.make(path);
    test::LogCapture log;
    // Shared with the reading thread, which a hang would leave behind.
    auto library = std::make_shared<Library>(path);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([library, done] {
      library->loadCache();
      *done = true;
    }).detach();
    ASSERT_TRUE(test::eventually([&] { return done->load(); }, 10s)) << c.name << " hangs";
    EXPECT_EQ(library->Snapshot().tracks, nullptr) << c.name;
    EXPECT_EQ(library->Stats().Root, "") << c.name;
    ASSERT_EQ(log.count("Library cache"), 1) << c.name;
    EXPECT_EQ(log.count("the music folder is read again"), 1) << c.name;
    EXPECT_EQ(log.count(c.logged), 1) << c.name;
  }
  // The same document in place is read as ever.
  test::writeFile(temp.path() / "plain" / "library.json", valid);
  test::LogCapture log;
  Library plain(temp.path() / "plain" / "library.json");
  plain.loadCache();
  ASSERT_NE(plain.Snapshot().tracks, nullptr);
  EXPECT_EQ(plain.Snapshot().tracks->size(), 1u);
  EXPECT_TRUE(log.lines().empty());
#endif
}

TEST(CacheFile, FailedWriteIsLoggedAndOverlappingSavesStayWhole) {
  test::TempDir temp;
  {
    Library library(temp.path() / "no-such-folder" / "library.json");
    test::LogCapture log;
    library.saveCache();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Couldn't save library cache: open ", 0), 0u);
  }

  // A library with a few thousand songs, saved from eight threads at once while a reader
  // checks that the file is always one complete document.
  std::vector<TrackInfo> many;
  for (int i = 0; i < 3000; ++i) {
    TrackInfo t = sample();
    t.Rel = "dir/" + std::to_string(i) + ".mp3";
    t.ID = trackID(t.Rel);
    many.push_back(t);
  }
  const fs::path path = temp.path() / "library.json";
  test::writeFile(path, encodeCache("/m", std::make_shared<const std::vector<TrackInfo>>(many)));
  Library library(path);
  library.loadCache();
  const std::string expected = encodeCache("/m", library.Snapshot().tracks);  // sorted now
  library.saveCache();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = test::readFile(path);
      if (!seen.empty() && seen != expected) ++torn;
      // A moment between reads: on Windows a file can't be replaced while it is open.
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        library.saveCache();
    });
  }
  for (auto& w : writers)
    w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(test::readFile(path) == expected);
  EXPECT_FALSE(fs::exists(temp.path() / "library.json.tmp"));
}

}  // namespace
}  // namespace lumaro
