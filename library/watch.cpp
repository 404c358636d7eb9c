// The folder watcher. Two things, on one thread:
//
// - Change notifications: the system names the folders that changed; once a burst has been quiet
//   for a moment (an album copied in is one update), those folders are read again (update.cpp).
//   When notifications can't be had or lose track (the watch limit, a network drive, an
//   overflowing event queue, a folder that went away, a system without them), the watcher falls
//   back to its check alone, and a full scan catches up with whatever was missed. Nothing tells
//   of what changed while nothing watched: wherever notifications are set up (at the start,
//   for a newly chosen folder, for one that is back, after a fallback), a scan that walks the
//   folder after that follows.
// - The 20-second check: it notices when the music folder's drive goes away (marking the library
//   as waiting while keeping its songs) and starts a scan when a waiting library's folder is
//   back. It never changes the song list itself; only scans and updates do.
#include <thread>

#include "base/log.hpp"
#include "base/platform/folders.hpp"
#include "library/library_impl.hpp"

namespace lumaro {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kGoneNote = "the music folder can't be seen";
constexpr auto kBurstPause = std::chrono::milliseconds(100);
const char* const kOffNote = "change notifications are switched off";

/** `path` relative to `root` ("" for the root itself); nullopt for a path outside it. The
 *  notifications name folders without a trailing "/", whatever the chosen folder's text ends in. */
std::optional<std::string> relativeTo(std::string root, const std::string& path) {
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  if (path == root) return std::string();
  const std::size_t base = root == "/" ? 0 : root.size();
  if (path.size() > base + 1 && path.compare(0, base, root, 0, base) == 0 && path[base] == '/') {
    return path.substr(base + 1);
  }
  return std::nullopt;
}

}  // namespace

/** What the watcher thread keeps between its rounds; only that thread touches it (the
 *  notifications' `wake` aside, through Impl::activeEvents). */
struct Library::Impl::WatchState {
  std::shared_ptr<platform::FolderEvents> events;
  std::string watchedRoot;  // the folder `events` watches
  /** A folder whose notifications failed for good (the watch limit, a network drive, no
   *  support): not tried again until another folder is chosen. */
  std::string givenUpOn;
  ChangedFolders pending;
  Clock::time_point firstChange{};
  Clock::time_point lastChange{};
  std::optional<Clock::time_point> saveDue;
  /** The folder must be read by a scan whose walk begins after that of this generation
   *  (Impl::walkGen when the notifications were set up, or lost track). */
  std::optional<std::int64_t> readPast;
  /** The check found a waiting library's folder back: it is scanned once the notifications
   *  had their chance to be set up first. */
  bool folderBack = false;
};

namespace {

/** Whether the watcher may set up notifications for `dir` now. A waiting library's folder
 *  only once it shows entries again: a drive's empty mount point must not be watched in place
 *  of the drive. */
bool watchable(const std::string& dir, bool isWaiting) {
  return !dir.empty() && (!isWaiting || platform::folderHasEntries(dir));
}

}  // namespace

void Library::Impl::setWatchMode(const std::string& mode, const std::string& note) {
  std::unique_lock lock(mu);
  watchMode = mode;
  watchNote = note;
}

void Library::Impl::startWatch(bool readFirst) {
  {
    std::unique_lock lock(mu);
    if (watching) return;
    watching = true;
  }
  auto state = std::make_shared<WatchState>();
  if (!changeOptions.notifications) setWatchMode(kWatchPolling, kOffNote);
  std::string dir;
  bool isWaiting = false;
  {
    std::shared_lock lock(mu);
    dir = root;
    isWaiting = waiting;
  }
  // Set up here rather than on the thread, so that the caller's next look at the status shows
  // the mode in force. A failure is the status's business; the service logs the outcome.
  if (changeOptions.notifications && !dir.empty()) {
    if (!watchable(dir, isWaiting)) {
      setWatchMode(kWatchPolling, kGoneNote);
    } else {
      auto events = platform::watchFolderTree(dir, {changeOptions.maxWatches});
      if (events) {
        state->events = std::move(events).value();
        state->watchedRoot = dir;
        setWatchMode(kWatchChanges, "");
        bool isScanning = false;
        {
          std::shared_lock lock(mu);
          state->readPast = walkGen;
          isScanning = scanning;
        }
        if (readFirst && !isScanning) {
          // A scan started now walks after the notifications began. The caller waits for it,
          // so that what it does next is told by the notifications and not also by this scan.
          startScan(dir, /*onlyIfStillChosen=*/true);
          state->readPast.reset();
          std::unique_lock lock(signalMu);
          signal.wait(lock, [this] {
            std::shared_lock fields(mu);
            return !scanning;
          });
        }
      } else {
        if (events.error().kind != platform::kFolderGone) state->givenUpOn = dir;
        setWatchMode(kWatchPolling, events.error().message);
      }
    }
  } else if (changeOptions.notifications) {
    setWatchMode(kWatchPolling, "no music folder chosen");
  }
  {
    std::lock_guard lock(signalMu);
    activeEvents = state->events;
  }
  Result<std::thread> thread =
      startThread(newThread, [self = shared_from_this(), state] { self->watchLoop(state); });
  if (!thread) return watchNotStarted(thread.error());
  thread.value().detach();
}

