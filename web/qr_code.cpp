/*
 * Turns a text into a QR code and draws the result as SVG. encodeQr picks the smallest version
 * from 1 to 10 that holds the text at level M, or returns an error. dataBits packs the text into
 * codewords; codewords adds the Reed-Solomon bytes and interleaves the blocks. The Grid needs a
 * fixed order: function patterns first, because they reserve the modules that data and mask must
 * step around, then the data, then the mask with its format bits. qrSvg works from the finished
 * QrCode alone.
 */
#include "web/qr_code.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace lumaro {

namespace {

/** How version v (1 to 10) splits its codewords at level M. */
struct Blocks {
  int ecPerBlock;
  int shortBlocks;  // blocks of shortData data codewords
  int shortData;
  int longBlocks;  // blocks of shortData + 1
};
// Indexed by version, so row 0 is a dummy. Version 8 has 2 blocks of 38 and 2 of 39 data
// codewords, with 22 for correction apiece: 154 + 88 = 242.
constexpr std::array<Blocks, 11> kBlocksM = {{{0, 0, 0, 0},
                                              {10, 1, 16, 0},
                                              {16, 1, 28, 0},
                                              {26, 1, 44, 0},
                                              {18, 2, 32, 0},
                                              {24, 2, 43, 0},
                                              {16, 4, 27, 0},
                                              {18, 4, 31, 0},
                                              {22, 2, 38, 2},
                                              {22, 3, 36, 2},
                                              {26, 4, 43, 1}}};
constexpr int kMaxVersion = 10;

int dataCodewords(int version) {
  const Blocks& b = kBlocksM[static_cast<std::size_t>(version)];
  return b.shortBlocks * b.shortData + b.longBlocks * (b.shortData + 1);
}

// --- Reed-Solomon over GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 ---

std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
  unsigned product = 0;
  for (int i = 7; i >= 0; --i) {
    // The product is below 256 here, so product >> 7 is 0 or 1, and the XOR clears the ninth bit
    // the shift may produce: 0x80 doubles to 0x100, which becomes 0x1D.
    product = (product << 1) ^ ((product >> 7) * 0x11D);
    product ^= ((b >> i) & 1U) * a;
  }
  return static_cast<std::uint8_t>(product);
}

/** The generator of degree `degree`: the product of (x - 2^i) for i below degree, highest
 *  coefficient (1) left out. */
std::vector<std::uint8_t> generator(int degree) {
  std::vector<std::uint8_t> g(static_cast<std::size_t>(degree), 0);
  g.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    // Multiplies g by (x - root) in place. Going from the highest coefficient down, g[j + 1] still
    // has its old value when it is added. For degree 2, {0, 1} becomes {1, 1}, then with root 2
    // {3, 2}, meaning x^2 + 3x + 2.
    for (std::size_t j = 0; j < g.size(); ++j) {
      g[j] = gfMultiply(g[j], root);
      if (j + 1 < g.size()) g[j] ^= g[j + 1];
    }
    root = gfMultiply(root, 2);
  }
  return g;
}

std::vector<std::uint8_t> remainder(const std::vector<std::uint8_t>& data,
                                    const std::vector<std::uint8_t>& g) {
  std::vector<std::uint8_t> r(g.size(), 0);
  for (const std::uint8_t byte : data) {
    // One step of long division: factor is the leading term to cancel, read before the shift drops
    // it. The loop then subtracts factor times the rest of g.
    const std::uint8_t factor = byte ^ r.front();
    r.erase(r.begin());
    r.push_back(0);
    for (std::size_t i = 0; i < r.size(); ++i)
      r[i] ^= gfMultiply(g[i], factor);
  }
  return r;
}

// --- the module grid ---

class Grid {
 public:
  explicit Grid(int version)
      : version_(version),
        size_(17 + 4 * version),
        dark_(static_cast<std::size_t>(size_ * size_), false),
        reserved_(static_cast<std::size_t>(size_ * size_), false) {}

  int size() const { return size_; }
  bool dark(int x, int y) const { return dark_[index(x, y)]; }
  bool reserved(int x, int y) const { return reserved_[index(x, y)]; }
  void set(int x, int y, bool isDark) { dark_[index(x, y)] = isDark; }
  // Sets a module and reserves it, which keeps data and masking off it. A later call replaces the
  // colour, and the drawing order relies on that.
  void fixed(int x, int y, bool isDark) {
    set(x, y, isDark);
    reserved_[index(x, y)] = true;
  }
  void flip(int x, int y) { dark_[index(x, y)] = !dark_[index(x, y)]; }
  const std::vector<bool>& modules() const { return dark_; }

