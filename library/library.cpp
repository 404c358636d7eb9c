/*
 * Forwards the public calls to a shared state and handles threads the system refuses to start.
 * Callers read that state through short shared locks on `mu`, while the waits sleep on `signal`
 * under `signalMu`. A refused scan or watcher records its problem in the status and leaves a flag
 * behind, so that a later check or scan tries again. Saving, logging and starting the watcher
 * happen after the locks are released.
 */
#include "library/library.hpp"

#include "base/log.hpp"
#include "base/zoned_time.hpp"
#include "library/library_impl.hpp"

namespace lumaro {

std::shared_ptr<const TrackTable> TrackList::pack(const std::vector<TrackInfo>& records) {
  TrackTableBuilder builder(records.size());
  for (const TrackInfo& t : records)
    builder.add(t);
  return std::make_shared<const TrackTable>(builder.finish());
}

Library::Library(std::filesystem::path cachePath, std::chrono::milliseconds watchInterval,
                 ChangeWatchOptions changes, StartThread newThread)
    : impl_(std::make_shared<Impl>(std::move(cachePath), watchInterval, changes,
                                   std::move(newThread))) {}

Library::~Library() {
  // Scans still running finish on their own (they hold the state); the watcher stops.
  {
    std::lock_guard lock(impl_->signalMu);
    // Set under `signalMu`, so a watcher between testing its condition and going to sleep can't
    // miss the wake-up.
    impl_->stopping = true;
    if (impl_->activeEvents) impl_->activeEvents->wake();
  }
  impl_->signal.notify_all();
}

void Library::Impl::scanNotStarted(const std::string& dir, std::int64_t gen, bool sameRoot,
                                   const Error& why) {
  const std::string problem = "the scan couldn't start: " + why.message;
  bool dropped = false;
  {
    std::unique_lock lock(mu);
    // A newer scan has its own number and owns the status by then; an overtaken one only gives
    // back its count below.
    if (gen == scanGen) {
      scanning = false;
      waiting = true;
      lastError = problem;
      if (!sameRoot && tracks && !tracks->empty()) {
        // As after a scan that failed: the songs of another folder must not be shown as this
        // one's.
        setTracksLocked({}, false);
        dropped = true;
      }
      // Read after the list may have been dropped: with 1200 songs published, a refused rescan of
      // the same folder shows 1200, one of another folder 0.
      scanned = tracks ? static_cast<std::int64_t>(tracks->size()) : 0;
    }
  }
  {
    // `signalMu` is taken after `scanning` was cleared, so a waitScanned that still saw it set is
    // already asleep when the notification comes.
    std::lock_guard lock(signalMu);
    --runningScans;
  }
  signal.notify_all();
  logf("Music folder {}: {}. Trying again in 20 s.", dir, problem);
  if (dropped) saveCache();
  startWatch();
}

void Library::Impl::watchNotStarted(const Error& why) {
  const std::string problem = "the folder watcher couldn't start: " + why.message;
  {
    std::lock_guard lock(signalMu);
    activeEvents = nullptr;
  }
  std::string dir;
  {
    std::unique_lock lock(mu);
    watching = false;
    watchRefused = true;
    watchMode.clear();  // nothing watches, nor checks
    watchNote = problem;
    dir = root;
  }
  logf("Music folder {}: {}; the next scan tries again.", dir, problem);
}

void Library::Impl::watchAgainIfRefused() {
  {
    std::unique_lock lock(mu);
    if (!watchRefused) return;
    // Cleared under the same lock as the test, so of several callers at once only one goes on to
    // startWatch.
    watchRefused = false;
  }
  startWatch();
}

void Library::loadCache() {
  impl_->loadCache();
}

void Library::Scan(const std::string& dir) {
  impl_->startScan(dir);
}

void Library::watch() {
  impl_->startWatch(/*readFirst=*/true);
}

LibraryStats Library::Stats() const {
  std::shared_lock lock(impl_->mu);
  LibraryStats s;
  s.Root = impl_->root;
  s.Files = impl_->tracks ? static_cast<std::int64_t>(impl_->tracks->size()) : 0;
  s.Scanned = impl_->scanned;
  s.Scanning = impl_->scanning;
  s.Error = impl_->lastError;
  if (impl_->scannedAt) s.ScannedAt = localRfc3339Seconds(*impl_->scannedAt);
  s.Version = impl_->version;
  s.Waiting = impl_->waiting;
  s.Watch = impl_->watchMode;
  s.WatchNote = impl_->watchNote;
  return s;
}

LibrarySnapshot Library::Snapshot() const {
  std::shared_lock lock(impl_->mu);
  // List and version are copied under one lock, so they belong together.
  return LibrarySnapshot{impl_->tracks, impl_->version};
}

Result<LookupResult> Library::Lookup(const std::string& id) const {
  return impl_->lookup(id);
}

void Library::saveCache() {
  impl_->saveCache();
}

bool Library::waitIdle(std::chrono::milliseconds timeout, std::size_t runningAtMost) const {
  std::unique_lock lock(impl_->signalMu);
  return impl_->signal.wait_for(lock, timeout,
                                [&] { return impl_->runningScans <= runningAtMost; });
}

bool Library::waitScanned(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->signalMu);
  return impl_->signal.wait_for(lock, timeout, [&] {
    // Nested in the permitted order, `signalMu` before `mu`.
    std::shared_lock state(impl_->mu);
    return !impl_->scanning;
  });
}

}  // namespace lumaro
