/*
 * Checks the log through the file it leaves behind, and in places through captured lines. The log
 * is shared by the whole process, so each test first calls setupLogging with a place in its own
 * temporary folder, writes with logLine or logf, then reads the file back. Tests that change the
 * limits on repeated lines do so through RepeatLimits, so that later tests find the defaults
 * again.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// Splits at line feeds and drops them. An empty line counts as an entry, so a doubled line feed
// would show in the number of lines.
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
  // The time stamp and the space after it take 20 characters: 10 for the date, 8 for the time and
  // two spaces.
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
  // Masking with perms::all leaves the nine permission bits, so the comparison also fails if group
  // or others may do anything.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Log, SetsAsideOnlyFilesLargerThanTheLimit) {
  // A file of exactly the limit stays in use; one byte more and it replaces the older file at the
  // next setup.
  for (const std::uintmax_t size : {kLogSizeLimit, kLogSizeLimit + 1}) {
    TempDir dir;
    const auto path = dir / "lumaroserver.log";
    writeFile(dir / "lumaroserver.log.old", "older");
    writeFile(path, std::string(size, 'x'));
    setupLogging(dir.path());
    logLine("next start");
    if (size == kLogSizeLimit) {
      // The new line adds 31 bytes: 20 of time stamp, 10 of text and the line feed.
      EXPECT_EQ(std::filesystem::file_size(path), size + 31);
      EXPECT_EQ(readFile(dir / "lumaroserver.log.old"), "older");
    } else {
      EXPECT_EQ(linesOf(readFile(path)).size(), 1u);
      EXPECT_EQ(std::filesystem::file_size(dir / "lumaroserver.log.old"), size);
    }
  }
}

/** Sets the limits on repeated lines for one test, and back after it. */
struct RepeatLimits {
  RepeatLimits(std::size_t shown, std::chrono::milliseconds period) {
    setLogRepeatLimits(shown, period);
  }
  // Puts back the defaults, not the values found before, so two of these must not be nested. As a
  // destructor it also runs when a failed ASSERT leaves the test early.
  ~RepeatLimits() { setLogRepeatLimits(kLogRepeatsShown, kLogRepeatPeriod); }
};

TEST(Log, ConcurrentWritersNeverInterleave) {
  // Every line written here is of one of eight kinds; none is held back.
  const RepeatLimits limits(100000, std::chrono::milliseconds(kLogRepeatPeriod));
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
  // The back-reference wants one letter 300 times over, so a line with another writer's text mixed
  // in can't match.
  const std::regex whole(R"(.{19} writer (\d) line \d+ ([a-h])\2{299})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    // The letter must also belong to the writer named in the line: writer 3 writes only 'd'.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
}

/** A word of letters only, different for each `n`: lines that differ only in numbers are of one
 *  kind, and these must not be. */
std::string letters(std::size_t n) {
  std::string word;
  // Digits in base 26, lowest first: 0 gives "a", 25 gives "z" and 26 gives "ab". The body runs
  // before the check, so that 0 still yields a letter.
  do {
    word.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return word;
}

TEST(Log, AFileThatReachesTheLimitIsSetAsideWhileRunningKeepingOneOlderFile) {
  TempDir dir;
  const auto path = dir / "lumaroserver.log";
  const auto old = dir / "lumaroserver.log.old";
  setupLogging(dir.path());
  // About 12 MiB of lines, each of its own kind: more than two files' worth.
  const std::string filler(1000, '.');
  std::size_t n = 0;
  for (; n < 12'600; ++n)
    logLine("entry " + letters(n) + " " + filler);
  logLine("the last entry");
  // An upper bound for one entry: the filler of 1000, plus 31 for the stamp, "entry ", a word of
  // up to three letters, a space and the line feed. A file may pass the limit by one line at most.
  const std::uintmax_t line = 1000 + 40;
  EXPECT_LE(std::filesystem::file_size(path), kLogSizeLimit + line);
  EXPECT_LE(std::filesystem::file_size(old), kLogSizeLimit + line);
  EXPECT_GE(std::filesystem::file_size(old), kLogSizeLimit);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  // With more than two files' worth written, an earlier older file must have been replaced, not
  // kept beside this one.
  EXPECT_EQ(files, 2u);
  const auto lines = linesOf(readFile(path));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(20), "the last entry");
  // The older file ends where the current one begins.
  const auto older = linesOf(readFile(old));
  ASSERT_FALSE(older.empty());
  const auto word = [](const std::string& line) {
    const std::string text = line.substr(20);
    // The word starts after "entry ", at 6, and ends at the next space: "entry ab ..." gives "ab".
    return text.substr(6, text.find(' ', 6) - 6);
  };
  const std::string lastOld = word(older.back());
  std::size_t at = 0;
  while (at < n && letters(at) != lastOld)
    ++at;
  // Fails if no entry has that word, and makes sure that another entry follows it; that one must
  // open the current file, so nothing was lost or written twice at the change.
  ASSERT_LT(at + 1, n);
  EXPECT_EQ(word(lines.front()), letters(at + 1));
}

TEST(Log, LinesOfOneKindBeyondTheFirstFewAreSummarised) {
  TempDir dir;
  setupLogging(dir.path());
  testing::LogCapture capture;
  const RepeatLimits limits(3, std::chrono::milliseconds(2000));
  for (int i = 0; i < 2000; ++i) {
    logf(R"(Ignored a message from "phone {}": bad signature {})", i, i * 7);
    // Lines of other kinds in between are not held back.
    if (i % 500 == 0) logLine("Relay poll " + letters(i / 500) + " answered");
  }
  // Longer than the period of 2000 ms, so the held lines are summed up before "next" is written.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  logLine("next");
  // Of 2000 lines of one kind the first three appear at once. The summary shows the last one, 1999
  // with 1999 * 7 = 13993, and counts the other 2000 - 3 - 1 = 1996.
  const std::vector<std::string> want = {
      R"(Ignored a message from "phone 0": bad signature 0)",
      "Relay poll a answered",
      R"(Ignored a message from "phone 1": bad signature 7)",
      R"(Ignored a message from "phone 2": bad signature 14)",
      "Relay poll b answered",
      "Relay poll c answered",
      "Relay poll d answered",
      R"(Ignored a message from "phone 1999": bad signature 13993 … and 1,996 more like it)",
      "next",
  };
  EXPECT_EQ(capture.lines(), want);
  // The file holds the same lines.
  const auto lines = linesOf(readFile(dir / "lumaroserver.log"));
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(lines[i].substr(20), want[i]);
}

TEST(Log, AFolderThatCannotBeCreatedLeavesOnlyStandardError) {
  TempDir dir;
  // A regular file stands where the parent folder would have to be, so "settings" can't be created
  // below it.
  writeFile(dir / "file", "not a folder");
  setupLogging(dir / "file" / "settings");
  testing::LogCapture capture;
  logLine("still logging");
  EXPECT_TRUE(capture.has("still logging"));
  EXPECT_FALSE(std::filesystem::exists(dir / "file" / "settings"));
}

}  // namespace
}  // namespace lumaro
