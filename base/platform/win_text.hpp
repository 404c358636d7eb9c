// Text conversions shared by the Windows platform files: UTF-8 inside the program, UTF-16 at
// the system's calls. Only *_win.cpp files include this header.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace lumaro::platform::win {

inline std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

inline std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

/** The `size` characters at `wide` as UTF-8 when every character is valid UTF-16 (no lone
 * surrogate, which NTFS names may hold); nullopt otherwise, since such a name would not come back
 * through `widen`. */
inline std::optional<std::string> narrowExactly(const wchar_t* wide, std::size_t size) {
  if (size == 0) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide,
                                         static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(size), text.data(),
                      length, nullptr, nullptr);
  return text;
}

/** The absolute form of the UTF-8 path `path` for the system's wide calls, with the "\\?\"
 *  prefix that lifts the 260-character limit (the prefix also turns off the system's own clean-up
 *  of "/", "." and "..", which GetFullPathNameW has done by then). Empty when the path can't be
 *  made absolute. */
inline std::wstring extendedPath(const std::string& path) {
  const std::wstring wide = widen(path);
  if (wide.empty()) return {};
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return {};
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return {};
  full.resize(written);
  if (full.rfind(L"\\\\.\\", 0) == 0) return full;                           // a device: \\.\NAME
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace lumaro::platform::win
