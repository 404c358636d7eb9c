// Text helpers that work on Unicode characters (code points) of UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumaro {

inline constexpr char32_t kReplacementChar = 0xFFFD;

/** Decodes one character at `pos` and advances `pos`. A byte that does not start a valid
 *  UTF-8 sequence (overlong forms and surrogates included) decodes as U+FFFD and advances by
 *  one byte. */
char32_t decodeUtf8At(std::string_view text, std::size_t& pos);
/** Whether every byte of `text` belongs to a valid UTF-8 sequence. */
bool isValidUtf8(std::string_view text);
/** Decodes the whole text; each invalid byte becomes U+FFFD. */
std::u32string decodeUtf8(std::string_view text);
/** Replaces each invalid sequence of `text` with U+FFFD, as the Unicode Standard recommends (a
 *  maximal subpart, of one to three bytes, is one replacement): a byte that can't start a
 *  sequence, a lone continuation byte, and each byte of an overlong form, a surrogate or a
 *  character past U+10FFFF becomes one U+FFFD, and so does a sequence cut short by the end or
 *  by a byte that can't continue it. Valid text is left as it is. The number of replacements. */
std::size_t replaceInvalidUtf8(std::string& text);
void appendUtf8(std::string& out, char32_t c);
std::string encodeUtf8(std::u32string_view text);

/** White space as Unicode defines it: \t \n \v \f \r, space, U+0085, U+00A0 and the other
 *  space separators (category Zs), U+2028 and U+2029. */
bool isUnicodeSpace(char32_t c);
/** Removes leading and trailing Unicode white space. */
std::string trimSpace(std::string_view text);
/** Removes leading and trailing Unicode white space from a decoded text. */
std::u32string trimSpace(std::u32string_view text);

/** Simple (one-to-one) Unicode case mappings. */
char32_t toLowerChar(char32_t c);
char32_t toUpperChar(char32_t c);
/** Lower-cases every character; invalid bytes become U+FFFD. */
std::string toLowerText(std::string_view text);
/** Upper-cases the first character as a whole character (not just its first byte). */
std::string upperFirst(std::string_view text);

/** Whether Unicode considers the character printable (letters, marks, numbers, punctuation,
 *  symbols and the ASCII space). */
bool isPrintableChar(char32_t c);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

/** Lowercase hexadecimal digits of bytes. */
std::string hexLower(std::string_view bytes);

}  // namespace lumaro
