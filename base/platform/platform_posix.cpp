/*
 * Answers the program's questions to a POSIX system through environment variables, /proc, the C
 * library's character tables and plain file descriptors. System calls that fail leave a code in
 * errno, which the file functions turn into an error naming the operation and the path, while
 * simpler queries return an empty value or false. Writing goes through one shared loop, used for
 * atomic replacement, appending and standard error alike. The only state kept between calls is the
 * character-table locale and the descriptor inside each AppendFile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "base/platform/platform.hpp"

namespace lumaro::platform {

namespace fs = std::filesystem;

std::filesystem::path userConfigDir() {
  // Only an absolute path counts; an empty or relative value falls through to the home folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const fs::path home = homeDir();
  if (home.empty()) return {};
  return home / ".config";
}

std::filesystem::path homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  return {};
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays out of the call's reach and remains zero, so the name is terminated even
  // if it was cut short.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(ec.message());
  return path;
}

namespace {

// The C.UTF-8 locale carries the C library's Unicode character tables; it is used through the
// *_l functions so that the program's global locale never matters.
locale_t unicodeLocale() {
  // Created once, on the first call, and kept until the program ends. It is null when the system
  // lacks this locale; the callers then return the character unchanged or call it unprintable.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

char32_t lowerCaseChar(char32_t c) {
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

char32_t upperCaseChar(char32_t c) {
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

bool isPrintableUnicode(char32_t c) {
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(0)) return false;
  return iswprint_l(static_cast<wint_t>(c), locale) != 0;
}

std::string systemErrorText(int code) {
  char buffer[256];
  // The GNU form returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message = text;
  // A capital followed by another capital is taken for an abbreviation and kept. "No such file"
  // becomes "no such file" ('N' is 78, plus 32 gives 'n', 110).
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message.size() > 1 && message[1] >= 'A' && message[1] <= 'Z')) {
    message[0] = static_cast<char>(message[0] + 32);
  }
  return message;
}

namespace {

Error pathError(std::string_view op, const fs::path& path, int code) {
  Error error(std::string(op) + " " + path.string() + ": " + systemErrorText(code));
  if (code == ENOENT) error.kind = "not_found";
  return error;
}

// A write may accept only part of the data, so the loop goes on with the rest. On false, errno
// still holds the reason for the caller.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status createPrivateDirectories(const fs::path& dir) {
  if (dir.empty()) return Status();
  std::string built;
  const std::string full = dir.string();
  std::size_t pos = 0;
  // Each pass makes one more level: "/a/b" gives an empty prefix, then "/a", then "/a/b". Levels
  // that already exist keep their permissions.
  while (pos <= full.size()) {
    std::size_t next = full.find('/', pos);
    if (next == std::string::npos) next = full.size();
    built = full.substr(0, next);
    pos = next + 1;
    if (built.empty()) continue;  // the root
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return pathError("mkdir", built, errno);
    }
  }
  // EEXIST is also reported for a plain file, so the final path must still prove to be a
  // directory.
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return pathError("mkdir", full, errno);
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", full, ENOTDIR);
  return Status();
}

Status writeFileAtomically(const fs::path& path, std::string_view data) {
  const fs::path temporary = fs::path(path.string() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", temporary, errno);
  if (!writeAll(fd, data)) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return pathError("write", temporary, code);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return pathError("sync", temporary, code);
  }
  if (::close(fd) != 0) return pathError("close", temporary, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return pathError("rename", temporary, errno);
  }
  // Make the rename itself durable.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Status();
}

Result<std::string> readWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string content;
  struct stat st {};
  // The size is only a hint to avoid regrowing; the loop reads until end of file, whatever was
  // reported.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return pathError("read", path, code);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

bool AppendFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The old file is closed only once the new one is open, so a failed open leaves the previous one
  // in use.
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = fd;
  return true;
}

bool AppendFile::write(std::string_view data) {
  if (handle_ == -1) return false;
  return writeAll(static_cast<int>(handle_), data);
}

void writeStandardError(std::string_view data) {
  (void)writeAll(STDERR_FILENO, data);
}

}  // namespace lumaro::platform
