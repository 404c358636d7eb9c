/*
 * Limits how often a key or address may ask and recalls nonces already used. Buckets refill lazily
 * from the time passed between calls, so no timer is needed; times come from the caller. A nonce
 * is hashed with nonceHash, looked up with seen and then stored with remember, which doesn't look
 * for duplicates itself.
 */
#include "relayd/guard.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace lumaro::relayd {

bool TokenBucket::take(std::int64_t nowMs, const Budget& budget, int* retryAfterSeconds) {
  double tokens = tokens_ < 0 ? budget.burst : tokens_;
  // A clock that steps back adds no tokens, and lastMs_ never decreases, so the same stretch isn't
  // credited twice.
  if (tokens_ >= 0 && nowMs > lastMs_)
    tokens = std::min(budget.burst, tokens + (nowMs - lastMs_) / 1000.0 * budget.perSecond);
  lastMs_ = std::max(lastMs_, nowMs);
  if (tokens >= 1) {
    tokens_ = static_cast<float>(tokens - 1);
    return true;
  }
  tokens_ = static_cast<float>(tokens);
  if (retryAfterSeconds) {
    // At one token per 6 seconds and an empty bucket, wait is 6; float rounding to 6.0000002 would
    // otherwise be rounded up to 7.
    double wait = (1 - tokens) / budget.perSecond;
    // Tokens are kept as floats (the bucket is per key, and there are many keys): allow for
    // their rounding before rounding up.
    *retryAfterSeconds = std::max(1, static_cast<int>(std::ceil(wait - 1e-3)));
  }
  return false;
}

bool TokenBucket::full(std::int64_t nowMs, const Budget& budget) const {
  if (tokens_ < 0) return true;
  return tokens_ + (nowMs - lastMs_) / 1000.0 * budget.perSecond >= budget.burst;
}

bool NonceMemory::seen(std::uint64_t hash, std::int64_t nowSeconds) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.hash == hash && entry.until >= nowSeconds;
  });
}

bool NonceMemory::remember(std::uint64_t hash, std::int64_t untilSeconds, std::int64_t nowSeconds) {
  // Expired entries are cleared here only when space runs out. If none go, the new nonce is
  // refused, since dropping a live one would let it be used again.
  if (entries_.size() >= kLimit) forgetExpired(nowSeconds);
  if (entries_.size() >= kLimit) return false;
  entries_.push_back(Entry{hash, untilSeconds});
  return true;
}

void NonceMemory::forgetExpired(std::int64_t nowSeconds) {
  std::erase_if(entries_, [&](const Entry& entry) { return entry.until < nowSeconds; });
  if (entries_.empty()) {
    entries_.shrink_to_fit();
  } else if (entries_.capacity() > 4 * entries_.size() + 8) {
    entries_.shrink_to_fit();
  }
}

std::uint64_t nonceHash(std::string_view nonce) {
  static std::once_flag once;
  static unsigned char secret[crypto_shorthash_KEYBYTES];
  std::call_once(once, [] { randombytes_buf(secret, sizeof secret); });
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), secret);
  std::uint64_t hash;
  std::memcpy(&hash, out, sizeof hash);
  return hash;
}

AddressPrefix prefixOfV4(std::array<unsigned char, 4> bytes) {
  std::uint64_t bits = 0;
  for (unsigned char b : bytes)
    bits = bits << 8 | b;
  return AddressPrefix{4, bits};
}

AddressPrefix prefixOfV6(const std::array<unsigned char, 16>& bytes) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Without this, IPv4 clients in mapped form would all share the prefix 0, as their first 8 bytes
  // are zero.
  if (std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0)
    return prefixOfV4({bytes[12], bytes[13], bytes[14], bytes[15]});
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i)
    bits = bits << 8 | bytes[i];
  return AddressPrefix{6, bits};
}

}  // namespace lumaro::relayd
