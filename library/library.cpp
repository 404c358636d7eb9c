#include "library/library.hpp"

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
                 ChangeWatchOptions changes)
    : impl_(std::make_shared<Impl>(std::move(cachePath), watchInterval, changes)) {}

Library::~Library() {
  // Scans still running finish on their own (they hold the state); the watcher stops.
  {
    std::lock_guard lock(impl_->signalMu);
    impl_->stopping = true;
    if (impl_->activeEvents) impl_->activeEvents->wake();
  }
  impl_->signal.notify_all();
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
    std::shared_lock state(impl_->mu);
    return !impl_->scanning;
  });
}

}  // namespace lumaro
