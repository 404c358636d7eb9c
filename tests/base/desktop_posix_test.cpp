// Start at log-on (the XDG autostart entry) and opening the browser with xdg-open, each
// checked in temporary folders with the real files and processes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/desktop.hpp"
#include "base/platform/process.hpp"
#include "base/platform/systemd_user.hpp"
#include "tests/support/child_process.hpp"

extern char** environ;

namespace lumaro::platform {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/** The Exec line's words as a desktop session reads them: the key-file escapes first, then
 *  the quoting of the command line, then "%%" as a literal percent sign. */
std::vector<std::string> execWords(const std::string& entry) {
  std::string line;
  std::istringstream lines(entry);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("Exec=", 0) == 0) line = l.substr(5);
  }
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char c = line[++i];
      value.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    } else {
      value.push_back(line[i]);
    }
  }
  std::vector<std::string> words;
  std::optional<std::string> word;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < value.size()) {
        word->push_back(value[++i]);
      } else {
        word->push_back(c);
      }
    } else if (c == ' ') {
      if (word) words.push_back(*word);
      word.reset();
    } else {
      if (!word) word.emplace();
      if (c == '"') {
        quoted = true;
      } else {
        word->push_back(c);
      }
    }
  }
  if (word) words.push_back(*word);
  for (std::string& w : words) {
    std::string plain;
    for (std::size_t i = 0; i < w.size(); ++i) {
      plain.push_back(w[i]);
      if (w[i] == '%' && i + 1 < w.size() && w[i + 1] == '%') ++i;
    }
    w = plain;
  }
  return words;
}

int run(const std::vector<std::string>& args) {
  lumaro::testing::ChildProcess child({.argv = args});
  return child.wait(std::chrono::seconds(60)).value_or(-1);
}

/** Checks the entry at `entry` with the desktops' own readers where they are installed:
 *  desktop-file-validate for the format, and GLib's loader (gio launch), which drops an entry
 *  whose program it can't find. `program` (a copy of the probe) stands in for a program that does
 *  nothing meanwhile, since GLib starts what it loads. */
void expectDesktopsAccept(const fs::path& entry, const fs::path& program) {
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(run({"/usr/bin/desktop-file-validate", entry.string()}), 0) << readFile(entry);
  }
  if (fs::exists("/usr/bin/gio")) {
    // Replaced by a new file each time: the program GLib started may still be running.
    fs::remove(program);
    fs::copy_file("/bin/true", program);
    EXPECT_EQ(run({"/usr/bin/gio", "launch", entry.string()}), 0) << readFile(entry);
    fs::remove(program);
    fs::copy_file(AUTOSTART_PROBE, program);
    fs::permissions(program, fs::perms::owner_all);
  }
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lumaro-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "PATH", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::create_directories(base + "/home");
    setenv("HOME", (base + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/xdg").c_str(), 1);
    // No user manager unless a test makes one: the machine's own must never be asked.
    setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path entryIn(const std::string& configDir) const {
    return fs::path(configDir) / "autostart" / "lumaroserver.desktop";
  }

  std::string base;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Desktop, AutostartRoundTripInTheXdgFolder) {
  const fs::path entry = entryIn(base + "/xdg");
  // Off while there is nothing to remove: succeeds and creates nothing.
  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(fs::exists(base + "/xdg"));
  EXPECT_FALSE(autostartEnabled());

  // On twice: the second overwrites the first.
  ASSERT_TRUE(setAutostart(true).ok()) << setAutostart(true).message();
  ASSERT_TRUE(setAutostart(true).ok());
  EXPECT_TRUE(autostartEnabled());
  const std::string text = readFile(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_EQ(execWords(text),
            (std::vector<std::string>{executablePath().value().string(), "-no-browser"}));

  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostartEnabled());
  ASSERT_TRUE(setAutostart(false).ok());
}

TEST_F(Desktop, WithoutXdgConfigHomeTheEntryGoesUnderDotConfig) {
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(setAutostart(true).ok());
  EXPECT_TRUE(fs::exists(entryIn(base + "/home/.config")));
  EXPECT_TRUE(autostartEnabled());
  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(fs::exists(entryIn(base + "/home/.config")));
}

TEST_F(Desktop, ProgramPathsThatNeedQuotingSurviveTheEntry) {
  const std::vector<std::string> folders = {
      "plain",
      "with spaces",
      "odd \"quote\" $HOME `tick` back\\slash ;&|<>*?#~' été",
  };
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path program = fs::path(base) / folder / "lumaro server";
    fs::create_directories(program.parent_path());
    fs::copy_file(AUTOSTART_PROBE, program);
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_EQ(run({program.string(), "on"}), 0);
    const fs::path entry = entryIn(base + "/xdg");
    EXPECT_EQ(execWords(readFile(entry)),
              (std::vector<std::string>{program.string(), "-no-browser"}));
    EXPECT_TRUE(autostartEnabled());
    expectDesktopsAccept(entry, program);
    ASSERT_EQ(run({program.string(), "off"}), 0);
    EXPECT_FALSE(autostartEnabled());
  }
}

