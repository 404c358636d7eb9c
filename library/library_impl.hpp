// The state behind Library, shared by the files that implement its parts (scan.cpp, cache.cpp,
// watch.cpp, artwork.cpp). Background tasks (scans, the watcher) hold a shared_ptr to it, so it
// lives until the last of them ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/platform/folder_events.hpp"
#include "base/threads.hpp"
#include "library/library.hpp"

namespace lumaro {

/** The records of the list published when a scan began, found by relative path. Published
 *  lists are sorted by path and never change, so a binary search needs neither a lock nor an
 *  index of its own. */
struct ReuseTable {
  explicit ReuseTable(TrackList published) : list(std::move(published)) {}

  TrackList list;
  /** The record of `rel`. The walk meets files mostly in list order, so the record after the
   *  last one found is tried before a search. Not thread-safe. */
  std::optional<TrackView> find(std::string_view rel);

 private:
  std::size_t next_ = 0;
};

/** One audio file a walk found new or changed, to be read. */
struct ReadJob {
  std::string full;
  std::string rel;
  std::string ext;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

/** Reads `jobs` with up to six workers (`maxWorkers` at most; one worker reads on the calling
 *  thread); `progress` hears the count read so far every 50 files. The workers' threads come
 *  from `newThread`; when the system refuses some, fewer read, and with none the calling thread
 *  reads them all. */
std::vector<TrackInfo> readJobs(const std::vector<ReadJob>& jobs,
                                const std::function<void(std::int64_t done)>& progress,
                                int maxWorkers = 6, const StartThread& newThread = systemThread);

/** Folders of the music folder whose songs changed, relative to it ("" is the folder itself). */
struct ChangedFolders {
  /** Files directly inside changed. */
  std::set<std::string> files;
  /** Everything below changed: the folder appeared, moved or went away. */
  std::set<std::string> trees;
  bool empty() const { return files.empty() && trees.empty(); }
};

struct Library::Impl : std::enable_shared_from_this<Library::Impl> {
  Impl(std::filesystem::path cache, std::chrono::milliseconds interval, ChangeWatchOptions options,
       StartThread threads)
      : cachePath(std::move(cache)),
        watchInterval(interval),
        changeOptions(options),
        newThread(std::move(threads)) {}

  const std::filesystem::path cachePath;
  const std::chrono::milliseconds watchInterval;
  const ChangeWatchOptions changeOptions;
  /** Starts the scans', the watcher's and their workers' threads. */
  const StartThread newThread;

  // Lock order: saveMu before mu, signalMu before mu. mu is never held while files are read or
  // written.
  mutable std::shared_mutex mu;
  std::string root;  // guarded by mu; the folder chosen last, perhaps still being scanned
  TrackList tracks;  // guarded by mu; null when absent
  /** The folder whose songs `tracks` are: it differs from `root` while the scan of a newly
   *  chosen folder runs. Lookups, pictures and the cache file go with the list. */
  std::string tracksRoot;                 // guarded by mu
  std::string version;                    // guarded by mu
  bool scanning = false;                  // guarded by mu
  std::int64_t scanned = 0;               // guarded by mu
  std::string lastError;                  // guarded by mu
  std::optional<std::int64_t> scannedAt;  // guarded by mu; unix seconds
  std::int64_t scanGen = 0;               // guarded by mu
  bool waiting = false;                   // guarded by mu
  bool watching = false;                  // guarded by mu
  /** The system refused the watcher's thread: the next scan starts it. */
  bool watchRefused = false;  // guarded by mu
  std::string watchMode;      // guarded by mu; LibraryStats::Watch
  std::string watchNote;      // guarded by mu; LibraryStats::WatchNote
  /** The newest scan whose walk of the folder has begun: a scan counted later walks after
   *  whatever happened before this was read. */
  std::int64_t walkGen = 0;  // guarded by mu

  /** Serialises saveCache from its snapshot of the list to the rename, so overlapping saves
   *  land in the order of their snapshots and each leaves one complete document. */
  std::mutex saveMu;

  /** Wakes waitIdle and the watcher; `stopping` ends the watcher when the Library object is
   *  destroyed (the service never destroys it; tests do). */
  std::mutex signalMu;
  std::condition_variable signal;
  bool stopping = false;  // guarded by signalMu
  /** Scan tasks started and not yet ended, overtaken ones included. */
  std::size_t runningScans = 0;  // guarded by signalMu
  /** The watcher's change notifications, for the destructor to wake the watcher with. */
  std::shared_ptr<platform::FolderEvents> activeEvents;  // guarded by signalMu
  /** Another folder was chosen: the watcher looks at once instead of at its next check. */
  bool rootChanged = false;  // guarded by signalMu

