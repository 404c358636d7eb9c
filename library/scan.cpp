// The scan of the music folder: the walk, the six readers, the generation check that lets only
// the newest scan publish, and the publication of a list with its version and identity index.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "base/platform/folders.hpp"
#include "base/text.hpp"
#include "library/library_impl.hpp"

namespace lumaro {

namespace {

constexpr int kScanWorkers = 6;
/** Progress reaches the status every this many files read, to keep the write lock quiet. */
constexpr std::int64_t kProgressStep = 50;

}  // namespace

std::vector<TrackInfo> readJobs(const std::vector<ReadJob>& jobs,
                                const std::function<void(std::int64_t done)>& progress,
                                int maxWorkers, const StartThread& newThread) {
  std::vector<TrackInfo> read(jobs.size());
  if (jobs.empty()) return read;
  FolderArtCache artCache;
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> done{0};
  auto worker = [&] {
    for (;;) {
      const std::size_t pos = next.fetch_add(1);
      if (pos >= jobs.size()) return;
      const ReadJob& job = jobs[pos];
      read[pos] = readTrack(job.full, job.rel, job.ext, job.size, job.mtime, &artCache);
      const std::int64_t count = done.fetch_add(1) + 1;
      if (count % kProgressStep == 0) progress(count);
    }
  };
  const int workers = static_cast<int>(
      std::min<std::size_t>(std::min(kScanWorkers, std::max(maxWorkers, 1)), jobs.size()));
  if (workers == 1) {
    worker();  // one file: no thread to start
    return read;
  }
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (int i = 0; i < workers; ++i) {
    Result<std::thread> thread = startThread(newThread, worker);
    if (!thread) {
      // The workers started take the refused ones' files; with none, this thread reads.
      logf("Reading songs with {} of {} threads: {}", std::max<std::size_t>(threads.size(), 1),
           workers, thread.error().message);
      break;
    }
    threads.push_back(std::move(thread).value());
  }
  if (threads.empty()) worker();
  for (std::thread& t : threads)
    t.join();
  return read;
}

void Library::Impl::setTracksLocked(TrackTable table, bool presentWhenEmpty) {
  publishLocked(std::make_shared<const TrackTable>(std::move(table)), presentWhenEmpty);
}

void Library::Impl::publishLocked(std::shared_ptr<const TrackTable> table, bool presentWhenEmpty) {
  tracksRoot = root;
  version = table->version();
  // A scan that found nothing leaves no list at all; a list read from the cache file is
  // present even when it holds no song.
  if (table->empty() && !presentWhenEmpty) {
    tracks = nullptr;
  } else {
    tracks = std::move(table);
  }
}

std::optional<TrackView> ReuseTable::find(std::string_view rel) {
  if (!list) return std::nullopt;
  std::optional<std::size_t> pos;
  if (next_ < list->size() && (*list)[next_].rel() == rel) {
    pos = next_;
  } else {
    pos = list->findRel(rel);
  }
  if (!pos) return std::nullopt;
  next_ = *pos + 1;
  return (*list)[*pos];
}

Result<LookupResult> Library::Impl::lookup(const std::string& id) const {
  TrackList list;
  std::string listRoot;
  {
    std::shared_lock lock(mu);
    list = tracks;
    listRoot = tracksRoot;
  }
  // The published list never changes: it is searched without the lock.
  const std::optional<std::size_t> pos = list ? list->findID(id) : std::nullopt;
  if (!pos) return Error("song not found (the library may have changed)");
  const TrackView song = (*list)[*pos];
  Result<std::string> path = safeJoin(listRoot, song.rel().str());
  if (!path) return path.error();
  return LookupResult{std::move(path).value(), std::move(list), song};
}

void Library::Impl::startScan(const std::string& dir, bool onlyIfStillChosen) {
  TrackList previous;  // the list whose unchanged records this scan may reuse
  std::int64_t gen = 0;
  bool sameRoot = false;
  {
    std::unique_lock lock(mu);
    if (onlyIfStillChosen && dir != root) return;
    gen = ++scanGen;
    sameRoot = dir == root;
    if (sameRoot) previous = tracks;
    root = dir;
    scanning = true;
    scanned = 0;
    lastError.clear();
  }
  {
    std::lock_guard lock(signalMu);
    ++runningScans;
    if (!sameRoot) {
      // The watcher watches the old folder still; the new one's changes must not wait for its
      // next check.
      rootChanged = true;
      if (activeEvents) activeEvents->wake();
    }
  }
  if (!sameRoot) signal.notify_all();
  Result<std::thread> thread = startThread(
      newThread,
      [self = shared_from_this(), dir, previous = std::move(previous), gen, sameRoot]() mutable {
        self->runScan(std::move(dir), std::move(previous), gen, sameRoot);
        self->watchAgainIfRefused();
        {
          std::lock_guard lock(self->signalMu);
          --self->runningScans;
        }
        self->signal.notify_all();
      });
  if (!thread) return scanNotStarted(dir, gen, sameRoot, thread.error());
  thread.value().detach();
}

Library::Impl::IndexResult Library::Impl::index(const std::string& dir, ReuseTable& reuse,
                                                std::int64_t gen) {
  IndexResult result;
  if (dir.empty()) {
    result.error = Error("no music folder chosen");
    return result;
  }
  if (!platform::isFolder(dir)) {
    result.error =
        Error("the music folder can't be found right now (is the drive connected and mounted?)");
    return result;
  }

  std::vector<ReadJob> jobs;
  std::vector<std::uint32_t> reusedRecords;  // positions in the reuse table's list
  reusedRecords.reserve(reuse.list ? reuse.list->size() : 0);
  std::string ext;
  {
    std::unique_lock lock(mu);
    walkGen = std::max(walkGen, gen);
  }
  const platform::WalkOutcome walk = platform::walkTree(
      dir,
      [&ext](std::string_view name) {
        ext = lowerExtension(name);
        return isAudioExt(ext);
      },
      [&](const platform::WalkedFile& file) {
        // `ext` still holds this file's extension: wanted() ran for it just before.
        if (const std::optional<TrackView> known = reuse.find(file.rel);
            known && known->size() == file.size && known->modTime() == file.mtime) {
          reusedRecords.push_back(static_cast<std::uint32_t>(known->position()));
          return;
        }
        jobs.push_back(ReadJob{file.full(), std::string(file.rel), ext, file.size, file.mtime});
      });
  result.unreadableFolders = walk.unreadableFolders;
  // A root that can't be listed, or whose listing broke off, gives no list at all: a shortened
  // one must not replace the songs known.
  if (walk.rootError) {
    result.error = Error("the music folder can't be read right now: " + walk.rootError->message);
    return result;
  }

  const auto reused = static_cast<std::int64_t>(reusedRecords.size());
  {
    std::unique_lock lock(mu);
    if (gen == scanGen) scanned = reused;
  }

  std::vector<TrackInfo> read = readJobs(
      jobs,
      [&](std::int64_t count) {
        std::unique_lock lock(mu);
        if (gen == scanGen) scanned = std::max(scanned, reused + count);
      },
      kScanWorkers, newThread);

  result.count = reused + static_cast<std::int64_t>(read.size());
  // Nothing new and every old record still there (paths are unique, so equal counts mean the
  // same set): the scan found the list it began with, and copying it would be wasted work.
  result.unchanged = reuse.list && jobs.empty() && reusedRecords.size() == reuse.list->size() &&
                     !reuse.list->empty();
  if (!result.unchanged) {
    // The new list is packed from the old one's records and the new ones; the old list's texts
    // are about what the new one needs.
    // Both are merged in the order of their paths, so that the new list is built sorted and
    // never needs a second array to be sorted in (the old list's positions are in that order).
    jobs = {};
    std::sort(reusedRecords.begin(), reusedRecords.end());
    std::sort(read.begin(), read.end(),
              [](const TrackInfo& a, const TrackInfo& b) { return a.Rel < b.Rel; });
    // While most songs whose texts began the old list's pool are still there, the new list
    // extends that pool instead of copying it: the old and the new list are both in memory
    // until the new one is published. Otherwise the texts of songs gone since would pile up,
    // and the new list gets a pool of its own.
    const bool extend = reuse.list && reusedRecords.size() * 4 >= reuse.list->rootSongs() * 3;
    std::size_t textBytes = read.size() * 96;
    if (reuse.list) {
      // What is stored again: extending, the old list's texts beyond the root (none when the
      // old pool is the root itself); otherwise all of them.
      const TextPool& old = reuse.list->texts();
      const std::size_t rootBytes = old.root() ? old.root()->bytes() : 0;
      textBytes += extend ? (old.root() ? old.bytes() : 0) : old.bytes() + rootBytes;
    }
    TrackTableBuilder builder(static_cast<std::size_t>(result.count), textBytes,
                              extend ? reuse.list.get() : nullptr);
    auto next = read.begin();
    for (const std::uint32_t pos : reusedRecords) {
      const TrackView old = (*reuse.list)[pos];
      for (; next != read.end() && old.rel().compare(next->Rel) > 0; ++next) {
        builder.add(*next);
        *next = TrackInfo();
      }
      builder.add(old);
    }
    for (; next != read.end(); ++next)
      builder.add(*next);
    reusedRecords = {};
    read = {};
    result.records = builder.finish(newThread);
  }
  {
    std::unique_lock lock(mu);
    if (gen == scanGen) scanned = result.count;
  }
  return result;
}

void Library::Impl::runScan(std::string dir, TrackList previous, std::int64_t gen, bool sameRoot) {
  ReuseTable reuse(std::move(previous));
  IndexResult found = index(dir, reuse, gen);

  bool save = false;
  bool back = false;
  std::int64_t published = 0;
  {
    std::unique_lock lock(mu);
    if (gen != scanGen) return;  // a newer scan has started: nothing of this one counts
    scanning = false;
    scannedAt = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t known = sameRoot && tracks ? static_cast<std::int64_t>(tracks->size()) : 0;
    const std::int64_t count = found.count;

    std::string problem;
    if (found.error) {
      problem = found.error->message;
    } else if (count == 0 && known > 0) {
      problem =
          "no songs found in the music folder right now (is the drive connected and "
          "mounted?)";
    } else if (found.unreadableFolders > 0 && known > 0 && count < known / 2) {
      problem = std::to_string(found.unreadableFolders) +
                " folders couldn't be read (the drive may not be ready)";
    }

    if (!problem.empty()) {
      waiting = true;
      lastError = problem;
      if (!sameRoot && tracks && !tracks->empty()) {
        // The songs of another music folder must not be shown as this one's.
        setTracksLocked({}, false);
        lock.unlock();
        saveCache();
        lock.lock();
        if (gen != scanGen) return;  // overtaken while the cache was written
      }
      scanned = tracks ? static_cast<std::int64_t>(tracks->size()) : 0;
      lock.unlock();
      if (known == 0) {
        logf("Music folder {}: {}. Checking again every 20 s.", dir, problem);
      } else {
        logf(
            "Music folder {}: {}. Keeping the {} songs already known and checking again every "
            "20 s.",
            dir, problem, known);
      }
      startWatch();
    } else {
      back = waiting;
      waiting = false;
      lastError.clear();
      // An unchanged result is the very list that is still published (a newer publication
      // would have come from a newer scan, and this one would have ended above).
      if (!found.unchanged) {
        setTracksLocked(std::move(found.records), false);
      } else if (tracks != reuse.list) {
        publishLocked(reuse.list.shared(), false);
      }
      published = count;
      save = true;
    }
  }
  {
    std::lock_guard lock(signalMu);  // orders the notification after waiters' checks
  }
  signal.notify_all();
  reuse.list = nullptr;  // the old list may go before the cache is written
  // Logged and written without the lock: both touch files.
  if (back) logf("Music folder {} is back: {} songs", dir, published);
  if (save) saveCache();
}

Result<std::string> safeJoin(const std::string& root, const std::string& rel) {
  // What roots a path is the system's rule: on POSIX a backslash or a drive letter's colon is
  // part of a name, which a song's path may well hold.
  if (!platform::isRelativePath(rel)) return Error("invalid path");

  // Lexical cleaning: drop empty and "." elements, resolve ".." against what precedes it.
  std::vector<std::string_view> parts;
  int leadingUp = 0;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string_view part = std::string_view(rel).substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else {
        ++leadingUp;
      }
      continue;
    }
    parts.push_back(part);
  }
  if (leadingUp > 0) return Error("invalid path");
  std::string cleaned;
  for (const std::string_view part : parts) {
    if (!cleaned.empty()) cleaned.push_back('/');
    cleaned.append(part);
  }

  Result<std::string> resolvedRoot = platform::resolveSymlinks(root);
  if (!resolvedRoot) return resolvedRoot.error();
  const std::string& base = resolvedRoot.value();
  return resolveBelow(base, cleaned.empty() ? base : base + "/" + cleaned);
}

Result<std::string> resolveInside(const std::string& root, const std::string& path) {
  Result<std::string> resolvedRoot = platform::resolveSymlinks(root);
  if (!resolvedRoot) return resolvedRoot.error();
  return resolveBelow(resolvedRoot.value(), path);
}

Result<std::string> resolveBelow(const std::string& base, const std::string& path) {
  Result<std::string> target = platform::resolveSymlinks(path);
  if (!target) return target.error();
  // The resolved target must be the resolved root or lie below it. Resolved paths have the
  // system's own separator (a backslash on Windows), and only that one separates here: on
  // POSIX a backslash is part of a name.
  constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  const std::string& resolved = target.value();
  const std::string prefix = !base.empty() && base.back() == kSeparator ? base : base + kSeparator;
  if (resolved != base && resolved.compare(0, prefix.size(), prefix) != 0) {
    return Error("invalid path");
  }
  return std::move(target).value();
}

}  // namespace lumaro
