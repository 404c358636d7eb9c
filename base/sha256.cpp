/*
 * Hashes bytes with SHA-256 in 64-byte blocks. Input runs from update, through a holding buffer
 * where needed, into compress, which picks the portable rounds or the processor's SHA instructions
 * by one test at start-up. Both forms take and leave the state as eight words in the same order,
 * so either can continue the other's work. The running length also tells, by its remainder modulo
 * 64, how many buffered bytes are waiting. digest pads and finishes copies, which lets hashing go
 * on afterwards.
 */
#include "base/sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define LUMARO_SHA_NI 1
#endif

namespace lumaro {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: 0 would shift by 32, which is undefined here. The calls below use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

std::uint32_t loadBigEndian32(const std::uint8_t* p) {
  // Each byte is widened before its shift, as it would otherwise become a signed int. Bytes 01 02
  // 03 04 give 0x01020304 on any host.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool detectAcceleration() {
#ifdef LUMARO_SHA_NI
  unsigned int a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Both flags are taken from c now because the second query overwrites it.
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

// False until static initialisation reaches it, so hashing done by an earlier static initialiser
// takes the portable rounds, with the same result.
const bool kAccelerated = detectAcceleration();

void compress(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  if (kAccelerated) {
    sha256_detail::compressAccelerated(state, data, blocks);
  } else {
    sha256_detail::compressPortable(state, data, blocks);
  }
}

}  // namespace

namespace sha256_detail {

void compressPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t)
      w[t] = loadBigEndian32(data + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value, and e needs d before d
      // is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef LUMARO_SHA_NI
// The SHA extensions keep the state as two vectors, ABEF and CDGH, and do two rounds an
// instruction; the message schedule is four words a vector.
__attribute__((target("sha,ssse3,sse4.1"))) void compressAccelerated(std::uint32_t state[8],
                                                                     const std::uint8_t* data,
                                                                     std::size_t blocks) {
  // Reverses the bytes inside each 32-bit word, since the message is big-endian and these loads
  // are little-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // The low half of cdab and the high half of efgh make ABEF; the other two halves make CDGH.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      __m128i m;
      if (i < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                             byteSwap);
      } else {
        // w[i % 4] holds the words 16 back, w[(i + 1) % 4] 12 back, w[(i + 2) % 4] 8 back and
        // w[(i + 3) % 4] 4 back.
        m = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        // Adds the words 7 back, which straddle two vectors: for words 16 to 19 they are words 9
        // to 12, three from w[2] and one from w[3].
        m = _mm_add_epi32(m, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        // Comes last because the upper two new words depend on the lower two, which need their
        // other terms summed already.
        m = _mm_sha256msg2_epu32(m, w[(i + 3) & 3]);
      }
      w[i & 3] = m;
      __m128i k =
          _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
      // Two rounds turn the old ABEF into the new CDGH unchanged, so only the new ABEF is
      // computed, and it lands in cdgh. The names have swapped roles until the second call swaps
      // them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      // Brings the upper two words down, as the instruction reads only the low half of k.
      k = _mm_shuffle_epi32(k, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}
#else
// Keeps the name defined where the instructions can't be built; kAccelerated is false there, so
// compress doesn't call it.
void compressAccelerated(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  compressPortable(state, data, blocks);
}
#endif

}  // namespace sha256_detail

Sha256::Sha256() {
  // buffer_ stays unset: only its first length_ % 64 bytes are ever read, and length_ starts at 0.
  std::memcpy(state_, kInitial, sizeof state_);
}

bool Sha256::accelerated() {
  return kAccelerated;
}

void Sha256::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Taken before length_ grows, as it counts the bytes already in buffer_. With 60 waiting and 200
  // new bytes, 4 complete the buffer, 192 are hashed straight from the input and 4 are kept.
  std::size_t waiting = length_ % 64;
  length_ += size;
  if (waiting > 0) {
    const std::size_t take = std::min(size, 64 - waiting);
    std::memcpy(buffer_ + waiting, p, take);
    p += take;
    size -= take;
    waiting += take;
    if (waiting < 64) return;
    compress(state_, buffer_, 1);
  }
  if (size >= 64) {
    compress(state_, p, size / 64);
    p += size - size % 64;
    size %= 64;
  }
  if (size > 0) std::memcpy(buffer_, p, size);
}

Sha256::Digest Sha256::digest() const {
  std::uint32_t state[8];
  std::memcpy(state, state_, sizeof state);
  std::uint8_t tail[128] = {};
  const std::size_t waiting = length_ % 64;
  std::memcpy(tail, buffer_, waiting);
  // The marker fits, as waiting is at most 63. With 55 waiting, marker and length fill one block
  // exactly; 56 would need 65 bytes and so take two.
  tail[waiting] = 0x80;
  // The length in bits, big-endian, ends the last block; it takes a second block when fewer
  // than 8 bytes are left after the end marker.
  const std::size_t tailBlocks = waiting + 1 + 8 <= 64 ? 1 : 2;
  const std::uint64_t bits = length_ * 8;
  for (int i = 0; i < 8; ++i)
    tail[tailBlocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(state, tail, tailBlocks);
  Digest out{};
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
  }
  return out;
}

}  // namespace lumaro
