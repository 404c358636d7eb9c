// The relay client: every exchange with the relay goes through Call, which signs the request
// body with the server's identity key, posts it and turns the answer into success, a filled
// result record or an error whose text can be shown to the user unchanged.
//
// Thread safety: a Relay never changes after construction, so one may be used from several
// threads at once and copied freely. All Relays share the process's one connection pool
// (keep-alive connections, DNS and TLS session caches), so building a Relay per operation costs
// no new connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/json_reader.hpp"
#include "base/result.hpp"

namespace lumaro {

/** A failure the relay reported, or an answer that is not a relay answer. */
struct RelayError {
  int Status = 0;
  std::string Code;
  std::string Message;

  /** Message when there is one, otherwise "relay error <status> (<code>)". */
  std::string text() const;
};

inline constexpr const char* kRelayErrorKind = "relay";

class Relay {
 public:
  /** The longest a request may take, connecting and reading the answer included. */
  static constexpr std::chrono::milliseconds kRequestLimit{20000};
  /** At most this many bytes of an answer are read. */
  static constexpr std::size_t kAnswerLimit = 4'194'304;

  /** `baseUrl` loses every trailing "/"; `privateKey64` is the 64-byte Ed25519 key.
   *  `requestLimit` exists for tests; the program always uses the default. */
  Relay(std::string baseUrl, std::string privateKey64,
        std::chrono::milliseconds requestLimit = kRequestLimit);

  /** Reads the answer object into the caller's record; a failure is returned by Call. */
  using ResultReader = std::function<Status(const Json& answer)>;

  /** Posts the signed envelope of `bodyJson` to BaseURL + "/" + path + ".php". The caller's
   *  context ends the request early. On failure, when the relay answered (or the answer was
   *  not a relay answer), `relayError` (if given) receives the details; the returned Error then
   *  has the kind kRelayErrorKind and the RelayError's text. */
  Status Call(const Context& ctx, std::string_view path, std::string_view bodyJson,
              const ResultReader& result = {}, RelayError* relayError = nullptr) const;
  /** The same with a body of named text members, written with the names in byte order. */
  Status Call(const Context& ctx, std::string_view path,
              const std::map<std::string, std::string>& body, const ResultReader& result = {},
              RelayError* relayError = nullptr) const;

  /** The server's public key text (44 characters). */
  std::string publicKeyB64() const;

  const std::string BaseURL;
  const std::string Key;

 private:
  std::chrono::milliseconds requestLimit_;
};

/** The address a redirect target suggests as relay address: the target without its last path
 *  element and without a trailing "/pair", "/signal" or "/server". */
std::string shortenRedirectTarget(std::string_view target);

}  // namespace lumaro
