// The relay's wire protocol: its endpoints, the signed request envelope both sides send, the
// limits of what they may send, and the error answers (docs/relay-protocol.md).
//
// Pure functions; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"

namespace lumaro::relayd {

/** Every endpoint the relay answers with a signed request. */
enum class Endpoint : std::uint8_t {
  serverJoin,
  serverUnpair,
  serverPoll,
  serverSend,
  phoneRegister,
  phonePoll,
  phoneSend,
  phoneUnpair,
};
inline constexpr std::size_t kEndpointCount = 8;

/** The path a request's signature covers ("signal/poll", "phone/poll", ...). */
std::string_view signedPath(Endpoint endpoint);
/** Whether the endpoint belongs to the server's side. */
bool isServerEndpoint(Endpoint endpoint);
/** Pairing registrations and joins: the endpoints with the stricter budget. */
bool isPairingEndpoint(Endpoint endpoint);

/** The endpoint of a URL path below the API's base ("/lumaro/api/signal/poll.php"), or none.
 *  The server's endpoints end in ".php"; on the phone's side it is optional. */
std::optional<Endpoint> endpointOfPath(std::string_view path);

inline constexpr std::string_view kApiBase = "/lumaro/api";

struct ProtocolLimits {
  std::size_t bodyBytes = 64 * 1024;  // a whole request as posted
  std::size_t payloadBytes = 48 * 1024;
  std::size_t sessionBytes = 128;
  std::size_t nameBytes = 256;
  std::size_t nonceBytes = 64;
  /** How far a request's time may be from the relay's clock, either way. */
  std::int64_t windowSeconds = 300;
  /** The longest a poll is held. The server gives up on a poll after 20 s. */
  int holdSeconds = 15;
};

/** A request the relay refuses: the HTTP status, the error code and a sentence for the user. */
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
  /** Seconds for the Retry-After header (429 and 503 only); 0 leaves it out. */
  int retryAfter = 0;
};

Refusal badRequest(std::string message);

/** A request envelope whose form has been checked; the signature not yet. */
struct Envelope {
  std::string body;  // the body's JSON text, exactly as signed
  std::string key;   // the sender's key text
  std::array<unsigned char, 32> keyBytes{};
  std::array<unsigned char, 64> signature{};
  std::string nonce;
  std::int64_t time = 0;
};

/** Reads an envelope and checks its form and its time against `nowSeconds`. */
std::optional<Refusal> readEnvelope(std::string_view text, const ProtocolLimits& limits,
                                    std::int64_t nowSeconds, Envelope& out);
/** Whether the signature covers the request string of `endpoint` (pure Ed25519). */
bool signatureValid(const Envelope& envelope, Endpoint endpoint);

/** The body of a checked envelope as a JSON object; a refusal when it is not one. */
std::optional<Refusal> readBody(const Envelope& envelope, Json& out);

/** {"ok":false,"error":CODE,"message":TEXT} */
std::string refusalJson(const Refusal& refusal);

/** Whether the text is a key text: standard base64 of exactly 32 bytes (44 characters). */
bool isKeyText(std::string_view text);
/** Whether the text is a pairing lookup value: 64 lowercase hex digits. */
bool isLookup(std::string_view text);

}  // namespace lumaro::relayd
