#include "web/folder_browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using Names = std::optional<std::vector<std::string>>;

struct CleanCase {
  PathStyle style;
  std::string input;
  std::string cleaned;
  std::string parent;
};

TEST(FolderBrowserPaths, CleanAndParentFollowEachSystemsRules) {
  const std::vector<CleanCase> cases = {
      {PathStyle::Posix, "", ".", "."},
      {PathStyle::Posix, "/", "/", "/"},
      {PathStyle::Posix, "//", "/", "/"},
      {PathStyle::Posix, "/..", "/", "/"},
      {PathStyle::Posix, "/../music", "/music", "/"},
      {PathStyle::Posix, "/home/ann/Music/", "/home/ann/Music", "/home/ann"},
      {PathStyle::Posix, "/home//ann/./Music/../Films", "/home/ann/Films", "/home/ann"},
      {PathStyle::Posix, "music/rock", "music/rock", "music"},
      {PathStyle::Posix, "music", "music", "."},
      {PathStyle::Posix, "a/../..", "..", "."},
      {PathStyle::Posix, "../../a", "../../a", "../.."},
      {PathStyle::Posix, "/a\\b", "/a\\b", "/"},
      {PathStyle::Windows, "C:\\", "C:\\", "C:\\"},
      {PathStyle::Windows, "C:/", "C:\\", "C:\\"},
      {PathStyle::Windows, "C:\\..", "C:\\", "C:\\"},
      {PathStyle::Windows, "C:/Users/Ann/Music/", "C:\\Users\\Ann\\Music", "C:\\Users\\Ann"},
      {PathStyle::Windows, "c:\\a\\.\\b\\..\\c", "c:\\a\\c", "c:\\a"},
      {PathStyle::Windows, "D:\\Music", "D:\\Music", "D:\\"},
      {PathStyle::Windows, "C:", "C:.", "C:."},
      {PathStyle::Windows, "\\", "\\", "\\"},
      {PathStyle::Windows, "\\\\nas\\music\\rock\\..", "\\\\nas\\music\\", "\\\\nas\\music\\"},
      {PathStyle::Windows, "//nas/music/rock", "\\\\nas\\music\\rock", "\\\\nas\\music\\"},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cleanPath(c.input, c.style), c.cleaned);
    EXPECT_EQ(parentPath(c.cleaned, c.style), c.parent);
  }
}

TEST(FolderBrowserPaths, NamesSortByTheirLowerCaseForms) {
  std::vector<std::string> names = {"Zebra", "ürn", "Music", "zeta", "Éclair", "apple", "10"};
  sortFolderNames(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{"10", "apple", "Music", "Zebra", "zeta", "Éclair", "ürn"}));
}

TEST(FolderBrowserRoots, MountPointsOfMediaAreOffered) {
  const std::string table =
      "/dev/sda2 / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/ann/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdc1 /run/media/ann/Backup exfat rw 0 0\n"
      "//nas/music /mnt/nas cifs rw 0 0\n"
      "/dev/sdd1 /mnt ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sde1 /media ext4 rw 0 0\n"
      "/dev/sdb1 /media/ann/USB\\040STICK vfat rw 0 0\n"
      "/dev/sdf1 /srv/media/x ext4 rw 0 0\n";
  EXPECT_EQ(removableMountPoints(table),
            (std::vector<std::string>{"/media/ann/USB STICK", "/mnt", "/mnt/nas",
                                      "/run/media/ann/Backup"}));
}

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
    char pattern[] = "/tmp/lumaro-folders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    lib = base + "/lib";
    for (const char* name : {"Music", "apple", "Zebra", ".hidden", "$RECYCLE.BIN", "Ärzte"}) {
      fs::create_directories(lib + "/" + name);
    }
    fs::create_directories(lib + "/Music/Rock");
    std::ofstream(lib + "/notes.txt") << "not a folder";
    fs::create_directory_symlink(lib + "/apple", lib + "/linked");
    if (const char* home = std::getenv("HOME")) savedHome = home;
    setenv("HOME", lib.c_str(), 1);
  }
  void TearDown() override {
    if (savedHome) {
      setenv("HOME", savedHome->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    fs::permissions(lib + "/locked", fs::perms::owner_all, ec);
    fs::remove_all(base, ec);
  }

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

TEST(FolderListingJson, WritesNullForMissingLists) {
  JsonWriter empty;
  writeJson(empty, DirListing{"/x", "", std::nullopt, std::nullopt});
  EXPECT_EQ(empty.text(), R"({"path":"/x","parent":"","dirs":null,"roots":null})");

  JsonWriter full;
  writeJson(full, DirListing{"/a<b>", "/", std::vector<std::string>{"c&d", "e"},
                             std::vector<std::string>{"/"}});
  EXPECT_EQ(full.text(),
            R"({"path":"/a\u003cb\u003e","parent":"/","dirs":["c\u0026d","e"],"roots":["/"]})");
}

}  // namespace
}  // namespace lumaro