bool Library::Impl::checkFolder() {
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
  if (isScanning || folder.empty()) return false;
  const bool present = platform::folderHasEntries(folder);
  if (wasWaiting) return present;
  if (present || count == 0) return false;
  std::unique_lock lock(mu);
  // A scan may have started, or found the problem itself, since the look above.
  if (scanning || waiting) return false;
  waiting = true;
  lastError = "the music folder can't be seen right now (is the drive connected and mounted?)";
  lock.unlock();
  logf("Music folder {} disappeared. Keeping the {} songs and checking every 20 s.", folder, count);
  return false;
}

void Library::Impl::watchLoop(std::shared_ptr<WatchState> state) {
  WatchState& st = *state;
  const auto setEvents = [&](std::shared_ptr<platform::FolderEvents> events) {
    st.events = std::move(events);
    std::lock_guard lock(signalMu);
    activeEvents = st.events;
  };
  // Drops the notifications and says why the watcher checks every 20 s instead.
  const auto fallBack = [&](const std::string& dir, const std::string& why, bool log) {
    setEvents(nullptr);
    st.watchedRoot.clear();
    st.pending = {};
    st.readPast.reset();
    setWatchMode(kWatchPolling, why);
    if (log)
      logf("Music folder {}: checking every 20 s instead of watching for changes ({})", dir, why);
  };
  auto nextCheck = Clock::now() + watchInterval;
  for (;;) {
    {
      std::lock_guard lock(signalMu);
      if (stopping) return;
      rootChanged = false;  // the look at `root` below sees the change
    }
    std::string dir;
    bool isWaiting = false;
    {
      std::shared_lock lock(mu);
      dir = root;
      isWaiting = waiting;
    }

    // Another folder chosen: the changes of the old one no longer matter.
    if (st.events && dir != st.watchedRoot) fallBack(dir, "another music folder was chosen", false);
    if (!st.events && changeOptions.notifications && dir != st.givenUpOn &&
        watchable(dir, isWaiting)) {
      const bool hadMode = [&] {
        std::shared_lock lock(mu);
        return watchMode == kWatchChanges;
      }();
      auto events = platform::watchFolderTree(dir, {changeOptions.maxWatches});
      if (events) {
        setEvents(std::move(events).value());
        st.watchedRoot = dir;
        setWatchMode(kWatchChanges, "");
        if (!hadMode) logf("Music folder {}: watching for changes", dir);
        std::shared_lock lock(mu);
        st.readPast = std::max(st.readPast.value_or(0), walkGen);
      } else if (events.error().kind != platform::kFolderGone) {
        st.givenUpOn = dir;
        fallBack(dir, events.error().message, true);
      } else {
        setWatchMode(kWatchPolling, kGoneNote);
      }
    }
    if (st.folderBack) {
      // When the notifications were set up just above, the read below is the scan.
      st.folderBack = false;
      if (!st.readPast) startScan(dir, /*onlyIfStillChosen=*/true);
    }
    // The read that follows the notifications' start, or their loss: a scan that began
    // walking since does it; one that walked before is waited for, then another one started.
    bool readWaits = false;
    if (st.readPast) {
      std::shared_lock lock(mu);
      const bool covered = scanGen > *st.readPast;
      readWaits = !covered && scanning;
      if (covered || !scanning) {
        lock.unlock();
        if (!covered) startScan(dir, /*onlyIfStillChosen=*/true);
        st.readPast.reset();
      }
    }

    // Sleep until the next check, the end of a burst or the cache file's turn.
    const auto now = Clock::now();
    auto until = nextCheck;
    if (!st.pending.empty()) {
      until = std::min(
          {until, st.lastChange + changeOptions.settle, st.firstChange + changeOptions.longest});
    }
    if (readWaits) until = std::min(until, now + changeOptions.settle);
    if (st.saveDue) until = std::min(until, *st.saveDue);
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                         std::chrono::milliseconds(1);
    if (st.events) {
      const platform::FolderEventBatch batch =
          st.events->wait(std::max(timeout, std::chrono::milliseconds(0)));
      if (!batch.empty()) {
        const auto at = Clock::now();
        if (st.pending.empty()) st.firstChange = at;
        st.lastChange = at;
        // Only folders that the scan's walk would enter count: changes inside the others (a
        // song deleted into a drive's recycle bin) are no news for the list.
        const auto inLibrary = [&dir](const std::string& path) {
          std::optional<std::string> rel = relativeTo(dir, path);
          if (rel && !platform::isWalkedFolder(dir, *rel)) rel.reset();
          return rel;
        };
        for (const std::string& path : batch.changedFolders) {
          if (auto rel = inLibrary(path)) st.pending.files.insert(*rel);
        }
        for (const auto* list : {&batch.newFolders, &batch.goneFolders}) {
          for (const std::string& path : *list) {
            if (auto rel = inLibrary(path)) st.pending.trees.insert(*rel);
          }
        }
      }
      if (batch.overflow || batch.failure) {
        // Changes went unseen: only a walk of the whole folder can tell what they were.
        const std::string why = batch.overflow
                                    ? "too many changes at once for the system's event queue"
                                    : batch.failure->message;
        const bool forGood = batch.failure && batch.failure->kind == platform::kWatchLimit;
        fallBack(dir, why, true);
        if (forGood) st.givenUpOn = dir;
        // Set up again at once (unless given up on), and read after that.
        std::shared_lock lock(mu);
        st.readPast = walkGen;
        continue;
      }
      if (batch.rootGone) {
        // The check tells a drive that went away from a folder that was renamed or emptied.
        fallBack(dir, kGoneNote, false);
        nextCheck = Clock::now();
      } else if (!batch.empty()) {
        // During a burst the events are read in pauses: meanwhile the system folds alike ones
        // together, so that a file being written reports a change or two instead of one per
        // write (thousands for an album, each a round of this loop).
        std::unique_lock lock(signalMu);
        signal.wait_for(lock, kBurstPause, [this] { return stopping || rootChanged; });
      }
    } else {
      std::unique_lock lock(signalMu);
      signal.wait_for(lock, std::max(timeout, std::chrono::milliseconds(0)),
                      [this] { return stopping || rootChanged; });
      if (stopping) return;
    }

    const auto after = Clock::now();
    if (!st.pending.empty() && (after >= st.lastChange + changeOptions.settle ||
                                after >= st.firstChange + changeOptions.longest)) {
      switch (applyChanges(dir, st.pending)) {
        case UpdateOutcome::applied:
          st.saveDue = Clock::now() + changeOptions.saveDelay;
          st.pending = {};
          break;
        case UpdateOutcome::unchanged:
        case UpdateOutcome::dropped:
          st.pending = {};
          break;
        case UpdateOutcome::later:
          // A scan runs: try once it has had time to end.
          st.firstChange = st.lastChange = Clock::now();
          break;
        case UpdateOutcome::needsScan:
          st.pending = {};
          startScan(dir, /*onlyIfStillChosen=*/true);
          break;
      }
    }
    if (st.saveDue && Clock::now() >= *st.saveDue) {
      st.saveDue.reset();
      saveCache();
    }
    if (Clock::now() >= nextCheck) {
      // A folder that is back is watched before it is scanned: the loop sets it up at once.
      if (checkFolder()) st.folderBack = true;
      // The interval counts from the end of the previous check.
      nextCheck = Clock::now() + watchInterval;
    }
  }
}

}  // namespace lumaro
