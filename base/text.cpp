/*
 * Decodes, repairs and encodes UTF-8, and builds trimming, casing and the printable test on top.
 * Most loops here step with decodeUtf8At, which moves pos by at least one byte, so they end, and
 * answers U+FFFD for a bad byte; appendUtf8 is the way back. replaceInvalidUtf8 has its own
 * checker because it counts a cut-off sequence as one error, where decodeUtf8At reports each byte.
 * ASCII is settled here, while the case and printability of other characters come from the
 * platform functions.
 */
#include "base/text.hpp"

#include <cstring>

#include "base/platform/unicode.hpp"

namespace lumaro {

// pos must lie inside text, as the first byte is read unchecked. For E2 82 AC, c goes from 2 to
// 0x82 to 0x20AC. pos moves only once the outcome is known, so a failure at a later byte still
// skips just the first.
char32_t decodeUtf8At(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t length;
  char32_t c;
  char32_t minimum;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  if (pos + length > text.size()) {
    ++pos;
    return kReplacementChar;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementChar;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Catches what the lead byte lets through: E0 80 80 gives 0, under the minimum of 0x800; ED A0
  // 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += length;
  return c;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    // A U+FFFD that is really in the text takes three bytes; an invalid byte decodes as one.
    if (decodeUtf8At(text, pos) == kReplacementChar && pos == at + 1) return false;
  }
  return true;
}

namespace {

/** The length of the valid sequence at `pos`, or 0 when there is none; `prefix` is then the
 *  length of its maximal subpart (at least 1). */
std::size_t validSequenceAt(std::string_view text, std::size_t pos, std::size_t& prefix) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t length = 0;
  // The range of the second byte (the later ones are always 0x80..0xBF), which rules out
  // overlong forms, surrogates and characters past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    prefix = 1;
    return 0;
  }
  // i ends as the count of bytes that fit. E2 82 41 stops at 2, so one replacement covers both
  // bytes; ED A0 80 stops at 1, and its other bytes then fail singly, making three.
  std::size_t i = 1;
  for (; i < length && pos + i < text.size(); ++i) {
    const unsigned char b = byte(pos + i);
    if (i == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
  }
  if (i == length) return length;
  prefix = i;
  return 0;
}

}  // namespace

std::size_t replaceInvalidUtf8(std::string& text) {
  std::size_t pos = 0;
  std::size_t prefix = 0;
  // Most files are valid throughout: nothing is copied until the first invalid sequence.
  for (std::size_t n; pos < text.size(); pos += n) {
    std::uint64_t eight = 0;
    if (text.size() - pos >= sizeof eight) {
      // Copied because pos may not be aligned. The mask tests the top bit of each byte, so byte
      // order doesn't matter.
      std::memcpy(&eight, text.data() + pos, sizeof eight);
      if ((eight & 0x8080808080808080ULL) == 0) {  // eight ASCII bytes
        n = sizeof eight;
        continue;
      }
    }
    n = validSequenceAt(text, pos, prefix);
    // Leaving here skips the loop's own step, so pos stays on the bad sequence for the second
    // loop.
    if (n == 0) break;
  }
  if (pos == text.size()) return 0;
  std::string out;
  // A replacement takes three bytes and may stand for only one, so the result can outgrow text;
  // the spare 16 cover at least eight of them.
  out.reserve(text.size() + 16);
  out.append(text, 0, pos);
  std::size_t replaced = 0;
  while (pos < text.size()) {
    const std::size_t n = validSequenceAt(text, pos, prefix);
    if (n == 0) {
      appendUtf8(out, kReplacementChar);
      ++replaced;
      pos += prefix;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  text = std::move(out);
  return replaced;
}

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();)
    out.push_back(decodeUtf8At(text, pos));
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  // Anything UTF-8 can't hold becomes U+FFFD, so a valid sequence is appended whatever c is.
  // U+20AC takes the three-byte branch and gives E2 82 AC.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text)
    appendUtf8(out, c);
  return out;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, just past this range, has no width and doesn't count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string trimSpace(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isUnicodeSpace(text[begin]))
    ++begin;
  while (end > begin && isUnicodeSpace(text[end - 1]))
    --end;
  return std::u32string(text.substr(begin, end - begin));
}

std::string trimSpace(std::string_view text) {
  // Work on byte offsets so that invalid bytes in the middle stay as they are.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const char32_t c = decodeUtf8At(text, next);
    if (!isUnicodeSpace(c)) break;
    begin = next;
  }
  // Found going forward, as a character can't be told from its last byte alone. end follows the
  // last non-space: for " a b " it goes 1, 2, 4, which leaves "a b". Text of spaces alone leaves
  // end at begin, hence an empty result.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const char32_t c = decodeUtf8At(text, pos);
    if (!isUnicodeSpace(c)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

char32_t toLowerChar(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return platform::lowerCaseChar(c);
}

char32_t toUpperChar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return platform::upperCaseChar(c);
}

std::string toLowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
      ++pos;
      continue;
    }
    // The result may differ in length from text: a stray byte becomes the three bytes of U+FFFD.
    appendUtf8(out, toLowerChar(decodeUtf8At(text, pos)));
  }
  return out;
}

std::string upperFirst(std::string_view text) {
  // decodeUtf8At reads a byte at once, so empty text must not reach it.
  if (text.empty()) return {};
  std::size_t pos = 0;
  const char32_t first = decodeUtf8At(text, pos);
  std::string out;
  appendUtf8(out, toUpperChar(first));
  out.append(text.substr(pos));
  return out;
}

bool isPrintableChar(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Refuses spaces such as U+00A0 whatever the platform's tables say; the ASCII space was accepted
  // above.
  if (isUnicodeSpace(c)) return false;
  return platform::isPrintableUnicode(c);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The sizes are compared first, since for a shorter text the subtraction would wrap round and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps b >> 4 within 0 to 15; a signed byte of 0x80 or more would give a negative
  // index. 0x9C gives 9, then c.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace lumaro
