// The entry point: turns a command line into a running server and stops it in order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/command_line.hpp"
#include "app/config.hpp"
#include "app/page_key.hpp"
#include "app/service.hpp"
#include "app/setup_controls.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "base/platform/desktop.hpp"
#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "base/version.hpp"
#include "web/api.hpp"
#include "web/http_server.hpp"

namespace lumaro {
namespace {

using namespace std::chrono_literals;

/** Ends the process at once. Background tasks (scans, connections, the relay loop) are never
 *  joined, so the process must not run static destructors under their feet. */
[[noreturn]] void endProcess(int status) {
  std::fflush(stdout);
  std::_Exit(status);
}

int run(int argc, char** argv) {
  platform::keepStandardStreamsOpen();
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  const CommandLine commandLine = parseCommandLine(args, "lumaroserver");
  if (!commandLine.options) {
    platform::writeStandardError(commandLine.message);
    return commandLine.exitCode;
  }
  const Options& options = *commandLine.options;
  if (options.version) {
    std::printf("%s %s\n", kProductName, kVersion);
    return 0;
  }

  auto [runContext, cancelRun] = Context().withCancel();
  platform::onShutdownRequest(cancelRun);

  const std::filesystem::path cfgPath =
      options.config.empty() ? configDir() / "config.json" : pathOfText(options.config);
  std::filesystem::path settingsFolder = cfgPath.parent_path();
  if (settingsFolder.empty()) settingsFolder = ".";

  // The port decides which instance runs before anything touches the running one's files.
  const std::string address = "http://127.0.0.1:" + options.port + "/";
  auto listener = LoopbackListener::bind(options.port);
  if (!listener) {
    setupLogging(settingsFolder, /*setAsideLarge=*/false);
    // The running server's page, with its key where this user can read it.
    if (!options.noBrowser) {
      const auto key = readPageKey(settingsFolder);
      platform::openBrowser(pageAddress(options.port, key ? key.value() : std::string()));
    }
    logf("Lumaro Server is already running (port {} in use).", options.port);
    return 0;
  }
  setupLogging(settingsFolder);

  auto cfg = loadConfig(cfgPath);
  if (!cfg) {
    logf("Couldn't read settings {}: {}", pathText(cfgPath), cfg.error().message);
    return 1;
  }
  auto created = Service::create(cfgPath, std::move(cfg).value());
  if (!created) {
    logLine(created.error().message);
    return 1;
  }
  // Never destroyed: background tasks use it until the process ends.
  Service& svc = *created.value().release();

  if (!options.folder.empty() || !options.name.empty() || !options.relay.empty()) {
    Settings change;
    if (!options.folder.empty()) change.MusicDir = options.folder;
    if (!options.name.empty()) change.ServerName = options.name;
    if (!options.relay.empty()) change.RelayURL = options.relay;
    if (Status updated = svc.UpdateSettings(change); !updated) {
      logf("Setting failed: {}", updated.message());
      return 1;
    }
  }

  if (!options.pair.empty()) {
    // Derived from the run context, so that an interrupt ends the wait for the relay at once.
    auto [pairContext, cancelPair] = runContext.withTimeout(30s);
    auto name = svc.Pair(pairContext, options.pair);
    cancelPair();
    if (!name) {
      logf("Pairing failed: {}", name.error().message);
      return 1;
    }
    logf("Paired with {}.", name.value());
  }

  std::thread([&svc, ctx = runContext] { svc.runRelay(ctx); }).detach();

  // Lets this user's browser in where the system can't say who connects.
  std::string pageKey;
  if (auto key = ensurePageKey(settingsFolder)) {
    pageKey = std::move(key).value();
  } else {
    logLine(key.error().message);
  }
  HttpServer server(std::move(listener).value(),
                    webHandler(serviceControls(svc), options.port, pageKey));
  std::thread shutdownTask([&server, ctx = runContext] {
    while (!ctx.sleepFor(24h)) {
    }
    server.shutdown(3s);
  });

  logf("Lumaro Server {} running. Setup page: {}", kVersion, address);
  logf("Settings: {}", pathText(cfgPath));
  if (!options.noBrowser) platform::openBrowser(pageAddress(options.port, pageKey));

  const Status served = server.serve();
  shutdownTask.join();
  if (!served) {
    logLine(served.message());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace lumaro

int main(int argc, char** argv) {
  lumaro::endProcess(lumaro::run(argc, argv));
}
