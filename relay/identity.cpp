#include "relay/identity.hpp"

#include <sodium.h>

#include "app/text.hpp"

namespace lumaro {

std::string publicKeyOf(std::string_view privateKey64) {
  return std::string(privateKey64.substr(32, 32));
}

std::string publicKeyText(std::string_view publicKey32) {
  std::string out(sodium_base64_ENCODED_LEN(publicKey32.size(), sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(publicKey32.data()), publicKey32.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string serverIDFromKey(std::string_view publicKey32) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(publicKey32.data()),
                     publicKey32.size());
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

}  // namespace lumaro