// What no entry can hold is refused with the reason, and nothing is written: the switch must
// not show on while the next log-on starts nothing.
TEST_F(Desktop, ProgramPathsNoEntryCanHoldAreRefusedWithTheReason) {
  const struct {
    std::string folder;
    std::string said;
  } cases[] = {
      {"100% sure", "holds a \"%\""},
      {"Musik \xE4\xF6", "not valid UTF-8"},  // Latin-1 bytes
      {"half \xC3", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path program = fs::path(base) / c.folder / "lumaroserver";
    fs::create_directories(program.parent_path());
    fs::copy_file(AUTOSTART_PROBE, program);
    fs::permissions(program, fs::perms::owner_all);
    const fs::path said = fs::path(base) / "said";
    lumaro::testing::ChildProcess child({.argv = {program.string(), "on"}, .stderrFile = said});
    EXPECT_EQ(child.wait(std::chrono::seconds(60)).value_or(-1), 1);
    EXPECT_NE(readFile(said).find(c.said), std::string::npos) << readFile(said);
    EXPECT_FALSE(fs::exists(entryIn(base + "/xdg")));
    EXPECT_FALSE(autostartEnabled());
  }
}

TEST_F(Desktop, AProgramWhoseFileWasRemovedIsNotWrittenIntoTheEntry) {
  // An update replaces the program's file while the old program runs: its path then names no
  // program (on Linux it reads ".../lumaroserver (deleted)"), and an entry with it would start
  // nothing at the next log-on.
  const fs::path program = fs::path(base) / "lumaroserver";
  fs::copy_file(AUTOSTART_PROBE, program);
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_EQ(run({program.string(), "on-after-removing-myself"}), 1);
  EXPECT_FALSE(fs::exists(entryIn(base + "/xdg")));
  EXPECT_FALSE(autostartEnabled());
}

TEST_F(Desktop, OpenBrowserPassesTheAddressAsOneArgumentWithoutAShell) {
  // A stand-in xdg-open records its arguments, one per line.
  const fs::path bin = fs::path(base) / "bin";
  fs::create_directories(bin);
  const fs::path record = fs::path(base) / "record";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
           << record.string() << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  const fs::path marker = fs::path(base) / "marker";
  const std::string address = "http://127.0.0.1:47800/?a=1&b=2;touch " + marker.string() +
                              " $(touch " + marker.string() + ")";
  openBrowser(address);

  // openBrowser does not wait; the stand-in finishes on its own.
  for (int i = 0; i < 400 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(record)) << "xdg-open was not started";
  EXPECT_EQ(readFile(record), "1\n" + address + "\n");
  EXPECT_FALSE(fs::exists(marker));
}

/** The systemd units of the start at log-on, with a stand-in systemctl that records its
 *  arguments (one call a line) and keeps the enabled state in a file. */
class SystemdAutostart : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    const fs::path bin = fs::path(base) / "bin";
    fs::create_directories(bin);
    {
      std::ofstream script(bin / "systemctl");
      script << "#!/bin/sh\n"
             << "echo \"$*\" >> '" << calls() << "'\n"
             << "case \"$2\" in\n"
             << "  is-enabled) test -e '" << state() << "' ;;\n"
             << "  enable) test -z \"$FAIL_ENABLE\" || exit \"$FAIL_ENABLE\"; touch '" << state()
             << "' ;;\n"
             << "  disable) rm -f '" << state() << "' ;;\n"
             << "esac\n";
    }
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("FAIL_ENABLE");
  }
  void TearDown() override {
    unsetenv("FAIL_ENABLE");
    Desktop::TearDown();
  }
  void startUserManager() {
    fs::create_directories(base + "/run/systemd");
    std::ofstream(base + "/run/systemd/private") << "";
  }
  std::string calls() const { return base + "/systemctl-calls"; }
  std::string state() const { return base + "/enabled"; }
  std::vector<std::string> takeCalls() {
    std::vector<std::string> lines;
    std::istringstream in(readFile(calls()));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    fs::remove(calls());
    return lines;
  }
  fs::path unitFile() const {
    return fs::path(base) / "xdg" / "systemd" / "user" / systemd::kUnitName;
  }
};

/** The words of a unit's ExecStart line as systemd reads them: a quoted first word with "%%"
 *  for "%", and plain words after it. */
