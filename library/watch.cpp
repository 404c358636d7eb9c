// The folder watcher: notices when the music folder's drive goes away (marking the library as
// waiting while keeping its songs) and starts a scan when a waiting library's folder is back.
// It never changes the song list itself; only scans do.
#include <thread>

#include "base/log.hpp"
#include "base/platform/folders.hpp"
#include "library/library_impl.hpp"

namespace lumaro {

void Library::Impl::startWatch() {
  {
    std::unique_lock lock(mu);
    if (watching) return;
    watching = true;
  }
  std::thread([self = shared_from_this()] { self->watchLoop(); }).detach();
}

void Library::Impl::watchLoop() {
  for (;;) {
    {
      // The interval counts from the end of the previous check.
      std::unique_lock lock(signalMu);
      if (signal.wait_for(lock, watchInterval, [this] { return stopping; })) return;
    }
    bool wasWaiting = false;
    bool isScanning = false;
    std::string folder;
    std::size_t count = 0;
    {
      std::shared_lock lock(mu);
      wasWaiting = waiting;
      isScanning = scanning;
      folder = root;
      count = tracks ? tracks->size() : 0;
    }
    if (isScanning || folder.empty()) continue;
    const bool present = platform::folderHasEntries(folder);
    if (wasWaiting) {
      // The folder may have been changed since it was read above: a scan of the old one then
      // would publish songs of a folder that is no longer chosen.
      if (present) startScan(folder, /*onlyIfStillChosen=*/true);
      continue;
    }
    if (present || count == 0) continue;
    std::unique_lock lock(mu);
    // A scan may have started, or found the problem itself, since the look above.
    if (scanning || waiting) continue;
    waiting = true;
    lastError = "the music folder can't be seen right now (is the drive connected and mounted?)";
    lock.unlock();
    logf("Music folder {} disappeared. Keeping the {} songs and checking every 20 s.", folder,
         count);
  }
}

}  // namespace lumaro
