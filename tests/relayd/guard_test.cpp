// The relay's budgets, its nonce memory, address prefixes and the routing of API paths.
#include <gtest/gtest.h>

#include "relayd/guard.hpp"
#include "relayd/protocol.hpp"

namespace lumaro::relayd {
namespace {

// Times are passed in as milliseconds, so the test moves the clock without sleeping. The rate
// counts tokens per second, and the retry hint is in whole seconds.
TEST(TokenBucket, StartsFullSpendsItsBurstThenRefillsAtItsRate) {
  const Budget budget{2, 3};  // two a second, three at once
  TokenBucket bucket;
  const std::int64_t start = 1'000'000;
  int retry = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(bucket.take(start, budget, &retry)) << i;
  EXPECT_FALSE(bucket.take(start, budget, &retry));
  // At two tokens a second the next one is half a second away, and the hint is rounded up to 1 so
  // that it never says 0.
  EXPECT_EQ(retry, 1);
  // Half a second brings one token back, not more.
  EXPECT_TRUE(bucket.take(start + 500, budget, &retry));
  EXPECT_FALSE(bucket.take(start + 500, budget, &retry));
  // A long pause refills to the burst only.
  EXPECT_TRUE(bucket.full(start + 60'000, budget));
  // Sixty seconds at this rate would earn 120 tokens, but only the burst of three may be spent.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(bucket.take(start + 60'000, budget, &retry));
  EXPECT_FALSE(bucket.take(start + 60'000, budget, &retry));
}

TEST(TokenBucket, RetryAfterCoversASlowBudget) {
  const Budget slow{1.0 / 6, 1};  // one every six seconds
  TokenBucket bucket;
  int retry = 0;
  EXPECT_TRUE(bucket.take(0, slow, &retry));
  EXPECT_FALSE(bucket.take(1000, slow, &retry));
  // After one second the bucket holds 1/6 of a token. The missing 5/6 take five more seconds at
  // 1/6 a second.
  EXPECT_EQ(retry, 5);
  // A clock that steps back never mints tokens.
  EXPECT_FALSE(bucket.take(-50'000, slow, &retry));
  // Six seconds after the first take one whole token is back, so the step backwards cost nothing
  // either.
  EXPECT_TRUE(bucket.take(6000, slow, &retry));
}

TEST(NonceMemory, RemembersNoncesUntilTheirTimeAndIsBounded) {
  NonceMemory memory;
  const std::uint64_t a = nonceHash("first"), b = nonceHash("second");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, nonceHash("first"));
  // The arguments are the hash, the last second it counts as seen, and the present time. The limit
  // is inclusive: seen at 100, gone at 101.
  EXPECT_TRUE(memory.remember(a, 100, 10));
  EXPECT_TRUE(memory.seen(a, 50));
  EXPECT_TRUE(memory.seen(a, 100));
  EXPECT_FALSE(memory.seen(b, 50));
  EXPECT_FALSE(memory.seen(a, 101)) << "expired nonces are past the time window anyway";
  memory.forgetExpired(101);
  EXPECT_TRUE(memory.empty());

  // Full of live nonces, it refuses more (the key sent more than its budget allows) until
  // some expire.
  for (std::size_t i = 0; i < NonceMemory::kLimit; ++i) {
    // The first ten entries last until 20 and the others until 1000, so at time 0 all of them are
    // live and fill the memory exactly.
    ASSERT_TRUE(memory.remember(i, i < 10 ? 20 : 1000, 0));
  }
  EXPECT_FALSE(memory.remember(99'999, 1000, 0));
  // At 21 the first ten have run out, and remember makes room by itself without a call to
  // forgetExpired.
  EXPECT_TRUE(memory.remember(99'999, 1000, 21));
}

TEST(AddressPrefix, GroupsIPv6ByItsSlash64AndMapsIPv4MappedAddresses) {
  // A /64 is the first eight bytes. Changing bytes 8 and 15 therefore stays in the same network,
  // while changing byte 7 leaves it.
  std::array<unsigned char, 16> first{0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9};
  std::array<unsigned char, 16> sameNetwork = first;
  sameNetwork[15] = 1;
  sameNetwork[8] = 0;
  std::array<unsigned char, 16> otherNetwork = first;
  otherNetwork[7] = 5;
  EXPECT_EQ(prefixOfV6(first), prefixOfV6(sameNetwork));
  EXPECT_NE(prefixOfV6(first), prefixOfV6(otherNetwork));

  std::array<unsigned char, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(prefixOfV6(mapped), prefixOfV4({192, 0, 2, 7}));
  EXPECT_NE(prefixOfV4({192, 0, 2, 7}), prefixOfV4({192, 0, 2, 8}));
  // An IPv6 prefix whose bits equal an IPv4 address is still another prefix.
  std::array<unsigned char, 16> lookalike{0, 0, 0, 0, 192, 0, 2, 7};
  EXPECT_NE(prefixOfV6(lookalike), prefixOfV4({192, 0, 2, 7}));
}

TEST(EndpointOfPath, ServerPathsNeedPhpAndEverythingLivesUnderTheApi) {
  struct Case {
    const char* path;
    std::optional<Endpoint> endpoint;
  };
  // Server endpoints exist only with ".php", phone endpoints with or without it. One suffix is
  // taken off at most, so "poll.php.php" matches nothing, and the prefix must end at a slash,
  // which rules out "apix".
  const Case cases[] = {
      {"/lumaro/api/pair/join.php", Endpoint::serverJoin},
      {"/lumaro/api/unpair.php", Endpoint::serverUnpair},
      {"/lumaro/api/signal/poll.php", Endpoint::serverPoll},
      {"/lumaro/api/signal/send.php", Endpoint::serverSend},
      {"/lumaro/api/phone/register", Endpoint::phoneRegister},
      {"/lumaro/api/phone/poll.php", Endpoint::phonePoll},
      {"/lumaro/api/phone/send", Endpoint::phoneSend},
      {"/lumaro/api/phone/unpair", Endpoint::phoneUnpair},
      {"/lumaro/api/signal/poll", std::nullopt},
      {"/lumaro/api/phone/list", std::nullopt},
      {"/lumaro/apix/signal/poll.php", std::nullopt},
      {"/other/lumaro/api/signal/poll.php", std::nullopt},
      {"/lumaro/api/", std::nullopt},
      {"/lumaro/api", std::nullopt},
      {"/lumaro/api/phone/poll.php.php", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(endpointOfPath(c.path), c.endpoint) << c.path;
}

TEST(ReadEnvelope, ChecksTheFormBeforeAnySignatureWork) {
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const std::string sig(86, 'A');
  // Time is inserted as raw text, so a case can pass a fraction or a quoted string. The lambda
  // adds the "==" itself: 86 characters plus padding decode to 64 bytes, the length of a
  // signature.
  auto envelope = [&](const std::string& nonce, const std::string& keyText,
                      const std::string& sigText, const std::string& time) {
    return "{\"body\":\"{}\",\"key\":\"" + keyText + "\",\"nonce\":\"" + nonce + "\",\"sig\":\"" +
           sigText + "==\",\"time\":" + time + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    const char* code;  // nullptr: accepted
  };
  const std::int64_t now = 1'800'000'000;
  // The edge is 300 seconds: 1800000000 - 1799999700 is accepted, one second more is stale. The
  // largest 64-bit time must also come out as stale and not wrap into the window. Cutting four
  // base64 characters removes three bytes, which leaves a well-formed text of the wrong length.
  const Case cases[] = {
      {"well formed", envelope("n", key, sig, "1800000000"), nullptr},
      {"time at the window's edge", envelope("n", key, sig, "1799999700"), nullptr},
      {"time past it", envelope("n", key, sig, "1799999699"), "stale"},
      {"time as a fraction", envelope("n", key, sig, "1800000000.5"), "bad_request"},
      {"time as text", envelope("n", key, sig, "\"1800000000\""), "bad_request"},
      {"huge time", envelope("n", key, sig, "9223372036854775807"), "stale"},
      {"empty nonce", envelope("", key, sig, "1800000000"), "bad_request"},
      {"long nonce", envelope(std::string(65, 'n'), key, sig, "1800000000"), "bad_request"},
      {"short key", envelope("n", key.substr(4), sig, "1800000000"), "bad_key"},
      {"key not base64", envelope("n", std::string(43, '*') + "=", sig, "1800000000"), "bad_key"},
      {"short signature", envelope("n", key, sig.substr(4), "1800000000"), "bad_signature"},
      {"an array", "[]", "bad_request"},
      {"body as object", "{\"body\":{},\"key\":\"k\",\"nonce\":\"n\",\"sig\":\"s\",\"time\":1}",
       "bad_request"},
  };
  for (const auto& c : cases) {
    Envelope out;
    // An empty result means accepted; otherwise it holds the code and message of the refusal.
    auto refused = readEnvelope(c.text, ProtocolLimits{}, now, out);
    if (c.code == nullptr) {
      EXPECT_FALSE(refused) << c.what << ": " << refused->message;
    } else {
      ASSERT_TRUE(refused) << c.what;
      EXPECT_EQ(refused->code, c.code) << c.what;
    }
  }
}

}  // namespace
}  // namespace lumaro::relayd
