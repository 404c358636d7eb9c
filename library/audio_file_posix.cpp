/*
 * Implements AudioFile on POSIX descriptors: open tells the optional observer, opens the path and
 * accepts only a regular file, whose descriptor the object then owns. Moves hand that descriptor
 * on and leave -1 behind, the value that the destructor and readAt test for. Reads use pread, so
 * threads sharing one AudioFile have no file position to disturb.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "library/audio_file.hpp"

namespace lumaro {

namespace {

struct OpenObserver {
  std::mutex mu;
  /** Copied out under mu and called without it, so an observer may block. */
  std::shared_ptr<const std::function<void(const std::string&)>> observer;  // guarded by mu
  std::atomic<bool> set{false};  // lets open skip the lock when unused
};

OpenObserver& openObserver() {
  static OpenObserver* instance = new OpenObserver;
  return *instance;
}

}  // namespace

void setAudioFileOpenObserver(std::function<void(const std::string&)> observer) {
  OpenObserver& o = openObserver();
  std::lock_guard lock(o.mu);
  o.set = static_cast<bool>(observer);
  o.observer =
      observer
          ? std::make_shared<const std::function<void(const std::string&)>>(std::move(observer))
          : nullptr;
}

std::optional<AudioFile> AudioFile::open(const std::string& path) {
  // Relaxed is enough because the flag only hints: the observer itself is read under mu and tested
  // again for null.
  if (OpenObserver& o = openObserver(); o.set.load(std::memory_order_relaxed)) {
    std::shared_ptr<const std::function<void(const std::string&)>> observer;
    {
      std::lock_guard lock(o.mu);
      observer = o.observer;
    }
    if (observer) (*observer)(path);
  }
  // O_NONBLOCK: a FIFO that took the place of a song must not block the reader forever; it has
  // no effect on regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the descriptor, not the path, so the type and size belong to the very file that was
  // opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return AudioFile(fd, static_cast<std::int64_t>(st.st_size), path);
}

AudioFile::AudioFile(AudioFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)) {}

AudioFile& AudioFile::operator=(AudioFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

AudioFile::~AudioFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

std::size_t AudioFile::readAt(void* buffer, std::size_t length, std::int64_t offset) const {
  if (handle_ == -1 || offset < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  // pread may return less than asked, so the loop goes on until the buffer is full or the file
  // ends: asking for 100 bytes with 60 left reads 60, then 0, and returns 60.
  while (done < length) {
    const ssize_t n = ::pread(static_cast<int>(handle_), out + done, length - done,
                              static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is repeated; other errors end
      // the loop and keep the bytes already read.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace lumaro
