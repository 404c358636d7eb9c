/*
 * Derives the server's identity and pairing values from keys and codes, and signs or checks the
 * texts exchanged with phone and relay. Small helpers build the exact text, and a hash, MAC or
 * signature is then computed over it, so each separator counts as much as the data. A typed code
 * goes through normalizeCode before pairLookup or pairMacKey, since these hash what they get. The
 * functions share no state apart from the one-time set-up of libsodium.
 */
#include "relay/identity.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace lumaro {

namespace {

constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kCodeLength = 16;

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string base64Encode(std::string_view bytes, int variant) {
  // The encoded length from libsodium counts a terminating NUL: 32 bytes in the padded variant
  // need 45, and the resize below leaves 44 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytesOf(bytes), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), bytesOf(bytes), bytes.size());
  return digest;
}

/** libsodium's random source must be set up once; without it nothing here can be trusted, so a
 *  failure ends the program like a failing random source does. */
void requireRandomSource() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      logLine("secure random source failed: libsodium could not be initialised");
      std::abort();
    }
  });
}

}  // namespace

std::string publicKeyOf(std::string_view privateKey64) {
  return std::string(privateKey64.substr(32, 32));
}

std::string publicKeyText(std::string_view publicKey32) {
  return base64Standard(publicKey32);
}

std::string serverIDFromKey(std::string_view publicKey32) {
  return hexLower(std::string_view(sha256(publicKey32)).substr(0, 16));
}

Result<std::string> normalizeCode(std::string_view typed) {
  std::string code;
  // Example: 5r8w-3kdc-hn6v-2j9e becomes 5R8W3KDCHN6V2J9E. Upper-casing comes first, so the
  // replacements below also catch small i, l and o.
  for (char32_t c : decodeUtf8(typed)) {
    c = toUpperChar(c);
    if (c == U'-' || isUnicodeSpace(c)) continue;
    if (c == U'I' || c == U'L') c = U'1';
    if (c == U'O') c = U'0';
    // The range test must come before the cast: U+0141 cut to one byte would be 0x41 and pass as
    // A. The letter U is outside the alphabet as well and is refused, not replaced.
    if (c >= 0x80 || kCodeAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
      return Error(kCodeCharacterMessage);
    }
    code.push_back(static_cast<char>(c));
  }
  if (code.size() != kCodeLength) return Error(kCodeLengthMessage);
  return code;
}

// Expects the normalised code, as a dash or small letter would give a different hash. The label
// differs from the one in pairMacKey, so the value the relay sees is not the MAC key of the same
// code.
std::string pairLookup(std::string_view code) {
  return hexLower(sha256("lumaro-v1/pair-lookup/" + std::string(code)));
}

std::string pairMacKey(std::string_view code) {
  return sha256("lumaro-v1/pair-mac/" + std::string(code));
}

// The first line names the side, so the MAC of one side can't be passed off as the other's. The
// name comes last, where a line break inside it can't shift the key.
std::string serverMacText(std::string_view serverKeyText, std::string_view serverName) {
  return "server\n" + std::string(serverKeyText) + "\n" + std::string(serverName);
}

std::string appMacText(std::string_view appKey, std::string_view appName) {
  return "app\n" + std::string(appKey) + "\n" + std::string(appName);
}

std::string hmacB64(std::string_view key, std::string_view message) {
  // Keys of any length: the generic HMAC-SHA-256 state hashes long keys first, as HMAC requires.
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytesOf(key), key.size());
  crypto_auth_hmacsha256_update(&state, bytesOf(message), message.size());
  unsigned char tag[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, tag);
  return base64Standard(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));
}

