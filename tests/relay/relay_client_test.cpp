/*
 * Drives the relay client against real HTTP servers on loopback: a scripted fixture whose path
 * prefixes select the kind of answer, and the development relay, which checks signatures itself. A
 * typical test makes a Relay for one prefix, calls an endpoint and compares the returned Status,
 * the RelayError details or the parsed answer. For what the client can't report, such as
 * connections opened or paths visited, the tests ask the fixture's own statistics.
 */
#include "relay/relay_client.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "base/json_reader.hpp"
#include "relay/identity.hpp"
#include "tests/support/child_process.hpp"

namespace lumaro {
namespace {

using testing::PythonProcess;

// The seed is constant, so each call gives the same identity and a failure can be repeated.
// libsodium's 64-byte secret key is the 32-byte seed followed by the 32-byte public key, which a
// later test relies on to spoil only the public half.
std::string testKey() {
  unsigned char seed[crypto_sign_SEEDBYTES] = {7};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  return std::string(reinterpret_cast<const char*>(sk), sizeof sk);
}

class RelayClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one talks to its own helper
  // process and the counters behind stats() don't carry over from another test.
  PythonProcess fixture{std::string(LUMARO_SOURCE_DIR) + "/tests/relay/http_fixture.py"};

  // This check is here and not in a constructor because ASSERT macros return from the function,
  // which a constructor doesn't allow. A failure here also skips the test body.
  void SetUp() override { ASSERT_FALSE(fixture.address().empty()); }

