// Paths as UTF-8 text, on the real file system: names that no ANSI code page holds whole.
#include "base/path_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

namespace fs = std::filesystem;

TEST(PathText, NamesOfEveryScriptRoundTripThroughTheFileSystem) {
  testing::TempDir temp;
  for (const std::string name : {"Émilie Simon", "坂本龍一", "Emoji 🎧", "Ärzte & Ölfässer"}) {
    SCOPED_TRACE(name);
    const std::string text = pathText(temp.path()) + "/" + name;
    const fs::path path = pathOfText(text);
    ASSERT_TRUE(fs::create_directory(path));
    // Found again by listing, with the same UTF-8 name.
    bool listed = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(temp.path()))
      listed = listed || pathText(entry.path().filename()) == name;
    EXPECT_TRUE(listed);
    EXPECT_TRUE(fs::is_directory(pathOfText(text)));
    EXPECT_EQ(pathText(path.filename()), name);
  }
}

TEST(PathText, WholeFileReadKeepsRoomPastItsEnd) {
  testing::TempDir temp;
  const fs::path file = pathOfText(pathText(temp.path()) + "/Bibliothèque 音楽.json");
  std::ofstream(file, std::ios::binary) << std::string(1000, 'x');
  const Result<std::string> read = platform::readWholeFile(file, 64);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), std::string(1000, 'x'));
  EXPECT_GE(read.value().capacity() - read.value().size(), 64u);
}

TEST(PathText, ParentIsBeforeTheLastSeparator) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/music/Album/song.mp3", "/music/Album"},
      {"/song.mp3", "/"},
      {"song.mp3", "."},
      {"/music/Émilie/Désert.mp3", "/music/Émilie"},
#ifdef _WIN32
      // Resolved paths have backslashes, joined ones "/", and a path may have both.
      {"C:\\Music\\Album\\song.mp3", "C:\\Music\\Album"},
      {"C:\\Music/Album/song.mp3", "C:\\Music/Album"},
      {"C:\\Music\\Album/Sub\\song.mp3", "C:\\Music\\Album/Sub"},
#else
      // On POSIX a backslash belongs to the name.
      {"/music/AC\\DC/song.mp3", "/music/AC\\DC"},
      {"/music/a\\b.mp3", "/music"},
#endif
  };
  for (const auto& c : cases)
    EXPECT_EQ(parentPathText(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace lumaro
