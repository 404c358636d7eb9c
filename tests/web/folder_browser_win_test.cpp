// The folder browser on Windows: the drive roots as the places to start, USERPROFILE as the
// home folder, and listings of real folders with drive-letter paths, where links, junctions and
// (under wine) the Linux host's symbolic links to folders are no folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/folder_browser.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;
using Names = std::optional<std::vector<std::string>>;

/** "C:\" for a path on drive C. */
std::string driveRootOf(const std::string& path) {
  return path.substr(0, 2) + "\\";
}

TEST(FolderBrowserRoots, DriveRootsInLetterOrder) {
  EXPECT_EQ(nativePathStyle(), PathStyle::Windows);
  const std::vector<std::string> roots = fsRoots();
  ASSERT_FALSE(roots.empty());
  for (const std::string& root : roots) {
    ASSERT_EQ(root.size(), 3u) << root;
    EXPECT_TRUE(root[0] >= 'A' && root[0] <= 'Z') << root;
    EXPECT_EQ(root.substr(1), ":\\") << root;
  }
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  EXPECT_EQ(std::adjacent_find(roots.begin(), roots.end()), roots.end());
  // The system drive and the drive of the temporary folder are ready, so they are offered.
  const char* system = std::getenv("SystemDrive");
  ASSERT_NE(system, nullptr);
  EXPECT_NE(std::find(roots.begin(), roots.end(), std::string(system) + "\\"), roots.end());
  testing::TempDir temp;
  EXPECT_NE(std::find(roots.begin(), roots.end(), driveRootOf(temp.str())), roots.end());
}

class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    base = cleanPath(temp.str(), PathStyle::Windows);
    lib = base + "\\lib";
    for (const char* name : {"Music", "apple", "Zebra", ".hidden", "$RECYCLE.BIN", "Ärzte"}) {
      fs::create_directories(fs::path(u8(lib + "\\" + name)));
    }
    fs::create_directories(fs::path(u8(lib + "\\Music\\Rock")));
    std::ofstream(fs::path(u8(lib + "\\notes.txt"))) << "not a folder";
    if (const char* home = std::getenv("USERPROFILE")) savedProfile = home;
    testing::setEnvironment("USERPROFILE", lib);
  }
  void TearDown() override {
    if (savedProfile) {
      testing::setEnvironment("USERPROFILE", *savedProfile);
    } else {
      testing::unsetEnvironment("USERPROFILE");
    }
  }

  static std::u8string u8(const std::string& text) { return {text.begin(), text.end()}; }

  testing::TempDir temp;
  std::string base;
  std::string lib;
  std::optional<std::string> savedProfile;
};

TEST_F(FolderListing, AnswersCleanedPathParentAndVisibleFolders) {
  struct Case {
    std::string input;
    std::string path;
    std::string parent;
    Names dirs;
  };
  const Names libDirs = std::vector<std::string>{"apple", "Music", "Zebra", "Ärzte"};
  std::string forward = lib;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  const std::string root = driveRootOf(lib);
  const std::vector<Case> cases = {
      // Files, hidden and "$" folders are left out; the rest is sorted without case.
      {lib, lib, base, libDirs},
      {lib + "\\", lib, base, libDirs},
      // Forward slashes are separators too, and the answer has backslashes.
      {forward + "/", lib, base, libDirs},
      {base + "\\\\lib\\.\\Zebra\\..\\Music\\..", lib, base, libDirs},
      // The user's profile folder when no path is given.
      {"", lib, base, libDirs},
      {lib + "\\Music", lib + "\\Music", lib, std::vector<std::string>{"Rock"}},
      // A folder without sub-folders, one that doesn't exist, and a file: all without dirs.
      {lib + "\\apple", lib + "\\apple", lib, std::nullopt},
      {base + "\\missing\\", base + "\\missing", base, std::nullopt},
      {lib + "\\notes.txt", lib + "\\notes.txt", lib, std::nullopt},
      // A drive root has no parent, however it is written.
      {root, root, "", std::nullopt},
      {root.substr(0, 2) + "/../..", root, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + c.input);
    const DirListing listing = listDirs(c.input);
    EXPECT_EQ(listing.Path, c.path);
    EXPECT_EQ(listing.Parent, c.parent);
    if (c.path == root) {
      // The real drive: whatever it holds, it is listed.
      EXPECT_TRUE(listing.Dirs.has_value());
    } else {
      EXPECT_EQ(listing.Dirs, c.dirs);
    }
    ASSERT_TRUE(listing.Roots.has_value());
    EXPECT_EQ(listing.Roots, fsRoots());
    // Drives only: the profile folder is no root of its own.
    EXPECT_EQ(std::find(listing.Roots->begin(), listing.Roots->end(), lib), listing.Roots->end());
  }
}

