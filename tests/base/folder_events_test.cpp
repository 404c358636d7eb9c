// Change notifications for a folder tree, on the real file system of a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/platform/folder_events.hpp"
#include "tests/base/folder_events_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/** Everything that arrives within `quiet` of the last batch, merged into one. */
FolderEventBatch collect(FolderEvents& events, std::chrono::milliseconds quiet = 300ms) {
  return collectBatches(events, quiet);
}

using Paths = std::vector<std::string>;

struct Tree {
  testing::TempDir temp;
  std::string root = (temp.path() / "Music").string();
  Tree() {
    fs::create_directories(root + "/A/One");
    fs::create_directories(root + "/A/Two");
    fs::create_directories(root + "/.hidden/In");
    touch(root + "/A/One/1.mp3");
  }
  std::unique_ptr<FolderEvents> watch(FolderEventsOptions options = {}) {
    auto events = watchFolderTree(root, options);
    EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().message);
    return events.ok() ? std::move(events).value() : nullptr;
  }
};

TEST(FolderEvents, WatchesEveryFolderButHiddenOnes) {
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->watchCount(), 4u);  // Music, A, A/One, A/Two
  EXPECT_TRUE(events->wait(50ms).empty());
}

TEST(FolderEvents, FileChangesNameTheirFolder) {
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  touch(t.root + "/A/Two/new.mp3");
  fs::rename(t.root + "/A/One/1.mp3", t.root + "/A/One/renamed.mp3");
  touch(t.root + "/top.mp3");
  touch(t.root + "/.hidden/In/unseen.mp3");
  const FolderEventBatch batch = collect(*events);
  EXPECT_EQ(batch.changedFolders, (Paths{t.root, t.root + "/A/One", t.root + "/A/Two"}));
  EXPECT_TRUE(batch.newFolders.empty());
  EXPECT_TRUE(batch.goneFolders.empty());
  EXPECT_FALSE(batch.overflow || batch.rootGone || batch.failure);
}

TEST(FolderEvents, NewTreesAreWatchedAndGoneOnesForgotten) {
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  // Made in one go: the inner folders may exist before the outer one's watch does.
  fs::create_directories(t.root + "/B/Deep/Er");
  fs::create_directories(t.root + "/.cache/x");
  FolderEventBatch batch = collect(*events);
  EXPECT_EQ(batch.newFolders, (Paths{t.root + "/B"}));
  EXPECT_EQ(events->watchCount(), 7u);
  // The new folders report their own changes from now on.
  touch(t.root + "/B/Deep/Er/song.mp3");
  batch = collect(*events);
  EXPECT_EQ(batch.changedFolders, (Paths{t.root + "/B/Deep/Er"}));

  // Moved out of the tree and removed: both go, and so do their watches.
  fs::rename(t.root + "/B", t.temp.path() / "Elsewhere");
  fs::remove_all(t.root + "/A/Two");
  batch = collect(*events);
  EXPECT_EQ(batch.goneFolders, (Paths{t.root + "/A/Two", t.root + "/B"}));
  EXPECT_FALSE(batch.rootGone);
  EXPECT_EQ(events->watchCount(), 3u);
  // What happens in the moved folder is no longer this tree's business.
  touch(t.temp.path() / "Elsewhere" / "Deep" / "later.mp3");
  EXPECT_TRUE(collect(*events).changedFolders.empty());

  // Moved in: watched like a new one.
  fs::rename(t.temp.path() / "Elsewhere", t.root + "/A/Back");
  batch = collect(*events);
  EXPECT_EQ(batch.newFolders, (Paths{t.root + "/A/Back"}));
  EXPECT_EQ(events->watchCount(), 6u);
}

TEST(FolderEvents, RootThatGoesAwayIsReported) {
  const std::vector<std::string> ways = {"rename", "remove"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    Tree t;
    auto events = t.watch();
    ASSERT_TRUE(events);
    if (way == "rename") {
      fs::rename(t.root, t.temp.path() / "Unplugged");
    } else {
      fs::remove_all(t.root);
    }
    EXPECT_TRUE(collect(*events).rootGone);
  }
}

TEST(FolderEvents, WatchLimitFailsTheStartAndLaterFolders) {
  Tree t;
  auto tooFew = watchFolderTree(t.root, {.maxWatches = 3});
  ASSERT_FALSE(tooFew.ok());
  EXPECT_EQ(tooFew.error().kind, kWatchLimit);
  EXPECT_NE(tooFew.error().message.find("fs.inotify.max_user_watches"), std::string::npos);

  auto events = t.watch({.maxWatches = 5});
  ASSERT_TRUE(events);
  fs::create_directories(t.root + "/New/Inner");
  const FolderEventBatch batch = collect(*events);
  ASSERT_TRUE(batch.failure.has_value());
  EXPECT_EQ(batch.failure->kind, kWatchLimit);
}

TEST(FolderEvents, MissingRootAndLocalFileSystem) {
  testing::TempDir temp;
  auto missing = watchFolderTree((temp.path() / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, kFolderGone);
  EXPECT_EQ(networkFileSystem(temp.str()), std::nullopt);
}

TEST(FolderEvents, OverflowIsReported) {
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  // Nobody reads while the renames pile up; each gives two events, and no two in a row are
  // alike, so the kernel can't fold them together.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 16384;
  limitFile >> limit;
  const fs::path a = t.root + "/A/One/a.txt";
  const fs::path b = t.root + "/A/One/b.txt";
  touch(a);
  for (long i = 0; i < limit / 2 + 100; ++i) {
    fs::rename(i % 2 == 0 ? a : b, i % 2 == 0 ? b : a);
  }
  EXPECT_TRUE(collect(*events).overflow);
}

TEST(FolderEvents, WakeEndsAWait) {
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    events->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(events->wait(60s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  waker.join();
}

}  // namespace
}  // namespace lumaro::platform
