/*
 * Builds the optional "ice_servers" member of an answer and vets STUN and TURN URLs.
 * writeIceServers appends to a JSON object its caller has already opened, and gets each TURN
 * credential from turnPassword at the moment of writing. Nothing is stored between calls: a
 * credential follows entirely from the secret, the key and the time passed in.
 */
#include "relayd/ice_servers.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "relay/identity.hpp"

namespace lumaro::relayd {

std::string turnPassword(std::string_view secret, std::string_view username) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest,
           &length) == nullptr) {
    // HMAC returns null on failure, and the caller then gets an empty password. On success
    // `length` is 20 for SHA-1, so the result has 28 base64 characters.
    return {};
  }
  return base64Standard(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void writeIceServers(JsonWriter& json, const IceSettings& settings, std::string_view key,
                     std::int64_t nowSeconds) {
  if (settings.empty()) return;
  json.key("ice_servers").beginArray();
  if (!settings.stunUrls.empty()) {
    json.beginObject().key("urls").beginArray();
    for (const auto& url : settings.stunUrls)
      json.value(url);
    json.endArray().endObject();
  }
  if (!settings.turnUrls.empty()) {
    // With nowSeconds 1700000000 and the default lifetime this gives "1700086400:KEY". The
    // password is computed over this exact string, so both must come from the same variable.
    const std::string username =
        std::to_string(nowSeconds + settings.credentialSeconds) + ":" + std::string(key);
    json.beginObject().key("urls").beginArray();
    for (const auto& url : settings.turnUrls)
      json.value(url);
    json.endArray()
        .key("username")
        .value(username)
        .key("credential")
        .value(turnPassword(settings.turnSecret, username))
        .endObject();
  }
  json.endArray();
}

bool isIceUrl(std::string_view url, bool turn) {
  static constexpr std::string_view kStun[] = {"stun:", "stuns:"};
  static constexpr std::string_view kTurn[] = {"turn:", "turns:"};
  for (std::string_view scheme : turn ? kTurn : kStun) {
    // The colon is part of the scheme, so "turns:host" cannot match "turn:" and the order of the
    // list doesn't matter.
    if (url.starts_with(scheme)) {
      const std::string_view rest = url.substr(scheme.size());
      return !rest.empty() && rest.front() != ':' && rest.front() != '?' &&
             rest.find_first_of(" \t\r\n\"@") == std::string_view::npos;
    }
  }
  return false;
}

}  // namespace lumaro::relayd
