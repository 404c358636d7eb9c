/*
 * Pins the text formats, keys, MACs and signatures that pairing and signed messages rest on, so
 * that a change to one byte of them shows up as a failure. Fixed seeds become private keys through
 * the two helpers below, and the public key taken from a private key then feeds the server ID, the
 * MAC texts and the signature checks. Envelopes go the whole way round: signed, parsed, verified,
 * and their inner message parsed last. The tests share only constants and those helpers, so they
 * can run in any order.
 */
#include "relay/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "base/text.hpp"

namespace lumaro {
namespace {

/** The 64-byte private key of a 32-byte seed. */
std::string keyFromSeed(std::string_view seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // libsodium reads 32 bytes from the pointer and is not told the length, so the seed must hold at
  // least that many. The public key in pk can be dropped because the secret key carries a copy in
  // its second half.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  // The length is given because a key may contain zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(sk), sizeof sk);
}

// Counts upwards from the first byte: seedOf(0) is 00 to 1f and seedOf(32) is 20 to 3f, the two
// seeds of the known answers below.
std::string seedOf(int first) {
  std::string seed(32, '\0');
  for (int i = 0; i < 32; ++i)
    seed[i] = static_cast<char>(first + i);
  return seed;
}

// Known answers made independently with Python 3 (hashlib, hmac, base64 and PyNaCl), for the
// code 5R8W3KDCHN6V2J9E, the server seed 00 01 .. 1f and the app seed 20 21 .. 3f:
//   hashlib.sha256(b"lumaro-v1/pair-lookup/" + code).hexdigest()
//   hashlib.sha256(b"lumaro-v1/pair-mac/" + code).digest()
//   base64.b64encode(hmac.new(mac_key, text, hashlib.sha256).digest())
//   nacl.signing.SigningKey(seed).sign(text).signature
constexpr const char* kCode = "5R8W3KDCHN6V2J9E";
// Depends on kCode, as do the MAC key and both MACs below: a new code means computing all four
// again.
constexpr const char* kLookup = "8096f816167a0b93437325fc120dfdad4d9e12a4c10ae0cbff66f77654c4df94";
constexpr const char* kMacKeyHex =
    "3649f028aace6b21370f456f620ac0bc01424cc620cd7d11bc88c1df95078b66";
constexpr const char* kServerKeyText = "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";
constexpr const char* kServerID = "56475aa75463474c0285df5dbf2bcab7";
constexpr const char* kServerMac = "nueGWJbpIbvSwRIdIk+dTDybopwxYMKP74/SeSoUtDg=";  // name "Den"
constexpr const char* kAppKey = "Kaa38TU9qwCrMlaZ326NufUkHc4E/zAZp8L3ffOYdur=";
constexpr const char* kAppMac = "6QZFKhmozdcn0EDEER73mkNlhJobqMvsoY9HhJKLuIY=";  // "Anna's Pixel"
constexpr const char* kRequestSig =
    "KTzqwIgoB+Rp7W8SvRiuYRsR7GqyN8BAPalqiLLG2542zkkRqv5HsVhhzPhy3YJV8RyOpC4PkrWbBUFMELp/DA==";
// The payload is JSON text held inside a JSON string, hence the double escapes: \\r\\n here is
// \r\n in the text that gets signed, and a real line end only once that text is parsed too.
constexpr const char* kAnswerEnvelope =
    R"({"type":"answer","p":"{\"session\":\"s1\",\"sdp\":\"v=0\\r\\n\",\"ts\":1700000000}",)"
    R"("sig":"lked4KTZb5Nsna8/9N1aWJ/GcXi8RdCe783tpwBLpcRmko0KALgWuew7Md7AXtCioUvwXW3Tk/6HpNQON0HyBw=="})";

TEST(NormalizeCode, Table) {
  const std::string lengthMessage = kCodeLengthMessage;
  const std::string charMessage = kCodeCharacterMessage;
  struct Case {
    std::string typed;
    std::string code;   // expected canonical code, empty when it fails
    std::string error;  // expected message when it fails
  };
  // Letters that look like digits are folded: oO gives 00 and iIlL gives 1111, which with ten
  // zeros makes the 16 characters required. Spaces and hyphens are dropped before counting, so "-
  // - -" fails for its length and not for a character.
  const Case cases[] = {
      {"5R8W3KDCHN6V2J9E", "5R8W3KDCHN6V2J9E", ""},
      {"5r8w-3kdc-hn6v-2j9e", "5R8W3KDCHN6V2J9E", ""},
      {"  5r8w - 3kdc\thn6v\n2j9e \r", "5R8W3KDCHN6V2J9E", ""},
      {"5R8W\u00a03KDC\u3000HN6V\u00852J9E", "5R8W3KDCHN6V2J9E", ""},  // Unicode spaces
      {"oOiIlL0000000000",
       "001111"
       "0000000000",
       ""},
      {"\u0131\u0131\u0131\u0131000000000000", "1111000000000000", ""},  // dotless i
      {"U000000000000000", "", charMessage},
      {"u000000000000000", "", charMessage},
      {"5R8W_3KDCHN6V2J9E", "", charMessage},
      {"_", "", charMessage},                    // the character comes before the length
      {"5R8W3KDCHN6V2J9\xff", "", charMessage},  // invalid UTF-8 is U+FFFD
      {"", "", lengthMessage},
      {"- - -", "", lengthMessage},
      {"5R8W3KDCHN6V2J9", "", lengthMessage},
      {"5R8W3KDCHN6V2J9EE", "", lengthMessage},
  };
  for (const Case& c : cases) {
    auto got = normalizeCode(c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.typed << ": " << got.error().message;
      EXPECT_EQ(got.value(), c.code) << c.typed;
    } else {
      ASSERT_FALSE(got.ok()) << c.typed;
      EXPECT_EQ(got.error().message, c.error) << c.typed;
    }
  }
}

TEST(Identity, KnownAnswers) {
  const std::string key = keyFromSeed(seedOf(0));
  EXPECT_EQ(publicKeyText(publicKeyOf(key)), kServerKeyText);
  EXPECT_EQ(serverIDFromKey(publicKeyOf(key)), kServerID);
  EXPECT_EQ(pairLookup(kCode), kLookup);
  // The MAC key is raw bytes; hex serves only the comparison, and hmacB64 takes the raw form.
  const std::string macKey = pairMacKey(kCode);
  EXPECT_EQ(hexLower(macKey), kMacKeyHex);
  // The first line names the role, so the same key and name give different MACs for a server and
  // an app.
  EXPECT_EQ(serverMacText(kServerKeyText, "Den"),
            std::string("server\n") + kServerKeyText + "\nDen");
  EXPECT_EQ(appMacText("K", "N"), "app\nK\nN");
  EXPECT_EQ(hmacB64(macKey, serverMacText(kServerKeyText, "Den")), kServerMac);
  EXPECT_EQ(hmacB64(macKey, appMacText(kAppKey, "Anna's Pixel")), kAppMac);
  // RFC 4231-style check with a short key: HMAC-SHA256("key", "The quick brown fox ...").
  EXPECT_EQ(hmacB64("key", "The quick brown fox jumps over the lazy dog"),
            "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
}

TEST(Identity, RequestStringAndItsSignature) {
  // The body enters only as its SHA-256 in hex, the last line of the text, so signing this string
  // also covers the body.
  const std::string text =
      requestString("signal/poll", 1700000000, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "{}");
  EXPECT_EQ(text,
            "lumaro-v1\nsignal/poll\n1700000000\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Ed25519 signatures are deterministic, which is why a fixed answer can be compared at all.
  EXPECT_EQ(base64Standard(signDetached(keyFromSeed(seedOf(0)), text)), kRequestSig);
}

TEST(Identity, ServerIDFollowsTheSeed) {
  const std::string a = serverIDFromKey(publicKeyOf(keyFromSeed(seedOf(0))));
  EXPECT_EQ(a, serverIDFromKey(publicKeyOf(keyFromSeed(seedOf(0)))));
  EXPECT_NE(a, serverIDFromKey(publicKeyOf(keyFromSeed(seedOf(1)))));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.size(), 32u);
}

TEST(Identity, RandomTokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The argument counts random bytes, not characters: 24 bytes are 192 bits, at 6 bits a
    // character 32 characters, with no padding needed.
    const std::string token = randomToken(24);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
              std::string::npos)
        << token;
    seen.insert(token);
  }
  // A repeated token would leave the set smaller than the number of rounds.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Identity, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

TEST(Envelope, SignsKnownAnswer) {
  sdpMessage answer{"s1", "v=0\r\n", 1700000000};
  auto env = signPayload(keyFromSeed(seedOf(0)), "answer", answer);
  ASSERT_TRUE(env.ok());
  // Compared as whole text, so the order of the fields and the escaping are fixed as well.
  EXPECT_EQ(env.value(), kAnswerEnvelope);
  EXPECT_EQ(errorMessageJson("no <luck>", "s1", 5),
            R"({"message":"no \u003cluck\u003e","session":"s1","ts":5})");
}

TEST(Envelope, VerifyCoversPButNotType) {
  const std::string appKey = keyFromSeed(seedOf(32));
  const std::string appKeyText = publicKeyText(publicKeyOf(appKey));
  ASSERT_EQ(appKeyText, kAppKey);
  auto text = signPayload(appKey, "offer", sdpMessage{"s9", "v=0", 1700000001});
  ASSERT_TRUE(text.ok());
  auto env = SignedPayload::parse(text.value());
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env.value().Type, "offer");
  // 64 signature bytes in padded base64: 22 groups of 4 characters.
  EXPECT_EQ(env.value().Sig.size(), 88u);
  EXPECT_TRUE(verifyPayload(appKeyText, env.value()));

