// The two text forms that log lines and messages share with the phone app's own code:
// double-quoted texts with escapes (%q) and durations with their unit (250ms, 1.204s, 1m2.5s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lumaro {

/** The text in double quotes: a backslash and a double quote are escaped with a backslash,
 *  \a \b \f \n \r \t \v are written as such, other control and non-printable characters as
 *  \xHH, \uHHHH or \UHHHHHHHH, and bytes that are not valid UTF-8 as \xHH. */
std::string quoteText(std::string_view text);

/** Like quoteText, for texts from outside (a phone, a file) that go into the log: at most
 *  `limit` bytes of `text` are quoted, cut at a character boundary, and "..." follows the closing
 *  quote when the text was longer. */
std::string quoteTextShort(std::string_view text, std::size_t limit = 64);

/** A duration with its unit: "0s", "1.5µs", "250ms", "1.204s", "1m2.5s", "2h0m0s". Trailing
 *  zeros of a fraction are dropped. */
std::string formatDuration(std::chrono::nanoseconds duration);

/** Rounds to the nearest millisecond (halves away from zero) first. */
std::string formatDurationMs(std::chrono::nanoseconds duration);

}  // namespace lumaro
