// Single files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/platform/files.hpp"
#include "base/platform/process.hpp"

namespace lumaro::platform {

namespace fs = std::filesystem;

namespace {

// The errno value comes in as `code` because callers often have to close a descriptor first, and
// close may overwrite errno. Only ENOENT sets the kind "not_found"; other failures are told apart
// by their text alone.
Error pathError(std::string_view op, const fs::path& path, int code) {
  Error error(std::string(op) + " " + path.string() + ": " + systemErrorText(code));
  if (code == ENOENT) error.kind = "not_found";
  return error;
}

// write may take only part of the data, so the loop goes on with what is left, and a call
// interrupted by a signal is repeated. On false, errno still holds the reason, which
// writeFileAtomically reads at once.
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
  // Each round makes one longer prefix: "/a/b" gives an empty prefix, which is skipped, then "/a",
  // then "/a/b". Parents thus exist before their children. A folder that is already there keeps
  // its permissions, as 0700 applies only to those created here.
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
  // mkdir reports EEXIST for a plain file of that name too, so the loop alone doesn't prove that
  // `full` is a folder.
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return pathError("mkdir", full, errno);
  if (!S_ISDIR(st.st_mode)) return pathError("mkdir", full, ENOTDIR);
  return Status();
}

Status writeFileAtomically(const fs::path& path, std::string_view data) {
  // Hands out `data` on the first call and an empty piece on the second, which ends the loop in
  // the other overload. Empty data ends it at once and leaves an empty file.
  bool given = false;
  return writeFileAtomically(path, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return data;
  });
}

Status writeFileAtomically(const fs::path& path, const std::function<std::string_view()>& next) {
  // The temporary file lies in the target's own folder because rename can't move a file across
  // file systems. O_TRUNC clears what an interrupted earlier write may have left there.
  const fs::path temporary = fs::path(path.string() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", temporary, errno);
  // The first empty piece ends the document, and what was written so far then replaces the old
  // file, so `next` must not return an empty piece in the middle.
  for (std::string_view data = next(); !data.empty(); data = next()) {
    if (!writeAll(fd, data)) {
      const int code = errno;
      ::close(fd);
      return pathError("write", temporary, code);
    }
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete content. Up to the rename, every failure returns with the old file untouched.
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
  // The new content is already in place here, so a folder that can't be opened or synced doesn't
  // turn the result into a failure.
  if (const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Status();
}

Result<std::string> readWholeFile(const fs::path& path, std::size_t spareCapacity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string content;
  struct stat st {};
  // The size only serves to reserve memory in advance. The loop below reads until read returns 0,
  // so a wrong or zero size costs reallocations but no content.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<size_t>(st.st_size) + spareCapacity);
  }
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
  if (content.capacity() - content.size() < spareCapacity) {
    content.reserve(content.size() + spareCapacity);  // the file grew while it was read
  }
  return content;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

bool AppendFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The old descriptor is closed only after the new open succeeded, so a failed call leaves the
  // object writing to its previous file.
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

Result<std::int64_t> fileSize(const std::string& path) {
  // stat doesn't check the type: a folder gives a size here too, unlike RandomAccessFile::open,
  // which refuses it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  return static_cast<std::int64_t>(st.st_size);
}

namespace {

/** Opens the absolute, link-free `path` one step at a time, each step with O_NOFOLLOW, so that
 *  no link met on the way is followed: -1 with errno set otherwise (ELOOP or ENOTDIR for a link).
 */
int openWithoutLinks(const std::string& path, int flags) {
  if (path.empty() || path[0] != '/') {
    errno = EINVAL;
    return -1;
  }
#ifdef O_PATH
  // Folders on the way need only be searchable, as for an ordinary open.
  constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  // O_NOFOLLOW guards only the last part of a path, hence the walk: for "/music/a.flac", "music"
  // is opened relative to "/" and "a.flac" relative to the folder just opened. Swapping an earlier
  // folder meanwhile can't redirect the later steps.
  int dir = ::open("/", kStepFlags);
  if (dir < 0) return -1;
  std::size_t start = 1;
  for (;;) {
    while (start < path.size() && path[start] == '/')
      ++start;
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    std::size_t next = end;
    while (next < path.size() && path[next] == '/')
      ++next;
    // Separators after the part are already skipped, so in "/music/" the part "music" counts as
    // the last one and is opened with the caller's flags.
    const bool last = next >= path.size();
    // A resolved path has no "." or ".." (".." would step back past a checked folder).
    if (part == "." || part == ".." || (part.empty() && !last)) {
      ::close(dir);
      errno = EINVAL;
      return -1;
    }
    if (part.empty()) return dir;  // the path names a folder ("/" or a trailing slash)
    const int child = ::openat(dir, part.c_str(), last ? flags | O_NOFOLLOW : kStepFlags);
    // Saved before the close below, which may change errno; the caller builds its error from it.
    // The parent is no longer needed once the child is open or has failed.
    const int code = errno;
    ::close(dir);
    if (child < 0) {
      errno = code;
      return -1;
    }
    if (last) return child;
    dir = child;
    start = next;
  }
}

}  // namespace

Result<RandomAccessFile> RandomAccessFile::open(const std::string& path, Links links) {
  // O_NONBLOCK: a FIFO that took the place of a song must not block the reader forever; it has
  // no effect on regular files.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  const int fd = links == Links::kRefuseAll
                     ? openWithoutLinks(path, kFlags)
                     : ::open(path.c_str(), kFlags | (links == Links::kFollow ? 0 : O_NOFOLLOW));
  if (fd < 0) return pathError("open", path, errno);
  // The check uses the open descriptor rather than the path, so type and size belong to the very
  // file that will be read, even if the name now leads to another.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return pathError("stat", path, code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  return RandomAccessFile(fd, static_cast<std::int64_t>(st.st_size));
}

RandomAccessFile::~RandomAccessFile() {
  release();
}

void RandomAccessFile::release() {
  // Setting handle_ to -1 along with the close makes a second call harmless, and a moved-from
  // object, whose handle is -1, closes nothing.
  if (handle_ != -1) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::size_t RandomAccessFile::readAt(void* buffer, std::size_t length, std::int64_t offset) const {
  if (handle_ == -1 || offset < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  // pread takes its own offset and leaves the shared file position alone. Asking for 100 bytes at
  // offset 950 of a 1000-byte file reads 50, then gets 0 and returns 50. An error midway also
  // returns the bytes read so far, so a short count doesn't tell the end from a failure.
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(static_cast<int>(handle_), out + done, length - done,
                              static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace lumaro::platform
