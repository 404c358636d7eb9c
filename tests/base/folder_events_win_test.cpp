// Change notifications for a folder tree on Windows (ReadDirectoryChangesW), on the real file
// system of a temporary folder. One watch covers the tree; a removed name is reported among the
// gone folders whatever it was, with its parent among the changed ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/platform/folder_events.hpp"
#include "tests/base/folder_events_support.hpp"
#include "tests/support/temp_dir.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace lumaro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

/** Everything that arrives within `quiet` of the last batch, merged into one. */
FolderEventBatch collect(FolderEvents& events, std::chrono::milliseconds quiet = 500ms) {
  return collectBatches(events, quiet);
}

/** Wine (8.0) reports the changes below the root only in folders made after the watch started,
 *  and nothing when the root itself goes; Windows reports both. */
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

struct Tree {
  testing::TempDir temp;
  std::string root = temp.str() + "/Music";
  Tree() {
    fs::create_directories(root + "/A/One");
    fs::create_directories(root + "/A/Two");
    fs::create_directories(root + "/.hidden/In");
    touch(root + "/A/One/1.mp3");
  }
  std::unique_ptr<FolderEvents> watch() {
    auto events = watchFolderTree(root);
    EXPECT_TRUE(events.ok()) << (events.ok() ? "" : events.error().message);
    return events.ok() ? std::move(events).value() : nullptr;
  }
};

TEST(FolderEvents, OneWatchCoversTheTree) {
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->watchCount(), 1u);
  EXPECT_TRUE(events->wait(50ms).empty());
}

TEST(FolderEvents, FileChangesNameTheirFolder) {
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  fs::create_directories(t.root + "/Later");
  touch(t.root + "/top.mp3");
  fs::rename(t.root + "/top.mp3", t.root + "/renamed.mp3");
  touch(t.root + "/.hidden/In/unseen.mp3");
  FolderEventBatch batch = collect(*events);
  EXPECT_EQ(batch.newFolders, (Paths{t.root + "/Later"}));
  EXPECT_EQ(batch.changedFolders, (Paths{t.root}));
  EXPECT_EQ(batch.goneFolders, (Paths{t.root + "/top.mp3"}));
  EXPECT_FALSE(batch.overflow || batch.rootGone || batch.failure);

  // A folder made while watching reports its files, and its own removal.
  touch(t.root + "/Later/song.mp3");
  batch = collect(*events);
  EXPECT_EQ(batch.changedFolders, (Paths{t.root + "/Later"}));
  fs::remove_all(t.root + "/Later");
  batch = collect(*events);
  EXPECT_NE(std::find(batch.goneFolders.begin(), batch.goneFolders.end(), t.root + "/Later"),
            batch.goneFolders.end());
  EXPECT_FALSE(batch.rootGone);
}

TEST(FolderEvents, TheWholeTreeIsWatched) {
  if (underWine()) GTEST_SKIP() << "wine watches only the folders made after the watch started";
  Tree t;
  auto events = t.watch();
  ASSERT_TRUE(events);
  touch(t.root + "/A/Two/new.mp3");
  fs::rename(t.root + "/A/One/1.mp3", t.root + "/A/One/renamed.mp3");
  FolderEventBatch batch = collect(*events);
  EXPECT_EQ(batch.changedFolders, (Paths{t.root + "/A/One", t.root + "/A/Two"}));
  EXPECT_EQ(batch.goneFolders, (Paths{t.root + "/A/One/1.mp3"}));

  fs::create_directories(t.root + "/A/B/Deep");
  batch = collect(*events);
  ASSERT_FALSE(batch.newFolders.empty());
  EXPECT_EQ(batch.newFolders.front(), t.root + "/A/B");
  fs::rename(t.root + "/A/B", t.temp.path() / "Elsewhere");
  fs::remove_all(t.root + "/A/Two");
  batch = collect(*events);
  EXPECT_NE(std::find(batch.goneFolders.begin(), batch.goneFolders.end(), t.root + "/A/B"),
            batch.goneFolders.end());
  EXPECT_NE(std::find(batch.goneFolders.begin(), batch.goneFolders.end(), t.root + "/A/Two"),
            batch.goneFolders.end());
  fs::rename(t.temp.path() / "Elsewhere", t.root + "/A/Back");
  batch = collect(*events);
  EXPECT_EQ(batch.newFolders, (Paths{t.root + "/A/Back"}));
}

TEST(FolderEvents, RootThatGoesAwayIsReported) {
  if (underWine()) GTEST_SKIP() << "wine ends no read when the watched folder itself goes away";
  const std::vector<std::string> ways = {"rename", "remove"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    Tree t;
    auto events = t.watch();
    ASSERT_TRUE(events);
    std::error_code error;
    if (way == "rename") {
      fs::rename(t.root, t.temp.path() / "Unplugged", error);
    } else {
      fs::remove_all(t.root, error);
    }
    ASSERT_FALSE(error) << error.message();  // the watch lets others move and remove it
    EXPECT_TRUE(collect(*events).rootGone);
  }
}

TEST(FolderEvents, MissingRootAndLocalDrive) {
  testing::TempDir temp;
  auto missing = watchFolderTree(temp.str() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, kFolderGone);
  EXPECT_EQ(networkFileSystem(temp.str()), std::nullopt);
  EXPECT_EQ(networkFileSystem("\\\\server\\share\\Music"), "network share");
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
