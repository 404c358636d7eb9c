/*
 * Turns texts and durations into the forms used in log lines and messages. quoteText walks the
 * bytes one decoded character at a time and either copies the character or writes an escape for
 * it; quoteTextShort picks a cut and hands the part before it to quoteText. formatDurationMs
 * likewise rounds first and leaves the writing to formatDuration, whose decimals come from
 * appendFraction. Nothing is kept between calls.
 */
#include "base/message_text.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace lumaro {

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = decodeUtf8At(text, pos);
    // A genuine U+FFFD in the text also decodes to kReplacementChar, but it takes the three bytes
    // EF BF BD and is handled like other characters below. Only a byte that failed to decode is
    // written here: 0xFF becomes \xff.
    if (c == kReplacementChar && pos - start == 1 && !(text.substr(start, 3) == "\xEF\xBF\xBD")) {
      const unsigned char b = static_cast<unsigned char>(text[start]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (isPrintableChar(c)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < ' ' || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(c >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4)
        out.push_back(kHex[(c >> shift) & 15]);
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^precision with the fraction's trailing zeros (and a bare dot) dropped.
void appendFraction(std::string& out, std::uint64_t v, int precision) {
  // Digits come off v from the right, and none is kept until the first nonzero one. With v = 1500
  // and precision 3, two zeros are skipped, 5 is kept and 1 is left as the whole part: 1.5.
  std::string digits;
  bool printing = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    printing = printing || digit != '0';
    if (printing) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  out += std::to_string(v);
  if (!digits.empty()) {
    out.push_back('.');
    out += digits;
  }
}

}  // namespace

std::string quoteTextShort(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return quoteText(text);
  // text[cut] is the first byte left out, and it exists because text is longer than limit. If a
  // two-byte character fills bytes 63 and 64, a limit of 64 moves cut back to 63.
  std::size_t cut = limit;
  // Step back over continuation bytes, so that a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return quoteText(text.substr(0, cut)) + "...";
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Unsigned so that the most negative value has a magnitude too.
  std::uint64_t u =
      negative ? std::uint64_t(0) - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      appendFraction(out, u, 3);
      out += "µs";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
  } else {
    const std::uint64_t totalSeconds = u / 1'000'000'000ULL;
    const std::uint64_t fraction = u % 1'000'000'000ULL;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = (totalSeconds / 60) % 60;
    const std::uint64_t seconds = totalSeconds % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Once there are hours, minutes are written even when 0, so 7200 s reads 2h0m0s.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // Seconds and remainder are joined again so that one call writes both: 62.5 s passes
    // 2'500'000'000 and gives 2.5 after the 1m.
    appendFraction(out, seconds * 1'000'000'000ULL + fraction, 9);
    out += "s";
  }
  return negative ? "-" + out : out;
}

std::string formatDurationMs(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  // Integer division drops the remainder towards zero, so half a millisecond is added to the
  // magnitude first: 1'500'000 ns gives 2 ms, and -1'500'000 ns gives -2 ms.
  const std::int64_t ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  return formatDuration(std::chrono::milliseconds(ms));
}

}  // namespace lumaro
