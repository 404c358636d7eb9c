// The folder browser's rules that hold on every system: path grammars, order, the mount table
// and the JSON form. The listings of real folders are in folder_browser_posix_test.cpp and
// folder_browser_win_test.cpp.
#include "web/folder_browser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaro {
namespace {

// One path with its expected results; `parent` is the parent of `cleaned`, not of `input`.
struct CleanCase {
  PathStyle style;
  std::string input;
  std::string cleaned;
  std::string parent;
};

TEST(FolderBrowserPaths, CleanAndParentFollowEachSystemsRules) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so ".."
  // stays; below a root, as in "/..", it is dropped. A backslash is an ordinary character in the
  // Posix style. "C:" without a slash is relative to the drive's current folder, hence "C:.", and
  // a network share such as "\\nas\music\" counts as a root.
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
    // Takes the expected cleaned path, so a mistake in cleanPath doesn't show up here as well. A
    // root is its own parent at this level.
    EXPECT_EQ(parentPath(c.cleaned, c.style), c.parent);
  }
}

TEST(FolderBrowserPaths, NamesSortByTheirLowerCaseForms) {
  // "Zebra" comes before "zeta" because "b" sorts before "t"; by plain bytes it would also come
  // before "apple". The accented names follow all the ASCII ones, as é and ü have higher codes.
  std::vector<std::string> names = {"Zebra", "ürn", "Music", "zeta", "Éclair", "apple", "10"};
  sortFolderNames(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{"10", "apple", "Music", "Zebra", "zeta", "Éclair", "ürn"}));
}

TEST(FolderBrowserRoots, MountPointsOfMediaAreOffered) {
  // The second field is the mount point, in which \040 is the octal code of a space. The USB stick
  // is listed twice to test that it is offered once.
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
  // "/mnt" itself is offered but "/media" is not, only what lies below it. "/srv/media/x" stays
  // out because the folder must stand at the start of the path. The result is sorted, not in the
  // table's order.
  EXPECT_EQ(removableMountPoints(table),
            (std::vector<std::string>{"/media/ann/USB STICK", "/mnt", "/mnt/nas",
                                      "/run/media/ann/Backup"}));
}

TEST(FolderListingJson, WritesNullForMissingLists) {
  JsonWriter empty;
  // A list without a value becomes null, while an empty parent stays an empty string.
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
