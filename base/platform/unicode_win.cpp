// Unicode case mapping on Windows, from the system's invariant locale.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "base/platform/unicode.hpp"

namespace lumaro::platform {

namespace {

/** One character as UTF-16 (one unit, or a surrogate pair). */
std::wstring utf16Of(char32_t c) {
  if (c < 0x10000) return std::wstring(1, static_cast<wchar_t>(c));
  c -= 0x10000;
  return {static_cast<wchar_t>(0xD800 + (c >> 10)), static_cast<wchar_t>(0xDC00 + (c & 0x3FF))};
}

char32_t charOfUtf16(const std::wstring& text, char32_t fallback) {
  if (text.size() == 1) return text[0];
  if (text.size() == 2 && text[0] >= 0xD800 && text[0] < 0xDC00) {
    return 0x10000 + ((static_cast<char32_t>(text[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(text[1]) - 0xDC00);
  }
  return fallback;
}

char32_t mapCase(char32_t c, DWORD flags) {
  const std::wstring in = utf16Of(c);
  wchar_t out[4] = {};
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in.data(), static_cast<int>(in.size()),
                              out, 4, nullptr, nullptr, 0);
  if (n <= 0) return c;
  return charOfUtf16(std::wstring(out, static_cast<std::size_t>(n)), c);
}

}  // namespace

// Linguistic casing follows Unicode's case mappings (the dotless i upper-cases to I), as the
// POSIX twin's towupper does; without it the invariant locale leaves such letters alone.
char32_t lowerCaseChar(char32_t c) {
  return mapCase(c, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING);
}

char32_t upperCaseChar(char32_t c) {
  return mapCase(c, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING);
}

bool isPrintableUnicode(char32_t c) {
  // Letters, marks, digits, punctuation and symbols, and the ASCII space as the only space;
  // what the POSIX twin's iswprint says in the C.UTF-8 locale.
  if (c == U' ') return true;
  if (c >= 0x10000) {
    // The system's character types cover the first plane only. Beyond it: everything up to the
    // private-use planes, except the two non-characters at the end of each plane.
    return c < 0xF0000 && (c & 0xFFFE) != 0xFFFE;
  }
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type1 = 0;
  WORD type3 = 0;
  if (!GetStringTypeW(CT_CTYPE1, &unit, 1, &type1) ||
      !GetStringTypeW(CT_CTYPE3, &unit, 1, &type3)) {
    return false;
  }
  if ((type1 & C1_DEFINED) == 0 || (type1 & (C1_CNTRL | C1_SPACE)) != 0) return false;
  return (type1 & (C1_ALPHA | C1_DIGIT | C1_PUNCT | C1_UPPER | C1_LOWER)) != 0 ||
         (type3 & (C3_SYMBOL | C3_NONSPACING | C3_DIACRITIC | C3_VOWELMARK | C3_IDEOGRAPH |
                   C3_KATAKANA | C3_HIRAGANA | C3_ALPHA)) != 0;
}

}  // namespace lumaro::platform
