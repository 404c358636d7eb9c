// The relay as clients meet it: its HTTP front, the checks of signed requests, pairing, held
// polls and mailboxes, on the embedded store in a temporary folder, with real signatures.
#include <sodium.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>  // before Asio: its coroutine support needs std::exchange

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "base/json_reader.hpp"
#include "relay/identity.hpp"
#include "relayd/http_front.hpp"
#include "relayd/hub.hpp"
#include "relayd/sqlite_store.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace lumaro::relayd {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;

/** An Ed25519 identity: a server's or a phone's. */
struct Identity {
  // Makes a fresh random key pair, so tests can create as many parties as they need without
  // clashes. Both keys are binary and may contain zero bytes, which is why the strings are built
  // with explicit lengths.
  Identity() {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    secret.assign(reinterpret_cast<char*>(sk), sizeof sk);
    key = base64Standard(std::string(reinterpret_cast<char*>(pk), sizeof pk));
  }
  // The raw 64-byte signing key; it is used for signing here and never put in a request.
  std::string secret;
  // The public key in base64, the form in which requests and answers name a party.
  std::string key;
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/** The posted envelope of `body` for `path`, signed by `signer` (normally `who` itself). */
std::string envelope(const Identity& who, std::string_view path, const Json& body,
                     std::int64_t time = 0, std::string nonce = {},
                     const Identity* signer = nullptr) {
  // Zero and the empty string mean "choose one", so a test can't ask for time 0 or an empty nonce
  // through this helper. The fresh nonce keeps repeated calls from being refused as replays.
  if (time == 0) time = unixNow();
  if (nonce.empty()) nonce = randomToken(24);
  // The body is written out once, and the same text is signed and sent as a JSON string. Writing
  // it a second time could change its bytes and spoil the signature.
  const std::string bodyText = body.dump();
  // Only the signature follows signer. The key member still names who, which is how a test builds
  // a request that claims another party's key.
  const std::string sig =
      signDetached((signer ? *signer : who).secret, requestString(path, time, nonce, bodyText));
  return Json{{"body", bodyText},
              {"key", who.key},
              {"nonce", nonce},
              {"sig", base64Standard(sig)},
              {"time", time}}
      .dump();
}

// Phone and server derive the same MAC key from the code they share. The requests below carry only
// a lookup value and a MAC, not the code itself.
std::string macKeyOf(const std::string& code) {
  return pairMacKey(code);
}

/** The relay on a loop thread of its own, on a store in `folder`. */
class RunningRelay {
 public:
  // Builds from the bottom up: the hub works on the store, and the front passes requests to the
  // hub. Port "0" lets the system pick a free port, so several relays can run side by side.
  RunningRelay(const std::filesystem::path& folder, HubSettings hubSettings = {},
               FrontSettings frontSettings = {}) {
    auto store = openSqliteStore(loop_, (folder / "relay.db").string());
    EXPECT_TRUE(store.ok()) << store.error().message;
    store_ = std::move(store.value());
    hub_ = std::make_unique<Hub>(loop_, *store_, hubSettings, metrics_);
    frontSettings.port = "0";
    front_ = std::make_unique<HttpFront>(loop_, *hub_, metrics_, frontSettings);
    Status started = front_->start();
    EXPECT_TRUE(started.ok()) << started.message();
    hub_->start();
    const std::string base = front_->baseUrl();
    port_ = static_cast<unsigned short>(
        std::stoi(base.substr(base.rfind(':') + 1, base.find('/', 8) - base.rfind(':') - 1)));
    // The loop gets its thread only after everything is started, so construction needs no locking
    // against handlers.
    thread_ = std::thread([this] { loop_.run(); });
  }

  // The shutdown is posted because these objects belong to the loop thread. The front goes first
  // so that no new request reaches the hub, then the hub, then the store it uses. The join must
  // come before the members are destroyed.
  ~RunningRelay() {
    boost::asio::post(loop_, [this] {
      front_->stop();
      hub_->stop();
      store_->close();
      loop_.stop();
    });
    thread_.join();
  }

  unsigned short port() const { return port_; }

