// The relay's defences against a flood: token buckets (per key and per address prefix) and the
// memory of recent nonces per key, kept small because every installed server has one.
//
// Not thread-safe: the relay's event loop owns them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumaro::relayd {

/** A refill rate and a depth, in requests. */
struct Budget {
  double perSecond = 1;
  double burst = 1;
};

struct RateLimits {
  /** Every signed request of one key. A server polls about once every 3 to 15 seconds. */
  Budget key{5, 30};
  /** Every request from one address prefix (IPv4 /32, IPv6 /64): a household or an office. */
  Budget address{50, 300};
  /** Pairing registrations and joins, of one key and of one prefix: a person pairs rarely,
   *  and each try is a guess at a code. */
  Budget pairingKey{1.0 / 6, 5};
  Budget pairingAddress{0.5, 20};
};

class TokenBucket {
 public:
  /** Takes one token; when none is left, false and the whole seconds until one is. */
  bool take(std::int64_t nowMs, const Budget& budget, int* retryAfterSeconds);
  /** Whether the bucket is full again (and so may be forgotten). */
  bool full(std::int64_t nowMs, const Budget& budget) const;

 private:
  float tokens_ = -1;  // negative: never used, as if full
  std::int64_t lastMs_ = 0;
};

/** The nonces one key used within the time window, as 64-bit keyed hashes. */
class NonceMemory {
 public:
  /** Most nonces remembered per key: well above what its rate budget lets it send in a window. */
  static constexpr std::size_t kLimit = 4096;

  /** Whether the nonce was seen and has not expired. */
  bool seen(std::uint64_t hash, std::int64_t nowSeconds) const;
  /** Remembers the nonce until `untilSeconds`; false when the memory is full. */
  bool remember(std::uint64_t hash, std::int64_t untilSeconds, std::int64_t nowSeconds);
  void forgetExpired(std::int64_t nowSeconds);
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t hash;
    std::int64_t until;
  };
  std::vector<Entry> entries_;
};

/** A keyed 64-bit hash of a nonce (SipHash under a secret of the process), so that nobody can
 *  aim collisions at the nonces a key used. */
std::uint64_t nonceHash(std::string_view nonce);

/** An address prefix: IPv4 /32 or IPv6 /64 (IPv4-mapped IPv6 counts as IPv4). */
struct AddressPrefix {
  std::uint8_t family = 4;
  std::uint64_t bits = 0;

  friend bool operator==(const AddressPrefix&, const AddressPrefix&) = default;
};

struct AddressPrefixHash {
  std::size_t operator()(const AddressPrefix& prefix) const noexcept {
    return static_cast<std::size_t>(prefix.bits * 0x9E3779B97F4A7C15ull) ^ prefix.family;
  }
};

AddressPrefix prefixOfV4(std::array<unsigned char, 4> bytes);
AddressPrefix prefixOfV6(const std::array<unsigned char, 16>& bytes);

}  // namespace lumaro::relayd
