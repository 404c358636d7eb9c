// The scan of the music folder: the walk, the six readers, the generation check that lets only
// the newest scan publish, and the publication of a list with its version and identity index.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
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
/** Bytes of records handed to the digest at once. */
constexpr std::size_t kVersionBatch = 64 * 1024;

void appendBigEndian64(unsigned char* out, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

}  // namespace

std::vector<TrackInfo> readJobs(const std::vector<ReadJob>& jobs,
                                const std::function<void(std::int64_t done)>& progress,
                                int maxWorkers) {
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
  for (int i = 0; i < workers; ++i)
    threads.emplace_back(worker);
  for (std::thread& t : threads)
    t.join();
  return read;
}

std::string listVersion(const std::vector<TrackInfo>& sorted) {
  // The records are fed in batches to OpenSSL's SHA-256, which uses the processor's SHA
  // instructions where there are any: on a list of 100,000 songs that is about a tenth of
  // libsodium's portable implementation fed record by record, and every update of the list
  // pays it. libsodium stays as the way out should OpenSSL fail to start a digest.
  unsigned char digest[crypto_hash_sha256_BYTES];
  std::string batch;
  batch.reserve(kVersionBatch + 64);
  const auto append = [&batch](const TrackInfo& t) {
    unsigned char numbers[16];
    appendBigEndian64(numbers, t.Size);
    appendBigEndian64(numbers + 8, t.ModTime);
    batch.append(t.ID);
    batch.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
  };
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (std::size_t i = 0; ok && i < sorted.size(); ++i) {
    append(sorted[i]);
    if (batch.size() >= kVersionBatch) {
      ok = EVP_DigestUpdate(ctx.get(), batch.data(), batch.size()) == 1;
      batch.clear();
    }
  }
  unsigned int length = 0;
  ok = ok && EVP_DigestUpdate(ctx.get(), batch.data(), batch.size()) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1 && length == sizeof digest;
  if (!ok) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (const TrackInfo& t : sorted) {
      batch.clear();
      append(t);
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(batch.data()),
                                batch.size());
    }
    crypto_hash_sha256_final(&state, digest);
  }
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::uint64_t idPrefix(const TrackInfo& t) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, t.ID.data(), std::min<std::size_t>(8, t.ID.size()));
  std::uint64_t prefix = 0;
  for (unsigned char b : bytes)
    prefix = (prefix << 8) | b;
  return prefix;
}

bool idOrderLess(const std::vector<TrackInfo>& list, std::uint32_t a, std::uint32_t b) {
  const std::uint64_t pa = idPrefix(list[a]);
  const std::uint64_t pb = idPrefix(list[b]);
  if (pa != pb) return pa < pb;
  if (list[a].ID != list[b].ID) return list[a].ID < list[b].ID;
  return a < b;
}

