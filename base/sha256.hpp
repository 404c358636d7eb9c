// SHA-256 whose state can be copied and resumed: a digest over a long sequence can keep its
// state at points along the way and later continue from the last point before a change,
// instead of hashing the whole sequence again.
//
// Uses the processor's SHA extensions where it has them (most x86-64 processors since 2017),
// about five times as fast as the portable rounds, which serve everywhere else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumaro {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  /** The digest of everything given so far. The state is left as it was, so that hashing may
   *  go on. */
  Digest digest() const;

  /** Whether the processor's SHA extensions are used. */
  static bool accelerated();

 private:
  std::uint32_t state_[8];
  std::uint64_t length_ = 0;  // bytes given so far
  std::uint8_t buffer_[64];   // the first length_ % 64 bytes are waiting for a whole block
};

namespace sha256_detail {
/** The compression function over `blocks` 64-byte blocks, in its two forms. */
void compressPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
/** Only where Sha256::accelerated() says so. */
void compressAccelerated(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks);
}  // namespace sha256_detail

}  // namespace lumaro
