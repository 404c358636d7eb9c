// Simple (one-to-one) Unicode case mappings and the printable test, from the system's own
// character tables. unicode_posix.cpp and unicode_win.cpp implement it. Callers handle ASCII
// themselves.
//
// All functions are safe to call from any thread.
#pragma once

namespace lumaro::platform {

char32_t lowerCaseChar(char32_t c);
char32_t upperCaseChar(char32_t c);
bool isPrintableUnicode(char32_t c);

}  // namespace lumaro::platform
