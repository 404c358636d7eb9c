// One audio file opened for reading by absolute position. The tag reader and the duration probe
// share one AudioFile, so each song file is opened exactly once per read; reads never depend on
// a shared file position, so neither reader disturbs the other.
//
// Thread safety: readAt may be called from several threads at once; open and the destructor
// need external synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lumaro {

class AudioFile {
 public:
  /** Opens `path` for reading; nullopt when it can't be opened or is not a regular file. */
  static std::optional<AudioFile> open(const std::string& path);

  AudioFile(AudioFile&& other) noexcept;
  AudioFile& operator=(AudioFile&& other) noexcept;
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;
  ~AudioFile();

  /** Reads up to `length` bytes at `offset`: the count read, short near the end of the file,
   *  0 at or past the end and on failure. */
  std::size_t readAt(void* buffer, std::size_t length, std::int64_t offset) const;
  /** The size in bytes when the file was opened. */
  std::int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  AudioFile(std::intptr_t handle, std::int64_t size, std::string path)
      : handle_(handle), size_(size), path_(std::move(path)) {}

  std::intptr_t handle_ = -1;
  std::int64_t size_ = 0;
  std::string path_;
};

/** Calls `observer` with the path of every audio file opened from now on (null removes it).
 *  For tests that prove which files a scan reads; the observer may run on several threads. */
void setAudioFileOpenObserver(std::function<void(const std::string& path)> observer);

}  // namespace lumaro
