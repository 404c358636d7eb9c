// The server's identity and everything derived from it, pairing codes, and the signed envelope
// that carries messages between phone and server. Every byte string that is hashed, MACed or
// signed here is exactly what the phone app and the relay compute on their side.
//
// All functions are pure (apart from the clock and the random source) and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace lumaro {

/** The 32-byte public key inside a 64-byte Ed25519 private key (its last 32 bytes). */
std::string publicKeyOf(std::string_view privateKey64);
/** A public key in standard base64 with padding (44 characters). */
std::string publicKeyText(std::string_view publicKey32);
/** SHA-256 of the raw public key, first 16 bytes in lowercase hex (32 characters). */
std::string serverIDFromKey(std::string_view publicKey32);

inline constexpr const char* kCodeCharacterMessage =
    "the code has a character that isn't used in Lumaro codes";
inline constexpr const char* kCodeLengthMessage =
    "the code should be 16 characters, like 5R8W-3KDC-HN6V-2J9E";

/** The canonical 16-character form of a typed pairing code: upper-cased, without dashes and
 *  white space, I and L read as 1, O as 0. A character outside the code alphabet is reported
 *  before a wrong length. */
Result<std::string> normalizeCode(std::string_view typed);
/** The only form in which a code reaches the relay: hex SHA-256 of the labelled code. */
std::string pairLookup(std::string_view code);
/** The 32-byte key of the pairing MACs; it never leaves this computer. */
std::string pairMacKey(std::string_view code);
/** The MAC text of the server's side of a pairing. */
std::string serverMacText(std::string_view serverKeyText, std::string_view serverName);
/** The MAC text of the phone's side of a pairing. */
std::string appMacText(std::string_view appKey, std::string_view appName);
/** HMAC-SHA-256 of `message` under `key`, standard base64 with padding (44 characters). */
std::string hmacB64(std::string_view key, std::string_view message);
/** Byte-wise comparison whose time does not depend on where the texts differ. */
bool constantTimeEqual(std::string_view a, std::string_view b);

/** `n` bytes from the secure random source in URL-safe base64 without padding. Stops the
 *  program when the random source fails. */
std::string randomToken(std::size_t n);

std::string base64Standard(std::string_view bytes);
/** Decodes standard base64 with padding; nothing on malformed input. */
Result<std::string> decodeBase64Standard(std::string_view text);
/** Lowercase hex SHA-256 (64 characters). */
std::string sha256Hex(std::string_view bytes);

/** The text a relay request's signature covers: label, path, time, nonce and the hex SHA-256
 *  of the body, one per line. */
std::string requestString(std::string_view path, std::int64_t unixTime, std::string_view nonce,
                          std::string_view body);
/** Pure Ed25519 signature (64 bytes) of `message` with a 64-byte private key. */
std::string signDetached(std::string_view privateKey64, std::string_view message);

/** The signed envelope of messages between phone and server. The type is not signed; `P` is
 *  the inner message's JSON text, signed byte for byte as carried. */
struct SignedPayload {
  std::string Type;
  std::string P;
  std::string Sig;

  /** Reads an envelope; fails when the text is not a JSON object of text members. */
  static Result<SignedPayload> parse(std::string_view json);
  std::string toJson() const;
};

/** The inner message of "offer" and "answer". */
struct sdpMessage {
  std::string Session;
  std::string SDP;
  std::int64_t TS = 0;

  static Result<sdpMessage> parse(std::string_view json);
  std::string toJson() const;
};

/** The inner message of an "error" envelope: message, session and Unix time, in that order. */
std::string errorMessageJson(std::string_view message, std::string_view session,
                             std::int64_t unixTime);

/** The text an envelope's signature covers. */
std::string signalText(std::string_view p);
/** Signs `innerJson` (already written as compact JSON) and returns the envelope's JSON text. */
Result<std::string> signPayload(std::string_view privateKey64, std::string_view type,
                                std::string_view innerJson);
Result<std::string> signPayload(std::string_view privateKey64, std::string_view type,
                                const sdpMessage& message);
/** Whether the envelope's signature is valid for the app key. Never fails loudly: malformed
 *  keys and signatures are simply invalid. */
bool verifyPayload(std::string_view appKey, const SignedPayload& envelope);

}  // namespace lumaro
