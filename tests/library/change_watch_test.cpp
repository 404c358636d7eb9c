// The watcher's change notifications: changed folders read again and published as one update
// per burst, reading only what changed, and the fallback to the 20-second check and a full scan
// when notifications fail.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "base/platform/folders.hpp"
#include "fixtures.hpp"
#include "library/audio_file.hpp"
#include "library/library.hpp"
#include "scan_support.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> rels(const Library& library) {
  std::set<std::string> out;
  const LibrarySnapshot snap = library.Snapshot();
  if (snap.tracks) {
    for (const TrackInfo& t : *snap.tracks)
      out.insert(t.Rel);
  }
  return out;
}

/** Every song of the list is found by its identity, as the phones ask for it. */
void expectEveryIdentityFound(const Library& library) {
  const LibrarySnapshot snap = library.Snapshot();
  ASSERT_TRUE(snap.tracks);
  for (const TrackView song : *snap.tracks) {
    const TrackInfo t = song.record();
    const Result<LookupResult> found = library.Lookup(t.ID);
    ASSERT_TRUE(found.ok()) << t.Rel;
    EXPECT_EQ(found.value().track.rel().str(), t.Rel);
  }
  EXPECT_FALSE(library.Lookup("000000000000000000000000").ok());
}

struct ChangeSetup {
  test::TempDir temp;
  fs::path music = temp.path() / "Music";
  std::unique_ptr<Library> library;

  /** A folder with `albums` albums of `songs` songs each ("Artist/Album N/M.mp3"). */
  ChangeSetup(int albums, int songs, ChangeWatchOptions options = quick(),
              std::chrono::milliseconds interval = 20s) {
    for (int a = 0; a < albums; ++a)
      addAlbum("Album " + std::to_string(a), songs);
    library = std::make_unique<Library>(temp.path() / "library.json", interval, options);
    library->Scan(music.string());
    EXPECT_TRUE(library->waitIdle(60s));
  }
  ~ChangeSetup() {
    EXPECT_TRUE(library->waitIdle(60s));
    setAudioFileOpenObserver(nullptr);
  }
  static ChangeWatchOptions quick() {
    ChangeWatchOptions o;
    o.settle = 300ms;
    o.saveDelay = 100ms;
    return o;
  }
  void addAlbum(const std::string& name, int songs, std::chrono::milliseconds gap = 0ms) {
    fs::create_directories(music / "Artist" / name);
    for (int s = 0; s < songs; ++s) {
      test::writeFile(music / "Artist" / name / (std::to_string(s) + ".mp3"), test::mp3Frame());
      std::this_thread::sleep_for(gap);
    }
  }
  std::int64_t files() const { return library->Stats().Files; }
};

TEST(ChangeWatch, ANewAlbumIsOneUpdateThatReadsOnlyItsSongs) {
  ChangeSetup s(2, 3);
  s.library->watch();
  EXPECT_EQ(s.library->Stats().Watch, kWatchChanges);
  EXPECT_EQ(s.library->Stats().WatchNote, "");
  const std::string before = s.library->Stats().Version;
  test::LogCapture log;
  test::OpenRecorder opened;
  // Written one by one with pauses shorter than the quiet time: still one burst.
  s.addAlbum("New", 12, 40ms);
  ASSERT_TRUE(test::eventually([&] { return s.files() == 18; }));
  std::this_thread::sleep_for(900ms);  // room for a second update, which must not come
  const std::string prefix = "Music folder " + s.music.string() + " changed: ";
  EXPECT_EQ(log.count(prefix), 1);
  EXPECT_TRUE(log.has(prefix + "12 songs added, 0 changed, 0 removed (18 songs now)"));
  std::set<std::string> expected;
  for (int i = 0; i < 12; ++i)
    expected.insert((s.music / "Artist" / "New" / (std::to_string(i) + ".mp3")).string());
  EXPECT_EQ(opened.paths(), expected);
  const LibraryStats st = s.library->Stats();
  EXPECT_NE(st.Version, before);
  EXPECT_FALSE(st.Scanning);
  EXPECT_EQ(st.Scanned, 18);
  EXPECT_TRUE(rels(*s.library).count("Artist/New/11.mp3"));
  const auto& list = *s.library->Snapshot().tracks;
  const std::string id = list[list.size() - 1].id();
  EXPECT_TRUE(s.library->Lookup(id).ok());
  // The cache file follows, so a restart shows the album at once.
  ASSERT_TRUE(test::eventually([&] {
    return test::readFile(s.temp.path() / "library.json").find("Artist/New/11.mp3") !=
           std::string::npos;
  }));
}

