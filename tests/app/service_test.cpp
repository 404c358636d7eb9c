/*
 * Drives a Service through its public calls and reads the outcome back from State(), its JSON
 * form, the log or the saved config.json. Most tests start with makeService, which creates the
 * service on throwaway folders and waits for the first scan, so that later effects come from the
 * test's own step. The environment has to be set before the service is created. Two tests that are
 * left out on Windows put a shell script named systemctl first on PATH and use files to count its
 * runs or to hold it back.
 */
#include "app/service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/service_source.hpp"
#include "base/json_reader.hpp"
#include "library/library.hpp"
#include "peers/request_source.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

/** `text` with backslashes and quotes escaped, as quoted names appear in messages. */
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash goes in front of the character it protects, so nope"x becomes nope\"x. Windows
    // paths need this for their separators too.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Fills Config.PrivateKey wherever a test does not care about the key. Tests that call
// Service::create directly must set it themselves.
constexpr const char* kSeed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Gives each test its own folders. They are fixture members, so they outlive a service held in a
// local variable of the test body and are removed only after it is gone.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::setHomeFolder(home_.path(), home_ / "config");
    // Both folders exist from the start, so a switch from a to b is a valid change. Names such as
    // "missing" are deliberately not created.
    std::filesystem::create_directories(music_ / "a");
    std::filesystem::create_directories(music_ / "b");
  }

  // Only empty fields are filled in, so a test cannot get an empty name or folder through this
  // helper. The caller owns the returned service.
  std::unique_ptr<Service> makeService(Config cfg = {}) {
    if (cfg.PrivateKey.empty()) cfg.PrivateKey = kSeed;
    if (cfg.ServerName.empty()) cfg.ServerName = "Den";
    if (cfg.MusicDir.empty()) cfg.MusicDir = (music_ / "a").string();
    auto created = Service::create(dir_ / "config.json", cfg);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_TRUE(created.ok());
    auto svc = std::move(created).value();
    waitForScan(*svc);
    return svc;
  }

  // Polls up to 500 times with 10 ms between, about 5 s, then returns even if the scan is still
  // running. Running out of time is not reported as a failure here.
  static void waitForScan(Service& svc) {
    for (int i = 0; i < 500 && svc.library().Stats().Scanning; ++i)
      std::this_thread::sleep_for(10ms);
  }

  TempDir home_;
  TempDir music_;
  TempDir dir_;
};

TEST_F(ServiceTest, InvalidKeyStopsConstruction) {
  Config cfg;
  cfg.PrivateKey = "AAEC";
  auto created = Service::create(dir_ / "config.json", cfg);
  // ASSERT, because the next line reads error(), which has a meaning only when creation failed.
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message, kInvalidKeyMessage);
}

TEST_F(ServiceTest, RejectionsKeepEarlierFieldsInMemoryButSaveNothing) {
  auto svc = makeService();
  // Each change lists name, folder and relay address in that order, and nullopt leaves a field
  // alone. One field is set per row, so the message can only come from that field. A folder of
  // blanks is reported as "", which shows that it is trimmed before it is looked up.
  const struct {
    Settings change;
    std::string error;
  } cases[] = {
      {{" \t", std::nullopt, std::nullopt}, "enter a name for this computer"},
      {{std::nullopt, "", std::nullopt}, R"(the folder "" doesn't exist)"},
      {{std::nullopt, "   ", std::nullopt}, R"(the folder "" doesn't exist)"},
      {{std::nullopt, (music_ / "nope\"x").string(), std::nullopt},
       "the folder \"" + escaped((music_ / "nope\"x").string()) + "\" doesn't exist"},
      {{std::nullopt, (music_ / "a" / "..").string() + "/../../etc/hostname", std::nullopt},
       "the folder \"" + escaped((music_ / "a" / "..").string()) +
           "/../../etc/hostname\" doesn't exist"},
      // A NUL would cut the path short where the system reads it: the text before it names a
      // folder that exists, but it is not the folder that was asked for.
      {{std::nullopt, music_.str() + std::string(1, '\0') + "/../../etc", std::nullopt},
       "the folder name contains a NUL character"},
      {{std::nullopt, std::nullopt, "HTTPS://relay.example"},
       "the relay address should start with https://"},
      {{std::nullopt, std::nullopt, "ftp://relay.example"},
       "the relay address should start with https://"},
  };
  for (const auto& c : cases) {
    Status st = svc->UpdateSettings(c.change);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.error);
  }
  // Neither creating the service nor the refused changes may write the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));

  // A valid name before a bad folder is in effect, though nothing is saved.
  Settings change;
  change.ServerName = "Attic";
  change.MusicDir = (music_ / "missing").string();
  EXPECT_FALSE(svc->UpdateSettings(change).ok());
  EXPECT_EQ(svc->State().ServerName, "Attic");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
}

