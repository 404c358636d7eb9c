// lumarorelay: introduces phones and Lumaro Servers to each other. One event-loop thread serves
// every connection; the store is SQLite in a data folder, or PostgreSQL shared by several relays.
#include <sodium.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "base/version.hpp"
#include "relayd/http_front.hpp"
#include "relayd/hub.hpp"
#include "relayd/options.hpp"
#include "relayd/postgres_store.hpp"
#include "relayd/sqlite_store.hpp"
#include "relayd/web_files.hpp"

namespace lumaro::relayd {
namespace {

/** Where the Debian package puts the web app. */
constexpr const char* kInstalledWebFolder = "/usr/share/lumarorelay/web";

// A PostgreSQL setting wins over any data folder. Otherwise the folder is the one given, or
// "lumarorelay" under the user's data directory, and it must exist before SQLite can create
// relay.db in it.
Result<std::unique_ptr<Store>> openStore(boost::asio::io_context& loop,
                                         const RelayOptions& options) {
  if (!options.postgres.empty()) return openPostgresStore(loop, options.postgres);
  std::filesystem::path folder = pathOfText(options.data);
  if (folder.empty()) {
    std::filesystem::path data = platform::userDataDir();
    if (data.empty()) return Error("no data folder: give -data DIR");
    folder = data / "lumarorelay";
  }
  if (Status s = platform::createPrivateDirectories(folder); !s) return s.error();
  return openSqliteStore(loop, pathText(folder / "relay.db"));
}

/** The secret shared with the TURN server: the file's text without the line break an editor
 *  leaves at its end. */
Result<std::string> readTurnSecret(const std::string& file) {
  auto text = platform::readWholeFile(pathOfText(file));
  if (!text) return text.error();
  std::string secret = std::move(text).value();
  // Only the end is trimmed: "abc \r\n" becomes "abc", while blanks at the start or inside stay,
  // since each byte counts in the HMAC key. A file of nothing but blanks and line breaks ends up
  // empty and is refused below.
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' ||
                             secret.back() == ' ' || secret.back() == '\t'))
    secret.pop_back();
  if (secret.empty()) return Error(file + " is empty");
  return secret;
}

