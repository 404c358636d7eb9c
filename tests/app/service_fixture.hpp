// A Service on a temporary settings folder, wired to the development relay, plus a phone on the
// relay's phone side. Shared by the pairing and relay loop tests.
#pragma once

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/service.hpp"
#include "base/background_tasks.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "library/library.hpp"
#include "relay/identity.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace lumaro::testing {

/** A phone key pair; `key` is the public key text the relay and the server use. */
struct Phone {
  std::string secret;
  std::string key;
  std::string name;

  explicit Phone(std::string displayName) : name(std::move(displayName)) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    secret.assign(reinterpret_cast<const char*>(sk), sizeof sk);
    key = base64Standard(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  }
};

inline std::string jsonObject(std::initializer_list<std::pair<std::string, std::string>> members) {
  JsonWriter w;
  w.beginObject();
  for (const auto& [name, value] : members)
    w.member(name, value);
  w.endObject();
  return w.take();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startRelay();
    dir = std::filesystem::temp_directory_path() /
          ("lumaro-relay-test-" + std::to_string(std::random_device()()) + "-" +
           std::to_string(++counter));
    std::filesystem::create_directories(dir / "music");
  }
  /** (Re)starts the development relay with extra options. */
  void startRelay(const std::vector<std::string>& args = {}) {
    relayProcess = startDevRelay(args);
    ASSERT_FALSE(relayProcess->address().empty());
  }
  const std::string& relayAddress() const { return relayProcess->address(); }

  void TearDown() override {
    destroyService();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  /** Builds the service; `relayUrl` defaults to the development relay. */
  /** Lets the service's background tasks end first: they use its connection registry. */
  void destroyService() {
    waitForBackgroundTasks();
    if (svc) svc->library().waitIdle(std::chrono::seconds(10));
    svc.reset();
  }

  void makeService(std::vector<PairedApp> apps = {}, std::optional<std::string> relayUrl = {},
                   RelayTimings timings = fastTimings()) {
    Config cfg;
    cfg.ServerName = "Den";
    cfg.MusicDir = (dir / "music").string();
    cfg.RelayURL = relayUrl ? *relayUrl : relayAddress();
    cfg.PrivateKey = base64Standard(std::string(32, '\x05'));
    cfg.PairedAppsNull = apps.empty();
    cfg.PairedApps = std::move(apps);
    destroyService();
    ServiceOptions options;
    options.relayTimings = timings;
    auto made = Service::create(configPath(), std::move(cfg), options);
    ASSERT_TRUE(made.ok()) << made.error().message;
    svc = std::move(made).value();
  }

  static RelayTimings fastTimings() {
    using std::chrono::milliseconds;
    RelayTimings t;
    t.start = milliseconds(10);
    t.idle = milliseconds(20);
    t.failed = milliseconds(20);
    t.withMessages = milliseconds(10);
    t.withoutMessages = milliseconds(20);
    t.pollDeadline = std::chrono::seconds(5);
    return t;
  }

  std::filesystem::path configPath() const { return dir / "config.json"; }

  /** The paired apps as the settings file on disk has them. */
  std::vector<PairedApp> savedApps() const {
    auto loaded = loadConfig(configPath());
    EXPECT_TRUE(loaded.ok());
    return loaded ? loaded.value().PairedApps : std::vector<PairedApp>{};
  }

  std::vector<PairedApp> memoryApps() {
    return svc->withConfig([](const Config& c) { return c.PairedApps; });
  }

  /** POSTs to the relay's phone or debug side and returns the parsed answer. */
  Json relayPost(const std::string& endpoint, const std::string& body) {
    auto json = parseJson(postJson(relayAddress() + "/" + endpoint, body));
    EXPECT_TRUE(json.ok()) << endpoint;
    return json ? json.value() : Json();
  }

  /** The server calls the relay received, as endpoint paths. */
  std::vector<std::string> relayCalls(int atLeast = 0) {
    Json answer = relayPost("debug/calls", "{\"min_count\":" + std::to_string(atLeast) +
                                               ",\"wait\":" + (atLeast ? "5" : "0") + "}");
    std::vector<std::string> paths;
    for (const Json& call : answer["calls"])
      paths.push_back(call["path"]);
    return paths;
  }

  Json relayCall(std::size_t index) { return relayPost("debug/calls", "{}")["calls"][index]; }

  /** A pairing made on the relay's side only. */
  void pairOnRelay(const Phone& phone) {
    relayPost("debug/pair", jsonObject({{"server_key", svc->publicKeyB64()},
                                        {"app_key", phone.key},
                                        {"app_name", phone.name}}));
  }

  std::unique_ptr<PythonProcess> relayProcess;
  std::filesystem::path dir;
  std::unique_ptr<Service> svc;
  inline static std::atomic<int> counter{0};
};

}  // namespace lumaro::testing
