// Incremental updates: the folders that change notifications named are read again, and the
// published list is rebuilt with their songs replaced. The work is proportional to the change:
// the other records are copied as they are, the changed folders are listed, and only files whose
// size or time differ from their record are opened.
//
// An update publishes only over the very list it started from, and only while no scan runs:
// a scan that began meanwhile sees the changes itself, and one that ran before them is followed
// by this update again. Whatever needs the judgement of a whole scan (an emptied folder, an
// unreadable one) is handed to a scan.
#include <algorithm>
#include <cstdint>

#include "base/log.hpp"
#include "base/platform/folders.hpp"
#include "library/library_impl.hpp"

namespace lumaro {

namespace {

constexpr std::size_t kFilesReadHere = 32;

/** The first record whose Rel is not below `prefix` (which ends in "/"), from `from` on. */
std::vector<TrackInfo>::const_iterator endOfPrefix(std::vector<TrackInfo>::const_iterator from,
                                                   std::vector<TrackInfo>::const_iterator end,
                                                   const std::string& prefix) {
  // Every Rel below the prefix sorts before the prefix with its "/" raised to "0".
  std::string past = prefix;
  past.back() = static_cast<char>('/' + 1);
  return std::lower_bound(from, end, past,
                          [](const TrackInfo& t, const std::string& p) { return t.Rel < p; });
}

std::vector<TrackInfo>::const_iterator startOfPrefix(const std::vector<TrackInfo>& list,
                                                     const std::string& prefix) {
  return std::lower_bound(list.begin(), list.end(), prefix,
                          [](const TrackInfo& t, const std::string& p) { return t.Rel < p; });
}

/** `folder` (relative) below `dir`, with one "/" between them whatever `dir` ends in. */
std::string joinPath(std::string dir, const std::string& folder) {
  while (!dir.empty() && dir.back() == '/')
    dir.pop_back();
  return dir + "/" + folder;
}

std::string prefixOf(const std::string& folder) {
  return folder.empty() ? std::string() : folder + "/";
}

}  // namespace

Library::Impl::UpdateOutcome Library::Impl::applyChanges(const std::string& dir,
                                                         const ChangedFolders& changes) {
  TrackList base;
  std::int64_t gen = 0;
  {
    std::shared_lock lock(mu);
    if (root != dir || waiting) return UpdateOutcome::dropped;
    if (scanning) return UpdateOutcome::later;
    base = tracks;
    gen = scanGen;
  }
  // A tree that contains another covers it, and a tree covers the files of its folders.
  std::vector<std::string> trees;
  const auto coveredByTree = [&trees](const std::string& folder) {
    for (const std::string& tree : trees) {
      if (folder == tree || folder.compare(0, tree.size() + 1, tree + "/") == 0) return true;
    }
    return false;
  };
  // Shorter paths first, so that an outer tree is kept before the trees inside it.
  std::vector<std::string> byLength(changes.trees.begin(), changes.trees.end());
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  for (const std::string& tree : byLength) {
    if (tree.empty()) return UpdateOutcome::needsScan;
    if (!coveredByTree(tree)) trees.push_back(tree);
  }
  std::vector<std::string> fileFolders;
  for (const std::string& folder : changes.files) {
    if (!coveredByTree(folder)) fileFolders.push_back(folder);
  }

  // Mark the records that the changed folders held; the walks below find their successors.
  const std::vector<TrackInfo> empty;
  const std::vector<TrackInfo>& old = base ? *base : empty;
  std::vector<bool> replaced(old.size(), false);
  std::size_t replacedCount = 0;
  const auto mark = [&](std::vector<TrackInfo>::const_iterator from,
                        std::vector<TrackInfo>::const_iterator to, std::size_t skip, bool deep) {
    for (auto it = from; it != to; ++it) {
      if (!deep && it->Rel.find('/', skip) != std::string::npos) continue;  // in a subfolder
      const auto pos = static_cast<std::size_t>(it - old.begin());
      if (!replaced[pos]) {
        replaced[pos] = true;
        ++replacedCount;
      }
    }
  };
  for (const std::string& tree : trees) {
    const std::string prefix = prefixOf(tree);
    const auto from = startOfPrefix(old, prefix);
    mark(from, endOfPrefix(from, old.end(), prefix), prefix.size(), true);
  }
  for (const std::string& folder : fileFolders) {
    const std::string prefix = prefixOf(folder);
    if (prefix.empty()) {
      mark(old.begin(), old.end(), 0, false);  // the root's own files lie all over the list
    } else {
      const auto from = startOfPrefix(old, prefix);
      mark(from, endOfPrefix(from, old.end(), prefix), prefix.size(), false);
    }
  }

  // Walk the changed folders: unchanged files keep their records, the others are read.
  ReuseTable reuse{base};
  std::vector<const TrackInfo*> reused;
  std::vector<ReadJob> jobs;
  std::size_t changed = 0;  // jobs for files that had a record
  std::string ext;
  bool unreadable = false;
  const auto walkOne = [&](const std::string& folder, bool deep) {
    const std::string full = folder.empty() ? dir : joinPath(dir, folder);
    if (!platform::isFolder(full)) return;  // gone: its records simply go
    const std::string prefix = prefixOf(folder);
    const auto wanted = [&ext](std::string_view name) {
      ext = lowerExtension(name);
      return isAudioExt(ext);
    };
    const auto found = [&](const platform::WalkedFile& file) {
      std::string rel = prefix;
      rel.append(file.rel);
      if (const TrackInfo* known = reuse.find(rel);
          known != nullptr && known->Size == file.size && known->ModTime == file.mtime) {
        reused.push_back(known);
        return;
      } else if (known != nullptr) {
        ++changed;
      }
      jobs.push_back(ReadJob{file.full(), std::move(rel), ext, file.size, file.mtime});
    };
    const platform::WalkOutcome walk = deep ? platform::walkTree(full, wanted, found)
                                            : platform::walkFolderFiles(full, wanted, found);
    // A folder that went away during its walk is as gone as one that was never there.
    if (walk.unreadableFolders > 0 && platform::isFolder(full)) unreadable = true;
  };
  for (const std::string& tree : trees)
    walkOne(tree, true);
  for (const std::string& folder : fileFolders)
    walkOne(folder, false);
  if (unreadable) return UpdateOutcome::needsScan;
  if (jobs.empty() && reused.size() == replacedCount) return UpdateOutcome::unchanged;

  // An album's worth of files is read on this thread: starting six threads for it costs more
  // than it saves. A larger change (a whole collection copied in) gets the scan's workers.
  std::vector<TrackInfo> fresh = readJobs(
      jobs, [](std::int64_t) {}, jobs.size() <= kFilesReadHere ? 1 : 6);
  for (const TrackInfo* t : reused)
    fresh.push_back(*t);
  std::sort(fresh.begin(), fresh.end(),
            [](const TrackInfo& a, const TrackInfo& b) { return a.Rel < b.Rel; });
  const std::size_t added = jobs.size() - changed;
  const std::size_t removed = replacedCount - reused.size() - changed;

  const std::size_t newSize = old.size() - replacedCount + fresh.size();
  if (newSize == 0 && !old.empty()) return UpdateOutcome::needsScan;  // the scan's rules decide
  // The reused records are copies in `fresh` now; nothing here points into the old list.
  reused.clear();
  reuse.list.reset();

  const auto stale = [&] {
    return gen != scanGen || tracks != base || root != dir || waiting || scanning;
  };
  const auto byRel = [](const TrackInfo& a, const TrackInfo& b) { return a.Rel < b.Rel; };
  std::size_t count = 0;
  bool published = false;
  {
    std::unique_lock lock(mu);
    if (stale()) return UpdateOutcome::later;
    if (base && base.use_count() == 2) {
      // Only the library and this update hold the published list, and nobody can take it
      // while the write lock is held: its records move into the new list instead of being
      // copied, which on a large library costs more than everything else of an update. The
      // old list object is left empty and goes with the last hold on it.
      std::vector<TrackInfo> list = std::move(const_cast<std::vector<TrackInfo>&>(*base));
      std::vector<std::uint32_t> oldOrder = std::move(byID);
      const std::size_t oldSize = list.size();
      std::size_t kept = 0;
      for (std::size_t pos = 0; pos < oldSize; ++pos) {
        if (replaced[pos]) continue;
        if (kept != pos) list[kept] = std::move(list[pos]);
        ++kept;
      }
      list.resize(kept);
      // Where the fresh records end up: after the kept records whose paths sort before theirs.
      std::vector<std::uint32_t> freshPos(fresh.size());
      for (std::size_t f = 0; f < fresh.size(); ++f) {
        const auto before = std::lower_bound(
            list.begin(), list.end(), fresh[f].Rel,
            [](const TrackInfo& t, const std::string& rel) { return t.Rel < rel; });
        freshPos[f] = static_cast<std::uint32_t>((before - list.begin()) + f);
      }
      if (list.capacity() < newSize) {
        // Room for more to come, so that the next album copied in moves no record: growing
        // moves every record to new memory.
        list.reserve(newSize + std::max<std::size_t>(newSize / 32, 256));
      }
      list.insert(list.end(), std::make_move_iterator(fresh.begin()),
                  std::make_move_iterator(fresh.end()));
      std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept), list.end(),
                         byRel);
      count = list.size();
      // The identity index follows the records instead of being sorted again: the old order
      // with each kept record's new position (moving keeps their order), merged with the
      // fresh records' entries.
      constexpr std::uint32_t kGone = UINT32_MAX;
      std::vector<std::uint32_t> newPos(oldSize, kGone);
      for (std::size_t pos = 0, k = 0, f = 0; pos < oldSize; ++pos) {
        if (replaced[pos]) continue;
        while (f < freshPos.size() && freshPos[f] <= k + f)
          ++f;
        newPos[pos] = static_cast<std::uint32_t>(k + f);
        ++k;
      }
      const auto idLess = [&list](std::uint32_t a, std::uint32_t b) {
        return idOrderLess(list, a, b);
      };
      std::vector<std::uint32_t> keptIds;
      keptIds.reserve(kept);
      for (const std::uint32_t pos : oldOrder) {
        if (pos < oldSize && newPos[pos] != kGone) keptIds.push_back(newPos[pos]);
      }
      if (oldOrder.size() == oldSize && keptIds.size() == kept) {
        // Each fresh entry finds its place by a binary search; the kept entries between them
        // are copied as they are (a merge would compare every entry).
        std::sort(freshPos.begin(), freshPos.end(), idLess);
        std::vector<std::uint32_t> ids;
        ids.reserve(count);
        auto from = keptIds.begin();
        for (const std::uint32_t pos : freshPos) {
          const auto at = std::lower_bound(from, keptIds.end(), pos, idLess);
          ids.insert(ids.end(), from, at);
          ids.push_back(pos);
          from = at;
        }
        ids.insert(ids.end(), from, keptIds.end());
        setSortedTracksLocked(std::move(list), std::move(ids), false);
      } else {
        setTracksLocked(std::move(list), false);  // an index that doesn't fit: sort afresh
      }
      scanned = static_cast<std::int64_t>(count);
      published = true;
    }
  }
  if (!published) {
    // Someone reads the list (a phone's page, the cache writer): build a copy beside it.
    std::vector<TrackInfo> list;
    list.reserve(newSize);
    auto next = fresh.begin();
    for (std::size_t pos = 0; pos < old.size(); ++pos) {
      if (replaced[pos]) continue;
      while (next != fresh.end() && next->Rel < old[pos].Rel)
        list.push_back(std::move(*next++));
      list.push_back(old[pos]);
    }
    while (next != fresh.end())
      list.push_back(std::move(*next++));
    std::unique_lock lock(mu);
    if (stale()) return UpdateOutcome::later;
    count = list.size();
    setTracksLocked(std::move(list), false);
    scanned = static_cast<std::int64_t>(count);
  }
  {
    std::lock_guard lock(signalMu);  // orders the notification after waiters' checks
  }
  signal.notify_all();
  logf("Music folder {} changed: {} songs added, {} changed, {} removed ({} songs now)", dir, added,
       changed, removed, count);
  return UpdateOutcome::applied;
}

}  // namespace lumaro
