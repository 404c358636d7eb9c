// The relay's manual page follows its options table: every option with its argument, help and
// default, the usage text and the page agree, and the formatter reads it without a warning.
#include "relayd/man_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "relayd/options.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro::relayd {
namespace {

std::string roffDashes(const std::string& text) {
  std::string out;
  for (const char c : text)
    out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(RelayManPage, ListsEveryOptionOfTheTable) {
  const std::string page = relayManPage("9.8.7");
  EXPECT_EQ(page.rfind(".TH LUMARORELAY 8 \"\" \"Lumaro Relay 9.8.7\"", 0), 0u);
  const std::vector<RelayOptionHelp> table = relayOptionTable();
  ASSERT_GE(table.size(), 11u);
  std::set<std::string> names;
  for (const RelayOptionHelp& option : table) {
    SCOPED_TRACE(option.name);
    names.insert(option.name);
    std::string item = ".B \\-" + roffDashes(option.name);
    if (!option.argument.empty()) item += " \\fI" + option.argument + "\\fR";
    item += "\n";
    const std::size_t at = page.find(".TP\n" + item);
    ASSERT_NE(at, std::string::npos);
    // The help follows on the next line, then the default.
    std::string help = roffDashes(option.help);
    if (!option.defaultValue.empty()) help += " (default " + roffDashes(option.defaultValue) + ")";
    EXPECT_EQ(page.compare(at + 4 + item.size(), help.size() + 1, help + "\n"), 0);
  }
  // The ones the package and the README lean on.
  for (const char* name : {"listen", "data", "postgres", "cert", "key", "behind-proxy", "web"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_NE(page.find("(default 127.0.0.1:8787)"), std::string::npos);
  EXPECT_NE(page.find(".B \\-help\n"), std::string::npos);
}

TEST(RelayManPage, NamesTheUsageTextsOptions) {
  // -help prints the usage text; each option it lists has its entry in the page.
  const std::string page = relayManPage("1.0");
  const std::string usage = relayUsageText();
  std::size_t count = 0;
  for (std::size_t at = usage.find("\n  -"); at != std::string::npos;
       at = usage.find("\n  -", at + 1)) {
    const std::size_t start = at + 4;
    const std::size_t end = usage.find_first_of(" \n", start);
    const std::string name = usage.substr(start, end - start);
    SCOPED_TRACE(name);
    EXPECT_NE(page.find(".TP\n.B \\-" + roffDashes(name)), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, relayOptionTable().size());
}

TEST(RelayManPage, DescribesFilesSignalsAndEndpoints) {
  const std::string page = relayManPage("1.0");
  for (const char* section :
       {".SH OPTIONS\n", ".SH ENDPOINTS\n", ".SH FILES\n", ".SH SIGNALS\n", ".SH EXAMPLES\n"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  for (const char* text :
       {".B /lumaro/api\n", ".B /lumaro/health\n", ".B /metrics\n", ".I DATA/relay.db\n",
        ".B SIGHUP\n", "SIGTERM", "SIGINT", ".I /var/lib/lumarorelay/\n"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Plain ASCII: not every formatter reads UTF-8.
  for (const char c : page)
    ASSERT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(RelayManPage, FormatsWithoutWarnings) {
  if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "groff is not installed";
  testing::TempDir temp;
  testing::writeFile(temp.path() / "lumarorelay.8", relayManPage("1.0"));
  testing::ChildProcess groff({.argv = {"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z",
                                        (temp.path() / "lumarorelay.8").string()},
                               .stderrFile = temp.path() / "warnings"});
  ASSERT_TRUE(groff.started());
  ASSERT_EQ(groff.wait(), 0);
  EXPECT_EQ(testing::readFile(temp.path() / "warnings"), "");
}

}  // namespace
}  // namespace lumaro::relayd