TEST_F(ServiceTest, AcceptedChangesAreTrimmedAndSaved) {
  auto svc = makeService();
  Settings change;
  // Blanks at the ends go, and the tab inside is dropped without a space in its place, giving
  // "LivingRoom".
  change.ServerName = "  Living\tRoom ";
  // The blanks and all three closing slashes go. Plain http is accepted for this loopback address.
  change.RelayURL = "  http://127.0.0.1:9/lumaro/api/// ";
  ASSERT_TRUE(svc->UpdateSettings(change).ok());
  const auto st = svc->State();
  EXPECT_EQ(st.ServerName, "LivingRoom");
  EXPECT_EQ(st.RelayURL, "http://127.0.0.1:9/lumaro/api");
  // The file must hold the cleaned values, not the text as it was typed.
  const Json saved = parseJson(readFile(dir_ / "config.json")).value();
  EXPECT_EQ(saved["server_name"], "LivingRoom");
  EXPECT_EQ(saved["relay_url"], "http://127.0.0.1:9/lumaro/api");

  Settings off;
  // An empty address is a valid value that switches the relay off, unlike an empty name or folder,
  // which is refused.
  off.RelayURL = "";
  ASSERT_TRUE(svc->UpdateSettings(off).ok());
  EXPECT_FALSE(svc->State().Relay.Configured);
}

TEST_F(ServiceTest, OnlyAChangedFolderIsRescanned) {
  auto svc = makeService();
  const std::string a = (music_ / "a").string();
  EXPECT_EQ(svc->library().Stats().Root, a);

  Settings same;
  // The trailing space is trimmed away, which leaves the current folder. makeService has already
  // waited for the first scan, so Scanning would be true here only if this change had started
  // another.
  same.MusicDir = a + " ";
  ASSERT_TRUE(svc->UpdateSettings(same).ok());
  EXPECT_FALSE(svc->library().Stats().Scanning);

  Settings none;
  ASSERT_TRUE(svc->UpdateSettings(none).ok());
  EXPECT_FALSE(svc->library().Stats().Scanning);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.json"));

  Settings other;
  other.MusicDir = (music_ / "b").string();
  ASSERT_TRUE(svc->UpdateSettings(other).ok());
  // Checks the root and not Scanning, since a scan of an empty folder may be over before it can be
  // seen.
  EXPECT_EQ(svc->library().Stats().Root, (music_ / "b").string());
}

TEST_F(ServiceTest, SettingTheRelayClearsItsStatus) {
  auto svc = makeService();
  svc->setRelayState(true, "", true);
  // Leaves an error text behind, so there is something for the change below to clear.
  svc->setRelayState(false, "relay error 500 ()", false);
  EXPECT_EQ(svc->State().Relay.Error, "relay error 500 ()");
  Settings change;
  // The address stays the same. Merely giving it is enough to reset the status.
  change.RelayURL = svc->State().RelayURL;
  ASSERT_TRUE(svc->UpdateSettings(change).ok());
  const auto st = svc->State();
  EXPECT_FALSE(st.Relay.Online);
  EXPECT_EQ(st.Relay.Error, "");
}

TEST_F(ServiceTest, StateJsonHasTheExactForm) {
  auto svc = makeService();
  const std::string json = svc->State().toJson();
  // Compared byte for byte, so the order of the keys counts as well. With no error text the relay
  // object has no "error" key. The folder goes through Json::dump so that backslashes are escaped
  // as in the real output.
  const std::string expectedStart =
      R"({"version":"0.3.1","server_name":"Den","server_id":")" + svc->serverID() +
      R"(","music_dir":)" + Json((music_ / "a").string()).dump() +
      R"(,"relay_url":"","relay":{"configured":false,"online":false,"last_ok_ago":0},)"
      R"("paired":null,"library":{"root":")";
  // substr stops at the end of a shorter string, so truncated output fails the comparison instead
  // of throwing.
  EXPECT_EQ(json.substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(json.find(R"(,"autostart":{"supported":true,"enabled":false},"config_dir":)" +
                      Json(dir_.path().string()).dump() + R"(,"direct_connections":0})"),
            std::string::npos);
  EXPECT_EQ(svc->serverID().size(), 32u);
}

