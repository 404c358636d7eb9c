// Whether a phone's "offer" envelope may be answered.
#pragma once

#include <cstdint>
#include <string>

#include "relay/identity.hpp"

namespace lumaro {

/** How far an offer's time stamp may lie from the server's clock, either way. */
inline constexpr std::int64_t kOfferWindowSeconds = 300;

struct OfferCheck {
  enum Outcome { kAccepted, kBadSignature, kInvalid } outcome;
  /** The offer's SDP text when accepted. */
  std::string sdp;
};

/** Checks, in this order: the signature by `appKey`, that "p" decodes as an offer naming
 *  `session` exactly, and that its time stamp lies within 300 s of `nowUnix`. */
OfferCheck checkOffer(const std::string& appKey, const std::string& session,
                      const SignedPayload& envelope, std::int64_t nowUnix);

}  // namespace lumaro
