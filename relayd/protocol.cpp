/*
 * Maps request paths to endpoints, checks and decodes signed requests, and writes refusals as
 * JSON. readEnvelope decodes the key and signature that signatureValid then verifies over the
 * body's text as received; readBody parses that text separately, because re-serialized JSON could
 * differ from the signed bytes. The envelope therefore has to be read first, and its body proves
 * nothing about the sender until the signature has been verified. No state is kept between calls;
 * the functions share just the constant endpoint table.
 */
#include "relayd/protocol.hpp"

#include <sodium.h>

#include <cstring>

#include "base/json_writer.hpp"
#include "relay/identity.hpp"

namespace lumaro::relayd {
namespace {

struct EndpointName {
  Endpoint endpoint;
  std::string_view path;
};

// signedPath indexes this table by the enumerator's value, so the rows must stay in the enum's
// order. A swapped pair would check signatures against the wrong path.
constexpr std::array<EndpointName, kEndpointCount> kEndpoints{{
    {Endpoint::serverJoin, "pair/join"},
    {Endpoint::serverUnpair, "unpair"},
    {Endpoint::serverPoll, "signal/poll"},
    {Endpoint::serverSend, "signal/send"},
    {Endpoint::phoneRegister, "phone/register"},
    {Endpoint::phonePoll, "phone/poll"},
    {Endpoint::phoneSend, "phone/send"},
    {Endpoint::phoneUnpair, "phone/unpair"},
}};

Refusal refusal(int status, std::string code, std::string message) {
  return Refusal{status, std::move(code), std::move(message), 0};
}

// The encoded length macro counts a terminating zero, hence the minus one: 32 bytes need 44
// characters and 64 bytes need 88.
bool decodeInto(std::string_view text, unsigned char* out, std::size_t size) {
  // The standard alphabet with "=" fill, exactly as both sides write keys and signatures.
  if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1)
    return false;
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // The length check is not enough, since 44 characters ending in "==" hold 31 bytes. And because
  // an end pointer is passed, libsodium reports where it stopped instead of failing on a foreign
  // character.
  return written == size && end == text.data() + text.size();
}

}  // namespace

std::string_view signedPath(Endpoint endpoint) {
  return kEndpoints[static_cast<std::size_t>(endpoint)].path;
}

// Depends on the enum's order: the server's endpoints come first and serverSend is the last of
// them.
bool isServerEndpoint(Endpoint endpoint) {
  return endpoint <= Endpoint::serverSend;
}

bool isPairingEndpoint(Endpoint endpoint) {
  return endpoint == Endpoint::serverJoin || endpoint == Endpoint::phoneRegister;
}

// "/lumaro/api/signal/poll.php" is cut to "signal/poll.php" and then to "signal/poll", the form
// the table holds. The base alone, or the base with just a slash after it, gives none.
std::optional<Endpoint> endpointOfPath(std::string_view path) {
  if (!path.starts_with(kApiBase) || path.size() <= kApiBase.size() + 1 ||
      path[kApiBase.size()] != '/')
    return std::nullopt;
  std::string_view rest = path.substr(kApiBase.size() + 1);
  bool php = rest.ends_with(".php");
  if (php) rest.remove_suffix(4);
  for (const auto& entry : kEndpoints) {
    if (entry.path != rest) continue;
    if (isServerEndpoint(entry.endpoint) && !php) return std::nullopt;
    return entry.endpoint;
  }
  return std::nullopt;
}

Refusal badRequest(std::string message) {
  return refusal(400, "bad_request", std::move(message));
}

// After a refusal `out` may be partly filled and must not be used. Missing or mistyped members
// answer 400; an undecodable key or signature and a stale time answer 401.
std::optional<Refusal> readEnvelope(std::string_view text, const ProtocolLimits& limits,
                                    std::int64_t nowSeconds, Envelope& out) {
  auto document = parseJson(text);
  if (!document) return badRequest("the request is not JSON");
  if (!document.value().is_object()) return badRequest("the request is not a JSON object");
  const Json& envelope = document.value();
  auto textMember = [&](const char* name, std::string& into) -> bool {
    auto it = envelope.find(name);
    if (it == envelope.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::string sig;
  if (!textMember("body", out.body)) return badRequest("missing or invalid \"body\"");
  if (!textMember("key", out.key)) return badRequest("missing or invalid \"key\"");
  if (!textMember("nonce", out.nonce)) return badRequest("missing or invalid \"nonce\"");
  if (!textMember("sig", sig)) return badRequest("missing or invalid \"sig\"");
  auto time = envelope.find("time");
  if (time == envelope.end() || !time->is_number_integer())
    return badRequest("missing or invalid \"time\"");
  // With a clock of 1000 and a window of 300, times from 700 to 1300 pass the check below, both
  // ends included.
  out.time = time->get<std::int64_t>();
  if (out.nonce.empty() || out.nonce.size() > limits.nonceBytes)
    return badRequest("the nonce must have 1 to 64 characters");
  if (!decodeInto(out.key, out.keyBytes.data(), out.keyBytes.size()))
    return refusal(401, "bad_key", "the key is not an Ed25519 public key");
  if (!decodeInto(sig, out.signature.data(), out.signature.size()))
    return refusal(401, "bad_signature", "the request signature is malformed");
  // Compared without subtraction: a hostile time near the integer limits must not overflow.
  if (out.time < nowSeconds - limits.windowSeconds || out.time > nowSeconds + limits.windowSeconds)
    return refusal(401, "stale", "the request time is too far from the relay's clock");
  return std::nullopt;
}

bool signatureValid(const Envelope& envelope, Endpoint endpoint) {
  // Built from the endpoint the caller passes, so a signature made for another path does not
  // verify.
  std::string message =
      requestString(signedPath(endpoint), envelope.time, envelope.nonce, envelope.body);
  return crypto_sign_verify_detached(envelope.signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), envelope.keyBytes.data()) == 0;
}

std::optional<Refusal> readBody(const Envelope& envelope, Json& out) {
  auto document = parseJson(envelope.body);
  if (!document) return badRequest("the request body is not JSON");
  if (!document.value().is_object()) return badRequest("the request body is not a JSON object");
  out = std::move(document.value());
  return std::nullopt;
}

std::string refusalJson(const Refusal& refusal) {
  std::string out = "{\"ok\":false,\"error\":";
  appendJsonString(out, refusal.code);
  out += ",\"message\":";
  appendJsonString(out, refusal.message);
  out += '}';
  return out;
}

bool isKeyText(std::string_view text) {
  std::array<unsigned char, 32> bytes{};
  return decodeInto(text, bytes.data(), bytes.size());
}

bool isLookup(std::string_view text) {
  // Uppercase digits are refused as well: a lookup is matched as text, where "A" and "a" differ.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace lumaro::relayd
