/*
 * Exercises the library's folder watcher on a real temporary folder, with drive loss imitated by
 * renaming the music folder away and back. WatchSetup fills that folder and completes a first
 * scan, so a test begins with a known song count. The tests then change the folder and poll
 * Stats() or the captured log until the watcher, running in the background, has reacted. The last
 * test checks platform::folderHasEntries directly, without a library.
 */
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform/folders.hpp"
#include "fixtures.hpp"
#include "library/audio_file.hpp"
#include "library/library.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ten intervals, the pause used where nothing should happen, come to 200 ms.
constexpr auto kInterval = 20ms;
const std::string kCantBeSeen =
    "the music folder can't be seen right now (is the drive connected and mounted?)";

// Member order matters: the paths and the library are built from temp, and the library is
// destroyed before temp.
struct WatchSetup {
  test::TempDir temp;
  fs::path music = temp.path() / "Music";
  fs::path away = temp.path() / "Unplugged";
  fs::path cache = temp.path() / "library.json";
  Library library{cache, kInterval};

  explicit WatchSetup(int songs) {
    fs::create_directories(music);
    for (int i = 0; i < songs; ++i) {
      test::writeFile(music / ("s" + std::to_string(i) + ".mp3"), test::mp3Frame());
    }
    library.Scan(music.string());
    EXPECT_TRUE(library.waitIdle(60s));
  }
  // A scan the watcher started may still run; it must end before its folder is removed.
  ~WatchSetup() { EXPECT_TRUE(library.waitIdle(60s)); }
};

TEST(Watch, DriveLostAndBack) {
  WatchSetup s(3);
  test::LogCapture log;
  s.library.watch();
  s.library.watch();  // still one watcher: one "disappeared" line below
  fs::rename(s.music, s.away);
  ASSERT_TRUE(test::eventually([&] { return s.library.Stats().Waiting; }));
  EXPECT_EQ(s.library.Stats().Error, kCantBeSeen);
  EXPECT_EQ(s.library.Stats().Files, 3);

  fs::rename(s.away, s.music);
  // Both flags come from one Stats() copy, so they describe the same moment.
  ASSERT_TRUE(test::eventually([&] {
    const LibraryStats st = s.library.Stats();
    return !st.Waiting && !st.Scanning;
  }));
  ASSERT_TRUE(s.library.waitIdle(60s));
  EXPECT_EQ(s.library.Stats().Error, "");
  EXPECT_EQ(s.library.Stats().Files, 3);
  EXPECT_EQ(log.count("Music folder " + s.music.string() +
                      " disappeared. Keeping the 3 songs and checking every 20 s."),
            1);
  EXPECT_EQ(log.count("Music folder " + s.music.string() + " is back: 3 songs"), 1);
}

// The folder itself stays and only its entries go, as when a drive is unmounted and its mount
// point remains.
TEST(Watch, EmptiedFolderCountsAsAbsent) {
  WatchSetup s(2);
  s.library.watch();
  for (const auto& entry : fs::directory_iterator(s.music))
    fs::remove(entry.path());
  ASSERT_TRUE(test::eventually([&] { return s.library.Stats().Waiting; }));
  EXPECT_EQ(s.library.Stats().Files, 2);  // the watcher never removes songs
}

TEST(Watch, NothingToKeepNothingMarked) {
  WatchSetup s(0);
  test::LogCapture log;
  s.library.watch();
  fs::rename(s.music, s.away);
  // Several checks pass; with no songs known only a scan may record a problem.
  std::this_thread::sleep_for(10 * kInterval);
  EXPECT_FALSE(s.library.Stats().Waiting);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Watch, WaitingLibraryRetriesUntilTheFolderIsBack) {
  WatchSetup s(2);
  fs::rename(s.music, s.away);
  s.library.Scan(s.music.string());  // ends with a problem and starts the watcher itself
  ASSERT_TRUE(s.library.waitIdle(60s));
  EXPECT_TRUE(s.library.Stats().Waiting);
  // Capturing starts after the failed scan, so the counts below cover only what follows it.
  test::LogCapture log;
  fs::rename(s.away, s.music);
  ASSERT_TRUE(test::eventually([&] { return log.count(" is back: 2 songs") == 1; }));
  EXPECT_EQ(log.count("disappeared"), 0);
}

TEST(Watch, ChecksDoNothingWhileAScanRuns) {
  WatchSetup s(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  // The lambda holds mu, cv, release and blocked by reference, so the observer has to be cleared
  // before they go out of scope.
  setAudioFileOpenObserver([&](const std::string&) {
    ++blocked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  test::writeFile(s.music / "new.mp3", test::mp3Frame());
  s.library.Scan(s.music.string());  // reads new.mp3 and waits there
  ASSERT_TRUE(test::eventually([&] { return blocked.load() == 1; }));
  test::LogCapture log;
  s.library.watch();
  fs::rename(s.music, s.away);
  std::this_thread::sleep_for(10 * kInterval);  // several checks pass during the scan
  EXPECT_FALSE(s.library.Stats().Waiting);
  EXPECT_EQ(log.count("disappeared"), 0);
  {
    // Setting release under mu keeps the waiting thread from missing the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(s.library.waitIdle(60s));
  setAudioFileOpenObserver(nullptr);
  // Two songs from the setup plus new.mp3, which the scan had reached before the folder was
  // renamed.
  EXPECT_EQ(s.library.Stats().Files, 3);
  // With the scan over, the next check notices the folder is gone.
  ASSERT_TRUE(test::eventually([&] { return s.library.Stats().Waiting; }));
  fs::rename(s.away, s.music);
}

TEST(FolderHasEntries, AnyEntryCounts) {
  test::TempDir temp;
  EXPECT_FALSE(platform::folderHasEntries(""));
  EXPECT_FALSE(platform::folderHasEntries((temp.path() / "missing").string()));
  EXPECT_FALSE(platform::folderHasEntries(temp.str()));
  // A zero-byte dotfile is enough: neither its name nor its size matters.
  test::writeFile(temp.path() / ".hidden", "");
  EXPECT_TRUE(platform::folderHasEntries(temp.str()));
}

}  // namespace
}  // namespace lumaro
