/*
 * Opens song files by path and first reports each path to an optional process-wide observer. The
 * report comes before the platform call, so the observer also sees paths whose open then fails.
 * Both ways of opening share this, and differ in that openResolved refuses links.
 */
#include <atomic>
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
  // Never deleted, so a thread still opening files while statics are destroyed at exit finds the
  // mutex intact.
  static OpenObserver* instance = new OpenObserver;
  return *instance;
}

void observeOpen(const std::string& path) {
  if (OpenObserver& o = openObserver(); o.set.load(std::memory_order_relaxed)) {
    std::shared_ptr<const std::function<void(const std::string&)>> observer;
    {
      std::lock_guard lock(o.mu);
      // The copy shares ownership, so the function survives its own call even if
      // setAudioFileOpenObserver replaces it meanwhile.
      observer = o.observer;
    }
    if (observer) (*observer)(path);
  }
}

}  // namespace

void setAudioFileOpenObserver(std::function<void(const std::string&)> observer) {
  OpenObserver& o = openObserver();
  std::lock_guard lock(o.mu);
  // Tested before the std::move below, which leaves the parameter unspecified.
  o.set = static_cast<bool>(observer);
  o.observer =
      observer
          ? std::make_shared<const std::function<void(const std::string&)>>(std::move(observer))
          : nullptr;
}

std::optional<AudioFile> AudioFile::open(const std::string& path) {
  observeOpen(path);
  Result<platform::RandomAccessFile> file = platform::RandomAccessFile::open(path);
  if (!file) return std::nullopt;
  return AudioFile(std::move(file).value(), path);
}

std::optional<AudioFile> AudioFile::openResolved(const std::string& resolvedPath) {
  observeOpen(resolvedPath);
  Result<platform::RandomAccessFile> file =
      platform::RandomAccessFile::open(resolvedPath, platform::Links::kRefuseAll);
  if (!file) return std::nullopt;
  return AudioFile(std::move(file).value(), resolvedPath);
}

}  // namespace lumaro
