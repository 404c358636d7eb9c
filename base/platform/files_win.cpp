// Single files on Windows. Files are opened with every share mode, so other programs may
// rename or delete a song or a log while this program has it open. Paths reach the system in
// their "\\?\" form, without the 260-character limit.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/files.hpp"
#include "base/platform/process.hpp"
#include "base/platform/win_text.hpp"

namespace lumaro::platform {

namespace fs = std::filesystem;
using win::utf8;

namespace {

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

namespace {

/** `path` for the system's wide calls: absolute, in the "\\?\" form that has no length limit. */
std::wstring systemPath(const fs::path& path) {
  return win::extendedPath(utf8(path));
}

/** Creates the folder `wide` (a "\\?\" path) after its missing parents. */
DWORD createFolders(const std::wstring& wide) {
  if (CreateDirectoryW(wide.c_str(), nullptr)) return ERROR_SUCCESS;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return ERROR_SUCCESS;
  if (code != ERROR_PATH_NOT_FOUND) return code;
  const std::size_t separator = wide.find_last_of(L'\\');
  // The drive ("\\?\C:") or the share can't be created: give up there.
  if (separator == std::wstring::npos || separator <= 6) return code;
  code = createFolders(wide.substr(0, separator));
  if (code != ERROR_SUCCESS) return code;
  if (CreateDirectoryW(wide.c_str(), nullptr)) return ERROR_SUCCESS;
  code = GetLastError();
  return code == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : code;
}

}  // namespace

Status createPrivateDirectories(const fs::path& dir) {
  // Folders below the user's profile inherit an access list that only the user (and the
  // system's administrators) can read, which is what owner-only means on Windows.
  if (dir.empty()) return Status();
  const std::wstring wide = systemPath(dir);
  if (wide.empty()) return pathError("mkdir", dir, ERROR_INVALID_NAME);
  if (const DWORD code = createFolders(wide); code != ERROR_SUCCESS) {
    return pathError("mkdir", dir, code);
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return pathError("mkdir", dir, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return pathError("mkdir", dir, ERROR_DIRECTORY);
  }
  return Status();
}

// The longest pause between two tries at replacing a file that is open elsewhere; the pauses
// double from 1 ms up to it, about a second in all.
constexpr DWORD kReplacePauseMaxMs = 1024;

Status writeFileAtomically(const fs::path& path, std::string_view data) {
  bool given = false;
  return writeFileAtomically(path, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return data;
  });
}

Status writeFileAtomically(const fs::path& path, const std::function<std::string_view()>& next) {
  const fs::path temporary = fs::path(path.wstring() + L".tmp");
  const std::wstring wideTemporary = systemPath(temporary);
  const std::wstring widePath = systemPath(path);
  HANDLE handle = CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return pathError("open", temporary, GetLastError());
  for (std::string_view data = next(); !data.empty(); data = next()) {
    if (!writeAll(handle, data)) {
      const DWORD code = GetLastError();
      CloseHandle(handle);
      return pathError("write", temporary, code);
    }
  }
  if (!FlushFileBuffers(handle)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    return pathError("sync", temporary, code);
  }
  if (!CloseHandle(handle)) return pathError("close", temporary, GetLastError());
  // Replaces the old file in one step; write-through makes the rename itself durable. A file
  // that another program has open without sharing its deletion (a virus scanner, an indexer, a
  // backup, or a reader of our own) can't be replaced until it is closed, which is usually a
  // moment later: the rename is tried again for about a second.
  DWORD code = ERROR_SUCCESS;
  for (DWORD pauseMs = 1;; pauseMs = std::min<DWORD>(pauseMs * 2, kReplacePauseMaxMs)) {
    if (MoveFileExW(wideTemporary.c_str(), widePath.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Status();
    }
    code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        pauseMs == kReplacePauseMaxMs) {
      break;
    }
    Sleep(pauseMs);
  }
  DeleteFileW(wideTemporary.c_str());
  return pathError("rename", temporary, code);
}

Result<std::string> readWholeFile(const fs::path& path, std::size_t spareCapacity) {
  HANDLE handle = CreateFileW(systemPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return pathError("open", path, GetLastError());
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart) + spareCapacity);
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
  if (content.capacity() - content.size() < spareCapacity) {
    content.reserve(content.size() + spareCapacity);  // the file grew while it was read
  }
  return content;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool AppendFile::open(const fs::path& path) {
  // FILE_APPEND_DATA alone makes every write land at the end of the file in one piece, also
  // when another process appends to the same file.
  HANDLE handle = CreateFileW(systemPath(path).c_str(), FILE_APPEND_DATA,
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

Result<std::int64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const std::wstring wide = win::extendedPath(path);
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return pathError("stat", fs::path(win::widen(path)), GetLastError());
  }
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace {

/** The opened file's own path in the ordinary form (as resolveSymlinks gives it); empty when
 *  the system can't tell. */
std::wstring finalPathOf(HANDLE handle) {
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= final.size()) {
    final.resize(length);
    length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= final.size()) return {};
  final.resize(length);
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + final.substr(8);
  if (final.rfind(L"\\\\?\\", 0) == 0) return final.substr(4);
  return final;
}

bool sameFinalPath(const std::wstring& a, std::wstring b) {
  std::replace(b.begin(), b.end(), L'/', L'\\');
  return !a.empty() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                            static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<RandomAccessFile> RandomAccessFile::open(const std::string& path, Links links) {
  const std::wstring wide = win::extendedPath(path);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link as itself, to be refused below.
  HANDLE handle = CreateFileW(
      wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, links == Links::kFollow ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return pathError("open", fs::path(win::widen(path)), GetLastError());
  }
  LARGE_INTEGER size{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size) ||
      !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    return Error("open " + path + ": not a regular file");
  }
  // A link or junction put in the place of a folder on the way leads elsewhere: what was opened
  // must be the very file the resolved path names.
  if (links == Links::kRefuseAll && !sameFinalPath(finalPathOf(handle), win::widen(path))) {
    CloseHandle(handle);
    return Error("open " + path + ": reached through a link");
  }
  return RandomAccessFile(reinterpret_cast<std::intptr_t>(handle),
                          static_cast<std::int64_t>(size.QuadPart));
}

RandomAccessFile::~RandomAccessFile() {
  release();
}

void RandomAccessFile::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

std::size_t RandomAccessFile::readAt(void* buffer, std::size_t length, std::int64_t offset) const {
  if (handle_ == -1 || offset < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    // The position travels with each read, so readers never share a file pointer.
    OVERLAPPED at{};
    const std::uint64_t position = static_cast<std::uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), out + done, chunk, &got, &at) || got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

}  // namespace lumaro::platform