std::vector<std::string> unitExecWords(const std::string& unit) {
  std::string line;
  std::istringstream lines(unit);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("ExecStart=", 0) == 0) line = l.substr(10);
  }
  std::vector<std::string> words;
  std::size_t at = 0;
  if (!line.empty() && line[0] == '"') {
    const std::size_t end = line.find('"', 1);
    std::string first;
    for (std::size_t i = 1; i < end; ++i) {
      first.push_back(line[i]);
      if (line[i] == '%' && line[i + 1] == '%') ++i;
    }
    words.push_back(first);
    at = end + 1;
  }
  std::istringstream rest(line.substr(at));
  for (std::string w; rest >> w;)
    words.push_back(w);
  return words;
}

TEST_F(SystemdAutostart, WithoutAUserManagerTheDesktopEntryIsUsed) {
  EXPECT_EQ(autostartMethod(), "xdg-autostart");
  ASSERT_TRUE(setAutostart(true).ok());
  EXPECT_TRUE(fs::exists(entryIn(base + "/xdg")));
  EXPECT_TRUE(autostartEnabled());
  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(autostartEnabled());
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(fs::exists(calls())) << "systemctl was called without a user manager";
}

TEST_F(SystemdAutostart, WithAUserManagerTheUnitIsWrittenAndEnabled) {
  startUserManager();
  EXPECT_EQ(autostartMethod(), "systemd");
  // An entry from the time before the user manager would start a second copy.
  ASSERT_TRUE(fs::create_directories(base + "/xdg/autostart"));
  std::ofstream(entryIn(base + "/xdg")) << "[Desktop Entry]\n";
  EXPECT_TRUE(autostartEnabled());
  takeCalls();

  ASSERT_TRUE(setAutostart(true).ok()) << setAutostart(true).message();
  takeCalls();  // the second switch-on above rewrites the same unit
  EXPECT_FALSE(fs::exists(entryIn(base + "/xdg")));
  const std::string unit = readFile(unitFile());
  EXPECT_EQ(unitExecWords(unit),
            (std::vector<std::string>{executablePath().value().string(), "-no-browser"}));
  for (const char* line : {"Restart=on-failure\n", "StandardError=journal\n",
                           "StandardOutput=journal\n", "WantedBy=default.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(autostartEnabled());
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"--user is-enabled --quiet lumaroserver.service"}));

  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"--user is-enabled --quiet lumaroserver.service",
                                                   "--user disable lumaroserver.service",
                                                   "--user daemon-reload"}));
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_FALSE(autostartEnabled());
  // Off again: nothing to disable, nothing to remove.
  takeCalls();
  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"--user is-enabled --quiet lumaroserver.service"}));
}

TEST_F(SystemdAutostart, SwitchingOnRunsReloadThenEnable) {
  startUserManager();
  ASSERT_TRUE(setAutostart(true).ok());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"--user daemon-reload",
                                                   "--user enable lumaroserver.service"}));
}

TEST_F(SystemdAutostart, AFailingSystemctlIsReported) {
  startUserManager();
  setenv("FAIL_ENABLE", "3", 1);
  const Status set = setAutostart(true);
  EXPECT_EQ(set.message(), "systemctl --user enable lumaroserver.service: exit status 3");
  EXPECT_FALSE(autostartEnabled());
  // No systemctl at all.
  setenv("PATH", (base + "/nowhere").c_str(), 1);
  EXPECT_EQ(setAutostart(true).message().rfind("systemctl --user daemon-reload: ", 0), 0u);
  EXPECT_FALSE(autostartEnabled());
}

TEST_F(SystemdAutostart, UnitsForOddProgramPathsPassSystemdsOwnCheck) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::vector<std::string> folders = {"plain", "with spaces", "100% $HOME `tick` ;&|<>*?#~"};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const fs::path program = fs::path(base) / folder / "lumaro server";
    fs::create_directories(program.parent_path());
    fs::copy_file("/bin/true", program);
    auto unit = systemd::unitText(program);
    ASSERT_TRUE(unit.ok());
    EXPECT_EQ(unitExecWords(unit.value()),
              (std::vector<std::string>{program.string(), "-no-browser"}));
    const fs::path file = fs::path(base) / "lumaroserver.service";
    std::ofstream(file) << unit.value();
    // The manual page the unit points to is only there once the package is installed.
    EXPECT_EQ(run({analyze, "verify", "--man=no", file.string()}), 0);
  }
  for (const std::string bad :
       {"/opt/a\"b/lumaroserver", "/opt/a\\b/lumaroserver", "/opt/a'b/lumaroserver",
        "/opt/Musik \xE4\xF6/lumaroserver", "/opt/half \xC3/lumaroserver"}) {
    EXPECT_FALSE(systemd::unitText(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace lumaro::platform
