// Incremental updates: the folders that change notifications named are read again, and the
// published list is rebuilt with their songs replaced. The work that grows with the change is
// listing the changed folders and opening the files whose size or time differ from their
// record; the other records are copied into the new list as they are, sharing the old list's
// texts, and the version's hash resumes from the first song that differs.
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

/** The positions of the records whose paths lie below `prefix` (which ends in "/"). */
std::pair<std::size_t, std::size_t> rangeOfPrefix(const TrackTable& list,
                                                  const std::string& prefix) {
  // Every path below the prefix sorts before the prefix with its "/" raised to "0".
  std::string past = prefix;
  past.back() = static_cast<char>('/' + 1);
  return {list.lowerBoundRel(prefix), list.lowerBoundRel(past)};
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
  static const TrackTable kEmpty;
  const TrackTable& old = base ? *base : kEmpty;
  std::vector<bool> replaced(old.size(), false);
  std::size_t replacedCount = 0;
  const auto mark = [&](std::size_t from, std::size_t to, std::size_t skip, bool deep) {
    for (std::size_t pos = from; pos < to; ++pos) {
      if (!deep && old[pos].rel().str().find('/', skip) != std::string::npos) continue;
      if (!replaced[pos]) {
        replaced[pos] = true;
        ++replacedCount;
      }
    }
  };
  for (const std::string& tree : trees) {
    const auto [from, to] = rangeOfPrefix(old, prefixOf(tree));
    mark(from, to, tree.size() + 1, true);
  }
  for (const std::string& folder : fileFolders) {
    if (folder.empty()) {
      mark(0, old.size(), 0, false);  // the root's own files lie all over the list
    } else {
      const auto [from, to] = rangeOfPrefix(old, prefixOf(folder));
      mark(from, to, folder.size() + 1, false);
    }
  }

  // Walk the changed folders: unchanged files keep their records, the others are read.
  ReuseTable reuse{base};
  std::vector<bool> reused(old.size(), false);
  std::size_t reusedCount = 0;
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
      const std::optional<TrackView> known = reuse.find(rel);
      if (known && known->size() == file.size && known->modTime() == file.mtime) {
        // A record outside the marked folders stays in the list anyway.
        const std::size_t pos = known->position();
        if (replaced[pos] && !reused[pos]) {
          reused[pos] = true;
          ++reusedCount;
        }
        return;
      }
      if (known) ++changed;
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
  if (jobs.empty() && reusedCount == replacedCount) return UpdateOutcome::unchanged;

  // An album's worth of files is read on this thread: starting six threads for it costs more
  // than it saves. A larger change (a whole collection copied in) gets the scan's workers.
  std::vector<TrackInfo> fresh = readJobs(
      jobs, [](std::int64_t) {}, jobs.size() <= kFilesReadHere ? 1 : 6, newThread);
  std::sort(fresh.begin(), fresh.end(),
            [](const TrackInfo& a, const TrackInfo& b) { return a.Rel < b.Rel; });
  const std::size_t added = jobs.size() - changed;
  const std::size_t removed = replacedCount - reusedCount - changed;
  const std::size_t kept = old.size() - replacedCount + reusedCount;
  const std::size_t count = kept + fresh.size();
  if (count == 0 && !old.empty()) return UpdateOutcome::needsScan;  // the scan's rules decide

  // The new list is the old one without the records that went, with the fresh ones merged in
  // by path (spliceTable copies the others as they are).
  std::vector<std::size_t> gone;
  gone.reserve(replacedCount - reusedCount);
  for (std::size_t pos = 0; pos < old.size(); ++pos) {
    if (replaced[pos] && !reused[pos]) gone.push_back(pos);
  }
  TrackTable table = spliceTable(old, gone, fresh);
  fresh = {};
  reuse.list = nullptr;

  {
    std::unique_lock lock(mu);
    if (gen != scanGen || tracks != base || root != dir || waiting || scanning)
      return UpdateOutcome::later;
    setTracksLocked(std::move(table), false);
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