  void drawFunctionPatterns() {
    // Drawn across the full width first; the finders then overwrite both ends.
    for (int i = 0; i < size_; ++i) {  // timing patterns
      fixed(6, i, i % 2 == 0);
      fixed(i, 6, i % 2 == 0);
    }
    finder(3, 3);
    finder(size_ - 4, 3);
    finder(3, size_ - 4);
    const std::vector<int> centres = alignmentCentres();
    for (std::size_t i = 0; i < centres.size(); ++i) {
      for (std::size_t j = 0; j < centres.size(); ++j) {
        // Three corner combinations fall on finders. Two centres leave one alignment pattern,
        // three leave six.
        const bool onFinder = (i == 0 && j == 0) || (i == 0 && j + 1 == centres.size()) ||
                              (i + 1 == centres.size() && j == 0);
        if (!onFinder) alignment(centres[i], centres[j]);
      }
    }
    formatBits(0);  // reserves the areas; the real bits come with the mask
    versionBits();
  }

  /** The 15 format bits (level M, `mask`) in both of their places. */
  void formatBits(int mask) {
    const int data = (0 << 3) | mask;  // level M is 00
    // Ten division steps leave the 10 check bits. For mask 5, rem ends as 0xDC, so bits is 0x14DC
    // ^ 0x5412 = 0x40CE.
    int rem = data;
    for (int i = 0; i < 10; ++i)
      rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    // Without the XOR, level M with mask 0 would give 15 light modules.
    const int bits = ((data << 10) | rem) ^ 0x5412;
    const auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
    for (int i = 0; i <= 5; ++i)
      fixed(8, i, bit(i));
    fixed(8, 7, bit(6));
    fixed(8, 8, bit(7));
    fixed(7, 8, bit(8));
    for (int i = 9; i < 15; ++i)
      fixed(14 - i, 8, bit(i));
    for (int i = 0; i < 8; ++i)
      fixed(size_ - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i)
      fixed(8, size_ - 15 + i, bit(i));
    fixed(8, size_ - 8, true);  // the dark module
  }