TEST(ChangeWatch, ChangesOfEveryKindGiveTheListAFullScanWould) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& music)> change;
    std::string logged;  // what the update line says after "changed: "
  };
  const std::vector<Case> cases = {
      {"deleted album", [](const fs::path& m) { fs::remove_all(m / "Artist" / "Album 0"); },
       "0 songs added, 0 changed, 3 removed (3 songs now)"},
      {"renamed album",
       [](const fs::path& m) { fs::rename(m / "Artist" / "Album 0", m / "Artist" / "Renamed"); },
       "3 songs added, 0 changed, 3 removed (6 songs now)"},
      {"album moved out",
       [](const fs::path& m) { fs::rename(m / "Artist" / "Album 1", m.parent_path() / "Out"); },
       "0 songs added, 0 changed, 3 removed (3 songs now)"},
      {"one song rewritten and one deleted",
       [](const fs::path& m) {
         test::writeFile(m / "Artist" / "Album 1" / "0.mp3", test::mp3Frame() + test::mp3Frame());
         fs::remove(m / "Artist" / "Album 1" / "2.mp3");
       },
       "0 songs added, 1 changed, 1 removed (5 songs now)"},
      {"songs at the top and deep down",
       [](const fs::path& m) {
         test::writeFile(m / "top.mp3", test::mp3Frame());
         fs::create_directories(m / "Deep" / "Down" / "Here");
         test::writeFile(m / "Deep" / "Down" / "Here" / "x.flac.mp3", test::mp3Frame());
         test::writeFile(m / "Deep" / "notes.txt", "not a song");
       },
       "2 songs added, 0 changed, 0 removed (8 songs now)"},
      {"hidden folder",
       [](const fs::path& m) {
         fs::create_directories(m / ".cache");
         test::writeFile(m / ".cache" / "x.mp3", test::mp3Frame());
         test::writeFile(m / "Artist" / ".intro.mp3", test::mp3Frame());
       },
       "1 songs added, 0 changed, 0 removed (7 songs now)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSetup s(2, 3);
    s.library->watch();
    test::LogCapture log;
    c.change(s.music);
    const std::string line = "Music folder " + s.music.string() + " changed: " + c.logged;
    ASSERT_TRUE(test::eventually([&] { return log.has(line); })) << log.lines().size();
    const std::set<std::string> updated = rels(*s.library);
    const std::string version = s.library->Stats().Version;
    // A full scan of the same folder agrees.
    Library fresh(s.temp.path() / "fresh.json");
    fresh.Scan(s.music.string());
    ASSERT_TRUE(fresh.waitIdle(60s));
    EXPECT_EQ(updated, rels(fresh));
    EXPECT_EQ(version, fresh.Stats().Version);
    expectEveryIdentityFound(*s.library);
  }
}

