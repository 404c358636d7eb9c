// Text for the manual pages, which both programs write from their option tables.
#pragma once

#include <string>
#include <string_view>

namespace lumaro {

/** `text` as roff text: backslashes and dashes escaped, a control character at the start of
 *  the line neutralised, and the ellipsis spelt out (not every formatter reads UTF-8). */
inline std::string roffText(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (text.compare(i, 3, "\xE2\x80\xA6") == 0) {
      out += "...";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

/** One option of a manual page's OPTIONS section: its name, its argument (empty for a switch),
 *  what it does and its default (empty when none is worth naming). */
inline std::string roffOption(std::string_view name, std::string_view argument,
                              std::string_view help, std::string_view defaultValue) {
  std::string out = ".TP\n.B \\-" + roffText(name);
  if (!argument.empty()) out += " \\fI" + roffText(argument) + "\\fR";
  out += "\n" + roffText(help);
  if (!defaultValue.empty()) out += " (default " + roffText(defaultValue) + ")";
  out += "\n";
  return out;
}

}  // namespace lumaro
