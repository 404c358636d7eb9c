// Which offers are answered: signature, session and the 300-second window.
#include <gtest/gtest.h>

#include "peers/offer.hpp"
#include "tests/peers/phone_keys.hpp"

namespace lumaro {
namespace {

using testing::AppKeys;
using testing::makeApp;

// Checks which offers `checkOffer` answers for a given public key, session and time. `offerFrom`
// signs the payload text with an app's private key, so a case can vary signer, session, time stamp
// or text and keep the rest valid. Each case is checked against the first app's key, session "s1"
// and a fixed `now`.
SignedPayload offerFrom(const AppKeys& app, const std::string& p) {
  return {"offer", p, base64Standard(signDetached(app.privateKey, signalText(p)))};
}

TEST(CheckOffer, AcceptsOnlySignedFreshOffersForTheSession) {
  const AppKeys phone = makeApp(1), other = makeApp(2);
  // A fixed time makes the window's edges exact: 1,799,999,700 and 1,800,000,300 are accepted, one
  // second further out is not. `INT64_MIN` is among the cases because a plain `now - ts` would
  // overflow on it.
  const std::int64_t now = 1'800'000'000;
  const auto p = [](const std::string& session, std::int64_t ts) {
    return sdpMessage{session, "v=0 offer", ts}.toJson();
  };
  struct Case {
    std::string name;
    SignedPayload envelope;
    OfferCheck::Outcome want;
  };
  SignedPayload tampered = offerFrom(phone, p("s1", now));
  // The text changes after it was signed, so the signature no longer matches; one flipped bit is
  // enough.
  tampered.P[tampered.P.size() - 2] ^= 1;
  SignedPayload retyped = offerFrom(phone, p("s1", now));
  retyped.Type = "answer";
  const Case cases[] = {
      {"fresh", offerFrom(phone, p("s1", now)), OfferCheck::kAccepted},
      {"300 s old", offerFrom(phone, p("s1", now - 300)), OfferCheck::kAccepted},
      {"300 s ahead", offerFrom(phone, p("s1", now + 300)), OfferCheck::kAccepted},
      {"type is not signed", retyped, OfferCheck::kAccepted},
      {"301 s old", offerFrom(phone, p("s1", now - 301)), OfferCheck::kInvalid},
      {"301 s ahead", offerFrom(phone, p("s1", now + 301)), OfferCheck::kInvalid},
      {"oldest time stamp", offerFrom(phone, p("s1", INT64_MIN)), OfferCheck::kInvalid},
      {"other session", offerFrom(phone, p("S1", now)), OfferCheck::kInvalid},
      {"not an offer", offerFrom(phone, R"({"session":"s1","ts":"now"})"), OfferCheck::kInvalid},
      {"not JSON", offerFrom(phone, "offer"), OfferCheck::kInvalid},
      {"signed by another key", offerFrom(other, p("s1", now)), OfferCheck::kBadSignature},
      {"p changed in transit", tampered, OfferCheck::kBadSignature},
      {"no signature", {"offer", p("s1", now), ""}, OfferCheck::kBadSignature},
  };
  for (const Case& c : cases) {
    const OfferCheck got = checkOffer(phone.publicText, "s1", c.envelope, now);
    EXPECT_EQ(got.outcome, c.want) << c.name;
    if (c.want == OfferCheck::kAccepted) {
      EXPECT_EQ(got.sdp, "v=0 offer") << c.name;
    }
  }
}

}  // namespace
}  // namespace lumaro
