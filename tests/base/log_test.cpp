#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(Log, LinesHaveTheTimeStampFormatAndOneLineFeed) {
  TempDir dir;
  setupLogging(dir / "settings");
  logLine("Settings: /x");
  logLine("Ends with a line feed\n");
  logf("Music folder {} is back: {} songs", "/m", 3);
  const auto lines = linesOf(readFile(dir / "settings" / "lumaroserver.log"));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex format(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, format));
  EXPECT_EQ(m[1], "Settings: /x");
  EXPECT_EQ(lines[1].substr(20), "Ends with a line feed");
  EXPECT_EQ(lines[2].substr(20), "Music folder /m is back: 3 songs");
}

TEST(Log, TheFileIsTheOwnersOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits: the log is the user's only through the "
                  "access list its folder inherits from the user's profile";
#endif
  TempDir dir;
  setupLogging(dir / "settings");
  logLine("Settings: /x");
  const auto perms = std::filesystem::status(dir / "settings" / "lumaroserver.log").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Log, SetsAsideOnlyFilesLargerThanTheLimit) {
  for (const std::uintmax_t size : {kLogSizeLimit, kLogSizeLimit + 1}) {
    TempDir dir;
    const auto path = dir / "lumaroserver.log";
    writeFile(dir / "lumaroserver.log.old", "older");
    writeFile(path, std::string(size, 'x'));
    setupLogging(dir.path());
    logLine("next start");
    if (size == kLogSizeLimit) {
      EXPECT_EQ(std::filesystem::file_size(path), size + 31);
      EXPECT_EQ(readFile(dir / "lumaroserver.log.old"), "older");
    } else {
      EXPECT_EQ(linesOf(readFile(path)).size(), 1u);
      EXPECT_EQ(std::filesystem::file_size(dir / "lumaroserver.log.old"), size);
    }
  }
}

TEST(Log, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  setupLogging(dir.path());
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logf("writer {} line {} {}", t, i, std::string(300, 'a' + t));
    });
  }
  for (auto& w : writers)
    w.join();
  const auto lines = linesOf(readFile(dir / "lumaroserver.log"));
  ASSERT_EQ(lines.size(), 1600u);
  const std::regex whole(R"(.{19} writer (\d) line \d+ ([a-h])\2{299})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
}

TEST(Log, AFolderThatCannotBeCreatedLeavesOnlyStandardError) {
  TempDir dir;
  writeFile(dir / "file", "not a folder");
  setupLogging(dir / "file" / "settings");
  testing::LogCapture capture;
  logLine("still logging");
  EXPECT_TRUE(capture.has("still logging"));
  EXPECT_FALSE(std::filesystem::exists(dir / "file" / "settings"));
}

}  // namespace
}  // namespace lumaro