TEST_F(ServiceTest, StateShowsHowChangesAreSeenAndHowItStartsAtLogOn) {
  // No systemd user manager here (its socket would be in XDG_RUNTIME_DIR).
  testing::setEnvironment("XDG_RUNTIME_DIR", (home_ / "run").string());
#ifdef _WIN32
  const std::string autostartMethod = "run-key";
#else
  const std::string autostartMethod = "xdg-autostart";
#endif
  // Has to exist before makeService, because the line about watching is logged while the service
  // starts.
  testing::LogCapture log;
  auto svc = makeService();
  EXPECT_TRUE(log.has("Music folder " + (music_ / "a").string() + ": watching for changes"));
  const std::string json = svc->State().toJson();
  // The fragment runs from the end of the library object into the autostart fields, so it also
  // fixes their order.
  EXPECT_NE(json.find(R"(,"waiting":false,"watch":"changes"},"autostart_method":")" +
                      autostartMethod + R"(","autostart":{"supported":true,"enabled":false},)"),
            std::string::npos)
      << json;

  // makeService takes no options, so this second service is created directly, with a config file
  // and a music folder of its own.
  ServiceOptions off;
  off.changes.notifications = false;
  Config cfg;
  cfg.PrivateKey = kSeed;
  cfg.MusicDir = (music_ / "b").string();
  testing::LogCapture offLog;
  auto polled = Service::create(dir_ / "other.json", cfg, off);
  ASSERT_TRUE(polled.ok());
  EXPECT_TRUE(offLog.has("Music folder " + (music_ / "b").string() +
                         ": checking every 20 s (change notifications are switched off)"));
  const LibraryStats st = polled.value()->State().Library;
  EXPECT_EQ(st.Watch, kWatchPolling);
  EXPECT_EQ(st.WatchNote, "change notifications are switched off");
}

TEST(StateJson, LastContactCountsWholeSeconds) {
  const auto t = Clock::now();
  // Part seconds are cut off, not rounded: 59.9 s gives 59, and 999 ms gives 0.
  EXPECT_EQ(wholeSecondsBetween(t, t + 59900ms), 59);
  EXPECT_EQ(wholeSecondsBetween(t, t + 60s), 60);
  EXPECT_EQ(wholeSecondsBetween(t, t + 999ms), 0);
}

TEST(StateJson, ShowsErrorsPairedAppsAndLastContact) {
  State st;
  st.Version = "0.3.1";
  // In order: configured, online, error, seconds since the last contact. The state is filled in by
  // hand, so no service is needed.
  st.Relay = {true, false, "no <route>", 59};
  st.Paired = std::vector<PairedView>{{"K1", "Pixel", "2025-03-14", ""},
                                      {"K2", "Tab", "2025-03-15", "through TURN"}};
  const std::string json = st.toJson();
  EXPECT_NE(
      json.find(
          R"("relay":{"configured":true,"online":false,"error":"no \u003croute\u003e","last_ok_ago":59})"),
      std::string::npos);
  // How a phone is connected shows only while it is.
  EXPECT_NE(json.find(R"("paired":[{"key":"K1","name":"Pixel","paired_at":"2025-03-14"},)"
                      R"({"key":"K2","name":"Tab","paired_at":"2025-03-15",)"
                      R"("connection":"through TURN"}])"),
            std::string::npos)
      << json;
}

