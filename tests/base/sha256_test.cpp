/*
 * Checks the SHA-256 code against fixed digests, against libsodium, across copied states, and one
 * compression function against the other. The hashing tests feed input through update() and
 * compare digest() with a value from a table or from sodiumDigest(). Random input comes from
 * randomBytes() with fixed seeds, so a failure repeats on the next run. The last test bypasses the
 * hash object and runs the block functions on raw state words.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

namespace lumaro {
namespace {

std::string hex(const Sha256::Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

Sha256::Digest sodiumDigest(const std::string& bytes) {
  Sha256::Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>(gen());
  return s;
}

TEST(Sha256Test, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 h;
    h.update(c.input);
    EXPECT_EQ(hex(h.digest()), c.digest) << c.input.size() << " bytes";
  }
}

// Every length around the block and padding boundaries, fed whole and in uneven pieces, against
// libsodium's implementation.
TEST(Sha256Test, MatchesReferenceForEveryLengthAndSplit) {
  // Padding adds a 0x80 byte and an 8-byte length, so 55 bytes still fit in one 64-byte block
  // while 56 need a second; going to 300 crosses that edge in several blocks.
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::string bytes = randomBytes(n, static_cast<unsigned>(n));
    const Sha256::Digest expected = sodiumDigest(bytes);
    Sha256 whole;
    whole.update(bytes);
    ASSERT_EQ(whole.digest(), expected) << n << " bytes at once";
    for (const std::size_t piece : {1u, 7u, 63u, 64u, 65u}) {
      Sha256 pieces;
      // substr() shortens the last piece: 65 bytes in pieces of 64 go in as 64 and 1. With n = 0
      // the loop body never runs, so digest() is taken without any update().
      for (std::size_t at = 0; at < n; at += piece)
        pieces.update(bytes.substr(at, piece));
      ASSERT_EQ(pieces.digest(), expected) << n << " bytes in pieces of " << piece;
    }
  }
}

// A copy of the state taken midway continues as the original would; asking for a digest leaves
// the state as it was.
TEST(Sha256Test, CopiedStateResumes) {
  const std::string bytes = randomBytes(10000, 7);
  Sha256 h;
  std::vector<Sha256> marks;
  for (std::size_t at = 0; at < bytes.size(); at += 999) {
    // Saved before the update, so marks[i] has taken in exactly i * 999 bytes, which is where the
    // resumed copy below picks up. The marks after the first fall inside a 64-byte block.
    marks.push_back(h);
    h.update(bytes.substr(at, 999));
    (void)h.digest();
  }
  ASSERT_EQ(h.digest(), sodiumDigest(bytes));
  for (std::size_t i = 0; i < marks.size(); ++i) {
    Sha256 resumed = marks[i];
    resumed.update(bytes.substr(i * 999));
    EXPECT_EQ(resumed.digest(), h.digest()) << "resumed at mark " << i;
  }
}

// Both compression functions on the same blocks, wherever the processor can run the
// accelerated one.
TEST(Sha256Test, AcceleratedRoundsMatchPortableOnes) {
  if (!Sha256::accelerated()) GTEST_SKIP() << "this processor has no SHA extensions";
  const std::string bytes = randomBytes(64 * 50, 11);
  for (std::size_t blocks = 1; blocks <= 50; blocks += 7) {
    // The starting state is arbitrary but must be equal in both arrays, since each call updates
    // its own in place.
    std::uint32_t portable[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint32_t accelerated[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    sha256_detail::compressPortable(portable, data, blocks);
    sha256_detail::compressAccelerated(accelerated, data, blocks);
    EXPECT_EQ(std::vector<std::uint32_t>(portable, portable + 8),
              std::vector<std::uint32_t>(accelerated, accelerated + 8))
        << blocks << " blocks";
  }
}

}  // namespace
}  // namespace lumaro
