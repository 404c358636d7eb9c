#include "peers/offer.hpp"

namespace lumaro {

OfferCheck checkOffer(const std::string& appKey, const std::string& session,
                      const SignedPayload& envelope, std::int64_t nowUnix) {
  if (!verifyPayload(appKey, envelope)) return {OfferCheck::kBadSignature, {}};
  auto offer = sdpMessage::parse(envelope.P);
  if (!offer || offer.value().Session != session) return {OfferCheck::kInvalid, {}};
  // Compared without subtracting, so that no time stamp can overflow the difference.
  const std::int64_t ts = offer.value().TS;
  if (ts < nowUnix - kOfferWindowSeconds || ts > nowUnix + kOfferWindowSeconds) {
    return {OfferCheck::kInvalid, {}};
  }
  return {OfferCheck::kAccepted, std::move(offer).value().SDP};
}

}  // namespace lumaro