  // Sends the text as it is, without signing, so tests can post malformed envelopes.
  RawResponse post(const std::string& path, const std::string& text) const {
    return testing::sendRaw(port_,
                            testing::httpRequest("POST", "/lumaro/api/" + path, "relay",
                                                 "Content-Type: application/json\r\n", text));
  }
  /** A signed request of `who`; `path` is the signed path, the URL adds ".php" for servers. */
  RawResponse call(const Identity& who, const std::string& path, const Json& body) const {
    // The signature covers the path without the suffix: "signal/poll" is signed but posted to
    // "signal/poll.php".
    const bool server = !path.starts_with("phone/");
    return post(server ? path + ".php" : path, envelope(who, path, body));
  }
  RawResponse get(const std::string& target) const {
    return testing::sendRaw(port_, testing::httpRequest("GET", target, "relay"));
  }

 private:
  // Declared first and so destroyed last, because the store, the hub and the front were all made
  // with this loop. The order of the members below matters in the same way: each is destroyed
  // before what it refers to.
  boost::asio::io_context loop_{1};
  Metrics metrics_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<HttpFront> front_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A body that isn't JSON becomes an empty value, so the caller's comparison reports the failure.
Json bodyOf(const RawResponse& response) {
  auto parsed = parseJson(response.body);
  return parsed ? parsed.value() : Json();
}

/** Registers `code` for `phone` as the phone app does. */
RawResponse registerCode(const RunningRelay& relay, const Identity& phone, const std::string& code,
                         const std::string& name = "Pixel") {
  // The MAC covers the phone's public key and its name under a key made from the code. Whoever
  // knows the code can check that neither was exchanged on the way.
  return relay.call(phone, "phone/register",
                    {{"lookup", pairLookup(code)},
                     {"app_name", name},
                     {"app_mac", hmacB64(macKeyOf(code), appMacText(phone.key, name))}});
}

RawResponse joinCode(const RunningRelay& relay, const Identity& server, const std::string& code,
                     const std::string& name = "Desk") {
  // Mirrors registerCode: the same lookup finds the waiting phone, and the MAC covers the server's
  // key and name.
  return relay.call(server, "pair/join",
                    {{"lookup", pairLookup(code)},
                     {"server_name", name},
                     {"server_mac", hmacB64(macKeyOf(code), serverMacText(server.key, name))}});
}

class RelayServiceTest : public ::testing::Test {
 protected:
  // sodium_init must run before other libsodium calls. It returns 0 the first time, 1 when already
  // done and -1 on failure, so anything from 0 up is fine.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  // A new folder for each test means a new database, so codes and pairings don't leak from one
  // test to the next.
  testing::TempDir dir_;
};

constexpr const char* kCode = "5R8W3KDCHN6V2J9E";

/** Short holds, so that a poll with nothing to deliver doesn't keep a test waiting. */
HubSettings quick() {
  HubSettings settings;
  settings.protocol.holdSeconds = 1;
  return settings;
}

// Follows one pairing through its whole life: register, join, messages in both directions, unpair.
// Each step depends on the one before, so the requests whose failure would make the rest
// meaningless use ASSERT.
TEST_F(RelayServiceTest, PairsAPhoneAndAServerAndCarriesMessagesBothWays) {
  RunningRelay relay(dir_.path(), quick());
  Identity phone, server;
  auto registered = registerCode(relay, phone, kCode);
  ASSERT_EQ(registered.status, 200) << registered.body;
  // In seconds, with the lifetime left at its default, while the setting itself is in
  // milliseconds.
  EXPECT_EQ(bodyOf(registered)["expires_in"], 600);

  auto joined = joinCode(relay, server, kCode);
  ASSERT_EQ(joined.status, 200) << joined.body;
  Json answer = bodyOf(joined);
  EXPECT_EQ(answer["app_key"], phone.key);
  EXPECT_EQ(answer["app_name"], "Pixel");
  // The server gets back exactly the MAC the phone registered, so it can check the phone's key and
  // name with the code.
  EXPECT_EQ(answer["app_mac"], hmacB64(macKeyOf(kCode), appMacText(phone.key, "Pixel")));
  EXPECT_EQ(answer["server_id"], serverIDFromKey(decodeBase64Standard(server.key).value()));

  // The phone sees the server with the MAC it checks itself.
  auto servers = relay.call(phone, "phone/poll", {{"wait", 0}});
  ASSERT_EQ(servers.status, 200) << servers.body;
  Json list = bodyOf(servers)["servers"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["server_key"], server.key);
  EXPECT_EQ(list[0]["server_name"], "Desk");
  EXPECT_EQ(list[0]["server_mac"], hmacB64(macKeyOf(kCode), serverMacText(server.key, "Desk")));

  // Phone to server, in order, each message once.
  for (const char* payload : {"{\"type\":\"ping\"}", "second", "third"}) {
    auto sent = relay.call(phone, "phone/send",
                           {{"server_key", server.key}, {"session", "s1"}, {"payload", payload}});
    ASSERT_EQ(sent.status, 200) << sent.body;
  }
  // This poll asks for no wait of its own, but three messages are already there, so it returns
  // without using up the hold.
  Json poll = bodyOf(relay.call(server, "signal/poll", Json::object()));
  ASSERT_EQ(poll["messages"].size(), 3u) << poll.dump();
  EXPECT_EQ(poll["messages"][0]["payload"], "{\"type\":\"ping\"}");
  EXPECT_EQ(poll["messages"][2]["payload"], "third");
  EXPECT_EQ(poll["messages"][0]["from"], phone.key);
  // Every server poll carries the full list of paired phones, not just changes, next to the
  // messages.
  EXPECT_EQ(poll["paired_apps"], Json::array({phone.key}));

  // Server to phone.
  auto reply = relay.call(server, "signal/send",
                          {{"to_app", phone.key}, {"session", "s1"}, {"payload", "pong"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json phonePoll = bodyOf(relay.call(phone, "phone/poll", {{"wait", 1}}));
  ASSERT_EQ(phonePoll["messages"].size(), 1u);
  EXPECT_EQ(phonePoll["messages"][0]["from"], server.key);
  EXPECT_EQ(phonePoll["messages"][0]["payload"], "pong");
  // Delivery empties the mailbox: asking again gives nothing, although the first poll was only
  // just answered.
  EXPECT_EQ(bodyOf(relay.call(phone, "phone/poll", {{"wait", 0}}))["messages"].size(), 0u);

  // The phone unpairs; the server's list no longer has it, and neither may send.
  ASSERT_EQ(relay.call(phone, "phone/unpair", {{"server_key", server.key}}).status, 200);
  // Nothing is waiting here, so this poll may last the one second that quick() allows.
  EXPECT_EQ(bodyOf(relay.call(server, "signal/poll", Json::object()))["paired_apps"],
            Json::array());
  EXPECT_EQ(
      relay
          .call(server, "signal/send", {{"to_app", phone.key}, {"session", "s1"}, {"payload", "x"}})
          .status,
      403);
}

TEST_F(RelayServiceTest, HandsEachServerAndPhoneTheIceServersWithCredentialsOfTheirOwn) {
  HubSettings settings = quick();
  settings.ice.stunUrls = {"stun:192.0.2.1:3478"};
  settings.ice.turnUrls = {"turn:192.0.2.1:3478?transport=udp"};
  settings.ice.turnSecret = "shared with coturn";
  // Two hours, so the expiry checked below can't be mistaken for the present time.
  settings.ice.credentialSeconds = 7200;
  RunningRelay relay(dir_.path(), settings);
  Identity phone, server;

  // Every answer a server or phone reads before it connects carries the list, with a TURN user
  // name of the requester's own key that expires `credentialSeconds` from now.
  const auto checkList = [&](const RawResponse& response, const Identity& who) {
    // An ASSERT inside a lambda leaves only the lambda, not the test; the checks that follow still
    // run.
    ASSERT_EQ(response.status, 200) << response.body;
    const Json list = bodyOf(response)["ice_servers"];
    ASSERT_EQ(list.size(), 2u) << response.body;
    EXPECT_EQ(list[0]["urls"], Json::array({"stun:192.0.2.1:3478"}));
    EXPECT_FALSE(list[0].contains("credential"));
    EXPECT_EQ(list[1]["urls"], Json::array({"turn:192.0.2.1:3478?transport=udp"}));
    const std::string username = list[1]["username"].get<std::string>();
    // The first colon separates the expiry from the key. Digits come before it, and base64 has no
    // colon, so the split is unambiguous.
    const auto colon = username.find(':');
    ASSERT_NE(colon, std::string::npos) << username;
    EXPECT_EQ(username.substr(colon + 1), who.key);
    const std::int64_t expiry = std::stoll(username.substr(0, colon));
    // The relay took its time slightly before this line runs, so the expiry can lag behind now +
    // 7200 but not pass it. Five seconds allow for a slow machine.
    EXPECT_GE(expiry, unixNow() + 7200 - 5);
    EXPECT_LE(expiry, unixNow() + 7200);
    // Recomputed from the name that was received, as a TURN server sharing the secret would do it.
    EXPECT_EQ(list[1]["credential"], turnPassword("shared with coturn", username));
  };
  checkList(registerCode(relay, phone, kCode), phone);
  ASSERT_EQ(joinCode(relay, server, kCode).status, 200);
  checkList(relay.call(server, "signal/poll", Json::object()), server);
  checkList(relay.call(phone, "phone/poll", {{"wait", 0}}), phone);

  // A relay without servers to hand out leaves the member out: servers use their own list.
  std::filesystem::create_directories(dir_.path() / "plain");
  // Runs beside the first relay, with its own folder because each one keeps its own relay.db. That
  // also lets it use the same pairing code.
  RunningRelay plain(dir_.path() / "plain", quick());
  Identity otherPhone, otherServer;
  auto registered = registerCode(plain, otherPhone, kCode);
  EXPECT_FALSE(bodyOf(registered).contains("ice_servers")) << registered.body;
  ASSERT_EQ(joinCode(plain, otherServer, kCode).status, 200);
  auto polled = plain.call(otherServer, "signal/poll", Json::object());
  EXPECT_FALSE(bodyOf(polled).contains("ice_servers")) << polled.body;
}

TEST_F(RelayServiceTest, RefusesWhatItMust) {
  HubSettings settings = quick();
  // Two messages fill a mailbox, so the last part of the test needs only three sends.
  settings.mailbox.messages = 2;
  RunningRelay relay(dir_.path(), settings);
  Identity phone, server, stranger;
  ASSERT_EQ(registerCode(relay, phone, kCode).status, 200);
  ASSERT_EQ(joinCode(relay, server, kCode).status, 200);

  const Json pollBody = {{"wait", 0}};
  const std::string replayed = envelope(phone, "phone/poll", pollBody);
  // The first use must succeed, as it makes the relay remember the nonce. The case further down
  // posts the very same text again and expects "replay".
  ASSERT_EQ(relay.post("phone/poll", replayed).status, 200);
  // The key is replaced after signing, so the signature is wrong as well. The expected "bad_key"
  // shows that the form of the key is judged first.
  Json badKey = parseJson(envelope(phone, "phone/poll", pollBody)).value();
  badKey["key"] = "AAAA";

  struct Case {
    const char* what;
    std::string path;
    std::string text;
    int status;
    const char* code;
  };
  // All envelopes are built before the first one is posted. Times 301 seconds off lie beyond the
  // window of 300, and INT64_MIN + 1 checks that an extreme time is refused instead of
  // overflowing. The payload of 49153 bytes is 48 * 1024 + 1 and gets "bad_request", while 70 KiB
  // of blanks is refused for its size, not for being no JSON.
  const std::vector<Case> cases = {
      {"an unsigned phone request", "phone/poll", Json{{"app_key", phone.key}}.dump(), 400,
       "bad_request"},
      {"not JSON", "phone/poll", "{nope", 400, "bad_request"},
      {"a key that isn't one", "phone/poll", badKey.dump(), 401, "bad_key"},
      {"signed by another key", "phone/poll",
       envelope(phone, "phone/poll", pollBody, 0, {}, &stranger), 401, "bad_signature"},
      {"signed for another endpoint", "phone/poll", envelope(phone, "phone/send", pollBody), 401,
       "bad_signature"},
      {"a time long past", "phone/poll", envelope(phone, "phone/poll", pollBody, unixNow() - 301),
       401, "stale"},
      {"a time far ahead", "phone/poll", envelope(phone, "phone/poll", pollBody, unixNow() + 301),
       401, "stale"},
      {"a time beyond any clock", "phone/poll",
       envelope(phone, "phone/poll", pollBody, INT64_MIN + 1), 401, "stale"},
      {"a replayed nonce", "phone/poll", replayed, 401, "replay"},
      {"a body that isn't an object", "phone/poll", envelope(phone, "phone/poll", Json::array({1})),
       400, "bad_request"},
      {"an unknown code", "pair/join.php",
       envelope(server, "pair/join",
                {{"lookup", pairLookup("0000000000000000")},
                 {"server_name", "Desk"},
                 {"server_mac", "x"}}),
       404, "unknown_code"},
      {"a lookup that isn't one", "pair/join.php",
       envelope(server, "pair/join",
                {{"lookup", "ABC"}, {"server_name", "Desk"}, {"server_mac", "x"}}),
       400, "bad_request"},
      {"a message to a phone not paired", "signal/send.php",
       envelope(server, "signal/send",
                {{"to_app", stranger.key}, {"session", "s"}, {"payload", "p"}}),
       403, "not_paired"},
      {"a message from a phone not paired", "phone/send",
       envelope(stranger, "phone/send",
                {{"server_key", server.key}, {"session", "s"}, {"payload", "p"}}),
       403, "not_paired"},
      {"a payload over its limit", "phone/send",
       envelope(
           phone, "phone/send",
           {{"server_key", server.key}, {"session", "s"}, {"payload", std::string(49153, 'p')}}),
       400, "bad_request"},
      {"a body over the limit", "phone/send", std::string(70 * 1024, ' '), 413, "too_big"},
      {"a server endpoint without .php", "signal/poll",
       envelope(server, "signal/poll", Json::object()), 404, "not_found"},
      {"an endpoint that doesn't exist", "phone/list",
       envelope(phone, "phone/list", Json::object()), 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto response = relay.post(c.path, c.text);
    // Refusals have one shape: an HTTP status, a machine-readable error code and ok set to false.
    EXPECT_EQ(response.status, c.status) << c.what << ": " << response.body;
    EXPECT_EQ(bodyOf(response)["error"], c.code) << c.what << ": " << response.body;
    EXPECT_EQ(bodyOf(response)["ok"], false) << c.what;
  }

  // A full mailbox refuses with a time to come back.
  for (int i = 0; i < 2; ++i) {
    // None of the refused sends above left anything in the mailbox, so these two fill it exactly.
    // The server must not poll in between, as that would empty it.
    ASSERT_EQ(relay
                  .call(phone, "phone/send",
                        {{"server_key", server.key}, {"session", "s"}, {"payload", "p"}})
                  .status,
              200);
  }
  auto full = relay.call(phone, "phone/send",
                         {{"server_key", server.key}, {"session", "s"}, {"payload", "p"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(bodyOf(full)["error"], "mailbox_full");
  EXPECT_FALSE(full.header("retry-after").empty());

  // Wrong methods.
  EXPECT_EQ(relay.get("/lumaro/api/signal/poll.php").status, 405);
  EXPECT_EQ(relay.get("/nothing/here").status, 404);
}

TEST_F(RelayServiceTest, CodesAreSpentByTheFirstJoinExpireAndBelongToOnePhone) {
  HubSettings settings;
  // Short enough to wait for, but the steps that need a live code must finish within these 400 ms.
  settings.codeLifetimeMs = 400;
  RunningRelay relay(dir_.path(), settings);
  Identity phone, other, server, secondServer;

  ASSERT_EQ(registerCode(relay, phone, kCode).status, 200);
  // The first phone's code is still live here, so another phone can't take it over.
  auto taken = registerCode(relay, other, kCode);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(bodyOf(taken)["error"], "code_taken");
  // The same phone may register its code again (the app shows it anew).
  EXPECT_EQ(registerCode(relay, phone, kCode).status, 200);

  ASSERT_EQ(joinCode(relay, server, kCode).status, 200);
  // A code that was used is forgotten, so a second server gets the same answer as for one that
  // never existed. An expired code, further down, is told apart with 410.
  auto spent = joinCode(relay, secondServer, kCode);
  EXPECT_EQ(spent.status, 404);
  EXPECT_EQ(bodyOf(spent)["error"], "unknown_code");

  const std::string second = "7X2K9M4P1Q8R3T6V";
  ASSERT_EQ(registerCode(relay, phone, second).status, 200);
  std::this_thread::sleep_for(600ms);
  auto expired = joinCode(relay, secondServer, second);
  EXPECT_EQ(expired.status, 410) << expired.body;
  EXPECT_EQ(bodyOf(expired)["error"], "expired_code");
  // An expired code may be taken by another phone.
  EXPECT_EQ(registerCode(relay, other, second).status, 200);
}

TEST_F(RelayServiceTest, HeldPollsAnswerAsSoonAsAMessageOrAPairingArrives) {
  HubSettings settings;
  // Long enough to tell an early answer from one that came at the end of the hold: the checks
  // below draw the line at 4 seconds.
  settings.protocol.holdSeconds = 5;
  RunningRelay relay(dir_.path(), settings);
  Identity phone, server;

  // The phone waits for the join; the join ends its poll with the server in the list.
  ASSERT_EQ(registerCode(relay, phone, kCode).status, 200);
  auto started = std::chrono::steady_clock::now();
  // std::launch::async is needed: a deferred call would start only at get(), after the join, and
  // nothing would have been held.
  auto phonePoll = std::async(std::launch::async, [&] {
    return relay.call(phone, "phone/poll", {{"wait", 5}});
  });
  // Gives the poll time to reach the relay and be held before the join arrives.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(joinCode(relay, server, kCode).status, 200);
  auto woken = phonePoll.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_EQ(bodyOf(woken)["servers"].size(), 1u) << woken.body;

  // The server's poll is held until the phone's message arrives, then answered with it.
  started = std::chrono::steady_clock::now();
  auto serverPoll = std::async(std::launch::async,
                               [&] { return relay.call(server, "signal/poll", Json::object()); });
  std::this_thread::sleep_for(300ms);
  // A zero wait only looks at the future. Timeout means that the request is still open after 300
  // ms, so the message below is what ends it.
  ASSERT_EQ(serverPoll.wait_for(0s), std::future_status::timeout) << "answered with nothing";
  ASSERT_EQ(relay
                .call(phone, "phone/send",
                      {{"server_key", server.key}, {"session", "s"}, {"payload", "offer"}})
                .status,
            200);
  auto delivered = serverPoll.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_EQ(bodyOf(delivered)["messages"].size(), 1u) << delivered.body;
  EXPECT_EQ(bodyOf(delivered)["messages"][0]["payload"], "offer");

  // With nothing to say, the poll ends empty when its hold is over, still listing the phone.
  started = std::chrono::steady_clock::now();
  auto empty = relay.call(server, "signal/poll", Json::object());
  // One second less than the hold, to allow for rounding and timers.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(bodyOf(empty)["messages"].size(), 0u);
  EXPECT_EQ(bodyOf(empty)["paired_apps"], Json::array({phone.key}));
}

TEST_F(RelayServiceTest, PairingsAndWaitingMessagesOutliveARestart) {
  Identity phone, server;
  {
    // The inner scope ends with the relay's destructor, which closes the store before the next
    // relay opens the same file.
    RunningRelay relay(dir_.path(), quick());
    ASSERT_EQ(registerCode(relay, phone, kCode).status, 200);
    ASSERT_EQ(joinCode(relay, server, kCode).status, 200);
    ASSERT_EQ(relay
                  .call(phone, "phone/send",
                        {{"server_key", server.key}, {"session", "s"}, {"payload", "kept"}})
                  .status,
              200);
  }
  {
    RunningRelay relay(dir_.path(), quick());
    Json poll = bodyOf(relay.call(server, "signal/poll", Json::object()));
    // Also shows that the message was stored before its 200 was sent and not just kept in memory.
    ASSERT_EQ(poll["messages"].size(), 1u) << poll.dump();
    EXPECT_EQ(poll["messages"][0]["payload"], "kept");
    EXPECT_EQ(poll["paired_apps"], Json::array({phone.key}));
  }
  // Handed out once: after another restart the mailbox is empty, the pairing still there.
  RunningRelay relay(dir_.path(), quick());
  Json poll = bodyOf(relay.call(server, "signal/poll", Json::object()));
  EXPECT_EQ(poll["messages"].size(), 0u) << poll.dump();
  EXPECT_EQ(poll["paired_apps"], Json::array({phone.key}));
}

TEST_F(RelayServiceTest, BudgetsAnswerTooManyRequestsWithRetryAfter) {
  HubSettings settings;
  // One request a second with a burst of three, so the fourth poll in a row is refused. The next
  // token is at most a second away, hence a retry-after of 1.
  settings.rates.key = Budget{1, 3};
  settings.rates.pairingKey = Budget{0.01, 2};
  RunningRelay relay(dir_.path(), settings);
  Identity phone, other;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(relay.call(phone, "phone/poll", {{"wait", 0}}).status, 200);
  auto limited = relay.call(phone, "phone/poll", {{"wait", 0}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(bodyOf(limited)["error"], "rate_limited");
  EXPECT_EQ(limited.header("retry-after"), "1");
  // Another key is not held back by the first one's budget.
  EXPECT_EQ(relay.call(other, "phone/poll", {{"wait", 0}}).status, 200);

  // Pairing attempts have a stricter budget of their own.
  std::this_thread::sleep_for(1100ms);
  // The pause above refills this key's general budget to three, after the one poll it has made.
  // Without it, the third registration could be refused by that budget and not by the pairing
  // budget of two.
  EXPECT_EQ(registerCode(relay, other, "1111111111111111").status, 200);
  EXPECT_EQ(registerCode(relay, other, "2222222222222222").status, 200);
  auto pairingLimited = registerCode(relay, other, "3333333333333333");
  EXPECT_EQ(pairingLimited.status, 429);
  // At 0.01 tokens a second the next pairing attempt is about 100 seconds away. A value above 1
  // tells this refusal from one by the general budget.
  EXPECT_GT(std::stoi(pairingLimited.header("retry-after")), 1);
}

TEST_F(RelayServiceTest, AFullHouseClosesTheConnectionIdleLongestForANewOne) {
  FrontSettings front;
  front.connections = 3;
  RunningRelay relay(dir_.path(), {}, front);
  namespace net = boost::asio;
  // Never run: these sockets are used with blocking calls only, and the context is just what they
  // need to exist.
  net::io_context io;
  auto keepAliveRequest = [&](net::ip::tcp::socket& socket) {
    std::string request = "GET /lumaro/health HTTP/1.1\r\nHost: relay\r\n\r\n";
    // HTTP/1.1 keeps a connection open unless told otherwise, so after the answer it stays idle
    // and counts towards the limit.
    net::write(socket, net::buffer(request));
    std::string answer(512, '\0');
    // One read may return only part of the answer, but the status line comes first, and that is
    // what the callers look for.
    std::size_t n = socket.read_some(net::buffer(answer));
    return answer.substr(0, n);
  };
  std::vector<net::ip::tcp::socket> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect({net::ip::make_address_v4("127.0.0.1"), relay.port()});
    // Each socket gets its answer before the next one connects, which makes the first the one idle
    // longest.
    ASSERT_NE(keepAliveRequest(sockets.back()).find("200 OK"), std::string::npos);
  }
  // A fourth connection is served; the first, idle longest, was closed for it.
  auto fourth = relay.get("/lumaro/health");
  EXPECT_EQ(fourth.status, 200);
  char byte;
  boost::system::error_code error;
  // The overload with an error code doesn't throw. Depending on how the connection was closed, the
  // read reports an end of file or a reset, and either proves that it is gone.
  sockets[0].read_some(net::buffer(&byte, 1), error);
  EXPECT_TRUE(error == net::error::eof || error == net::error::connection_reset) << error.message();
  // The most recent of the three must have survived, so the relay closed no more than it had to
  // for this one.
  EXPECT_NE(keepAliveRequest(sockets[2]).find("200 OK"), std::string::npos);
}

TEST_F(RelayServiceTest, HealthAndCountersAreServed) {
  RunningRelay relay(dir_.path());
  Identity phone;
  EXPECT_EQ(bodyOf(relay.get("/lumaro/health"))["ok"], true);
  // One valid poll and one empty envelope: both count as requests of the endpoint, and only the
  // second as a refusal, so the counters must read 2 and 1.
  relay.call(phone, "phone/poll", {{"wait", 0}});
  relay.post("phone/poll", "{}");
  auto metrics = relay.get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("lumarorelay_requests_total{endpoint=\"phone/poll\"} 2"),
            std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("lumarorelay_refusals_total{reason=\"bad_request\"} 1"),
            std::string::npos)
      << metrics.body;
}

}  // namespace
}  // namespace lumaro::relayd
