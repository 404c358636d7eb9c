// Key pairs of simulated phone apps, for tests of signed offers.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "relay/identity.hpp"

namespace lumaro::testing {

struct AppKeys {
  std::string privateKey;  // 64 bytes
  std::string publicText;  // the public key as the relay and the server write it
};

/** The same key pair for the same `fill` every time. */
inline AppKeys makeApp(unsigned char fill) {
  unsigned char seed[32], pk[32], sk[64];
  std::fill(std::begin(seed), std::end(seed), fill);
  crypto_sign_seed_keypair(pk, sk, seed);
  return {std::string(reinterpret_cast<char*>(sk), 64),
          publicKeyText(std::string(reinterpret_cast<char*>(pk), 32))};
}

}  // namespace lumaro::testing