#ifndef _WIN32
// The start-at-log-on state comes from a process (systemctl here, reg on Windows). Phones that
// greet and a page that asks for the status must not each start one, nor wait for one under the
// service lock; a switch on the page shows at once.
TEST_F(ServiceTest, TheStartAtLogOnIsReadAtMostEveryFewSecondsAndAfterEachChange) {
  namespace fs = std::filesystem;
  const fs::path bin = home_ / "bin";
  const fs::path runtime = home_ / "run";
  fs::create_directories(bin);
  fs::create_directories(runtime / "systemd");
  // A plain file where the user manager's socket would be is enough for the service to choose the
  // systemd method, as the check of Method below confirms.
  std::ofstream(runtime / "systemd" / "private") << "";
  const fs::path calls = home_ / "systemctl-calls";
  const fs::path enabled = home_ / "enabled";
  {
    // A slow stand-in that records its calls and keeps the unit's state in a file.
    std::ofstream script(bin / "systemctl");
    // Each run adds one line to the calls file. The second argument selects the action, and for
    // is-enabled the exit status of test -e is the answer. The short sleep gives simultaneous
    // reads time to overlap.
    script << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nsleep 0.05\n"
           << "case \"$2\" in\n"
           << "  is-enabled) test -e '" << enabled.string() << "' ;;\n"
           << "  enable) touch '" << enabled.string() << "' ;;\n"
           << "  disable) rm -f '" << enabled.string() << "' ;;\n"
           << "esac\n";
  }
  // The block above has closed the stream, so the whole script is written before it is made
  // executable.
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Copied at once, since changing the environment may invalidate the pointer from getenv.
  const std::string oldPath = path != nullptr ? path : "";
  // The system folders stay on the path because the script itself needs sleep, touch and rm.
  testing::setEnvironment("PATH", bin.string() + ":/usr/bin:/bin");
  testing::setEnvironment("XDG_RUNTIME_DIR", runtime.string());
  // Its destructor also runs when an ASSERT leaves the test early. Being declared before the
  // service, it acts after the service is destroyed.
  struct Restore {
    std::string path;
    ~Restore() {
      testing::setEnvironment("PATH", path);
      testing::unsetEnvironment("XDG_RUNTIME_DIR");
    }
  } restore{oldPath};
  const auto callCount = [&] {
    // Before the first run there is no file, the stream fails to open and the count is 0.
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      ++n;
    return n;
  };

  auto svc = makeService();
  const std::shared_ptr<RequestSource> source = serviceSource(*svc);
  // Starting the service may already have run systemctl, so only the difference is judged.
  const int before = callCount();
  // 40 phones greet while the page asks for the status 10 times, all at once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([&] { EXPECT_EQ(source->serverName(), "Den"); });
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] { EXPECT_FALSE(svc->State().Autostart.Enabled); });
  for (auto& t : threads)
    t.join();
  const int during = callCount() - before;
  std::printf("systemctl ran %d times for 40 greetings and 10 status reads\n", during);
  // None if an earlier reading is still fresh, one if it had to be renewed. A run for each request
  // would give up to 50.
  EXPECT_LE(during, 1);
  EXPECT_EQ(svc->State().Autostart.Method, "systemd");
  // A switch is seen at once, without waiting for the next reading.
  ASSERT_TRUE(svc->SetAutostart(true).ok());
  // The reading taken moments ago said false, so a true here shows that the switch did not wait
  // for that reading to age.
  EXPECT_TRUE(svc->State().Autostart.Enabled);
  ASSERT_TRUE(svc->SetAutostart(false).ok());
  EXPECT_FALSE(svc->State().Autostart.Enabled);
}

// While a status read waits for systemctl, whatever needs the service lock goes on: here a
// phone's greeting, given before systemctl is let go. Held under the lock, the greeting would
// wait until the stand-in gives up waiting, and the stand-in records that it did.
TEST_F(ServiceTest, TheStatusWaitsForSystemctlOutsideTheServiceLock) {
  namespace fs = std::filesystem;
  const fs::path bin = home_ / "bin";
  const fs::path runtime = home_ / "run";
  fs::create_directories(bin);
  fs::create_directories(runtime / "systemd");
  std::ofstream(runtime / "systemd" / "private") << "";
  // The script creates started when it is asked, waits for gate from the test, and writes to
  // outcome which way the wait ended.
  const fs::path started = home_ / "started";
  const fs::path gate = home_ / "gate";
  const fs::path outcome = home_ / "outcome";
  {
    std::ofstream script(bin / "systemctl");
    // Anything but is-enabled fails at once. The wait lasts at most 300 rounds of 0.1 s, about 30
    // s, so a blocked test still ends. The final exit 1 means not enabled, which is what the page
    // thread expects.
    script << "#!/bin/sh\n"
           << "[ \"$2\" = is-enabled ] || exit 1\n"
           << "touch '" << started.string() << "'\n"
           << "i=0\n"
           << "while [ ! -e '" << gate.string() << "' ] && [ $i -lt 300 ]; do\n"
           << "  sleep 0.1; i=$((i + 1))\n"
           << "done\n"
           << "if [ -e '" << gate.string() << "' ]; then echo let-go; else echo gave-up; fi > '"
           << outcome.string() << "'\n"
           << "exit 1\n";
  }
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string oldPath = path != nullptr ? path : "";
  testing::setEnvironment("PATH", bin.string() + ":/usr/bin:/bin");
  testing::setEnvironment("XDG_RUNTIME_DIR", runtime.string());
  struct Restore {
    std::string path;
    ~Restore() {
      testing::setEnvironment("PATH", path);
      testing::unsetEnvironment("XDG_RUNTIME_DIR");
    }
  } restore{oldPath};

  auto svc = makeService();
  const std::shared_ptr<RequestSource> source = serviceSource(*svc);
  std::thread page([&] { EXPECT_FALSE(svc->State().Autostart.Enabled); });
  // The greeting proves something only while the status read is really inside systemctl, so wait
  // for the script's sign first.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
  EXPECT_EQ(source->serverName(), "Den");
  // Must come after the greeting has returned. If the greeting were blocked, the gate would not
  // open in time and the script would write gave-up.
  std::ofstream(gate) << "";
  // The status read ends after the script does, so outcome is complete once the thread is joined.
  page.join();
  EXPECT_EQ(readFile(outcome), "let-go\n");
}
#endif

}  // namespace
}  // namespace lumaro
