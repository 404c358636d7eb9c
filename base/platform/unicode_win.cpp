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

char32_t lowerCaseChar(char32_t c) {
  return mapCase(c, LCMAP_LOWERCASE);
}

char32_t upperCaseChar(char32_t c) {
  return mapCase(c, LCMAP_UPPERCASE);
}

bool isPrintableUnicode(char32_t c) {
  const std::wstring in = utf16Of(c);
  WORD types[2] = {};
  if (!GetStringTypeW(CT_CTYPE1, in.data(), static_cast<int>(in.size()), types)) return false;
  return (types[0] & (C1_CNTRL | C1_DEFINED)) == C1_DEFINED &&
         (types[0] & (C1_ALPHA | C1_DIGIT | C1_PUNCT | C1_UPPER | C1_LOWER)) != 0;
}

}  // namespace lumaro::platform