void Library::Impl::setTracksLocked(std::vector<TrackInfo> list, bool presentWhenEmpty) {
  // std::string compares as unsigned bytes, which is the order of UTF-8 code points. Lists from
  // the cache file arrive sorted already.
  const auto byRel = [](const TrackInfo& a, const TrackInfo& b) { return a.Rel < b.Rel; };
  if (!std::is_sorted(list.begin(), list.end(), byRel)) {
    // Sorting positions and moving each record once is much cheaper than letting the sort
    // move whole records around.
    std::vector<std::uint32_t> order(list.size());
    for (std::uint32_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::sort(order.begin(), order.end(),
              [&list](std::uint32_t a, std::uint32_t b) { return list[a].Rel < list[b].Rel; });
    std::vector<TrackInfo> sorted;
    sorted.reserve(list.size());
    for (const std::uint32_t pos : order)
      sorted.push_back(std::move(list[pos]));
    list = std::move(sorted);
  }
  // Sorted by the first eight bytes of the identity as a number first (identities are random
  // hexadecimal, so that nearly always decides), then by the whole identity, then by position,
  // so that the last of equal identities is found last.
  struct Key {
    std::uint64_t prefix;
    std::uint32_t pos;
  };
  std::vector<Key> keys(list.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i)
    keys[i] = Key{idPrefix(list[i]), i};
  std::stable_sort(keys.begin(), keys.end(), [&list](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return list[a.pos].ID < list[b.pos].ID;
  });
  std::vector<std::uint32_t> ids(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    ids[i] = keys[i].pos;
  setSortedTracksLocked(std::move(list), std::move(ids), presentWhenEmpty);
}

void Library::Impl::setSortedTracksLocked(std::vector<TrackInfo> list,
                                          std::vector<std::uint32_t> ids, bool presentWhenEmpty) {
  tracksRoot = root;
  version = listVersion(list);
  byID = std::move(ids);
  byID.shrink_to_fit();
  // A scan that found nothing leaves no list at all; a list read from the cache file is
  // present even when it holds no song.
  if (list.empty() && !presentWhenEmpty) {
    tracks = nullptr;
  } else {
    tracks = std::make_shared<const std::vector<TrackInfo>>(std::move(list));
  }
}

const TrackInfo* ReuseTable::find(std::string_view rel) const {
  if (!list) return nullptr;
  const auto it =
      std::lower_bound(list->begin(), list->end(), rel,
                       [](const TrackInfo& t, std::string_view r) { return t.Rel < r; });
  return it != list->end() && it->Rel == rel ? &*it : nullptr;
}

std::optional<std::pair<TrackInfo, std::string>> Library::Impl::findByID(
    const std::string& id) const {
  std::shared_lock lock(mu);
  if (!tracks) return std::nullopt;
  const auto& list = *tracks;
  // The last of equal identities wins, as a map filled in list order would have it.
  auto it = std::upper_bound(
      byID.begin(), byID.end(), id,
      [&list](const std::string& key, std::uint32_t pos) { return key < list[pos].ID; });
  if (it == byID.begin() || list[*(it - 1)].ID != id) return std::nullopt;
  return std::make_pair(list[*(it - 1)], tracksRoot);
}

Result<LookupResult> Library::Impl::lookup(const std::string& id) const {
  auto found = findByID(id);
  if (!found) return Error("song not found (the library may have changed)");
  Result<std::string> path = safeJoin(found->second, found->first.Rel);
  if (!path) return path.error();
  return LookupResult{std::move(path).value(), std::move(found->first)};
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
  std::thread([self = shared_from_this(), dir, previous = std::move(previous), gen,
               sameRoot]() mutable {
    self->runScan(std::move(dir), std::move(previous), gen, sameRoot);
    {
      std::lock_guard lock(self->signalMu);
      --self->runningScans;
    }
    self->signal.notify_all();
  }).detach();
}

Library::Impl::IndexResult Library::Impl::index(const std::string& dir, const ReuseTable& reuse,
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
  std::vector<const TrackInfo*> reusedRecords;
  reusedRecords.reserve(reuse.list ? reuse.list->size() : 0);
  std::string ext;
  const platform::WalkOutcome walk = platform::walkTree(
      dir,
      [&ext](std::string_view name) {
        ext = lowerExtension(name);
        return isAudioExt(ext);
      },
      [&](const platform::WalkedFile& file) {
        // `ext` still holds this file's extension: wanted() ran for it just before.
        if (const TrackInfo* known = reuse.find(file.rel);
            known != nullptr && known->Size == file.size && known->ModTime == file.mtime) {
          reusedRecords.push_back(known);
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

  std::vector<TrackInfo> read = readJobs(jobs, [&](std::int64_t count) {
    std::unique_lock lock(mu);
    if (gen == scanGen) scanned = std::max(scanned, reused + count);
  });

  result.count = reused + static_cast<std::int64_t>(read.size());
  // Nothing new and every old record still there (paths are unique, so equal counts mean the
  // same set): the scan found the list it began with, and copying it would be wasted work.
  result.unchanged = reuse.list && jobs.empty() && reusedRecords.size() == reuse.list->size() &&
                     !reuse.list->empty();
  if (!result.unchanged) {
    result.records.reserve(static_cast<std::size_t>(result.count));
    for (const TrackInfo* t : reusedRecords)
      result.records.push_back(*t);
    for (TrackInfo& t : read)
      result.records.push_back(std::move(t));
  }
  {
    std::unique_lock lock(mu);
    if (gen == scanGen) scanned = result.count;
  }
  return result;
}

void Library::Impl::runScan(std::string dir, TrackList previous, std::int64_t gen, bool sameRoot) {
  ReuseTable reuse{std::move(previous)};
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
      if (!found.unchanged || tracks != reuse.list) {
        if (found.unchanged) found.records.assign(reuse.list->begin(), reuse.list->end());
        setTracksLocked(std::move(found.records), false);
      }
      published = count;
      save = true;
    }
  }
  {
    std::lock_guard lock(signalMu);  // orders the notification after waiters' checks
  }
  signal.notify_all();
  // Logged and written without the lock: both touch files.
  if (back) logf("Music folder {} is back: {} songs", dir, published);
  if (save) saveCache();
}

Result<std::string> safeJoin(const std::string& root, const std::string& rel) {
  // The separator is "/" on this platform; a Windows build replaces "/" by "\" here.
  if (rel.empty() || rel[0] == '/' || rel[0] == '\\') return Error("invalid path");
  // A drive or volume name ("C:x") is refused on every platform: such a name never comes from
  // a scan.
  const auto isAsciiLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (rel.size() >= 2 && isAsciiLetter(rel[0]) && rel[1] == ':') return Error("invalid path");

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
  // The resolved target must be the resolved root or lie below it.
  const std::string& resolved = target.value();
  const std::string prefix = base == "/" ? base : base + "/";
  if (resolved != base && resolved.compare(0, prefix.size(), prefix) != 0) {
    return Error("invalid path");
  }
  return std::move(target).value();
}

}  // namespace lumaro
