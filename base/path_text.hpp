// Paths as the program's UTF-8 text and back. The narrow forms of std::filesystem::path (string(),
// a path made from a std::string) use the ANSI code page on Windows, which can't hold every name
// (a Japanese folder on a Western system); these use UTF-8 on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumaro {

inline std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path pathOfText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

/** The folder part of a path in the program's text: everything before the last separator,
 *  which is "/" or the system's own (a backslash on Windows, where resolved paths have it and
 *  paths joined by the program have "/"); "/" for a file at the top of a POSIX tree, "." for a
 *  bare name. */
inline std::string parentPathText(std::string_view path) {
  constexpr char kSeparators[] = {
      '/', static_cast<char>(std::filesystem::path::preferred_separator), '\0'};
  const std::size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace lumaro
