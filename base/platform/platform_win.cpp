// The platform layer on Windows: folders, names, files and the standard error stream.
// Start at log-on and the browser live in desktop_win.cpp.
//
// Paths reach the system as UTF-16 (the wide forms of the calls); texts leave this file as
// UTF-8, paths included, whatever the system's code page is.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/platform/platform.hpp"

namespace lumaro::platform {

namespace fs = std::filesystem;

namespace {

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                      nullptr, nullptr);
  return text;
}

/** An environment variable; empty when it is not set. */
std::wstring environmentValue(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

Error pathError(std::string_view op, const fs::path& path, DWORD code) {
  Error error(std::string(op) + " " + utf8(path) + ": " + systemErrorText(static_cast<int>(code)));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) error.kind = "not_found";
  return error;
}

bool writeAll(HANDLE handle, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, data.data(), chunk, &written, nullptr)) return false;
    data.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::filesystem::path userConfigDir() {
  // The roaming application-data folder, as the system announces it to every program.
  const std::wstring appData = environmentValue(L"APPDATA");
  if (appData.empty()) return {};
  return fs::path(appData);
}

std::filesystem::path homeDir() {
  const std::wstring profile = environmentValue(L"USERPROFILE");
  if (profile.empty()) return {};
  return fs::path(profile);
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);
  return narrow(name);
}

Result<std::filesystem::path> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return Error(systemErrorText(static_cast<int>(GetLastError())));
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    // Truncated: try again with more room.
    if (buffer.size() >= 32768) return Error("the program's path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::string systemErrorText(int code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "error " + std::to_string(code);
  std::string message = narrow(std::wstring(text, length));
  LocalFree(text);
  // The system's texts end in a full stop and a line break; this program's messages don't.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z')) {
    message[0] = static_cast<char>(message[0] + 32);
  }
  return message;
}

Status createPrivateDirectories(const fs::path& dir) {
  // Folders below the user's profile inherit an access list that only the user (and the
  // system's administrators) can read, which is what owner-only means on Windows.
  if (dir.empty()) return Status();
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (!built.has_relative_path()) continue;  // the drive or share itself
    if (!CreateDirectoryW(built.c_str(), nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS && code != ERROR_ACCESS_DENIED) {
        return pathError("mkdir", built, code);
      }
    }
  }
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return pathError("mkdir", dir, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return pathError("mkdir", dir, ERROR_DIRECTORY);
  }
  return Status();
}

Status writeFileAtomically(const fs::path& path, std::string_view data) {
  const fs::path temporary = fs::path(path.wstring() + L".tmp");
  HANDLE handle = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return pathError("open", temporary, GetLastError());
  if (!writeAll(handle, data)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return pathError("write", temporary, code);
  }
  if (!FlushFileBuffers(handle)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return pathError("sync", temporary, code);
  }
  if (!CloseHandle(handle)) return pathError("close", temporary, GetLastError());
  // Replaces the old file in one step; write-through makes the rename itself durable.
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return pathError("rename", temporary, GetLastError());
  }
  return Status();
}

Result<std::string> readWholeFile(const fs::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      return pathError("read", path, code);
    }
    if (got == 0) break;
    content.append(buffer.data(), got);
  }
  CloseHandle(handle);
  return content;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool AppendFile::open(const fs::path& path) {
  // FILE_APPEND_DATA alone makes every write land at the end of the file in one piece, also
  // when another process appends to the same file.
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return true;
}

bool AppendFile::write(std::string_view data) {
  if (handle_ == -1) return false;
  return writeAll(reinterpret_cast<HANDLE>(handle_), data);
}

void writeStandardError(std::string_view data) {
  // A program without a console has no standard error stream unless one was handed to it.
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  (void)writeAll(handle, data);
}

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