  /** Puts the codewords in the modules no pattern holds, two columns at a time from the right,
   *  up and down in turn. */
  void placeCodewords(const std::vector<std::uint8_t>& codewords) {
    std::size_t i = 0;
    const std::size_t bits = codewords.size() * 8;
    for (int right = size_ - 1; right >= 1; right -= 2) {
      if (right == 6) right = 5;  // the vertical timing pattern
      for (int vert = 0; vert < size_; ++vert) {
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          // Testing right + 1 keeps the turns alternating across the step from 6 to 5, as both
          // values give downward. size_ - 1 is a multiple of 4, so the first pair runs upward.
          const bool upward = ((right + 1) & 2) == 0;
          const int y = upward ? size_ - 1 - vert : vert;
          if (reserved(x, y)) continue;
          // The highest bit of a codeword goes first. Leftover modules aren't reserved, so the
          // mask still applies to them: version 2 has 359 free modules for 44 * 8 = 352 bits.
          if (i < bits) set(x, y, ((codewords[i >> 3] >> (7 - (i & 7))) & 1) != 0);
          ++i;  // modules past the codewords stay light (remainder bits)
        }
      }
    }
  }

  // Flipping is its own inverse, so a second call with the same mask undoes the first. Must follow
  // placeCodewords, which overwrites modules.
  void applyMask(int mask) {
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        if (!reserved(x, y) && masked(mask, x, y)) flip(x, y);
      }
    }
  }

  /** The penalty by which the standard chooses among the eight masks. */
  long penalty() const {
    long total = 0;
    for (int pass = 0; pass < 2; ++pass) {  // rows, then columns
      for (int a = 0; a < size_; ++a) {
        int run = 0;
        bool last = false;
        std::uint32_t window = 0;  // the last 11 modules, for finder-like patterns
        for (int b = 0; b < size_; ++b) {
          const bool d = pass == 0 ? dark(b, a) : dark(a, b);
          if (b > 0 && d == last) {
            ++run;
            // A run of 5 costs 3 and each further module 1 more, so a run of 7 costs 5.
            if (run == 5) total += 3;
            if (run > 5) total += 1;
          } else {
            run = 1;
            last = d;
          }
          window = ((window << 1) | (d ? 1U : 0U)) & 0x7FF;
          // The patterns are 10111010000 and 00001011101. Before b reaches 10 the window still has
          // zeros that aren't modules, and a line starting with 1011101 would match by mistake.
          if (b >= 10 && (window == 0x5D0 || window == 0x05D)) total += 40;
        }
      }
    }
    for (int y = 0; y + 1 < size_; ++y) {
      for (int x = 0; x + 1 < size_; ++x) {
        const bool d = dark(x, y);
        if (d == dark(x + 1, y) && d == dark(x, y + 1) && d == dark(x + 1, y + 1)) total += 3;
      }
    }
    long darkCount = 0;
    for (const bool d : dark_)
      darkCount += d ? 1 : 0;
    const long all = static_cast<long>(dark_.size());
    // 10 points for each full 5 percent away from half dark: 250 dark of 441 gives 590 / 441 = 1,
    // so 10 points.
    total += 10 * (std::labs(darkCount * 20 - all * 10) / all);
    return total;
  }

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y * size_ + x); }

  static bool masked(int mask, int x, int y) {
    switch (mask) {
      case 0:
        return (x + y) % 2 == 0;
      case 1:
        return y % 2 == 0;
      case 2:
        return x % 3 == 0;
      case 3:
        return (x + y) % 3 == 0;
      case 4:
        return (x / 3 + y / 2) % 2 == 0;
      case 5:
        return x * y % 2 + x * y % 3 == 0;
      case 6:
        return (x * y % 2 + x * y % 3) % 2 == 0;
      default:
        return ((x + y) % 2 + x * y % 3) % 2 == 0;
    }
  }

  /** A finder pattern centred on (cx, cy), with its light separator. */
  void finder(int cx, int cy) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx;
        const int y = cy + dy;
        if (x < 0 || y < 0 || x >= size_ || y >= size_) continue;
        // The larger distance gives square rings: 0, 1 and 3 are dark, 2 and the separator 4
        // light.
        const int ring = std::max(std::abs(dx), std::abs(dy));
        fixed(x, y, ring != 2 && ring != 4);
      }
    }
  }

  void alignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx)
        fixed(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
    }
  }

  std::vector<int> alignmentCentres() const {
    if (version_ == 1) return {};
    // The last centre is the grid size less 7: version 2 is 25 wide, giving 18.
    static constexpr std::array<int, 11> kLast = {0, 0, 18, 22, 26, 30, 34, 38, 42, 46, 50};
    if (version_ < 7) return {6, kLast[static_cast<std::size_t>(version_)]};
    const int last = kLast[static_cast<std::size_t>(version_)];
    return {6, (6 + last) / 2, last};
  }

  // From version 7 on the grid carries its version: 6 bits, then 12 check bits. For version 7, rem
  // ends as 0xC94 and bits is 0x7C94.
  void versionBits() {
    if (version_ < 7) return;
    int rem = version_;
    for (int i = 0; i < 12; ++i)
      rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    const long bits = (static_cast<long>(version_) << 12) | rem;
    for (int i = 0; i < 18; ++i) {
      const bool d = ((bits >> i) & 1) != 0;
      // Fills two transposed blocks, just outside the separators of the top right and bottom left
      // finders.
      const int a = size_ - 11 + i % 3;
      const int b = i / 3;
      fixed(a, b, d);
      fixed(b, a, d);
    }
  }

  int version_;
  int size_;
  std::vector<bool> dark_;
  std::vector<bool> reserved_;
};