  // The signature is over P alone, so a true result vouches for nothing about Type.
  SignedPayload retyped = env.value();
  retyped.Type = "answer";
  EXPECT_TRUE(verifyPayload(appKeyText, retyped));

  SignedPayload changed = env.value();
  // P ends in 1700000001}, so the byte before the brace is the last digit and the flip turns '1'
  // into '0'. The result is still valid JSON, leaving the signature as the only thing that can
  // refuse it.
  changed.P[changed.P.size() - 2] ^= 1;  // one byte of the time stamp
  EXPECT_FALSE(verifyPayload(appKeyText, changed));

  // Signed by another key.
  EXPECT_FALSE(verifyPayload(kServerKeyText, env.value()));

  auto inner = sdpMessage::parse(env.value().P);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner.value().Session, "s9");
  EXPECT_EQ(inner.value().SDP, "v=0");
  EXPECT_EQ(inner.value().TS, 1700000001);
}

TEST(Envelope, MalformedKeysAndSignaturesAreInvalid) {
  const std::string appKey = keyFromSeed(seedOf(32));
  auto env = SignedPayload::parse(signPayload(appKey, "offer", std::string_view("{}")).value());
  ASSERT_TRUE(env.ok());
  const std::string raw = publicKeyOf(appKey);
  struct Case {
    std::string key;
    std::string sig;
  };
  // Each row spoils either the key or the signature and keeps the other half valid, so a refusal
  // can be put down to one cause.
  const Case cases[] = {
      {base64Standard(raw.substr(0, 31)), env.value().Sig},  // 31-byte key
      {base64Standard(raw + "x"), env.value().Sig},          // 33-byte key
      {"not base64!", env.value().Sig},
      {publicKeyText(raw), "not base64!"},
      {publicKeyText(raw), base64Standard("short")},  // not 64 bytes
      {publicKeyText(raw), ""},
  };
  for (const Case& c : cases) {
    SignedPayload copy = env.value();
    copy.Sig = c.sig;
    EXPECT_FALSE(verifyPayload(c.key, copy)) << c.key << " / " << c.sig;
  }
  // The untouched pair verifies, which shows that the rows above failed for what was changed in
  // them.
  EXPECT_TRUE(verifyPayload(publicKeyText(raw), env.value()));
}

TEST(Envelope, ParseRejectsWhatIsNotAnEnvelope) {
  EXPECT_FALSE(SignedPayload::parse("not json").ok());
  EXPECT_FALSE(SignedPayload::parse(R"({"type":5})").ok());
  EXPECT_FALSE(SignedPayload::parse("[]").ok());
  // Field names match whatever their case, unknown fields are ignored, and a missing p or sig does
  // not fail the parse.
  auto env = SignedPayload::parse(R"({"TYPE":"ping","extra":1})");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env.value().Type, "ping");
  // The time stamp must be a whole number; a fraction is refused, not rounded.
  EXPECT_FALSE(sdpMessage::parse(R"({"session":"s","sdp":"x","ts":1.5})").ok());
}

}  // namespace
}  // namespace lumaro