TEST_F(FolderListing, LinksToFoldersAreLeftOut) {
  std::error_code ec;
  fs::create_directory_symlink(fs::path(u8(lib + "\\apple")), fs::path(u8(lib + "\\linked")), ec);
  if (ec) GTEST_SKIP() << "no folder link can be made here to test with (" << ec.message() << ")";
  const DirListing listing = listDirs(lib);
  EXPECT_EQ(listing.Dirs, Names(std::vector<std::string>{"apple", "Music", "Zebra", "Ärzte"}));
}

/** Runs the program argv[0] with the rest as its arguments, to its end; its exit status, or
 *  nothing when it could not be started or did not end in time. */
std::optional<int> run(std::vector<std::string> argv) {
  testing::ChildOptions options;
  options.argv = std::move(argv);
  testing::ChildProcess child(std::move(options));
  if (!child.started()) return std::nullopt;
  return child.wait();
}

TEST_F(FolderListing, JunctionsToFoldersAreLeftOut) {
  // A junction needs no privileges (a symbolic link does), so it is the link a user meets.
  const std::string target = base + "\\elsewhere";
  fs::create_directories(fs::path(u8(target + "\\inside")));
  const std::string junction = lib + "\\junction";
  const char* comspec = std::getenv("ComSpec");
  const std::optional<int> made =
      run({comspec != nullptr ? comspec : "C:\\Windows\\System32\\cmd.exe", "/c", "mklink", "/J",
           junction, target});
  std::error_code ec;
  if (made != 0 || !fs::exists(fs::path(u8(junction + "\\inside")), ec)) {
    GTEST_SKIP() << "\"cmd /c mklink /J\" made no junction here"
                 << (testing::underWine() ? " (wine's cmd makes none)" : "");
  }
  EXPECT_EQ(listDirs(lib).Dirs,
            Names(std::vector<std::string>{"apple", "Music", "Zebra", "Ärzte"}));
  // Asked for by its path, the junction itself is listed like any folder.
  EXPECT_EQ(listDirs(junction).Dirs, Names(std::vector<std::string>{"inside"}));
}

TEST_F(FolderListing, LinksOfTheLinuxHostAreLeftOut) {
  // Wine lists a symbolic link of the Linux host as a folder with the reparse point attribute
  // and no reparse tag. It is the one link a test under wine can make: wine's cmd makes no
  // junction, and std::filesystem of mingw-w64 makes no links at all.
  if (!testing::underWine()) GTEST_SKIP() << "only wine shows links of the Linux host";
  const std::string target = base + "\\elsewhere";
  fs::create_directories(fs::path(u8(target + "\\inside")));
  const std::string link = lib + "\\hostlink";
  ASSERT_EQ(run({"/bin/ln", "-s", target, link}), 0);
  std::error_code ec;
  ASSERT_TRUE(fs::exists(fs::path(u8(link + "\\inside")), ec)) << link;
  const DirListing listing = listDirs(lib);
  const Names linked = listDirs(link).Dirs;
  // Removed on the host's side: wine takes the link for a folder and would empty its target.
  EXPECT_EQ(run({"/bin/rm", link}), 0);
  EXPECT_EQ(listing.Dirs, Names(std::vector<std::string>{"apple", "Music", "Zebra", "Ärzte"}));
  EXPECT_EQ(linked, Names(std::vector<std::string>{"inside"}));
}

}  // namespace
}  // namespace lumaro
