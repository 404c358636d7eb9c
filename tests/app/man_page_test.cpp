// The manual page follows the options table: every option with its help, in roff that the
// formatter reads without a warning.
#include "app/man_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/command_line.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

std::string roffDashes(const std::string& text) {
  std::string out;
  for (const char c : text)
    out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(ManPage, ListsEveryOptionOfTheTable) {
  const std::string page = manPage("9.8.7");
  EXPECT_EQ(page.rfind(".TH LUMAROSERVER 1 \"\" \"Lumaro Server 9.8.7\"", 0), 0u);
  const std::vector<OptionHelp> table = optionTable();
  ASSERT_EQ(table.size(), 8u);
  for (const OptionHelp& option : table) {
    SCOPED_TRACE(option.name);
    const std::string item =
        ".B \\-" + roffDashes(option.name) + (option.isSwitch ? "\n" : " \\fIvalue\\fR\n");
    const std::size_t at = page.find(".TP\n" + item);
    ASSERT_NE(at, std::string::npos);
    // The help follows on the next line, dashes escaped and the ellipsis spelt out.
    std::string help = roffDashes(option.help);
    if (const std::size_t dots = help.find("\xE2\x80\xA6"); dots != std::string::npos) {
      help.replace(dots, 3, "...");
    }
    EXPECT_EQ(page.compare(at + 4 + item.size(), help.size(), help), 0);
  }
  EXPECT_NE(page.find("(default 47800)"), std::string::npos);
  EXPECT_EQ(page.find("\xE2\x80\xA6"), std::string::npos);
}

TEST(ManPage, FormatsWithoutWarnings) {
  // groff is a program of the Linux host (on Windows, started through the child broker).
  if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  testing::TempDir temp;
  testing::writeFile(temp.path() / "lumaroserver.1", manPage("1.0"));
  testing::ChildProcess groff({.argv = {"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z",
                                        (temp.path() / "lumaroserver.1").string()},
                               .stderrFile = temp.path() / "warnings"});
  ASSERT_TRUE(groff.started());
  ASSERT_EQ(groff.wait(), 0);
  EXPECT_EQ(testing::readFile(temp.path() / "warnings"), "");
}

}  // namespace
}  // namespace lumaro
