// The server binary's command line, single-instance rule and shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "app/command_line.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/http_server.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;
using testing::httpRequest;
using testing::readFile;
using testing::sendRaw;
using testing::ServerProcess;
using testing::TempDir;
using testing::writeFile;

#ifdef _WIN32
// Standard output in text mode, as Windows programs write it.
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

/** Why a test of the server's shutdown stops short where it can't be shown. */
/** Asks the server to stop: a signal on POSIX; on Windows WM_CLOSE to its hidden window, as the
 *  uninstaller sends it (and as the system's log-off and Ctrl+C end in the same shutdown). */
bool askToStop(testing::ServerProcess& p, int sig) {
  return p.signal(sig);
}

/** `text` with backslashes escaped, as quoted names appear in messages (Windows paths). */
std::string escapedBackslashes(const std::string& text) {
  std::string out;
  // Working byte by byte is fine for UTF-8, where the value of a backslash never occurs inside a
  // longer character. Both branches build a string because the conditional needs one common type:
  // C:\a becomes C:\\a.
  for (char c : text)
    out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

/** `text` as a JSON string, quoted and escaped (Windows paths hold backslashes). */
std::string jsonText(const std::string& text) {
  return Json(text).dump();
}

TEST(CommandLine, OptionForms) {
  // One or two dashes mean the same, and a value may follow "=" or be the next argument. Asking
  // for help ends with status 0, a malformed option with status 2.
  const struct {
    std::vector<std::string> args;
    int exitCode;  // -1: parsed
    std::string message;
  } cases[] = {
      {{"-port=1234", "--name", "Den", "-no-browser"}, -1, ""},
      {{"--no-browser=false", "-relay=https://r/lumaro/api"}, -1, ""},
      {{"-h"}, 0, "Usage of lumaroserver:"},
      {{"--help"}, 0, "Usage of lumaroserver:"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-no-browser=maybe"}, 2, "invalid boolean value \"maybe\" for -no-browser: parse error"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    const CommandLine parsed = parseCommandLine(c.args, "lumaroserver");
    if (c.exitCode == -1) {
      ASSERT_TRUE(parsed.options.has_value()) << parsed.message;
    } else {
      EXPECT_FALSE(parsed.options.has_value());
      EXPECT_EQ(parsed.exitCode, c.exitCode);
      // Only the start is compared, because the usage text follows the first line of each of these
      // messages; the check below looks for one of its entries.
      EXPECT_EQ(parsed.message.substr(0, c.message.size()), c.message);
      EXPECT_NE(parsed.message.find("  -port string\n    \tport for the setup page (this computer "
                                    "only) (default \"47800\")\n"),
                std::string::npos);
    }
  }
  // The options are copied out within this statement, since the parse result is a temporary that
  // ends with it. A switch such as -no-browser doesn't take the next argument as its value, so "x"
  // is a plain argument here and -pair=y after it is not read.
  const Options o =
      *parseCommandLine({"-port=1234", "--name", "Den", "-no-browser", "x", "-pair=y"},
                        "lumaroserver")
           .options;
  EXPECT_EQ(o.port, "1234");
  EXPECT_EQ(o.name, "Den");
  EXPECT_TRUE(o.noBrowser);
  EXPECT_EQ(o.pair, "");  // options end at the first plain argument
}

TEST(CommandLine, UsageListsOptionsAlphabetically) {
  const std::string usage = usageText("lumaroserver");
  std::vector<std::size_t> positions;
  for (const char* name :
       {"-config", "-folder", "-name", "-no-browser", "-pair", "-port", "-relay", "-version"}) {
    positions.push_back(usage.find(std::string("  ") + name));
    // This has to stop the test: npos is the largest value, so a missing last option would still
    // look sorted below.
    ASSERT_NE(positions.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_NE(usage.find("set the relay address (https://…/lumaro/api)"), std::string::npos);
}

TEST(EntryPoint, VersionPrintsOneLineAndTouchesNothing) {
  TempDir home;
  // -version has to win over the other options. The -config path lies in a folder that doesn't
  // exist yet, so any attempt to write settings or a log there would show as a new folder.
  ServerProcess p({"-port", "1", "-version", "-config", (home / "cfg" / "config.json").string()},
                  home.path());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(readFile(p.stdoutPath()), std::string("Lumaro Server 0.3.1") + kLineEnd);
  EXPECT_FALSE(std::filesystem::exists(home / "cfg"));
  EXPECT_FALSE(std::filesystem::exists(home / "xdg"));
}

TEST(EntryPoint, MalformedCommandLineEndsWithStatusTwo) {
  TempDir home;
  // The status that the parser chose becomes the status of the process. The message is expected on
  // standard error, and the settings folder must not appear just to report a typing error.
  ServerProcess p({"-colour=red"}, home.path());
  EXPECT_EQ(p.wait(), 2);
  EXPECT_NE(readFile(p.stderrPath()).find("flag provided but not defined: -colour"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home / "xdg"));
}

TEST(EntryPoint, SecondInstanceLeavesTheSettingsAlone) {
  TempDir home;
  // Port "0" lets the system choose a free port. The listener must stay alive until the server has
  // ended, because the occupied port is what makes the server take itself for a second instance.
  auto held = std::move(LoopbackListener::bind("0")).value();
  const std::string port = std::to_string(held->port());
  const auto cfg = home / "config.json";
  // The odd spacing and the missing fields are deliberate: a load would fill in a key and rewrite
  // the file, and -name would change it. Equal bytes afterwards show that the port was tried
  // before the settings were touched.
  writeFile(cfg, "{ \"server_name\": \"kept as is\" }");
  ServerProcess p({"-config", cfg.string(), "-port", port, "-no-browser", "-name", "Other"},
                  home.path());
  // Finding another instance is no failure, so the status is 0.
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(readFile(cfg), "{ \"server_name\": \"kept as is\" }");
  const std::string log = readFile(home / "lumaroserver.log");
  EXPECT_NE(log.find(" Lumaro Server is already running (port " + port + " in use).\n"),
            std::string::npos);
}

TEST(EntryPoint, SecondInstanceLeavesTheRunningInstancesLogInPlace) {
  // The running instance's log is large enough to be set aside at a start; a second instance
  // must not do that under the first one's feet.
  TempDir home;
  auto held = std::move(LoopbackListener::bind("0")).value();
  const std::string port = std::to_string(held->port());
  const std::string earlier(6 * 1024 * 1024, 'x');
  writeFile(home / "lumaroserver.log", earlier);
  ServerProcess p({"-config", (home / "config.json").string(), "-port", port, "-no-browser"},
                  home.path());
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(home / "lumaroserver.log.old"));
  const std::string log = readFile(home / "lumaroserver.log");
  // The old 6 MiB must still be at the front with the new line behind them, so the log was neither
  // cut nor replaced.
  EXPECT_TRUE(log.starts_with(earlier));
  EXPECT_NE(log.find(" Lumaro Server is already running (port " + port + " in use).\n"),
            std::string::npos);
}

TEST(EntryPoint, WithStandardErrorClosedEachLineIsLoggedOnce) {
  TempDir home;
  auto held = std::move(LoopbackListener::bind("0")).value();
  const std::string port = std::to_string(held->port());
  ServerProcess p({"-config", (home / "config.json").string(), "-port", port, "-no-browser"},
                  home.path(), /*closeStderr=*/true);
  EXPECT_EQ(p.wait(), 0);
  const std::string log = readFile(home / "lumaroserver.log");
  const std::string line = " Lumaro Server is already running (port " + port + " in use).\n";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos);
  // The search goes on one byte after the first hit, so anything but npos is a repeat of the line.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos);
}

TEST(EntryPoint, InterruptStopsAPairingAtOnce) {
  TempDir home;
  // A "relay" that accepts connections and never answers: pairing would wait for its deadline.
  auto silentRelay = std::move(LoopbackListener::bind("0")).value();
  const auto cfg = home / "config.json";
  writeFile(cfg, R"({"relay_url":"http://127.0.0.1:)" + std::to_string(silentRelay->port()) +
                     R"(/lumaro/api","music_dir":)" + jsonText(home.str()) + "}");
  ServerProcess p(
      {"-config", cfg.string(), "-port", "0", "-no-browser", "-pair", "5R8W-3KDC-HN6V-2J9E"},
      home.path());
  // Gives the server time to start and to get into the pairing request. A signal sent earlier
  // would only test an ordinary stop.
  std::this_thread::sleep_for(1500ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(askToStop(p, SIGINT));
  // The 15 s only keep a hanging server from blocking the test; wait gives no value when they run
  // out. The real claim is the 5 s bound below, far shorter than the time the silent relay would
  // hold the pairing.
  const std::optional<int> status = p.wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(readFile(home / "lumaroserver.log").find("Pairing failed"), std::string::npos);
}

TEST(EntryPoint, BadSettingsStopStartUp) {
  TempDir home;
  const auto cfg = home / "config.json";
  // An empty file text means that no settings file is written, so those cases start from defaults
  // and fail on the option in extra. The others fail on the file itself.
  const struct {
    std::string file;
    std::vector<std::string> extra;
    std::string line;
  } cases[] = {
      {"{not json", {}, "Couldn't read settings " + cfg.string() + ": invalid JSON"},
      {R"({"private_key":"AAAA"})",
       {},
       "config has an invalid private key; delete config.json to create a new one"},
      {"", {"-name", "  "}, "Setting failed: enter a name for this computer"},
      {"",
       {"-folder", (home / "missing").string()},
       "Setting failed: the folder \"" + escapedBackslashes((home / "missing").string()) +
           "\" doesn't exist"},
  };
  for (const auto& c : cases) {
    // The cases share one folder. A log left by the case before could hold the expected line
    // already, and settings left by it would change what the next case loads.
    std::filesystem::remove(cfg);
    std::filesystem::remove(home / "lumaroserver.log");
    if (!c.file.empty()) writeFile(cfg, c.file);
    std::vector<std::string> args{"-config", cfg.string(), "-port", "0", "-no-browser"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ServerProcess p(args, home.path());
    // Status 1 stands for settings that can't be used; a malformed command line gives 2.
    EXPECT_EQ(p.wait(), 1) << c.line;
    EXPECT_NE(readFile(home / "lumaroserver.log").find(c.line), std::string::npos) << c.line;
    if (!c.file.empty()) {
      // Settings that were refused must be left as they are, so that the user can still repair
      // them.
      EXPECT_EQ(readFile(cfg), c.file);
    }
  }
}

// Gives a port number that was free a moment ago. The listener closes on return so that the server
// can bind the port itself; tests that send requests need the number beforehand, which "-port 0"
// wouldn't tell them.
std::string freePort() {
  auto listener = std::move(LoopbackListener::bind("0")).value();
  return std::to_string(listener->port());
}

/** Waits until the log holds `text` at least `count` times. */
bool waitForLog(const std::filesystem::path& log, const std::string& text, int count = 1) {
  // 1000 rounds of 20 ms give up after about 20 s. The whole log is read and counted again in each
  // round, so the count covers earlier starts that wrote to the same file.
  for (int i = 0; i < 1000; ++i) {
    const std::string content = readFile(log);
    int seen = 0;
    for (auto pos = content.find(text); pos != std::string::npos;
         pos = content.find(text, pos + 1)) {
      ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(EntryPoint, OverridesPersistAndTerminationEndsCleanly) {
  TempDir home;
  std::filesystem::create_directories(home / "songs");
  const auto cfg = home / "config.json";
  const std::string port = freePort();
  {
    ServerProcess p({"-config", cfg.string(), "-port", port, "-no-browser", "-name", "Den",
                     "-folder", (home / "songs").string(), "-relay", ""},
                    home.path());
    ASSERT_TRUE(
        waitForLog(home / "lumaroserver.log",
                   " Lumaro Server 0.3.1 running. Setup page: http://127.0.0.1:" + port + "/\n"));
    EXPECT_NE(readFile(home / "lumaroserver.log").find(" Settings: " + cfg.string() + "\n"),
              std::string::npos);
    ASSERT_TRUE(askToStop(p, SIGTERM));
    EXPECT_EQ(p.wait(10s), 0);
  }
  // Read only after the process has ended, so this is what the run left behind for the next one.
  const Json saved = parseJson(readFile(cfg)).value();
  EXPECT_EQ(saved["server_name"], "Den");
  EXPECT_EQ(saved["music_dir"], (home / "songs").string());
  EXPECT_FALSE(saved["relay_url"].get<std::string>().empty());  // an empty -relay is no change
  {
    // Started without the overrides: the name "Den" can now only come from the saved file. Using
    // the same port again also shows that the first run released it.
    ServerProcess p({"-config", cfg.string(), "-port", port, "-no-browser"}, home.path());
    // The first start already logged one such line. Waiting for a single one would return at once,
    // before the second server is listening.
    ASSERT_TRUE(waitForLog(home / "lumaroserver.log", "Setup page", 2));
    auto r = sendRaw(static_cast<unsigned short>(std::stoi(port)),
                     httpRequest("GET", "/api/state", "127.0.0.1:" + port, "X-Lumaro: 1\r\n"));
    EXPECT_EQ(parseJson(r.body).value()["server_name"], "Den");
    // SIGINT here and SIGTERM above: both have to end the server with status 0.
    ASSERT_TRUE(p.signal(SIGINT));
    EXPECT_EQ(p.wait(10s), 0);
  }
}

// A settings file saved by an editor in a legacy code page (one Latin-1 byte in the name) starts
// the server; the name shows U+FFFD there, and the next save writes UTF-8 with every other
// setting kept.
TEST(EntryPoint, SettingsWithBytesThatAreNotUtf8StartTheServer) {
  TempDir home;
  std::filesystem::create_directories(home / "songs");
  std::filesystem::create_directories(home / "other");
  const auto cfg = home / "config.json";
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  writeFile(
      cfg,
      "{\"server_name\": \"Caf\xE9 PC\", \"music_dir\": " + jsonText((home / "songs").string()) +
          ", \"relay_url\": \"http://127.0.0.1:9/lumaro/api\", \"private_key\": \"" + key +
          "\", \"paired_apps\": [{\"key\": \"KEY\", \"name\": \"Pixel\","
          " \"paired_at\": \"2025-03-14T18:05:09+01:00\"}],"
          " \"stun_servers\": [\"stun:s.example:3478\"]}");
  const std::string port = freePort();
  {
    // The -folder override changes a setting and so makes the server save, which is what turns the
    // file into UTF-8. The music folder must differ afterwards while the other settings stay.
    ServerProcess p({"-config", cfg.string(), "-port", port, "-no-browser", "-folder",
                     (home / "other").string()},
                    home.path());
    ASSERT_TRUE(waitForLog(home / "lumaroserver.log", "Setup page"))
        << readFile(home / "lumaroserver.log");
    auto r = sendRaw(static_cast<unsigned short>(std::stoi(port)),
                     httpRequest("GET", "/api/state", "127.0.0.1:" + port, "X-Lumaro: 1\r\n"));
    EXPECT_EQ(parseJson(r.body).value()["server_name"], "Caf\uFFFD PC");
    ASSERT_TRUE(askToStop(p, SIGTERM));
    EXPECT_EQ(p.wait(10s), 0);
  }
  const std::string text = readFile(cfg);
  EXPECT_TRUE(isValidUtf8(text));
  const Json saved = parseJson(text).value();
  EXPECT_EQ(saved["server_name"], "Caf\uFFFD PC");
  EXPECT_EQ(saved["music_dir"], (home / "other").string());
  EXPECT_EQ(saved["relay_url"], "http://127.0.0.1:9/lumaro/api");
  // A new key here would mean that the file had been taken for damaged and started afresh, which
  // would cut off the phone in paired_apps.
  EXPECT_EQ(saved["private_key"], key);
  ASSERT_EQ(saved["paired_apps"].size(), 1u);
  EXPECT_EQ(saved["paired_apps"][0]["key"], "KEY");
  EXPECT_EQ(saved["stun_servers"], Json::array({"stun:s.example:3478"}));
}

TEST(EntryPoint, TerminationCutsASlowRequestAfterThreeSeconds) {
  TempDir home;
  // A "relay" that accepts connections (in the kernel's backlog) and never answers keeps a
  // pairing request busy until its 30 s deadline.
  auto silentRelay = std::move(LoopbackListener::bind("0")).value();
  const auto cfg = home / "config.json";
  writeFile(cfg, R"({"relay_url":"http://127.0.0.1:)" + std::to_string(silentRelay->port()) +
                     R"(/lumaro/api","music_dir":)" + jsonText(home.str()) + "}");
  const std::string port = freePort();
  ServerProcess p({"-config", cfg.string(), "-port", port, "-no-browser"}, home.path());
  ASSERT_TRUE(waitForLog(home / "lumaroserver.log", "Setup page"));
  // Sent from a thread of its own because the call blocks until the server answers or the
  // connection ends. The reply doesn't matter. The thread uses port by reference, so it must be
  // joined before the test returns.
  std::thread client([&] {
    (void)sendRaw(static_cast<unsigned short>(std::stoi(port)),
                  httpRequest("POST", "/api/pair", "127.0.0.1:" + port, "X-Lumaro: 1\r\n",
                              R"({"code":"5R8W-3KDC-HN6V-2J9E"})"));
  });
  // The request must be in progress before the server is asked to stop; otherwise it would end at
  // once and the lower bound below would fail.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  // An ASSERT would return here with the thread still running, and destroying a joinable
  // std::thread ends the whole test program. So the server is killed first, which frees the
  // client, then the thread is joined, and only then does FAIL return.
  if (!askToStop(p, SIGTERM)) {
    (void)p.signal(9);  // SIGKILL, which every system has: the client's request ends with it
    client.join();
    FAIL() << "the server could not be asked to stop";
  }
  // EXPECT rather than ASSERT, so that a failure still reaches the join at the end.
  EXPECT_EQ(p.wait(15s), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);  // the request was given its grace period
  // Well below the relay's 30 s deadline, so passing means that the request was cut and not waited
  // for.
  EXPECT_LT(took, 8s);
  client.join();
}

TEST(EntryPoint, PairOptionPairsBeforeServingOrStopsStartUp) {
  auto relay = testing::startDevRelay();
  ASSERT_FALSE(relay->address().empty());
  const std::string phoneKey = "WCKE2+TMKitzfieSSvu0iFV4zO3Jo1BGlqVjj+Q4KGs=";
  // The phone registers the code in capitals without hyphens. The server is later given it in
  // lowercase with hyphens and spaces around it, so pairing works only if both forms are reduced
  // to the same code.
  const Json registered =
      parseJson(testing::postJson(relay->address() + "/phone/register",
                                  R"({"app_key":")" + phoneKey +
                                      R"(","app_name":"Pixel 8","code":"5R8W3KDCHN6V2J9E"})"))
          .value();
  ASSERT_EQ(registered["ok"], true);

  TempDir home;
  const auto cfg = home / "config.json";
  writeFile(cfg, R"({"relay_url":")" + relay->address() + R"(","music_dir":)" +
                     jsonText(home.str()) + R"(,"server_name":"Den"})");
  {
    // A malformed code fails before any relay call, after the overrides were saved.
    ServerProcess p({"-config", cfg.string(), "-port", "0", "-no-browser", "-name", "Attic",
                     "-pair", "5R8W-3KDC-HN6V-2J9U"},
                    home.path());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(readFile(home / "lumaroserver.log")
                  .find("Pairing failed: the code has a character that isn't used in Lumaro codes"),
              std::string::npos);
    // The new name is in the file although the start failed.
    EXPECT_EQ(parseJson(readFile(cfg)).value()["server_name"], "Attic");
  }
  {
    ServerProcess p(
        {"-config", cfg.string(), "-port", "0", "-no-browser", "-pair", " 5r8w-3kdc-hn6v-2j9e "},
        home.path());
    // The log goes on from the failed run, but that run ended before it served, so one such line
    // is enough.
    ASSERT_TRUE(waitForLog(home / "lumaroserver.log", "Setup page"));
    // Read once the setup page line is there: both pairing lines must be present by then, which
    // shows that pairing came before serving.
    const std::string log = readFile(home / "lumaroserver.log");
    EXPECT_NE(log.find(" Paired with \"Pixel 8\"\n"), std::string::npos);
    EXPECT_NE(log.find(" Paired with Pixel 8.\n"), std::string::npos);
    // The server is still running here, so the pairing was saved when it was made and not only at
    // shutdown.
    const Json saved = parseJson(readFile(cfg)).value();
    ASSERT_EQ(saved["paired_apps"].size(), 1u);
    EXPECT_EQ(saved["paired_apps"][0]["key"], phoneKey);
    EXPECT_EQ(saved["paired_apps"][0]["name"], "Pixel 8");
    ASSERT_TRUE(askToStop(p, SIGTERM));
    EXPECT_EQ(p.wait(10s), 0);
  }
}

}  // namespace
}  // namespace lumaro
