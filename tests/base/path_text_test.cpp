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

}  // namespace
}  // namespace lumaro
