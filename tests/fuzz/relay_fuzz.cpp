// The relay's request path on arbitrary bytes. The first byte picks the endpoint and whether the
// rest is posted as it is (the envelope reader on hostile text) or as the body of an envelope the
// harness signs with one of a few keys (so that the checks after the signature, the endpoints'
// members, pairing and mailboxes are reached). The store is SQLite in memory. A crash, a
// sanitizer report, a hang or unbounded memory is a find; refusals are the expected outcome.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "base/json_reader.hpp"
#include "relay/identity.hpp"
#include "relayd/hub.hpp"
#include "relayd/sqlite_store.hpp"

namespace {

using namespace lumaro;
using namespace lumaro::relayd;

struct Key {
  std::string secret;
  std::string text;
};

struct Harness {
  Harness() {
    if (sodium_init() < 0) std::abort();
    for (int i = 0; i < 4; ++i) {
      unsigned char seed[crypto_sign_SEEDBYTES] = {static_cast<unsigned char>(i + 1)};
      unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
      crypto_sign_seed_keypair(pk, sk, seed);
      keys[i] = Key{std::string(reinterpret_cast<char*>(sk), sizeof sk),
                    base64Standard(std::string(reinterpret_cast<char*>(pk), sizeof pk))};
    }
    auto opened = openSqliteStore(loop, ":memory:");
    if (!opened) std::abort();
    store = std::move(opened.value());
    settings.protocol.holdSeconds = 0;
    settings.rates.key = Budget{1e9, 1e9};
    settings.rates.address = Budget{1e9, 1e9};
    settings.rates.pairingKey = Budget{1e9, 1e9};
    settings.rates.pairingAddress = Budget{1e9, 1e9};
    renew();
  }

  /** A new hub now and then, so that nonce memories and held state never fill up. */
  void renew() {
    hub.reset();
    hub = std::make_unique<Hub>(loop, *store, settings, metrics);
    hub->start();
    uses = 0;
  }

  /** Runs the loop until the store has answered everything asked. */
  void settle() {
    for (int idle = 0; idle < 3;) {
      if (loop.poll() == 0) {
        ++idle;
        loop.restart();
        loop.run_for(std::chrono::microseconds(200));
      } else {
        idle = 0;
      }
      loop.restart();
    }
  }

  boost::asio::io_context loop{1};
  std::unique_ptr<Store> store;
  HubSettings settings;
  Metrics metrics;
  std::unique_ptr<Hub> hub;
  Key keys[4];
  std::uint64_t nonce = 0;
  int uses = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size < 1) return 0;
  const std::uint8_t head = data[0];
  const auto endpoint = static_cast<Endpoint>(head % kEndpointCount);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text;
  if (head & 0x80) {
    text.assign(rest);
  } else {
    const Key& key = harness.keys[(head >> 3) & 3];
    const std::string nonce = std::to_string(++harness.nonce);
    const std::int64_t now = std::time(nullptr);
    Json envelope = {
        {"body", std::string(rest)},
        {"key", key.text},
        {"nonce", nonce},
        {"sig", base64Standard(signDetached(key.secret, requestString(signedPath(endpoint), now,
                                                                      nonce, std::string(rest))))},
        {"time", now}};
    // Bodies that aren't UTF-8 can't be written into JSON; the raw path still sees them.
    try {
      text = envelope.dump();
    } catch (const Json::exception&) {
      text.assign(rest);
    }
  }
  auto owner = std::make_shared<int>(0);
  harness.hub->handle(endpoint, text, prefixOfV4({127, 0, 0, 1}),
                      Responder{owner, [](Answer answer) {
                                  if (answer.status < 200 || answer.status > 599) std::abort();
                                  if (!parseJson(answer.body)) std::abort();
                                }});
  harness.settle();
  if (++harness.uses == 1000) harness.renew();
  return 0;
}
