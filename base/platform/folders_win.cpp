// Folders on Windows. The walk lists each folder with FindFirstFileExW, which hands over the
// size, the time and the attributes with every name (no call per file), asking for large
// batches. Paths reach the system in their "\\?\" form, so folders deeper than 260 characters
// are walked too; paths given back keep the caller's form, joined with "/".
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/platform/folders.hpp"
#include "base/platform/process.hpp"
#include "base/platform/win_text.hpp"

namespace lumaro::platform {

namespace {

Error systemError(std::string_view op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " + systemErrorText(static_cast<int>(code)));
}

struct FindCloser {
  void operator()(HANDLE h) const { FindClose(h); }
};
using FindHandle = std::unique_ptr<void, FindCloser>;

/** Opens the listing of `folder` (its "\\?\" form); the system's error code when it can't. */
std::pair<FindHandle, DWORD> openListing(const std::wstring& folder, WIN32_FIND_DATAW& data) {
  std::wstring pattern = folder;
  if (!pattern.empty() && pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  HANDLE handle = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, GetLastError()};
  return {FindHandle(handle), ERROR_SUCCESS};
}

bool isDotOrDotDot(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

static_assert(kWinAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(kWinAttributeDevice == FILE_ATTRIBUTE_DEVICE);
static_assert(kWinAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(IsReparseTagNameSurrogate(kWinReparseTagNameSurrogate) != 0 &&
              IsReparseTagNameSurrogate(~kWinReparseTagNameSurrogate) == 0);

ListedKind kindOf(const WIN32_FIND_DATAW& data) {
  return windowsListedKind(data.dwFileAttributes, data.dwReserved0);
}

/** Whether the walk leaves out a folder with this name and these attributes: the names of
 *  isLeftOutFolderName, and the system's own folders at a drive's top ("$RECYCLE.BIN", "System
 *  Volume Information"), hidden and marked as the system's. */
bool isLeftOutFolder(std::string_view utf8Name, DWORD attributes) {
  constexpr DWORD kHiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  return isLeftOutFolderName(utf8Name) || (attributes & kHiddenSystem) == kHiddenSystem;
}

std::int64_t unixSeconds(const FILETIME& time) {
  // 100-nanosecond steps since 1601-01-01 UTC; rounded down to whole seconds like st_mtim.
  constexpr std::int64_t kStepsPerSecond = 10'000'000;
  constexpr std::int64_t kEpochDifference = 11'644'473'600;  // seconds from 1601 to 1970
  const std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  std::int64_t seconds = steps / kStepsPerSecond;
  if (steps % kStepsPerSecond < 0) --seconds;
  return seconds - kEpochDifference;
}

/** Walks one folder. `wide` is its "\\?\" form; `full` and `rel` its UTF-8 paths. All three
 *  serve as buffers for the paths below and are restored on return. */
void walkFolder(std::wstring& wide, std::string& full, std::string& rel,
                const std::function<bool(std::string_view)>& wanted,
                const std::function<void(const WalkedFile&)>& found, WalkOutcome& outcome,
                bool descend) {
  WIN32_FIND_DATAW data{};
  auto [listing, code] = openListing(wide, data);
  if (!listing) {
    // An empty drive root has no entries at all, not even "." and "..".
    if (code != ERROR_FILE_NOT_FOUND) {
      ++outcome.unreadableFolders;
      if (rel.empty()) outcome.rootError = systemError("open", full, code);
    }
    return;
  }
  std::vector<std::pair<std::wstring, std::string>> folders;
  do {
    const wchar_t* name = data.cFileName;
    if (isDotOrDotDot(name)) continue;
    const std::optional<std::string> utf8 = win::narrowExactly(name, std::wcslen(name));
    if (!utf8) continue;  // could never be opened again by its UTF-8 name
    const ListedKind kind = kindOf(data);
    if (kind == ListedKind::Folder) {
      if (descend && !isLeftOutFolder(*utf8, data.dwFileAttributes)) {
        folders.emplace_back(name, *utf8);
      }
      continue;
    }
    if (kind != ListedKind::File) continue;
    if (!wanted(*utf8)) continue;
    const std::size_t relLength = rel.size();
    if (!rel.empty()) rel.push_back('/');
    rel.append(*utf8);
    WalkedFile file;
    file.folder = full;
    file.rel = rel;
    file.name = std::string_view(rel).substr(rel.size() - utf8->size());
    file.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                          data.nFileSizeLow);
    file.mtime = unixSeconds(data.ftLastWriteTime);
    found(file);
    rel.resize(relLength);
  } while (FindNextFileW(listing.get(), &data));
  // A listing that breaks off half-way counts like one that can't start; what was listed is
  // kept. For the root, that is a failure of the whole walk: its list is incomplete.
  if (const DWORD last = GetLastError(); last != ERROR_NO_MORE_FILES) {
    ++outcome.unreadableFolders;
    if (rel.empty()) outcome.rootError = systemError("list", full, last);
  }
  listing.reset();

  for (const auto& [wideName, name] : folders) {
    const std::size_t wideLength = wide.size();
    const std::size_t fullLength = full.size();
    const std::size_t relLength = rel.size();
    if (wide.back() != L'\\') wide.push_back(L'\\');
    wide.append(wideName);
    full.push_back('/');
    full.append(name);
    if (walkFolderFailsForTests(full)) {
      ++outcome.unreadableFolders;
    } else {
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      walkFolder(wide, full, rel, wanted, found, outcome, true);
    }
    wide.resize(wideLength);
    full.resize(fullLength);
    rel.resize(relLength);
  }
}

WalkOutcome walkFrom(const std::string& root, const std::function<bool(std::string_view)>& wanted,
                     const std::function<void(const WalkedFile&)>& found, bool descend) {
  WalkOutcome outcome;
  std::wstring wide = win::extendedPath(root);
  // The root itself may be a link to a folder; it is followed.
  const DWORD attributes =
      wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
  DWORD code = ERROR_SUCCESS;
  if (walkFolderFailsForTests(root)) {
    code = ERROR_ACCESS_DENIED;
  } else if (wide.empty()) {
    code = ERROR_INVALID_NAME;
  } else if (attributes == INVALID_FILE_ATTRIBUTES) {
    code = GetLastError();
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    code = ERROR_DIRECTORY;
  }
  if (code != ERROR_SUCCESS) {
    outcome.unreadableFolders = 1;
    outcome.rootError = systemError("open", root, code);
    return outcome;
  }
  std::string base = root;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\') &&
         base[base.size() - 2] != ':') {
    base.pop_back();
  }
  // "C:\" keeps its separator out of the joined paths: "C:" + "/" + name.
  if (base.size() == 3 && base[1] == ':') base.pop_back();
  std::string rel;
  walkFolder(wide, base, rel, wanted, found, outcome, descend);
  return outcome;
}

}  // namespace

WalkOutcome walkTree(const std::string& root, const std::function<bool(std::string_view)>& wanted,
                     const std::function<void(const WalkedFile&)>& found) {
  return walkFrom(root, wanted, found, true);
}

WalkOutcome walkFolderFiles(const std::string& folder,
                            const std::function<bool(std::string_view)>& wanted,
                            const std::function<void(const WalkedFile&)>& found) {
  return walkFrom(folder, wanted, found, false);
}

bool isFolder(const std::string& path) {
  if (path.empty()) return false;
  const std::wstring wide = win::extendedPath(path);
  if (wide.empty()) return false;
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder; without FILE_FLAG_OPEN_REPARSE_POINT a link is
  // followed to what it names.
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = GetFileInformationByHandle(handle, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(handle);
  return folder;
}

std::optional<std::vector<std::string>> listNonFolders(const std::string& dir) {
  const std::wstring wide = win::extendedPath(dir);
  if (wide.empty()) return std::nullopt;
  WIN32_FIND_DATAW data{};
  auto [listing, code] = openListing(wide, data);
  if (!listing) {
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();  // an empty drive
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    if (isDotOrDotDot(data.cFileName) || kindOf(data) == ListedKind::Folder) continue;
    if (auto name = win::narrowExactly(data.cFileName, std::wcslen(data.cFileName))) {
      names.push_back(std::move(*name));
    }
  } while (FindNextFileW(listing.get(), &data));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::vector<std::string>> listSubfolders(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  const std::wstring wide = win::extendedPath(dir);
  if (wide.empty()) return std::nullopt;
  WIN32_FIND_DATAW data{};
  auto [listing, code] = openListing(wide, data);
  if (!listing) {
    // An empty drive root has no entries at all, not even "." and "..".
    if (code == ERROR_FILE_NOT_FOUND && isFolder(dir)) return std::vector<std::string>();
    return std::nullopt;
  }
  std::vector<std::string> names;
  // A listing that breaks off half-way keeps what it listed.
  do {
    if (isDotOrDotDot(data.cFileName) || kindOf(data) != ListedKind::Folder) continue;
    if (auto name = win::narrowExactly(data.cFileName, std::wcslen(data.cFileName))) {
      names.push_back(std::move(*name));
    }
  } while (FindNextFileW(listing.get(), &data));
  return names;
}

bool folderHasEntries(const std::string& dir) {
  if (dir.empty()) return false;
  const std::wstring wide = win::extendedPath(dir);
  if (wide.empty()) return false;
  WIN32_FIND_DATAW data{};
  auto [listing, code] = openListing(wide, data);
  if (!listing) return false;
  do {
    if (!isDotOrDotDot(data.cFileName)) return true;
  } while (FindNextFileW(listing.get(), &data));
  return false;
}

bool isWalkedFolder(const std::string& root, std::string_view rel) {
  std::string path = root;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') &&
         path[path.size() - 2] != ':') {
    path.pop_back();
  }
  for (std::size_t start = 0; start < rel.size();) {
    const std::size_t slash = std::min(rel.find('/', start), rel.size());
    const std::string_view name = rel.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path.push_back('/');
    path.append(name);
    const std::wstring wide = win::extendedPath(path);
    // A folder that is gone has no attributes left: its name decides.
    const DWORD attributes =
        wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
    if (isLeftOutFolder(name, attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes)) {
      return false;
    }
  }
  return true;
}

bool isRelativePath(std::string_view rel) {
  if (rel.empty() || rel[0] == '/' || rel[0] == '\\') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  // A drive or volume name: "C:x" is relative to drive C's current folder, not to this one.
  const auto isAsciiLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  return !(rel.size() >= 2 && isAsciiLetter(rel[0]) && rel[1] == ':');
}

Result<std::string> resolveSymlinks(const std::string& path) {
  const std::wstring wide = win::extendedPath(path);
  if (wide.empty()) return systemError("lstat", path, ERROR_INVALID_NAME);
  HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return systemError("lstat", path, GetLastError());
  std::wstring final(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length >= final.size()) {
    final.resize(length);
    length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (length == 0 || length >= final.size()) return systemError("lstat", path, code);
  final.resize(length);
  // The system answers in the "\\?\" form; the program's paths are the ordinary ones.
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    final = L"\\\\" + final.substr(8);
  } else if (final.rfind(L"\\\\?\\", 0) == 0) {
    final = final.substr(4);
  }
  return win::narrow(final);
}

std::string mountTable() {
  return {};  // drives are found by their letters (desktop.hpp's driveRoots)
}

}  // namespace lumaro::platform
