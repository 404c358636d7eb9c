// Unicode case mapping on POSIX systems, from the C library's tables.
#include <locale.h>

#include <cwctype>

#include "base/platform/unicode.hpp"

namespace lumaro::platform {

namespace {

// The C.UTF-8 locale carries the C library's Unicode character tables; it is used through the
// *_l functions so that the program's global locale never matters.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

char32_t lowerCaseChar(char32_t c) {
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

char32_t upperCaseChar(char32_t c) {
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

bool isPrintableUnicode(char32_t c) {
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(0)) return false;
  return iswprint_l(static_cast<wint_t>(c), locale) != 0;
}

}  // namespace lumaro::platform