TEST(ChangeWatch, AListSomeoneHoldsNeverChanges) {
  // An update builds its list beside the published one; one that a reader holds (a phone's page
  // being built) stays as it was.
  ChangeSetup s(2, 3);
  s.library->watch();
  const LibrarySnapshot held = s.library->Snapshot();
  std::vector<TrackInfo> before;
  for (const TrackView song : *held.tracks)
    before.push_back(song.record());
  fs::remove_all(s.music / "Artist" / "Album 0");
  test::writeFile(s.music / "Artist" / "Album 1" / "new.mp3", test::mp3Frame());
  ASSERT_TRUE(test::eventually([&] { return s.files() == 4; }));
  EXPECT_EQ(*held.tracks, before);
  EXPECT_EQ(rels(*s.library),
            (std::set<std::string>{"Artist/Album 1/0.mp3", "Artist/Album 1/1.mp3",
                                   "Artist/Album 1/2.mp3", "Artist/Album 1/new.mp3"}));
  // Nobody holds this one: it is taken apart by the next update, and the result is the same
  // as a full scan's.
  test::writeFile(s.music / "Artist" / "Album 1" / "newer.mp3", test::mp3Frame());
  ASSERT_TRUE(test::eventually([&] { return s.files() == 5; }));
  const std::string version = s.library->Stats().Version;
  Library fresh(s.temp.path() / "fresh.json");
  fresh.Scan(s.music.string());
  ASSERT_TRUE(fresh.waitIdle(60s));
  EXPECT_EQ(rels(*s.library), rels(fresh));
  EXPECT_EQ(version, fresh.Stats().Version);
  expectEveryIdentityFound(*s.library);
}

TEST(ChangeWatch, IdentitiesStayFoundThroughUpdatesOfALargerList) {
  ChangeSetup s(40, 5);
  s.library->watch();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t before = s.files();
    s.addAlbum("Added " + std::to_string(round), 7);
    fs::remove_all(s.music / "Artist" / ("Album " + std::to_string(round * 3)));
    test::writeFile(s.music / "Artist" / ("Album " + std::to_string(round * 3 + 1)) / "0.mp3",
                    test::mp3Frame() + test::mp3Frame() + std::to_string(round));
    ASSERT_TRUE(test::eventually([&] { return s.files() == before + 2; }));
    expectEveryIdentityFound(*s.library);
  }
  Library fresh(s.temp.path() / "fresh.json");
  fresh.Scan(s.music.string());
  ASSERT_TRUE(fresh.waitIdle(60s));
  // The last rewrite may still be on its way.
  ASSERT_TRUE(
      test::eventually([&] { return s.library->Stats().Version == fresh.Stats().Version; }));
  EXPECT_EQ(rels(*s.library), rels(fresh));
  expectEveryIdentityFound(*s.library);
}

TEST(ChangeWatch, AnEmptiedFolderIsLeftToTheScanRules) {
  // Removing everything must not publish an empty list: the folder counts as absent and the
  // songs are kept, as the 20-second check and the scan have it.
  ChangeSetup s(1, 3, ChangeSetup::quick(), 20ms);
  s.library->watch();
  fs::remove_all(s.music / "Artist");
  ASSERT_TRUE(test::eventually([&] { return s.library->Stats().Waiting; }));
  std::this_thread::sleep_for(600ms);  // past the quiet time of the removal's events
  EXPECT_EQ(s.files(), 3);
}

/** Overflows the event queue of the watcher of `s`: while the update of a new song is held
 *  inside its read, more events arrive than the system queues; then `missed` is written, whose
 *  events are among those lost. */
