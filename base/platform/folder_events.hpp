// Change notifications for a folder tree: the system tells which folders changed instead of the
// program walking the tree to find out. folder_events_linux.cpp implements it with inotify, one
// watch per folder; folder_events_win.cpp with ReadDirectoryChangesW, where one watch on the
// root covers the whole tree (so `watchCount` is 1 and the watch limit never applies).
//
// Thread safety: a FolderEvents is used by one thread (the library's watcher), except `wake`,
// which any thread may call at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace lumaro::platform {

/** Kinds of the errors of watchFolderTree and of FolderEventBatch::failure. */
inline constexpr const char* kWatchLimit = "watch-limit";
inline constexpr const char* kNetworkDrive = "network-drive";
inline constexpr const char* kNotAvailable = "not-available";
inline constexpr const char* kFolderGone = "folder-gone";

/** What arrived in one wait. Paths are full paths, without a trailing separator. */
struct FolderEventBatch {
  /** Folders in which a file appeared, was written, renamed, changed or removed. */
  std::vector<std::string> changedFolders;
  /** Folders that appeared below the root (made, or moved in with their contents). They and
   *  the folders inside them are watched already. */
  std::vector<std::string> newFolders;
  /** Folders that went away (removed, or moved out of their parent). Where the system can't
   *  tell what a removed name was (Windows), every removed name is here, and its parent among
   *  changedFolders. */
  std::vector<std::string> goneFolders;
  /** The system dropped events: anything may have changed since the last wait. */
  bool overflow = false;
  /** The root itself was removed, moved away or unmounted; nothing below it is watched any
   *  more. */
  bool rootGone = false;
  /** Watching a new folder failed (kind kWatchLimit when the watch limit is reached); its
   *  changes would go unseen. */
  std::optional<Error> failure;

  bool empty() const {
    return changedFolders.empty() && newFolders.empty() && goneFolders.empty() && !overflow &&
           !rootGone && !failure;
  }
};

class FolderEvents {
 public:
  virtual ~FolderEvents() = default;
  /** Waits at most `timeout` for changes and returns those that arrived (none after a wake or
   *  when the time is up). */
  virtual FolderEventBatch wait(std::chrono::milliseconds timeout) = 0;
  /** Makes the wait in progress, or the next one, return at once. */
  virtual void wake() = 0;
  /** Folders watched now. */
  virtual std::size_t watchCount() const = 0;
};

struct FolderEventsOptions {
  /** At most this many folders are watched; 0 leaves only the system's own limit. Lets tests
   *  and benchmarks reach the limit without changing the system's setting. */
  std::size_t maxWatches = 0;
};

/** Starts watching `root` (a link to a folder is followed) and every folder below it except
 *  those whose names begin with "." and links. Fails with kind kNetworkDrive for a folder on a
 *  network file system (the system sees only the changes made by this computer there),
 *  kWatchLimit when the tree has more folders than may be watched, kFolderGone when `root` is
 *  not a folder, kNotAvailable where the system has no notifications. */
Result<std::unique_ptr<FolderEvents>> watchFolderTree(const std::string& root,
                                                      const FolderEventsOptions& options = {});

/** The name of the network file system that holds `path` ("nfs", "cifs", ...), or nullopt for a
 *  local one or when it can't be told. */
std::optional<std::string> networkFileSystem(const std::string& path);

}  // namespace lumaro::platform