  // scan.cpp
  /** Publishes `table` (sorted, with its identity index) and its version. */
  void setTracksLocked(TrackTable table, bool presentWhenEmpty);
  void publishLocked(std::shared_ptr<const TrackTable> table, bool presentWhenEmpty);
  /** Starts a scan of `dir`. With `onlyIfStillChosen`, nothing happens when another folder
   *  has been chosen meanwhile (the watcher's scan of a folder that is back). */
  void startScan(const std::string& dir, bool onlyIfStillChosen = false);
  void runScan(std::string dir, TrackList previous, std::int64_t gen, bool sameRoot);
  struct IndexResult {
    TrackTable records;
    /** Every record of the reuse table was reused and nothing else found: the records are
     *  exactly the list the scan began with, and `records` stays empty (no copies made). */
    bool unchanged = false;
    std::int64_t count = 0;  // records found
    std::int64_t unreadableFolders = 0;
    std::optional<Error> error;
  };
  IndexResult index(const std::string& dir, ReuseTable& reuse, std::int64_t gen);

  // library.cpp
  /** The system refused the thread of the scan startScan counted as `gen`: says so, and leaves
   *  the library waiting, so that the watcher's check (started here) tries again. */
  void scanNotStarted(const std::string& dir, std::int64_t gen, bool sameRoot, const Error& why);
  /** The system refused the watcher's thread: says so; the next scan tries again. */
  void watchNotStarted(const Error& why);
  /** Starts the watcher when its thread was refused before. */
  void watchAgainIfRefused();
  Result<LookupResult> lookup(const std::string& id) const;

  // cache.cpp
  void saveCache();
  void loadCache();

  // update.cpp
  enum class UpdateOutcome {
    applied,    // a new list is published
    unchanged,  // the folders hold what the list says
    later,      // a scan runs, or published meanwhile: try again when it is over
    dropped,    // the library waits for its folder, or another was chosen: a scan will come
    needsScan,  // what was found needs the judgement of a whole scan (nothing left, unreadable)
  };
  /** Reads the changed folders of `dir` again and publishes the list with their songs replaced,
   *  reusing the records of files whose size and time are unchanged. */
  UpdateOutcome applyChanges(const std::string& dir, const ChangedFolders& changes);

  // watch.cpp
  struct WatchState;
  /** Starts the watcher. `readFirst`: when the notifications are set up and no scan runs, the
   *  folder is read once more before this returns (what changed before they were set up is
   *  told by nothing else); otherwise the watcher has it read. */
  void startWatch(bool readFirst = false);
  void watchLoop(std::shared_ptr<WatchState> state);
  /** The 20-second check: marks a healthy library whose folder went away as waiting. True when
   *  a waiting library's folder is back, for the caller to have it scanned. */
  bool checkFolder();
  void setWatchMode(const std::string& mode, const std::string& note);
};

/** `rel` ("/"-separated) under `root` as a full path inside the root after resolving symbolic
 *  links; "invalid path" for anything that leads outside. */
Result<std::string> safeJoin(const std::string& root, const std::string& rel);

/** `path` with every link resolved, when the result is the resolved `root` or lies below it;
 *  "invalid path" when it lies elsewhere, the system's error when it can't be resolved. */
Result<std::string> resolveInside(const std::string& root, const std::string& path);
/** Like resolveInside, for a root whose links are resolved already. */
Result<std::string> resolveBelow(const std::string& resolvedRoot, const std::string& path);

/** Artist names in the form they are compared in: trimmed, lower-cased, without a leading
 *  "the ", keeping only letters and decimal digits. */
std::string normName(std::string_view name);

/** The cache file is read only when smaller: enough for some 300,000 songs, at about 400
 *  bytes each, while a larger file (which no real library writes) would take memory out of
 *  proportion at start-up. */
inline constexpr std::int64_t kCacheFileLimit = std::int64_t{128} << 20;

/** The cache file's document for `root` and `tracks` (null tracks for an absent or empty
 *  list), and its parsers: into plain records, and into a table for start-up. Both read by the
 *  same rules. */
std::string encodeCache(const std::string& root, const TrackList& tracks);
struct CacheContent {
  std::string root;
  std::vector<TrackInfo> tracks;
};
Result<CacheContent> parseCache(std::string_view document);
struct CachedTable {
  std::string root;
  TrackTable tracks;
};
Result<CachedTable> parseCacheTable(std::string_view document);

}  // namespace lumaro
