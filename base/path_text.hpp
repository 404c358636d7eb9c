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

}  // namespace lumaro
