// A system that refuses new threads (out of threads or memory): the library's scans, its watcher
// and their workers say so, fall back where they can, and try again later; nothing ends the
// program.
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "library/library.hpp"
#include "library/library_impl.hpp"
#include "library/track_table.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

/** Starts threads as the system does, after the first `allowed` refusing the next `refused`
 *  ones the way std::thread does when the system is out of threads. Shared, because the
 *  library's detached threads may start threads after a test's own scope. */
struct ThreadGate {
  std::atomic<int> allowed{0};
  std::atomic<int> refused{0};
  std::atomic<int> refusals{0};

  static StartThread starter(const std::shared_ptr<ThreadGate>& gate) {
    return [gate](std::function<void()> body) {
      if (gate->allowed.fetch_sub(1) <= 0) {
        gate->allowed = 0;
        if (gate->refused.fetch_sub(1) > 0) {
          ++gate->refusals;
          throw std::system_error(EAGAIN, std::generic_category(), "thread");
        }
        gate->refused = 0;
      }
      return std::thread(std::move(body));
    };
  }
};

struct Folder {
  test::TempDir temp;
  fs::path music = temp.path() / "Music";
  fs::path cache = temp.path() / "library.json";

  explicit Folder(int songs) {
    fs::create_directories(music);
    for (int i = 0; i < songs; ++i) {
      test::writeFile(
          music / ("s" + std::to_string(i) + ".mp3"),
          test::id3v2Tag(3, {{"TIT2", "Song " + std::to_string(i)}}) + test::mp3Frame());
    }
  }
};

TEST(ThreadRefusal, AScanThatCantStartSaysSoAndTheNextCheckScans) {
  Folder f(2);
  auto gate = std::make_shared<ThreadGate>();
  gate->refused = 1;  // the scan's own thread
  test::LogCapture log;
  Library library(f.cache, 20ms, {}, ThreadGate::starter(gate));
  library.Scan(f.music.string());

  const LibraryStats st = library.Stats();
  EXPECT_FALSE(st.Scanning);
  EXPECT_TRUE(st.Waiting);  // the watcher's check tries again
  EXPECT_THAT(st.Error, HasSubstr("the scan couldn't start: the system refused a new thread"));
  EXPECT_TRUE(library.waitIdle(0ms));  // no scan counted as running
  EXPECT_EQ(gate->refusals, 1);
  EXPECT_EQ(log.count("Music folder " + f.music.string() +
                      ": the scan couldn't start: the system refused a new thread"),
            1);

  // The watcher was started instead, and its check scans the folder.
  ASSERT_TRUE(test::eventually([&] {
    const LibraryStats now = library.Stats();
    return now.Files == 2 && !now.Waiting && !now.Scanning;
  }));
  EXPECT_TRUE(library.waitIdle(60s));
  EXPECT_EQ(library.Stats().Error, "");
}

TEST(ThreadRefusal, AWatcherThatCantStartIsStartedByTheNextScan) {
  Folder f(2);
  auto gate = std::make_shared<ThreadGate>();
  // The 20-second check alone: watch() then starts nothing but the watcher's thread.
  ChangeWatchOptions checkOnly;
  checkOnly.notifications = false;
  Library library(f.cache, 20ms, checkOnly, ThreadGate::starter(gate));
  library.Scan(f.music.string());
  ASSERT_TRUE(library.waitIdle(60s));
  ASSERT_EQ(library.Stats().Files, 2);

  test::LogCapture log;
  gate->refused = 1;
  library.watch();
  EXPECT_EQ(gate->refusals, 1);
  EXPECT_EQ(library.Stats().Watch, "");  // nothing watches, and the status doesn't claim it
  EXPECT_THAT(library.Stats().WatchNote, HasSubstr("the folder watcher couldn't start"));
  EXPECT_EQ(log.count("the folder watcher couldn't start: the system refused a new thread"), 1);

  // A Rescan (or any scan) starts it.
  library.Scan(f.music.string());
  ASSERT_TRUE(library.waitIdle(60s));
  EXPECT_EQ(library.Stats().Watch, kWatchPolling);
  EXPECT_EQ(library.Stats().WatchNote, "change notifications are switched off");
  EXPECT_EQ(library.Stats().Files, 2);
  EXPECT_EQ(gate->refusals, 1);
}

TEST(ThreadRefusal, ReadersTheSystemRefusesLeaveTheirFilesToTheOthers) {
  Folder f(20);
  std::vector<ReadJob> jobs;
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "s" + std::to_string(i) + ".mp3";
    const fs::path full = f.music / rel;
    jobs.push_back(
        ReadJob{full.string(), rel, ".mp3", static_cast<std::int64_t>(fs::file_size(full)), 1});
  }
  // Of the six workers the system starts none, one or five; after the first refusal no more
  // are asked for.
  for (const int started : {0, 1, 5}) {
    SCOPED_TRACE(started);
    auto gate = std::make_shared<ThreadGate>();
    gate->allowed = started;
    gate->refused = 100;
    test::LogCapture log;
    const std::vector<TrackInfo> read = readJobs(
        jobs, [](std::int64_t) {}, 6, ThreadGate::starter(gate));
    EXPECT_EQ(gate->refusals, 1);
    ASSERT_EQ(read.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_EQ(read[i].Rel, jobs[i].rel);
      EXPECT_EQ(read[i].Title, "Song " + std::to_string(i));
    }
    EXPECT_EQ(log.count("the system refused a new thread"), 1);
  }
}

TEST(ThreadRefusal, ALargeTableIsFinishedOnTheCallingThread) {
  // Large enough that the version is hashed on a thread of its own.
  std::vector<TrackInfo> records(5000);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].Rel = "Artist " + std::to_string(i % 37) + "/" + std::to_string(i) + ".flac";
    records[i].ID = trackID(records[i].Rel);
    records[i].Title = "Title " + std::to_string(i);
    records[i].Size = static_cast<std::int64_t>(i) * 1000;
  }
  const auto build = [&](const StartThread& newThread) {
    TrackTableBuilder builder(records.size());
    for (const TrackInfo& t : records)
      builder.add(t);
    return builder.finish(newThread);
  };
  const TrackTable expected = build(systemThread);
  auto gate = std::make_shared<ThreadGate>();
  gate->refused = 1;
  test::LogCapture log;
  const TrackTable table = build(ThreadGate::starter(gate));
  EXPECT_EQ(gate->refusals, 1);
  EXPECT_EQ(table.version(), expected.version());
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i)
    ASSERT_EQ(table[i].record(), expected[i].record()) << i;
  for (const TrackInfo& t : records)
    ASSERT_EQ(table.findID(t.ID), expected.findID(t.ID)) << t.Rel;
  EXPECT_EQ(log.count("the system refused a new thread"), 1);
}

}  // namespace
}  // namespace lumaro
