// The folder browser on POSIX systems: the root, HOME and mounted media as the places to start,
// and listings of real folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/folder_browser.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using Names = std::optional<std::vector<std::string>>;

TEST(FolderBrowserRoots, RootAndHomeComeFirst) {
  const char* home = std::getenv("HOME");
  const std::vector<std::string> roots = fsRoots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots[0], "/");
  if (home != nullptr && fs::is_directory(home) && cleanPath(home, PathStyle::Posix) != "/") {
    ASSERT_GE(roots.size(), 2u);
    EXPECT_EQ(roots[1], cleanPath(home, PathStyle::Posix));
  }
}

class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    base = temp.str();
    lib = base + "/lib";
    for (const char* name : {"Music", "apple", "Zebra", ".hidden", "$RECYCLE.BIN", "Ärzte"}) {
      fs::create_directories(lib + "/" + name);
    }
    fs::create_directories(lib + "/Music/Rock");
    std::ofstream(lib + "/notes.txt") << "not a folder";
    fs::create_directory_symlink(lib + "/apple", lib + "/linked");
    if (const char* home = std::getenv("HOME")) savedHome = home;
    testing::setEnvironment("HOME", lib);
  }
  void TearDown() override {
    if (savedHome) {
      testing::setEnvironment("HOME", *savedHome);
    } else {
      testing::unsetEnvironment("HOME");
    }
    std::error_code ec;
    fs::permissions(lib + "/locked", fs::perms::owner_all, ec);
  }

  testing::TempDir temp;
  std::string base;
  std::string lib;
  std::optional<std::string> savedHome;
};

TEST_F(FolderListing, AnswersCleanedPathParentAndVisibleFolders) {
  struct Case {
    std::string input;
    std::string path;
    std::string parent;
    Names dirs;
  };
  const Names libDirs = std::vector<std::string>{"apple", "Music", "Zebra", "Ärzte"};
  const std::vector<Case> cases = {
      // Links, files, hidden and "$" folders are left out; the rest is sorted without case.
      {lib, lib, base, libDirs},
      {lib + "/", lib, base, libDirs},
      {base + "//lib/./Zebra/../Music/..", lib, base, libDirs},
      // The home folder when no path is given.
      {"", lib, base, libDirs},
      {lib + "/Music", lib + "/Music", lib, std::vector<std::string>{"Rock"}},
      // A folder without sub-folders, one that doesn't exist, and a file: all without dirs.
      {lib + "/apple", lib + "/apple", lib, std::nullopt},
      {base + "/missing/", base + "/missing", base, std::nullopt},
      {lib + "/notes.txt", lib + "/notes.txt", lib, std::nullopt},
      // A root has no parent.
      {"/", "/", "", std::nullopt},
      {"/../..", "/", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + c.input);
    const DirListing listing = listDirs(c.input);
    EXPECT_EQ(listing.Path, c.path);
    EXPECT_EQ(listing.Parent, c.parent);
    if (c.path == "/") {
      // The real root: whatever it holds, it is listed.
      EXPECT_TRUE(listing.Dirs.has_value());
    } else {
      EXPECT_EQ(listing.Dirs, c.dirs);
    }
    ASSERT_TRUE(listing.Roots.has_value());
    EXPECT_EQ(listing.Roots->front(), "/");
    EXPECT_NE(std::find(listing.Roots->begin(), listing.Roots->end(), lib), listing.Roots->end());
  }
}

TEST_F(FolderListing, UnreadableFolderHasNoDirs) {
  const std::string locked = lib + "/locked";
  fs::create_directories(locked + "/inner");
  fs::permissions(locked, fs::perms::none);
  // The superuser reads every folder whatever its permissions; then a file stands in as a
  // folder whose reading fails.
  const std::string target = geteuid() == 0 ? lib + "/notes.txt" : locked;
  const DirListing listing = listDirs(target);
  EXPECT_EQ(listing.Path, target);
  EXPECT_EQ(listing.Parent, lib);
  EXPECT_FALSE(listing.Dirs.has_value());
}

}  // namespace
}  // namespace lumaro
