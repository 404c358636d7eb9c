// One audio file opened for reading by absolute position. The tag reader and the duration probe
// share one AudioFile, so each song file is opened exactly once per read; reads never depend on
// a shared file position, so neither reader disturbs the other.
//
// Thread safety: readAt may be called from several threads at once; open and the destructor
// need external synchronisation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/platform/files.hpp"

namespace lumaro {

class AudioFile {
 public:
  /** Opens `path` for reading; nullopt when it can't be opened or is not a regular file. */
  static std::optional<AudioFile> open(const std::string& path);
  /** Opens a file of the music folder whose path was checked to lie inside it: `resolvedPath`
   *  is absolute with every link resolved (safeJoin, resolveInside), and no link is followed at
   *  any step, so a link swapped in after the check can't lead the read out of the folder. */
  static std::optional<AudioFile> openResolved(const std::string& resolvedPath);

  /** Reads up to `length` bytes at `offset`: the count read, short near the end of the file,
   *  0 at or past the end and on failure. */
  std::size_t readAt(void* buffer, std::size_t length, std::int64_t offset) const {
    const std::size_t n = file_.readAt(buffer, length, offset);
    bytesRead_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    return n;
  }
  /** The bytes readAt has read so far. */
  std::int64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }
  /** The size in bytes when the file was opened. */
  std::int64_t size() const { return file_.size(); }
  const std::string& path() const { return path_; }

 private:
  AudioFile(platform::RandomAccessFile file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}

 public:
  AudioFile(AudioFile&& other) noexcept
      : file_(std::move(other.file_)),
        path_(std::move(other.path_)),
        bytesRead_(other.bytesRead()) {}
  AudioFile& operator=(AudioFile&& other) noexcept {
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    bytesRead_ = other.bytesRead();
    return *this;
  }

 private:
  platform::RandomAccessFile file_;
  std::string path_;
  mutable std::atomic<std::int64_t> bytesRead_{0};
};

/** Calls `observer` with the path of every audio file (and picture file) about to be opened from
 *  now on (null removes it). For tests that prove which files a scan reads, or change a file
 *  between a check and the open; the observer may run on several threads. */
void setAudioFileOpenObserver(std::function<void(const std::string& path)> observer);

}  // namespace lumaro