// Sets up the relay, runs it until a stop signal and returns the process's exit code. The order of
// the locals matters: they are destroyed in reverse, so the front goes before the hub, the hub
// before the store, and the loop they all refer to goes last. The handlers below capture these
// locals by reference, which holds because loop.run() is called from this same frame.
int run(int argc, char** argv) {
  platform::keepStandardStreamsOpen();
  const auto commandLine = parseRelayCommandLine(platform::commandLineArguments(argc, argv));
  if (!commandLine.options) {
    platform::writeStandardError(commandLine.message);
    return commandLine.exitCode;
  }
  const RelayOptions& options = *commandLine.options;
  if (options.version) {
    std::printf("lumarorelay %s\n", kVersion);
    return 0;
  }
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    logLine("libsodium could not be initialised");
    return 1;
  }

  boost::asio::io_context loop(1);
  auto store = openStore(loop, options);
  if (!store) {
    logf("Couldn't open the store: {}", store.error().message);
    return 1;
  }

  Metrics metrics;
  HubSettings hubSettings;
  hubSettings.rates.key.perSecond = options.rateKey;
  // The burst is six seconds' worth of the rate, but at least 30: a rate of 2 gives 30, a rate of
  // 10 gives 60. Addresses follow the same rule with a floor of 300.
  hubSettings.rates.key.burst = std::max(30.0, options.rateKey * 6);
  hubSettings.rates.address.perSecond = options.rateAddress;
  hubSettings.rates.address.burst = std::max(300.0, options.rateAddress * 6);
  hubSettings.ice.stunUrls = options.stun;
  hubSettings.ice.turnUrls = options.turn;
  hubSettings.ice.credentialSeconds = options.turnCredentialSeconds;
  if (!options.turnSecretFile.empty()) {
    auto secret = readTurnSecret(options.turnSecretFile);
    if (!secret) {
      logf("Couldn't read the TURN secret: {}", secret.error().message);
      return 1;
    }
    hubSettings.ice.turnSecret = std::move(secret).value();
  }
  // The hub keeps its own constant copy of the settings, so everything in hubSettings must be
  // filled in before this line.
  Hub hub(loop, *store.value(), hubSettings, metrics);

  FrontSettings frontSettings;
  splitHostPort(options.listen, frontSettings.host, frontSettings.port);
  frontSettings.certFile = options.cert;
  frontSettings.keyFile = options.key;
  frontSettings.connections = options.maxConnections;
  frontSettings.behindProxy = options.behindProxy;
  // Taken from the hub's protocol limits, so that the front and the hub agree on the largest body.
  frontSettings.bodyBytes = hubSettings.protocol.bodyBytes;
  // The web app, served at the root from memory; SIGHUP reads it again.
  const std::string webFolder = options.web.empty() ? kInstalledWebFolder : options.web;
  auto web = std::make_shared<WebFiles>();
  if (auto loaded = WebFiles::load(webFolder); loaded) {
    *web = std::move(loaded.value());
  } else {
    logf("Couldn't read the web app: {}", loaded.error().message);
    return 1;
  }
  // The lookup goes through `web` on each call, so a reload that replaces the object's contents
  // reaches the front without telling it.
  HttpFront front(loop, hub, metrics, frontSettings,
                  [&web](std::string_view path) { return web->find(path); });
  if (Status s = front.start(); !s) {
    logf("Couldn't start: {}", s.message());
    return 1;
  }
  // Comes after the front has started, so a failed start returns before the hub's timers are set
  // going.
  hub.start();
  // Scripts and tests read the address from this first line (port 0 picks a free port).
  std::printf("listening %s\n", front.baseUrl().c_str());
  // Standard output is buffered when it goes to a pipe; without the flush a waiting script might
  // not see the address.
  std::fflush(stdout);
  logf("Relay {} serving {} on the {} store", kVersion, front.baseUrl(),
       options.postgres.empty() ? "embedded" : "PostgreSQL");

  // /lumaro/health tells a load balancer whether this process can reach its store: a small
  // read every few seconds.
  boost::asio::steady_timer healthTimer(loop);
  // The next wait is set only once the read has been answered, so at most one probe is under way
  // and a slow store stretches the interval. What the read finds is ignored; only its success
  // counts.
  std::function<void()> probeStore = [&] {
    healthTimer.expires_after(std::chrono::seconds(5));
    healthTimer.async_wait([&](boost::system::error_code error) {
      // Cancelling the timer lands here with an error, which ends the chain of probes.
      if (error) return;
      store.value()->pairingsOf(Side::server, "health", [&](Result<std::vector<Pairing>> read) {
        front.setHealthy(read.ok());
        probeStore();
      });
    });
  };
  probeStore();

  boost::asio::signal_set stopSignals(loop, SIGINT, SIGTERM);
  stopSignals.async_wait([&](boost::system::error_code error, int) {
    if (error) return;
    logLine("Stopping");
    healthTimer.cancel();
    // The front and the hub stop before the store closes, so the held polls are ended while the
    // store is still open.
    front.stop();
    hub.stop();
    store.value()->close();
    // Needed for run() to return: the pending wait for SIGHUP would otherwise keep the loop busy.
    loop.stop();
  });
  boost::asio::signal_set reloadSignal(loop, SIGHUP);
  std::function<void()> waitForReload = [&] {
    // A wait reports one signal only, so the handler arms it again at its end, whether or not the
    // reloads worked.
    reloadSignal.async_wait([&](boost::system::error_code error, int) {
      if (error) return;
      // Loads into a separate object and replaces the served files only on success. The
      // certificate is reloaded independently of how this went.
      if (auto loaded = WebFiles::load(webFolder); loaded) {
        *web = std::move(loaded.value());
      } else {
        logf("Kept the web app as it was: {}", loaded.error().message);
      }
      if (Status s = front.reloadCertificate(); !s) {
        logf("Kept the old certificate: {}", s.message());
      } else if (!options.cert.empty()) {
        logLine("Certificate reloaded");
      }
      waitForReload();
    });
  };
  waitForReload();

  loop.run();
  return 0;
}

}  // namespace
}  // namespace lumaro::relayd

int main(int argc, char** argv) {
  return lumaro::relayd::run(argc, argv);
}