void overflowTheEventQueue(ChangeSetup& s, const fs::path& missed) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  setAudioFileOpenObserver([&](const std::string& path) {
    if (path.find("first.mp3") == std::string::npos) return;
    ++blocked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  test::writeFile(s.music / "first.mp3", test::mp3Frame());
  ASSERT_TRUE(test::eventually([&] { return blocked.load() == 1; }));
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limitFile >> limit;
  const fs::path a = s.music / "Artist" / "a.txt";
  const fs::path b = s.music / "Artist" / "b.txt";
  test::writeFile(a, "x");
  for (long i = 0; i < limit / 2 + 100; ++i)
    fs::rename(i % 2 == 0 ? a : b, i % 2 == 0 ? b : a);
  test::writeFile(missed, test::mp3Frame());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The held read ends before the hook and its state go.
  ASSERT_TRUE(test::eventually([&] { return rels(*s.library).count("first.mp3") == 1; }));
  setAudioFileOpenObserver(nullptr);
}

TEST(ChangeWatch, OverflowFallsBackToAFullScanAndWatchesAgain) {
  ChangeSetup s(1, 2, ChangeSetup::quick(), 100ms);
  s.library->watch();
  test::LogCapture log;
  overflowTheEventQueue(s, s.music / "Artist" / "Album 0" / "missed.mp3");
  const std::string fellBack =
      "Music folder " + s.music.string() +
      ": checking every 20 s instead of watching for changes (too many changes at once for the "
      "system's event queue)";
  ASSERT_TRUE(test::eventually([&] { return log.has(fellBack); }));
  // The full scan finds what the lost events would have told; then notifications resume.
  ASSERT_TRUE(
      test::eventually([&] { return rels(*s.library).count("Artist/Album 0/missed.mp3"); }));
  ASSERT_TRUE(test::eventually(
      [&] { return log.has("Music folder " + s.music.string() + ": watching for changes"); }));
  EXPECT_EQ(s.library->Stats().Watch, kWatchChanges);
  test::writeFile(s.music / "after.mp3", test::mp3Frame());
  ASSERT_TRUE(test::eventually([&] { return rels(*s.library).count("after.mp3") == 1; }));
  EXPECT_EQ(s.files(), 5);
}

TEST(ChangeWatch, WatchLimitAtTheStartLeavesTheCheck) {
  ChangeWatchOptions o = ChangeSetup::quick();
  o.maxWatches = 2;  // the folder has three: Music, Artist, Album 0
  ChangeSetup s(1, 2, o);
  s.library->watch();
  const LibraryStats st = s.library->Stats();
  EXPECT_EQ(st.Watch, kWatchPolling);
  EXPECT_NE(st.WatchNote.find("fs.inotify.max_user_watches"), std::string::npos) << st.WatchNote;
  test::writeFile(s.music / "new.mp3", test::mp3Frame());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(s.files(), 2);  // nothing is told; a rescan picks it up
  s.library->Scan(s.music.string());
  ASSERT_TRUE(s.library->waitIdle(60s));
  EXPECT_EQ(s.files(), 3);
}

TEST(ChangeWatch, WatchLimitReachedByANewFolderFallsBackWithAFullScan) {
  ChangeWatchOptions o = ChangeSetup::quick();
  o.maxWatches = 4;
  ChangeSetup s(1, 2, o, 100ms);
  s.library->watch();
  ASSERT_EQ(s.library->Stats().Watch, kWatchChanges);
  test::LogCapture log;
  s.addAlbum("Two", 2);
  s.addAlbum("Three", 2);  // one folder too many
  ASSERT_TRUE(test::eventually([&] { return s.files() == 6; }));
  ASSERT_TRUE(test::eventually([&] { return s.library->Stats().Watch == kWatchPolling; }));
  EXPECT_NE(s.library->Stats().WatchNote.find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_EQ(log.count("checking every 20 s instead of watching for changes"), 1);
  // Given up on for this folder: no attempt to watch it again.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(log.has("Music folder " + s.music.string() + ": watching for changes"));
  EXPECT_EQ(s.library->Stats().Watch, kWatchPolling);
}

TEST(ChangeWatch, SwitchedOffOnlyTheCheckRuns) {
  ChangeWatchOptions o = ChangeSetup::quick();
  o.notifications = false;
  ChangeSetup s(1, 2, o);
  s.library->watch();
  EXPECT_EQ(s.library->Stats().Watch, kWatchPolling);
  EXPECT_EQ(s.library->Stats().WatchNote, "change notifications are switched off");
  test::writeFile(s.music / "new.mp3", test::mp3Frame());
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(s.files(), 2);
}

TEST(ChangeWatch, AFolderThatGoesAwayIsWatchedAgainWhenBack) {
  ChangeSetup s(1, 2, ChangeSetup::quick(), 20ms);
  s.library->watch();
  const fs::path away = s.temp.path() / "Unplugged";
  fs::rename(s.music, away);
  ASSERT_TRUE(test::eventually([&] { return s.library->Stats().Waiting; }));
  EXPECT_EQ(s.library->Stats().Watch, kWatchPolling);
  EXPECT_EQ(s.library->Stats().WatchNote, "the music folder can't be seen");
  // Changes in the moved folder are not this library's.
  test::writeFile(away / "elsewhere.mp3", test::mp3Frame());
  fs::remove(away / "elsewhere.mp3");
  fs::rename(away, s.music);
  // Watching is set up first and the folder read after it, so the wait ends a moment later.
  ASSERT_TRUE(test::eventually([&] {
    const auto stats = s.library->Stats();
    return stats.Watch == kWatchChanges && !stats.Waiting;
  }));
  test::writeFile(s.music / "back.mp3", test::mp3Frame());
  ASSERT_TRUE(test::eventually([&] { return s.files() == 3; }));
}

TEST(ChangeWatch, ASongCopiedInBeforeTheWatchBeganIsListed) {
  // Nothing tells of what happened before the notifications were set up: wherever watching
  // starts, the folder is read once more after they are.
  struct Case {
    std::string name;
    /** Brings `library` to watching `music`; `copy` is called while nothing watches yet. */
    std::function<void(Library& library, const fs::path& music, const std::function<void()>& copy)>
        start;
  };
  const std::vector<Case> cases = {
      {"the watcher started after a scan",
       [](Library& library, const fs::path& music, const std::function<void()>& copy) {
         library.Scan(music.string());
         ASSERT_TRUE(library.waitIdle(60s));
         copy();
         library.watch();
       }},
      {"a folder chosen after a start without one, as the service's -folder does",
       [](Library& library, const fs::path& music, const std::function<void()>& copy) {
         library.Scan("");
         library.watch();
         library.Scan(music.string());
         ASSERT_TRUE(library.waitIdle(60s));
         copy();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir temp;
    const fs::path music = temp.path() / "Music";
    test::writeFile(music / "Artist" / "Album" / "0.mp3", test::mp3Frame());
    Library library(temp.path() / "library.json", 20s, ChangeSetup::quick());
    c.start(library, music, [&] { test::writeFile(music / "early.mp3", test::mp3Frame()); });
    ASSERT_TRUE(test::eventually([&] { return rels(library).count("early.mp3") == 1; }));
    ASSERT_TRUE(test::eventually([&] { return library.Stats().Watch == kWatchChanges; }));
    // And the notifications tell of what comes next.
    test::writeFile(music / "later.mp3", test::mp3Frame());
    ASSERT_TRUE(test::eventually([&] { return rels(library).count("later.mp3") == 1; }));
    EXPECT_EQ(rels(library),
              (std::set<std::string>{"Artist/Album/0.mp3", "early.mp3", "later.mp3"}));
    EXPECT_TRUE(library.waitIdle(60s));
  }
}

TEST(ChangeWatch, ASongCopiedRightAfterAFallbackIsListed) {
  // After the watcher fell back to its check, the notifications are set up again at once, and
  // the folder read after that: a song copied just after the full scan is not lost.
  struct Case {
    std::string name;
    std::chrono::milliseconds interval;            // of the check
    std::function<void(ChangeSetup& s)> fallBack;  // returns once the full scan is over
  };
  const std::vector<Case> cases = {
      {"the folder went away and came back", 1s,
       [](ChangeSetup& s) {
         const fs::path away = s.temp.path() / "Unplugged";
         fs::rename(s.music, away);
         ASSERT_TRUE(test::eventually([&] { return s.library->Stats().Waiting; }));
         fs::rename(away, s.music);
         ASSERT_TRUE(test::eventually([&] {
           const LibraryStats st = s.library->Stats();
           return !st.Waiting && !st.Scanning;
         }));
       }},
      {"the event queue overflowed", 20s,
       [](ChangeSetup& s) {
         overflowTheEventQueue(s, s.music / "missed.mp3");
         ASSERT_TRUE(test::eventually([&] {
           return rels(*s.library).count("missed.mp3") == 1 && !s.library->Stats().Scanning;
         }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSetup s(1, 2, ChangeSetup::quick(), c.interval);
    s.library->watch();
    ASSERT_EQ(s.library->Stats().Watch, kWatchChanges);
    c.fallBack(s);
    if (::testing::Test::HasFatalFailure()) return;
    test::writeFile(s.music / "after.mp3", test::mp3Frame());
    ASSERT_TRUE(test::eventually([&] { return rels(*s.library).count("after.mp3") == 1; }));
    EXPECT_EQ(s.library->Stats().Watch, kWatchChanges);
  }
}

#ifdef _WIN32
/** Marks `folder` as one of the system's own, as Windows marks a drive's recycle bin. */
void markAsSystemFolder(const fs::path& folder) {
  constexpr DWORD kHiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY | kHiddenSystem));
  ASSERT_EQ(GetFileAttributesW(folder.c_str()) & kHiddenSystem, kHiddenSystem);
}
#endif

TEST(ChangeWatch, FoldersTheWalkLeavesOutStayOutOfUpdates) {
  // One rule says what belongs to the library: the full walk, the walks of an update and the
  // notifications' folders all follow it, so an update gives the list a full scan would.
  struct Case {
    std::string name;
    std::function<void(const fs::path& music)> change;
    std::vector<std::string> leftOut;  // folders (relative) that the rule leaves out
  };
  std::vector<Case> cases = {
      {"songs in a new hidden folder",
       [](const fs::path& m) { test::writeFile(m / ".stash" / "x.mp3", test::mp3Frame()); },
       {".stash"}},
      {"a new folder renamed to a hidden name",
       [](const fs::path& m) {
         test::writeFile(m / "Extra" / "1.mp3", test::mp3Frame());
         fs::rename(m / "Extra", m / ".Extra");
       },
       {".Extra"}},
      {"a hidden folder renamed to a plain name",
       [](const fs::path& m) {
         test::writeFile(m / ".Later" / "1.mp3", test::mp3Frame());
         fs::rename(m / ".Later", m / "Later");
       },
       {}},
      {"a folder moved in that holds a hidden one",
       [](const fs::path& m) {
         const fs::path outside = m.parent_path() / "In";
         test::writeFile(outside / "a.mp3", test::mp3Frame());
         test::writeFile(outside / ".cache" / "b.mp3", test::mp3Frame());
         fs::rename(outside, m / "In");
       },
       {"In/.cache"}},
  };
#ifdef _WIN32
  cases.push_back({"a song deleted into the recycle bin of a drive-root music folder",
                   [](const fs::path& m) {
                     fs::create_directories(m / "$RECYCLE.BIN" / "S-1-5-21-1");
                     markAsSystemFolder(m / "$RECYCLE.BIN");
                     test::writeFile(m / "$RECYCLE.BIN" / "S-1-5-21-1" / "$R0A1B2C.mp3",
                                     test::mp3Frame());
                   },
                   {"$RECYCLE.BIN", "$RECYCLE.BIN/S-1-5-21-1"}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSetup s(1, 2);
    s.library->watch();
    c.change(s.music);
    if (::testing::Test::HasFatalFailure()) return;
    for (const std::string& folder : c.leftOut) {
      EXPECT_FALSE(platform::isWalkedFolder(s.music.string(), folder)) << folder;
    }
    // The changes above are read no later than this song, which comes after them.
    test::writeFile(s.music / "after.mp3", test::mp3Frame());
    ASSERT_TRUE(test::eventually([&] { return rels(*s.library).count("after.mp3") == 1; }));
    Library fresh(s.temp.path() / "fresh.json");
    fresh.Scan(s.music.string());
    ASSERT_TRUE(fresh.waitIdle(60s));
    EXPECT_EQ(rels(*s.library), rels(fresh));
    for (const std::string& rel : rels(*s.library)) {
      for (const std::string& folder : c.leftOut)
        EXPECT_NE(rel.rfind(folder + "/", 0), 0u) << rel;
    }
    EXPECT_TRUE(platform::isWalkedFolder(s.music.string(), ""));
    EXPECT_TRUE(platform::isWalkedFolder(s.music.string(), "Artist/Album 0"));
  }
}

TEST(ChangeWatch, AnotherFolderChosenIsWatchedAtOnce) {
  // The check comes only every 20 s here; the new folder must not wait for it.
  for (const bool notifications : {true, false}) {
    SCOPED_TRACE(notifications);
    ChangeWatchOptions o = ChangeSetup::quick();
    o.notifications = notifications;
    ChangeSetup s(1, 2, o);
    s.library->watch();
    const fs::path other = s.temp.path() / "Other";
    fs::create_directories(other);
    test::writeFile(other / "one.mp3", test::mp3Frame());
    test::LogCapture log;
    s.library->Scan(other.string());
    ASSERT_TRUE(s.library->waitIdle(60s));
    if (!notifications) {
      EXPECT_EQ(s.library->Stats().Watch, kWatchPolling);
      continue;
    }
    ASSERT_TRUE(test::eventually(
        [&] { return log.has("Music folder " + other.string() + ": watching for changes"); }, 5s));
    test::writeFile(other / "two.mp3", test::mp3Frame());
    ASSERT_TRUE(test::eventually([&] { return s.files() == 2; }, 5s));
    EXPECT_EQ(rels(*s.library), (std::set<std::string>{"one.mp3", "two.mp3"}));
    // The old folder's changes are no longer this library's.
    test::writeFile(s.music / "old.mp3", test::mp3Frame());
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(s.files(), 2);
  }
}

TEST(ChangeWatch, AFolderChosenWithATrailingSlashIsWatchedToo) {
  ChangeSetup s(1, 2);
  s.library->Scan(s.music.string() + "/");
  ASSERT_TRUE(s.library->waitIdle(60s));
  s.library->watch();
  ASSERT_EQ(s.library->Stats().Watch, kWatchChanges);
  fs::create_directories(s.music / "Artist" / "New");
  test::writeFile(s.music / "Artist" / "New" / "a.mp3", test::mp3Frame());
  test::writeFile(s.music / "top.mp3", test::mp3Frame());
  ASSERT_TRUE(test::eventually([&] { return s.files() == 4; }, 5s));
  EXPECT_EQ(rels(*s.library), (std::set<std::string>{"Artist/Album 0/0.mp3", "Artist/Album 0/1.mp3",
                                                     "Artist/New/a.mp3", "top.mp3"}));
}

TEST(ChangeWatch, ChangesDuringAScanAreReadAfterIt) {
  ChangeSetup s(1, 2);
  s.library->watch();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  setAudioFileOpenObserver([&](const std::string& path) {
    if (path.find("slow.mp3") == std::string::npos) return;
    ++blocked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  test::writeFile(s.music / "slow.mp3", test::mp3Frame());
  s.library->Scan(s.music.string());
  // Whichever reads slow.mp3 first (the scan or an update) waits; the other piles up behind.
  ASSERT_TRUE(test::eventually([&] { return blocked.load() >= 1; }));
  test::writeFile(s.music / "during.mp3", test::mp3Frame());
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::eventually([&] { return s.files() == 4; }));
  EXPECT_TRUE(rels(*s.library).count("during.mp3"));
}

}  // namespace
}  // namespace lumaro
