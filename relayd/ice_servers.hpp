// The STUN and TURN servers the relay hands to servers and phones in its answers, with
// short-lived TURN credentials in the TURN REST form that coturn checks with
// `use-auth-secret`: the user name is "EXPIRY:KEY" (EXPIRY in Unix seconds, KEY the requester's
// key text), the password the standard base64 of HMAC-SHA1(secret, user name). The TURN server
// needs nothing but the secret: it recomputes the password and refuses a user name whose time
// has passed.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"

namespace lumaro::relayd {

struct IceSettings {
  /** "stun:HOST:PORT" URLs, handed out as one entry without credentials. */
  std::vector<std::string> stunUrls;
  /** "turn:HOST:PORT?transport=udp" URLs of one TURN service that shares `turnSecret`. */
  std::vector<std::string> turnUrls;
  std::string turnSecret;
  /** How long a TURN user name is valid after the answer that carries it. An allocation is
   *  refreshed with the same credentials, so this bounds how long one connection may be relayed. */
  std::int64_t credentialSeconds = 86'400;

  bool empty() const { return stunUrls.empty() && turnUrls.empty(); }
};

/** The TURN REST password of `username`: base64(HMAC-SHA1(secret, username)). */
std::string turnPassword(std::string_view secret, std::string_view username);

/** Writes the "ice_servers" member for the requester `key` at `nowSeconds`: a list of
 *  {"urls"} and {"urls", "username", "credential"} objects, the form a browser's RTCIceServer
 *  takes. Writes nothing when no server is configured. */
void writeIceServers(JsonWriter& json, const IceSettings& settings, std::string_view key,
                     std::int64_t nowSeconds);

/** Whether `url` is a STUN URL ("stun:" or "stuns:" and a host) or, for `turn`, a TURN URL
 *  ("turn:" or "turns:" and a host). */
bool isIceUrl(std::string_view url, bool turn);

}  // namespace lumaro::relayd
