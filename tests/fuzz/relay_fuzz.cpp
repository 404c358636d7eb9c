// The relay's request path on arbitrary bytes. The first byte picks the endpoint and whether the
// rest is posted as it is (the envelope reader on hostile text) or as the body of an envelope the
// harness signs with one of a few keys (so that the checks after the signature, the endpoints'
// members, pairing and mailboxes are reached). The store is SQLite in memory. A crash, a
// sanitizer report, a hang or unbounded memory is a find; refusals are the expected outcome.
//
// Each input finds the phone of key 1 paired with the server of key 0 (a registration and a
// join, posted like any request, when the hub starts and after every removal), so that the phone's
// sends, polls and removals and the server's sends reach the mailboxes and the pairing list rather
// than stopping at "not paired".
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
    pairPhoneWithServer();
  }

  /** The envelope of `body` for `endpoint`, signed with key `k`. */
  std::string envelope(Endpoint endpoint, int k, const std::string& body) {
    const std::string n = std::to_string(++nonce);
    const std::int64_t now = std::time(nullptr);
    const Json e = {
        {"body", body},
        {"key", keys[k].text},
        {"nonce", n},
        {"sig", base64Standard(signDetached(keys[k].secret,
                                            requestString(signedPath(endpoint), now, n, body)))},
        {"time", now}};
    return e.dump();
  }

  /** Posts `text` to `endpoint` and runs the loop until it is answered; the answer's status. */
  int post(Endpoint endpoint, const std::string& text) {
    auto status = std::make_shared<int>(0);
    hub->handle(endpoint, text, prefixOfV4({127, 0, 0, 1}),
                Responder{status, [status](Answer answer) { *status = answer.status; }});
    settle();
    return *status;
  }

  /** The phone of key 1 registers a code and the server of key 0 joins it. Once paired, both
   *  are refused as the pairing exists already, which leaves it as it is. */
  void pairPhoneWithServer() {
    const std::string lookup(64, 'a');
    (void)post(
        Endpoint::phoneRegister,
        envelope(Endpoint::phoneRegister, 1,
                 Json{{"lookup", lookup}, {"app_name", "Pixel"}, {"app_mac", "mac"}}.dump()));
    (void)post(
        Endpoint::serverJoin,
        envelope(Endpoint::serverJoin, 0,
                 Json{{"lookup", lookup}, {"server_name", "Desk"}, {"server_mac", "mac"}}.dump()));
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
  if (++harness.uses == 1000) {
    harness.renew();
  } else if (endpoint == Endpoint::serverUnpair || endpoint == Endpoint::phoneUnpair) {
    // The next input finds the two paired again, whatever this one removed.
    harness.pairPhoneWithServer();
  }
  return 0;
}
