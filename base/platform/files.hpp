// Reading and writing single files: the settings and cache files, the log, and songs and
// pictures read by position. files_posix.cpp and files_win.cpp implement it.
//
// All functions are safe to call from any thread; a RandomAccessFile's readAt too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace lumaro::platform {

/** Creates `dir` and its missing parents with owner-only permissions. */
Status createPrivateDirectories(const std::filesystem::path& dir);

/** Replaces the file at `path` with `data` so that a crash at any moment leaves either the old
 *  content or the new one under `path`, never a partial file or none: the data goes to `path`
 *  + ".tmp" (owner-only permissions), is flushed to the disk, and is then renamed over the old
 *  file in one step. The caller serialises writers of the same path. */
Status writeFileAtomically(const std::filesystem::path& path, std::string_view data);
/** The same with the data given piece by piece, so that a large document need not be held
 *  whole: `next` returns the next piece, an empty one after the last. */
Status writeFileAtomically(const std::filesystem::path& path,
                           const std::function<std::string_view()>& next);

/** Reads a whole file. A missing file fails with kind "not_found". The text has room for
 *  `spareCapacity` more bytes without growing (a parser may need them past its end). */
Result<std::string> readWholeFile(const std::filesystem::path& path, std::size_t spareCapacity = 0);

/** Which symbolic links an open follows. */
enum class Links {
  kFollow,
  /** A link as the last part of the path is refused. */
  kRefuseLast,
  /** For a path that is absolute with every link resolved already (resolveSymlinks): no link
   *  is followed at any step, so a link put in the place of the file or of a folder on the way
   *  after the path was checked is refused instead of leading elsewhere. POSIX opens each step
   *  with O_NOFOLLOW; Windows opens the file and requires its own final path to be `path`. */
  kRefuseAll,
};

/** The content of `path` (UTF-8) when it is a regular file smaller than `limit` bytes
 *  (files.cpp, on RandomAccessFile). The file is checked and read through one handle: links are
 *  treated as `links` says (by default a link as the last part is not followed), a FIFO or a
 *  device is refused without blocking, and no more than `limit` bytes are ever read, whatever
 *  the file grows to meanwhile. An oversized file fails with kind "too_large". The text has room
 *  for `spareCapacity` more bytes without growing (a parser may need them past its end). */
Result<std::string> readSmallRegularFile(const std::string& path, std::int64_t limit,
                                         Links links = Links::kRefuseLast,
                                         std::size_t spareCapacity = 0);

/** Size in bytes of the file at `path` (following links). */
Result<std::int64_t> fileSize(const std::string& path);

/** A file opened for appending whole lines, shared safely with other processes that append to
 *  the same file (each write lands at the end in one piece). */
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  /** Opens (creating with owner-only permissions) `path` for appending. */
  bool open(const std::filesystem::path& path);
  bool isOpen() const { return handle_ != -1; }
  /** Writes all of `data`; false when any of it could not be written. */
  bool write(std::string_view data);

 private:
  std::intptr_t handle_ = -1;
};

/** Writes to the standard error stream, ignoring every failure (there may be none). */
void writeStandardError(std::string_view data);

/** A regular file opened for reading by absolute position. Reads never depend on a shared file
 *  position, so several readers may share one open file. Other programs may rename or delete
 *  the file while it is open. */
class RandomAccessFile {
 public:
  /** Opens `path` (UTF-8) for reading; fails when it can't be opened or is not a regular file
   *  (a FIFO or a device never blocks the open). Links are followed or refused as `links`
   *  says. */
  static Result<RandomAccessFile> open(const std::string& path, Links links = Links::kFollow);

  RandomAccessFile() = default;
  RandomAccessFile(RandomAccessFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}
  RandomAccessFile& operator=(RandomAccessFile&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, -1);
      size_ = other.size_;
    }
    return *this;
  }
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  ~RandomAccessFile();

  /** Reads up to `length` bytes at `offset`: the count read, short near the end of the file,
   *  0 at or past the end and on failure. */
  std::size_t readAt(void* buffer, std::size_t length, std::int64_t offset) const;
  /** The size in bytes when the file was opened. */
  std::int64_t size() const { return size_; }
  bool isOpen() const { return handle_ != -1; }

 private:
  RandomAccessFile(std::intptr_t handle, std::int64_t size) : handle_(handle), size_(size) {}
  void release();

  std::intptr_t handle_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace lumaro::platform