  // The question travels over HTTP too, so it adds a connection of its own to the count it asks
  // for. EXPECT is used since ASSERT needs a void function.
  Json stats() {
    auto json = parseJson(testing::postJson(fixture.address() + "/stats", "{}"));
    EXPECT_TRUE(json.ok());
    return json ? json.value() : Json();
  }
};

TEST_F(RelayClientTest, AnswersBecomeSuccessOrRelayErrors) {
  const std::string badReply200 =
      "The relay address didn't answer like a Lumaro relay (HTTP 200). Check the address.";
  const std::string badReply500 =
      "The relay address didn't answer like a Lumaro relay (HTTP 500). Check the address.";
  struct Case {
    std::string prefix;
    bool ok;
    int status;
    std::string code;
    std::string text;
  };
  // Status, code and text are compared for the failing rows only. With neither a message nor a
  // code, the text falls back to the status with empty brackets, as in "relay error 200 ()".
  const Case cases[] = {
      {"ok", true, 0, "", ""},
      {"ok500", true, 0, "", ""},
      {"empty", false, 200, "", "relay error 200 ()"},
      {"big", false, 200, "bad_reply", badReply200},
      {"html500", false, 500, "bad_reply", badReply500},
  };
  for (const Case& c : cases) {
    Relay relay(fixture.address() + "/" + c.prefix, testKey());
    RelayError details;
    Status got = relay.Call(Context(), "signal/poll", std::string_view("{}"), {}, &details);
    EXPECT_EQ(got.ok(), c.ok) << c.prefix << ": " << got.message();
    if (c.ok) continue;
    EXPECT_EQ(got.error().kind, kRelayErrorKind) << c.prefix;
    EXPECT_EQ(got.message(), c.text) << c.prefix;
    EXPECT_EQ(details.Status, c.status) << c.prefix;
    EXPECT_EQ(details.Code, c.code) << c.prefix;
  }
}

TEST_F(RelayClientTest, RelayErrorText) {
  EXPECT_EQ((RelayError{409, "taken", "that code is taken"}).text(), "that code is taken");
  EXPECT_EQ((RelayError{409, "taken", ""}).text(), "relay error 409 (taken)");
}

TEST_F(RelayClientTest, ResultRecordIsFilledOrFails) {
  Relay relay(fixture.address() + "/ok", testKey());
  std::int64_t n = 0;
  // The callback turns the answer into local variables, and its Status becomes part of the call's
  // result: reading n as an integer gives 7, while reading the same member as text below makes the
  // whole call fail.
  Status got = relay.Call(Context(), "signal/poll", std::string_view("{}"),
                          [&](const Json& a) { return JsonFields(a).integer("n", n).status(); });
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(n, 7);

  std::string text;
  got = relay.Call(Context(), "signal/poll", std::string_view("{}"),
                   [&](const Json& a) { return JsonFields(a).text("n", text).status(); });
  EXPECT_FALSE(got.ok());
}

TEST_F(RelayClientTest, PostsTheSignedEnvelope) {
  // A trailing "/" on the address makes no difference to the URL.
  Relay relay(fixture.address() + "/echo//", testKey());
  EXPECT_EQ(relay.BaseURL, fixture.address() + "/echo");
  std::vector<Json> echoes;
  for (int i = 0; i < 2; ++i) {
    Status got = relay.Call(Context(), "signal/poll", std::map<std::string, std::string>{},
                            [&](const Json& a) {
                              echoes.push_back(a);
                              return Status();
                            });
    ASSERT_TRUE(got.ok()) << got.message();
  }
  // The reference is taken only after the loop, because a growing vector would move its elements
  // and leave it dangling.
  const Json& echo = echoes[0];
  EXPECT_EQ(echo["path"], "/echo/signal/poll.php");
  EXPECT_EQ(echo["ua"], "LumaroServer/0.3.1");
  EXPECT_EQ(echo["content_type"], "application/json");

  const std::string raw = echo["raw"];
  // Members in the order body, key, nonce, sig, time; the body is the text "{}".
  const std::string head = R"({"body":"{}","key":")" + relay.publicKeyB64() + R"(","nonce":")";
  // Compared as raw text, since looking members up by name in parsed JSON wouldn't show the order
  // they were sent in.
  ASSERT_EQ(raw.substr(0, head.size()), head) << raw;
  auto envelope = parseJson(raw);
  ASSERT_TRUE(envelope.ok());
  const Json& env = envelope.value();
  const std::string nonce = env["nonce"];
  const std::string sig = env["sig"];
  const std::int64_t time = env["time"];
  EXPECT_EQ(nonce.size(), 32u);
  // An Ed25519 signature has 64 bytes, which base64 turns into 22 groups of 4 characters, 88 in
  // all.
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_NE(raw.find(R"(","sig":")" + sig + R"(","time":)" + std::to_string(time) + "}"),
            std::string::npos);

  auto sigBytes = decodeBase64Standard(sig);
  ASSERT_TRUE(sigBytes.ok());
  const std::string signedText = requestString("signal/poll", time, nonce, "{}");
  // Pins the end of the signed text to a literal. The verification below builds its text with
  // requestString too, so it can't show by itself what that function puts there.
  EXPECT_EQ(signedText.substr(signedText.size() - 64),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  const std::string pub = publicKeyOf(relay.Key);
  // libsodium returns 0 for a valid signature.
  EXPECT_EQ(crypto_sign_verify_detached(
                reinterpret_cast<const unsigned char*>(sigBytes.value().data()),
                reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(),
                reinterpret_cast<const unsigned char*>(pub.data())),
            0);

  // Two calls in the same second still differ.
  auto second = parseJson(std::string(echoes[1]["raw"]));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value()["nonce"], env["nonce"]);
  EXPECT_NE(second.value()["sig"], env["sig"]);

  // Map bodies are written with their names in byte order.
  Json mapEcho;
  ASSERT_TRUE(relay
                  .Call(Context(), "signal/send",
                        {{"to_app", "k"}, {"payload", "<p>"}, {"session", "s"}},
                        [&](const Json& a) {
                          mapEcho = a;
                          return Status();
                        })
                  .ok());
  auto sent = parseJson(std::string(mapEcho["raw"]));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent.value()["body"], R"({"payload":"\u003cp\u003e","session":"s","to_app":"k"})");
}