// ORs the differences of all byte pairs into one value, so a mismatch in the first byte costs as
// much as one in the last: 0x41 against 0x43 leaves 0x02, which later equal bytes can't clear.
// Only the length check returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string randomToken(std::size_t n) {
  requireRandomSource();
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return base64Encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string base64Standard(std::string_view bytes) {
  return base64Encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

Result<std::string> decodeBase64Standard(std::string_view text) {
  // Room for 3 bytes per 4 characters plus 3 spare: 44 characters reserve 36 bytes, of which a key
  // uses 32. The null end pointer makes libsodium refuse text it can't consume to the end, and the
  // null ignore list makes it refuse white space.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Error("illegal base64 data");
  }
  out.resize(length);
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  return hexLower(sha256(bytes));
}

std::string requestString(std::string_view path, std::int64_t unixTime, std::string_view nonce,
                          std::string_view body) {
  std::string out = "lumaro-v1\n";
  out.append(path);
  out += '\n';
  out += std::to_string(unixTime);
  out += '\n';
  out.append(nonce);
  out += '\n';
  out += sha256Hex(body);
  return out;
}

// The key is passed as a bare pointer and libsodium reads 64 bytes from it, so a shorter view must
// not get here.
std::string signDetached(std::string_view privateKey64, std::string_view message) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, bytesOf(message),
                       message.size(), bytesOf(privateKey64));
  return sig;
}

Result<SignedPayload> SignedPayload::parse(std::string_view json) {
  auto doc = parseJson(json);
  if (!doc) return doc.error();
  SignedPayload env;
  JsonFields fields(doc.value());
  fields.text("type", env.Type).text("p", env.P).text("sig", env.Sig);
  if (!fields.ok()) return fields.status().error();
  return env;
}

std::string SignedPayload::toJson() const {
  JsonWriter w;
  w.beginObject().member("type", Type).member("p", P).member("sig", Sig).endObject();
  return w.take();
}

Result<sdpMessage> sdpMessage::parse(std::string_view json) {
  auto doc = parseJson(json);
  if (!doc) return doc.error();
  sdpMessage msg;
  JsonFields fields(doc.value());
  fields.text("session", msg.Session).text("sdp", msg.SDP).integer("ts", msg.TS);
  if (!fields.ok()) return fields.status().error();
  return msg;
}

std::string sdpMessage::toJson() const {
  JsonWriter w;
  w.beginObject().member("session", Session).member("sdp", SDP).member("ts", TS).endObject();
  return w.take();
}

std::string errorMessageJson(std::string_view message, std::string_view session,
                             std::int64_t unixTime) {
  JsonWriter w;
  w.beginObject()
      .member("message", message)
      .member("session", session)
      .member("ts", unixTime)
      .endObject();
  return w.take();
}

// The label parts from a request's at the tenth character (a slash here, a line break in
// requestString), so a signature for one can't pass for the other under the same key.
std::string signalText(std::string_view p) {
  return "lumaro-v1/signal\n" + std::string(p);
}

Result<std::string> signPayload(std::string_view privateKey64, std::string_view type,
                                std::string_view innerJson) {
  SignedPayload env;
  env.Type = std::string(type);
  env.P = std::string(innerJson);
  env.Sig = base64Standard(signDetached(privateKey64, signalText(env.P)));
  return env.toJson();
}

Result<std::string> signPayload(std::string_view privateKey64, std::string_view type,
                                const sdpMessage& message) {
  return signPayload(privateKey64, type, message.toJson());
}

bool verifyPayload(std::string_view appKey, const SignedPayload& envelope) {
  auto key = decodeBase64Standard(appKey);
  auto sig = decodeBase64Standard(envelope.Sig);
  if (!key || !sig) return false;
  // libsodium reads 32 and 64 bytes from bare pointers, so both lengths are checked before the
  // call.
  if (key.value().size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (sig.value().size() != crypto_sign_BYTES) return false;
  const std::string text = signalText(envelope.P);
  return crypto_sign_verify_detached(bytesOf(sig.value()), bytesOf(text), text.size(),
                                     bytesOf(key.value())) == 0;
}

}  // namespace lumaro