/** The data codewords: byte mode, the count, the bytes, the terminator and the padding. */
std::vector<std::uint8_t> dataBits(std::string_view text, int version) {
  // The text must already fit the version, as nothing here cuts it. "hi" at version 1 becomes 40
  // 26 86 90, then padding up to 16 bytes.
  std::vector<bool> bits;
  const auto put = [&bits](unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i)
      bits.push_back(((value >> i) & 1U) != 0);
  };
  put(0b0100, 4);
  // The count widens to 16 bits at version 10. encodeQr measures the text by the same rule, and
  // the two must agree.
  put(static_cast<unsigned>(text.size()), version < 10 ? 8 : 16);
  for (const char c : text)
    put(static_cast<unsigned char>(c), 8);
  const std::size_t capacity = static_cast<std::size_t>(dataCodewords(version)) * 8;
  for (int i = 0; i < 4 && bits.size() < capacity; ++i)
    bits.push_back(false);
  while (bits.size() % 8 != 0)
    bits.push_back(false);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j)
      byte = static_cast<std::uint8_t>((byte << 1) | (bits[i + j] ? 1 : 0));
    bytes.push_back(byte);
  }
  for (std::uint8_t pad = 0xEC; bytes.size() < capacity / 8; pad ^= 0xEC ^ 0x11)
    bytes.push_back(pad);
  return bytes;
}

/** The data split into blocks, each with its error correction, interleaved. */
std::vector<std::uint8_t> codewords(const std::vector<std::uint8_t>& data, int version) {
  // data must hold dataCodewords(version) bytes, because the blocks are cut from it without a
  // bounds check.
  const Blocks& b = kBlocksM[static_cast<std::size_t>(version)];
  const std::vector<std::uint8_t> g = generator(b.ecPerBlock);
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::vector<std::uint8_t>> ecs;
  std::size_t at = 0;
  for (int i = 0; i < b.shortBlocks + b.longBlocks; ++i) {
    const std::size_t n = static_cast<std::size_t>(b.shortData + (i < b.shortBlocks ? 0 : 1));
    blocks.emplace_back(data.begin() + static_cast<long>(at),
                        data.begin() + static_cast<long>(at + n));
    ecs.push_back(remainder(blocks.back(), g));
    at += n;
  }
  std::vector<std::uint8_t> out;
  // Runs one step past the short blocks to pick up the last byte of the long ones; the size check
  // skips the short blocks there.
  for (std::size_t i = 0; i <= static_cast<std::size_t>(b.shortData); ++i) {
    for (const auto& block : blocks) {
      if (i < block.size()) out.push_back(block[i]);
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(b.ecPerBlock); ++i) {
    for (const auto& ec : ecs)
      out.push_back(ec[i]);
  }
  return out;
}

}  // namespace

Result<QrCode> encodeQr(std::string_view text) {
  // The version limit is tested first, so the table isn't read past its last row. 14 bytes need 4
  // + 8 + 112 = 124 of version 1's 128 bits; 15 need 132 and move on to version 2.
  int version = 1;
  // 4 bits of mode, 8 or 16 of count, 8 per byte.
  while (version <= kMaxVersion &&
         4 + (version < 10 ? 8 : 16) + 8 * static_cast<long>(text.size()) >
             8L * dataCodewords(version)) {
    ++version;
  }
  if (version > kMaxVersion) {
    return Error("the text is too long for a QR code (" + std::to_string(text.size()) +
                 " bytes; at most 213)");
  }
  Grid grid(version);
  grid.drawFunctionPatterns();
  grid.placeCodewords(codewords(dataBits(text, version), version));
  int best = 0;
  long bestPenalty = std::numeric_limits<long>::max();
  for (int mask = 0; mask < 8; ++mask) {
    // Works on a copy, so the masks don't pile up. The format bits go in before scoring because
    // they count towards the penalty.
    Grid tried = grid;
    tried.applyMask(mask);
    tried.formatBits(mask);
    // Strictly less, so on a tie the lower mask number stays.
    if (const long p = tried.penalty(); p < bestPenalty) {
      best = mask;
      bestPenalty = p;
    }
  }
  grid.applyMask(best);
  grid.formatBits(best);
  QrCode code;
  code.version = version;
  code.size = grid.size();
  code.mask = best;
  code.dark = grid.modules();
  return code;
}

std::string qrSvg(const QrCode& code) {
  // Leaves a light margin of four modules on each side, which the + 4 below matches: 21 modules
  // give a side of 29.
  const int side = code.size + 8;
  std::string path;
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (code.at(x, y))
        path += "M" + std::to_string(x + 4) + "," + std::to_string(y + 4) + "h1v1h-1z";
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(side) + " " +
         std::to_string(side) + "\" shape-rendering=\"crispEdges\"><rect width=\"" +
         std::to_string(side) + "\" height=\"" + std::to_string(side) +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace lumaro