TEST_F(RelayClientTest, RedirectsAreRefusedWithTheShortenedAddress) {
  Relay relay(fixture.address() + "/redirect", testKey());
  Status got = relay.Call(Context(), "signal/poll", std::string_view("{}"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("the relay address redirects to " + fixture.address() +
                               "/lumaro/api; use that address instead (Advanced → relay "
                               "address)"),
            std::string::npos)
      << got.message();
  // The error text alone wouldn't prove that the redirect was left alone, so the fixture's list of
  // requested paths is searched for the target.
  const Json requested = stats();
  ASSERT_TRUE(requested.contains("paths"));
  for (const auto& path : requested.at("paths")) {
    EXPECT_EQ(std::string(path).find("/lumaro/api"), std::string::npos) << path;
  }
}

// A script path is cut back to the API's base, for example /v2/server/x.php to /v2. A target that
// doesn't end in ".php" comes back unchanged, be it a trailing slash, a query or a bare host.
TEST(ShortenRedirectTarget, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://r.example/lumaro/api/signal/poll.php", "https://r.example/lumaro/api"},
      {"https://r.example/lumaro/api/pair/join.php", "https://r.example/lumaro/api"},
      {"https://r.example/lumaro/api/unpair.php", "https://r.example/lumaro/api"},
      {"https://r.example/v2/server/x.php", "https://r.example/v2"},
      {"https://r.example/lumaro/api/", "https://r.example/lumaro/api/"},
      {"https://r.example/a/poll.php?x=1", "https://r.example/a/poll.php?x=1"},
      {"https://r.example", "https://r.example"},
  };
  for (const auto& [target, shortened] : cases) {
    EXPECT_EQ(shortenRedirectTarget(target), shortened) << target;
  }
}

TEST_F(RelayClientTest, ConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) {
    Relay relay(fixture.address() + "/ok", testKey());  // a new client each time
    ASSERT_TRUE(relay.Call(Context(), "signal/poll", std::string_view("{}")).ok());
  }
  // One connection for the three calls, one for asking.
  EXPECT_EQ(stats()["connections"], 2);
}

TEST_F(RelayClientTest, SlowAnswersEndAtTheLimitOrWithTheContext) {
  const auto start = Clock::now();
  // The third argument limits the whole call, here to 300 ms, with a context that never ends by
  // itself.
  Relay limited(fixture.address() + "/hang", testKey(), std::chrono::milliseconds(300));
  Status got = limited.Call(Context(), "signal/poll", std::string_view("{}"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("time limit"), std::string::npos) << got.message();

  Relay relay(fixture.address() + "/hang", testKey());
  auto [ctx, cancel] = Context().withCancel();
  // Cancels from another thread 200 ms in, while Call blocks this one.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  got = relay.Call(ctx, "signal/poll", std::string_view("{}"));
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, "canceled");
  EXPECT_EQ(got.message(),
            "Post \"" + fixture.address() + "/hang/signal/poll.php\": context canceled");

  auto [short_ctx, release] = Context().withTimeout(std::chrono::milliseconds(300));
  got = relay.Call(short_ctx, "signal/poll", std::string_view("{}"));
  release();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, "deadline");

  // The three waits add up to about 300 + 200 + 300 ms, so 15 s leaves ample room on a slow
  // machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));  // none waited for the 60 s hang
}

TEST(RelayClient, UnreachableAddressFails) {
  Relay relay("http://127.0.0.1:1/lumaro/api", testKey());
  Status got = relay.Call(Context(), "signal/poll", std::string_view("{}"));
  ASSERT_FALSE(got.ok());
  // Only the start is compared, as the reason after it comes from the network layer.
  EXPECT_EQ(got.message().rfind("Post \"http://127.0.0.1:1/lumaro/api/signal/poll.php\": ", 0), 0u)
      << got.message();
}

TEST(RelayClient, DevRelayAcceptsTheSignature) {
  auto relayProcess = testing::startDevRelay();
  ASSERT_FALSE(relayProcess->address().empty());
  Relay relay(relayProcess->address(), testKey());
  // The optional tells a missing paired_apps member from an empty list, which is what an unpaired
  // key must get.
  std::optional<std::vector<std::string>> apps;
  Status got = relay.Call(Context(), "signal/poll", std::string_view("{}"), [&](const Json& a) {
    return JsonFields(a).textList("paired_apps", apps).status();
  });
  ASSERT_TRUE(got.ok()) << got.message();
  ASSERT_TRUE(apps.has_value());
  EXPECT_TRUE(apps->empty());

  // Signed by one key, claimed by another: the relay refuses it with its own message.
  RelayError details;
  Relay other(relayProcess->address(), [] {
    std::string key = testKey();
    // Bytes 32 to 63 hold the public key, so index 40 is its ninth byte.
    key[40] ^= 1;  // the public half no longer matches the seed
    return key;
  }());
  got = other.Call(Context(), "signal/poll", std::string_view("{}"), {}, &details);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(details.Status, 401);
  EXPECT_EQ(details.Code, "bad_signature");
  EXPECT_EQ(got.message(), "the request signature doesn't match");
}

}  // namespace
}  // namespace lumaro
