// Folders on POSIX systems: the walk works with file descriptors relative to their folder, so
// deep trees cost no repeated path lookups.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/platform/files.hpp"
#include "base/platform/folders.hpp"
#include "base/platform/process.hpp"

namespace lumaro::platform {

namespace {

Error systemError(std::string_view op, const std::string& path, int code) {
  return Error(std::string(op) + " " + path + ": " + systemErrorText(code));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/** Walks one folder (already opened as `dirFd`, which this call owns). `full` and `rel` are the
 *  folder's paths; they serve as buffers for the paths below and are restored on return. */
void walkFolder(int dirFd, std::string& full, std::string& rel,
                const std::function<bool(std::string_view)>& wanted,
                const std::function<void(const WalkedFile&)>& found, WalkOutcome& outcome,
                bool descend) {
  DirHandle dir(::fdopendir(dirFd));
  if (!dir) {
    ::close(dirFd);
    ++outcome.unreadableFolders;
    return;
  }
  std::vector<std::string> folders;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A listing that breaks off half-way counts like one that can't start; what was listed
      // is kept. For the root, that is a failure of the whole walk: its list is incomplete.
      if (const int code = errno; code != 0) {
        ++outcome.unreadableFolders;
        if (rel.empty()) outcome.rootError = systemError("list", full.empty() ? "/" : full, code);
      }
      break;
    }
    const char* name = entry->d_name;
    if (isDotOrDotDot(name)) continue;
    unsigned char type = entry->d_type;
    struct stat st {};
    bool haveStat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (descend && !isLeftOutFolderName(name)) folders.emplace_back(name);
      continue;
    }
    // Links, devices, FIFOs and sockets are never songs (a FIFO would block its reader).
    if (type != DT_REG) continue;
    if (!wanted(name)) continue;
    if (!haveStat && ::fstatat(::dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const std::size_t relLength = rel.size();
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    WalkedFile file;
    file.folder = full;
    file.rel = rel;
    file.name = std::string_view(rel).substr(rel.size() - std::strlen(name));
    file.size = static_cast<std::int64_t>(st.st_size);
    file.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    found(file);
    rel.resize(relLength);
  }
  const int parentFd = ::dirfd(dir.get());
  for (const std::string& name : folders) {
    const std::size_t fullLength = full.size();
    const std::size_t relLength = rel.size();
    full.push_back('/');
    full.append(name);
    const int child =
        walkFolderFailsForTests(full)
            ? -1
            : ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      walkFolder(child, full, rel, wanted, found, outcome, true);
    } else {
      ++outcome.unreadableFolders;
    }
    full.resize(fullLength);
    rel.resize(relLength);
  }
}

WalkOutcome walkFrom(const std::string& root, const std::function<bool(std::string_view)>& wanted,
                     const std::function<void(const WalkedFile&)>& found, bool descend) {
  WalkOutcome outcome;
  // The root itself may be a link to a folder; it is followed.
  const bool injected = walkFolderFailsForTests(root);
  const int fd = injected ? -1 : ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    outcome.unreadableFolders = 1;
    outcome.rootError = systemError("open", root, injected ? EACCES : errno);
    return outcome;
  }
  std::string base = root;
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  if (base == "/") base.clear();
  std::string rel;
  walkFolder(fd, base, rel, wanted, found, outcome, descend);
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
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
/** The names in `dir` of folders (`folders`) or of everything else, each entry judged by its own
 *  type, so that a link is never a folder. A listing that breaks off half-way keeps what it
 *  listed. */
std::optional<std::vector<std::string>> listByKind(const std::string& dir, bool folders) {
  if (dir.empty()) return std::nullopt;
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d.get())) {
    if (isDotOrDotDot(entry->d_name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if ((type == DT_DIR) == folders) names.emplace_back(entry->d_name);
  }
  return names;
}
}  // namespace

std::optional<std::vector<std::string>> listNonFolders(const std::string& dir) {
  auto names = listByKind(dir, false);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

std::optional<std::vector<std::string>> listSubfolders(const std::string& dir) {
  return listByKind(dir, true);
}

bool folderHasEntries(const std::string& dir) {
  if (dir.empty()) return false;
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return false;
  while (const dirent* entry = ::readdir(d.get())) {
    if (!isDotOrDotDot(entry->d_name)) return true;
  }
  return false;
}

bool isWalkedFolder(const std::string&, std::string_view rel) {
  // Only names decide here.
  for (std::size_t start = 0; start < rel.size();) {
    const std::size_t slash = std::min(rel.find('/', start), rel.size());
    if (isLeftOutFolderName(rel.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

bool isRelativePath(std::string_view rel) {
  return !rel.empty() && rel[0] != '/' && rel.find('\0') == std::string_view::npos;
}

Result<std::string> resolveSymlinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return systemError("lstat", path, errno);
  std::string out = resolved;
  std::free(resolved);
  return out;
}

std::string mountTable() {
  // Linux's own view of this process's mounts; other systems have no such file.
  Result<std::string> table = readWholeFile("/proc/self/mounts");
  return table.ok() ? std::move(table).value() : std::string();
}

}  // namespace lumaro::platform
