// Folders: the walk of the music folder, folder listings, the resolution of symbolic links and
// the table of mounted file systems. folders_posix.cpp and folders_win.cpp implement it;
// folders.cpp holds what they share.
//
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lumaro::platform {

/** One regular file the walk found. The views point into buffers of the walk and are valid
 *  only during the call that receives them; most files of a rescan are only looked up, so
 *  nothing is allocated for them. */
struct WalkedFile {
  std::string_view folder;  // full path of the folder that holds the file
  std::string_view rel;     // relative to the walked folder, "/"-separated
  std::string_view name;    // the file's own name
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970-01-01 UTC

  std::string full() const {
    std::string path(folder);
    path.push_back('/');
    path.append(name);
    return path;
  }
};

struct WalkOutcome {
  /** Folders below the root whose contents couldn't be listed (plus the root itself when it
   *  couldn't be). */
  std::int64_t unreadableFolders = 0;
  /** Set when the root itself couldn't be listed; the walk stopped there. */
  std::optional<Error> rootError;
};

/** What belongs to the music folder: one rule for the walks below and for the watcher, which
 *  reads the folders that change notifications name only when this says they belong. A folder
 *  is left out, with everything inside it, when its name begins with "." or, on Windows, when
 *  it is one of the system's own (hidden and marked as the system's: "$RECYCLE.BIN", "System
 *  Volume Information"). */
bool isLeftOutFolderName(std::string_view name);
/** Whether the folder `rel` ("/"-separated, "" for `root` itself) below `root` is one that
 *  walkTree(root) enters: no folder on the way down to it, itself included, is left out. A
 *  folder that can't be examined any more (removed meanwhile) is judged by its name. */
bool isWalkedFolder(const std::string& root, std::string_view rel);

/** Walks the tree under `root` depth first. Folders below the root that are left out (see
 *  isLeftOutFolderName) are skipped with their contents; symbolic links are never followed
 *  below the root (and never reported); entries that are neither folders nor regular files are
 *  ignored. On Windows a link is any name-surrogate reparse point (symbolic links, junctions,
 *  mount points), and names that are not valid UTF-16 are ignored. `wanted`
 *  sees each file name first and decides whether its size and time are looked up and `found`
 *  called for it. */
WalkOutcome walkTree(const std::string& root, const std::function<bool(std::string_view)>& wanted,
                     const std::function<void(const WalkedFile&)>& found);

/** Like walkTree for the files directly inside `folder`: its subfolders are not entered. */
WalkOutcome walkFolderFiles(const std::string& folder,
                            const std::function<bool(std::string_view)>& wanted,
                            const std::function<void(const WalkedFile&)>& found);

/** Makes walkTree treat every folder for which `fails` answers true (given its full path) as
 *  one whose contents can't be listed; null ends it. For tests: they often run as the
 *  superuser, who can list every folder, and still must reproduce a drive that isn't ready. */
void setWalkFolderFailureForTests(std::function<bool(const std::string& fullPath)> fails);
/** Whether the function set above fails the folder at `fullPath`; the platform files ask it. */
bool walkFolderFailsForTests(const std::string& fullPath);

/** Whether `path` exists and is a folder (following symbolic links). */
bool isFolder(const std::string& path);

/** Names of the entries of `dir` that are not folders, sorted by name; nullopt when the folder
 *  can't be listed. A symbolic link counts by its own type (a link is not a folder). */
std::optional<std::vector<std::string>> listNonFolders(const std::string& dir);

/** Names of the sub-folders of `dir`, in the order the system lists them; nullopt when `dir`
 *  can't be listed. Each entry counts by its own type: a symbolic link to a folder is no folder,
 *  nor on Windows a junction or a volume mount point (see windowsListedKind). An entry that
 *  vanishes or can't be examined while the folder is listed is left out, and so are names that
 *  are not valid UTF-16 on Windows. */
std::optional<std::vector<std::string>> listSubfolders(const std::string& dir);

/** Whether `dir` can be opened and holds at least one entry of any kind. */
bool folderHasEntries(const std::string& dir);

/** Whether `rel`, a "/"-separated path to be joined below a folder, stays below it by its form:
 *  not empty, free of NUL (the system would read a name only up to it), and not rooted by the
 *  system's rules: "/x" anywhere; on Windows also "\x", "\\server\share" and a drive or volume
 *  name ("C:x", "C:\x"). On POSIX a backslash and a colon are plain characters of a name. Its
 *  ".." elements are left to the caller. */
bool isRelativePath(std::string_view rel);

/** `path` with every symbolic link resolved, as an absolute path; the system's error when a
 *  part of it doesn't exist or can't be examined. */
Result<std::string> resolveSymlinks(const std::string& path);

/** The table of mounted file systems, in the format of /proc/self/mounts; empty where there is
 *  none to read (Windows, a system without /proc). */
std::string mountTable();

/** What a Windows folder listing makes of an entry. */
enum class ListedKind {
  Folder,
  /** Stands for another place: a symbolic link (to a folder or a file), a junction, a volume
   *  mount point. Never followed below the folder listed. */
  Link,
  /** A device (a name such as "CON"); never read. */
  Device,
  File,
};

/** The attribute bits of a Windows listing entry (WIN32_FIND_DATAW::dwFileAttributes) that
 *  windowsListedKind reads, and the bit of a reparse tag that marks a name surrogate; given here
 *  so that the rule can be tested on every system (folders_win.cpp checks them against the
 *  system's headers). */
inline constexpr std::uint32_t kWinAttributeDirectory = 0x10;
inline constexpr std::uint32_t kWinAttributeDevice = 0x40;
inline constexpr std::uint32_t kWinAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kWinReparseTagNameSurrogate = 0x20000000;

/** The kind of one entry of a Windows folder listing, from what the system lists with its name:
 *  its attributes and, when they include the reparse point bit, its reparse tag
 *  (WIN32_FIND_DATAW::dwReserved0, undefined otherwise). A reparse point whose tag is a name
 *  surrogate is a link; other reparse points (files and folders kept in the cloud, deduplicated
 *  files) are what their other attributes say. A reparse point listed with no tag (wine lists the
 *  Linux host's symbolic links so) is taken for a link: it may stand for any place. Defined on
 *  every system, for the tests; only folders_win.cpp uses it. */
ListedKind windowsListedKind(std::uint32_t attributes, std::uint32_t reparseTag);

}  // namespace lumaro::platform
